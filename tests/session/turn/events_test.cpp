// Decoding agent output lines: parse, kind, row id, row, and the event loop's step tables with
// their effect on the loop's flags.
#include <gtest/gtest.h>

#include "session/agent/rpc.hpp"
#include "session/send/message.hpp"
#include "session/turn/events.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using test::J;

// Passed as the prefix source wherever the line already names an id, so reaching the body is
// itself the failure. ADD_FAILURE is not fatal, so a string still has to be returned for the id to
// be built.
std::string agent_events_no_fresh_prefix() {
    ADD_FAILURE() << "a fresh prefix was asked for a line that carries an id";
    return "fresh";
}

TEST(AgentEvents, ParseDropsBlankAndNonJson) {
    for (const char* dropped : {"", "   ", "\t\r\n", "not json", "{\"type\":", "GARBAGE"})
        EXPECT_FALSE(agent_line_parse(dropped)) << '"' << dropped << '"';
    // Indentation before the object and a CRLF after it are tolerated; only the JSON between them
    // reaches the parsed value.
    auto parsed = agent_line_parse("  {\"type\":\"system\"}\r\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, J(R"({"type":"system"})"));
}

// JSON.stringify writes a lone surrogate as its escape, which JSON allows and UTF-8 cannot hold:
// Claude's lines and Pi's and Codex's frames with one are read, the half as U+FFFD.
TEST(AgentEvents, ALineWithALoneSurrogateIsRead) {
    struct Case {
        const char* line;
        const char* text;
    };
    // The first expected text is two literals because b is a hex digit: written together, \xBD
    // would take it into the escape. In the second case only the leading low half is replaced; the
    // pair after it is whole and becomes the four bytes of one character. The third also has a
    // space after the object.
    const Case cases[] = {
        {R"({"type":"result","result":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
        {R"({"type":"result","result":"\udc00\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"({"type":"result","result":"\ud83d"} )", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // Both readers get the same line and must give the same repaired text, so a change to how
        // one of them treats halves shows up here.
        for (auto read : {agent_line_parse(c.line), agent_frame_parse(c.line)}) {
            ASSERT_TRUE(read) << c.line;
            EXPECT_EQ((*read)["result"], c.text) << c.line;
        }
    }
    // What is not JSON for another reason still is not.
    EXPECT_FALSE(agent_line_parse(R"({"type":"result","result":"\ud800})"));
    EXPECT_FALSE(agent_frame_parse(R"(["\ud800"])")) << "a frame is an object";
}

TEST(AgentEvents, LineKinds) {
    struct Case {
        const char* line;
        ClaudeLineKind kind;
    };
    // A kind needs `type` to be a string the table knows; a number, a missing key or a line that
    // is no object falls to `other` instead of failing. A control request is a permission request
    // only when `request` is an object whose subtype is can_use_tool. The request_id plays no part
    // here: StepsOfEachLine shows it checked later, when steps are chosen.
    const Case cases[] = {
        {R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool"}})",
         ClaudeLineKind::tool_permission},
        {R"({"type":"control_request","request":{"subtype":"interrupt"}})", ClaudeLineKind::other_control},
        {R"({"type":"control_request","request":"can_use_tool"})", ClaudeLineKind::other_control},
        {R"({"type":"control_request"})", ClaudeLineKind::other_control},
        {R"({"type":"assistant"})", ClaudeLineKind::assistant},
        {R"({"type":"user"})", ClaudeLineKind::user},
        {R"({"type":"result"})", ClaudeLineKind::result},
        {R"({"type":"system","subtype":"init"})", ClaudeLineKind::system},
        {R"({"type":"rate_limit_event"})", ClaudeLineKind::rate_limit},
        {R"({"type":"stream_event"})", ClaudeLineKind::other},
        {R"({"type":7})", ClaudeLineKind::other},
        {R"({"kind":"assistant"})", ClaudeLineKind::other},
        {R"(["assistant"])", ClaudeLineKind::other},
        {R"("assistant")", ClaudeLineKind::other},
    };
    for (const auto& c : cases) EXPECT_EQ(claude_line_kind(J(c.line)), c.kind) << c.line;
}

TEST(AgentEvents, RowIdPrefixAndHash) {
    // The hash covers `message` as received (member order kept), else the whole line.
    auto with_message = J(R"({"type":"assistant","uuid":"u1","message":{"id":"m1","content":[{"type":"text","text":"hi"}]}})");
    // The message's own id wins over the line's uuid, so the prefix is m1 and not u1. A dash and
    // twelve hex digits of the hash follow.
    EXPECT_EQ(agent_row_id(with_message, agent_events_no_fresh_prefix), "m1-6b6809b53d28");
    auto no_message = J(R"({"type":"rate_limit_event","n":1})");
    int fresh_calls = 0;
    // With no message id, uuid or id on the line, the prefix comes from the callback. The comma
    // expression counts the call and then yields the string, so the next check can show that one
    // id asks for one prefix.
    EXPECT_EQ(agent_row_id(no_message, [&] { return ++fresh_calls, std::string("abcdeABCDE"); }),
              "abcdeABCDE-5f60852aadb7");
    EXPECT_EQ(fresh_calls, 1);
    // Leading zeros are kept: always 12 digits.
    EXPECT_EQ(agent_row_hash(J(R"({"type":"user","message":{"id":"m","n":111}})")), "0334ba8046ba");

    struct Case {
        const char* line;
        const char* prefix;
    };
    // The prefix is looked for in order: message.id, then uuid, then id. A value that is not a
    // string is passed over, not converted: message.id 5 gives way to uuid "u", a message that is
    // plain text has no id to offer, and uuid 7 gives way to id "i". The dash in each expectation
    // ends the prefix, so a longer one would not match.
    const Case prefixes[] = {
        {R"({"uuid":"u","id":"i","message":{"id":"m"}})", "m-"},
        {R"({"uuid":"u","id":"i","message":{"id":5}})", "u-"},
        {R"({"uuid":"u","id":"i","message":"text"})", "u-"},
        {R"({"uuid":7,"id":"i"})", "i-"},
    };
    for (const auto& c : prefixes)
        EXPECT_TRUE(agent_row_id(J(c.line), agent_events_no_fresh_prefix).starts_with(c.prefix)) << c.line;
}

TEST(AgentEvents, RowIdFollowsMessageContent) {
    auto id_of = [](const char* line) { return agent_row_id(J(line), agent_events_no_fresh_prefix); };
    // A stream repeating one message gets one id, whatever else the line carries.
    EXPECT_EQ(id_of(R"({"type":"assistant","uuid":"a","message":{"id":"m","content":"x"}})"),
              id_of(R"({"type":"assistant","uuid":"b","session_id":"s","message":{"id":"m","content":"x"}})"));
    // With equal message ids only the hash can tell these two apart, so an id that used the prefix
    // alone would give two different contents the same row id.
    EXPECT_NE(id_of(R"({"type":"assistant","message":{"id":"m","content":"x"}})"),
              id_of(R"({"type":"assistant","message":{"id":"m","content":"y"}})"));
    // Received order is part of the hashed text.
    EXPECT_NE(id_of(R"({"message":{"id":"m","content":"x"}})"), id_of(R"({"message":{"content":"x","id":"m"}})"));
    // The same line parsed twice, as the loop sees a repeated line.
    const char* repeated = R"({"type":"user","uuid":"u","message":{"role":"user","content":[{"tool_use_id":"t","content":"ok"}]}})";
    EXPECT_EQ(agent_row_id(*agent_line_parse(repeated), agent_events_no_fresh_prefix),
              agent_row_id(*agent_line_parse(repeated), agent_events_no_fresh_prefix));
}

TEST(AgentEvents, RowAddsUuidOnlyWhenAbsent) {
    // The added uuid is the row id, and it goes after the line's existing members. The check
    // compares text, so a change of member order fails it too.
    auto row = agent_row(J(R"({"type":"assistant","message":{"id":"m"}})"), "m-0123456789ab");
    EXPECT_EQ(json_compact(row),
              R"({"role":"agent","content":{"type":"output","data":{"type":"assistant","message":{"id":"m"},"uuid":"m-0123456789ab"}}})");
    auto kept = agent_row(J(R"({"uuid":"own","type":"assistant"})"), "x-0123456789ab");
    EXPECT_EQ(json_compact(kept["content"]["data"]), R"({"uuid":"own","type":"assistant"})");
    // An array has no member to hold a uuid, so it is carried as `data` unchanged, and the id
    // passed in appears nowhere in that data.
    auto not_object = agent_row(J("[1,2]"), "x-0123456789ab");
    EXPECT_EQ(not_object["content"]["data"], J("[1,2]"));
}

// Checks agent_entry_text against the long way round: id, row, entry and strict writing done one
// after another. Both must give the same bytes, so a change to the row's or the entry's shape has
// to be made on both paths.
TEST(AgentEvents, EntryTextIsTheEntryWrittenOut) {
    struct Case {
        const char* line;
        std::optional<uint64_t> answering;
    };
    const Case cases[] = {
        {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"a"}]}})", 7},
        {R"({"type":"assistant","message":{"id":"m1","content":[]},"session_id":"s"})", std::nullopt},
        {R"({"uuid":"own","type":"user","message":{"content":"ok"}})", 3},
        {R"({"type":"result","subtype":"success","is_error":false,"usage":{"cost":0.0125,"n":-2}})", std::nullopt},
        {R"({"message":"a text, not an object","id":"i"})", std::nullopt},
        {R"({})", 1},
        {R"(["not","an","object"])", 2},
        {R"("a bare text")", std::nullopt},
        // Escapes, a key past ASCII and a character past the basic plane: written as the document
        // writer writes them, byte for byte.
        {R"({"type":"assistant","m\u00e9ta":"\"q\"\\\n\t\u0001","message":{"text":"é 😀 </>"}})", 9},
    };
    int fresh_calls = 0;
    // A line without an id asks for a prefix twice, once for the reference and once inside
    // agent_entry_text. The string is fixed so that both sides arrive at the same id.
    auto fresh = [&] { return ++fresh_calls, std::string("abcdeABCDE"); };
    for (const auto& c : cases) {
        const Json line = J(c.line);
        const std::string id = agent_row_id(line, fresh);
        Json row = agent_row(line, id);
        // `answering` goes on the row itself, beside role and content, and is left out when there
        // is no value; it is not written as null. It is added last, which fixes its place in the
        // compared text.
        if (c.answering) row["answering"] = *c.answering;
        const auto want = json_compact_strict(chat_entry_build(id, std::nullopt, 1798000000123, std::move(row)));
        const AgentEntryText got = agent_entry_text(line, fresh, 1798000000123, c.answering);
        EXPECT_EQ(got.id, id) << c.line;
        ASSERT_TRUE(want && got.text) << c.line;
        EXPECT_EQ(*got.text, *want) << c.line;
    }
    // A line with a text that is not UTF-8 is refused, as writing its entry is.
    Json bad = J(R"({"type":"assistant","message":{"content":"x"}})");
    // The bad bytes are put in after parsing, straight into the value. The strict writer then has
    // to refuse, leaving `text` empty.
    bad["message"]["content"] = std::string("\xff\xfe");
    EXPECT_FALSE(agent_entry_text(bad, fresh, 1, std::nullopt).text);
    bad = J(R"({"type":"assistant"})");
    // Member names are checked as well as values: here every value is fine and only the key holds
    // a stray byte.
    bad[std::string("k\xff")] = 1;
    EXPECT_FALSE(agent_entry_text(bad, fresh, 1, std::nullopt).text);
}

TEST(AgentEvents, SystemPatches) {
    // The two patches are independent, each taking its own member of the same line. The command
    // list is copied whole, so an element that is an object stays in it beside the strings.
    auto both = J(R"({"type":"system","session_id":"s-1","slash_commands":["/a",{"n":"/b"}]})");
    EXPECT_EQ(system_resume_patch(both), J(R"({"claudeResumeId":"s-1"})"));
    EXPECT_EQ(system_slash_commands_patch(both), J(R"({"slashCommands":["/a",{"n":"/b"}]})"));
    // An empty session id counts as none, which keeps a blank from being written as the resume id.
    // A command list must be an array; a single string is not wrapped into one.
    auto neither = J(R"({"type":"system","session_id":"","slash_commands":"/a"})");
    EXPECT_FALSE(system_resume_patch(neither));
    EXPECT_FALSE(system_slash_commands_patch(neither));
    EXPECT_FALSE(system_resume_patch(J(R"({"type":"system","session_id":3})")));
}

// Runs lines through the step tables as the loop does: parse, then the kind's steps.
struct AgentEventsRun {
    EventLoopFlags flags;
    // One entry for each line that parsed; a dropped line leaves no entry, so positions here need
    // not match positions in the input.
    std::vector<std::vector<AgentLoopStep>> steps;
};

AgentEventsRun agent_events_feed(const std::vector<std::string>& lines) {
    AgentEventsRun run;
    for (const auto& text : lines) {
        auto line = agent_line_parse(text);
        if (!line) continue;
        // The flags are handed in by reference and carried from line to line, which is what lets a
        // later line undo what an earlier one set.
        run.steps.push_back(agent_line_steps(*line, claude_line_kind(*line), run.flags));
    }
    return run;
}

TEST(AgentEvents, FlagsAfterLineSequences) {
    const std::string assistant = R"({"type":"assistant","message":{"id":"m"}})";
    const std::string result = R"({"type":"result","subtype":"success","result":"done"})";
    const std::string system = R"({"type":"system","subtype":"init"})";
    const std::string permission_no_id = R"({"type":"control_request","request":{"subtype":"can_use_tool"}})";
    struct Case {
        std::vector<std::string> lines;
        bool last_turn_finished;
        bool produced_output;
    };
    // A result sets lastTurnFinished, and a later system or user line clears it; garbage, unknown
    // types and other control requests leave it alone. producedOutput is set by an assistant line,
    // and by a permission request even without a request_id, but not by system or result. It stays
    // set: in {assistant, result, system} the first flag falls back to false while the second
    // remains true.
    const Case cases[] = {
        {{}, false, false},
        {{assistant, result}, true, true},
        {{assistant, result, system}, false, true},
        {{system, result}, true, false},
        {{"", "   ", "GARBAGE"}, false, false},
        {{result, "GARBAGE", R"({"type":"other"})", R"({"type":"control_request"})"}, true, false},
        {{permission_no_id}, false, true},
        {{R"({"type":"rate_limit_event"})", result, R"({"type":"user"})"}, false, true},
    };
    for (const auto& c : cases) {
        auto run = agent_events_feed(c.lines);
        EXPECT_EQ(run.flags.lastTurnFinished, c.last_turn_finished) << ::testing::PrintToString(c.lines);
        EXPECT_EQ(run.flags.producedOutput, c.produced_output) << ::testing::PrintToString(c.lines);
    }
}

TEST(AgentEvents, StepsOfEachLine) {
    using S = AgentLoopStep;
    struct Case {
        const char* line;
        std::vector<S> steps;
    };
    // The order inside each list is part of the check. A permission request whose request_id is a
    // number is logged, not answered. An empty slash_commands array is still written, while an
    // object in its place gives no step, and neither does an empty session id. For a result, the
    // mid-turn mark is cleared before waiters are woken, and the handoff comes last, after idle is
    // written.
    const Case cases[] = {
        {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})",
         {S::answer_permission_request}},
        {R"({"type":"control_request","request_id":5,"request":{"subtype":"can_use_tool"}})",
         {S::log_missing_request_id}},
        {R"({"type":"assistant"})", {S::post_agent_row, S::assistant_bookkeeping}},
        {R"({"type":"user"})", {S::post_agent_row, S::tool_result_statuses}},
        {R"({"type":"rate_limit_event"})", {S::post_agent_row}},
        {R"({"type":"system","session_id":"s","slash_commands":[]})", {S::write_resume_id, S::write_slash_commands}},
        {R"({"type":"system","session_id":"","slash_commands":{}})", {}},
        {R"({"type":"result"})",
         {S::copy_user_rounds, S::expire_question_turn_ended, S::turn_result, S::clear_mid_turn,
          S::release_channel_reply, S::wake_turn_waiters, S::write_idle, S::end_of_turn_handoff}},
        {R"({"type":"control_request","request":{"subtype":"interrupt"}})", {}},
        {R"({"type":"stream_event"})", {}},
    };
    for (const auto& c : cases) {
        // Fresh flags for each line, so the expected steps depend on the line alone and not on the
        // cases before it.
        EventLoopFlags flags;
        auto line = J(c.line);
        EXPECT_EQ(agent_line_steps(line, claude_line_kind(line), flags), c.steps) << c.line;
    }

    // Copied into a vector so it can be compared with a written-out list. When the stream ends,
    // any held compaction is released first and idle is written last, after waiters are woken and
    // the turn-end notice is dropped.
    auto end = agent_end_of_stream_steps();
    EXPECT_EQ(std::vector<S>(end.begin(), end.end()),
              (std::vector<S>{S::release_held_compaction, S::clear_mid_turn, S::expire_question_agent_exited,
                              S::release_channel_reply, S::wake_turn_waiters, S::drop_turn_end_notice,
                              S::write_idle}));
}

TEST(AgentEvents, Texts) {
    EXPECT_EQ(claude_result_event("could not start: \"x\""),
              R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"could not start: \"x\""})");
    // The built text must parse back as a result line, so that a failure reported this way takes
    // the same steps as a result sent by the agent.
    auto event = J(claude_result_event("boom").c_str());
    EXPECT_EQ(claude_line_kind(event), ClaudeLineKind::result);

    EXPECT_EQ(dropped_chars_marker(1234, DroppedPlace::start), "…[1234 characters dropped from the start]…");
    EXPECT_EQ(dropped_chars_marker(0, DroppedPlace::middle), "…[0 characters dropped from the middle]…");
    EXPECT_EQ(dropped_chars_marker(7, DroppedPlace::end), "…[7 characters dropped from the end]…");

    EXPECT_EQ(missing_request_id_line("s1"),
              "[tarnkit:ask] s1: a can_use_tool frame carried no request_id — cannot answer it, so the agent may be "
              "waiting on something nothing can settle");
    EXPECT_EQ(event_loop_ended_line("codex", "s1", "bad entry"), "[tarnkit:codex] pump s1 ended: bad entry");
}

}  // namespace
}  // namespace tarn::session
