// The agent event loop over the stand-in: agent rows sealed into the chat log with the message they
// answer, the state document's resume id, slash commands and idle state, the flags the exit watcher
// reads, turn results and their notices, turn waiters, and the fake `claude` driven through a real
// start (garbage, compaction, errors, tool permissions, questions, output that ends at once).
#include <fstream>
#include <map>
#include <set>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/agent/feed.hpp"
#include "session/claude/start.hpp"
#include "session/transcript_fixture.hpp"
#include "session/turn/askuser.hpp"
#include "session/turn/compaction.hpp"
#include "session/turn/eventloop.hpp"
#include "session/turn/events.hpp"
#include "session/turn/ledger.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;

bool evloop_signalled(const std::shared_ptr<TurnSignal>& s, std::chrono::milliseconds limit = 30s) {
    return test::wait_until([&] { return s->try_receive([](boost::system::error_code) {}); }, limit);
}

class AgentLoop : public TranscriptFixture {
protected:
    test::TempDir work;
    std::map<std::string, std::optional<Bytes>> deks;

    // A session whose chat log is sealed under a fresh data key, with a live row in `work`.
    void sealed_session(const std::string& sid) {
        deks[sid] = preset_sealed(sid);
        f.live->put(SessionRow{sid, work.path().string(), "daemon", "ws1", f.doc("session-" + sid)});
    }
    void plain_session(const std::string& sid) {
        preset_plain(sid);
        deks[sid] = std::nullopt;
        f.live->put(SessionRow{sid, work.path().string(), "daemon", "ws1", f.doc("session-" + sid)});
    }

    // Runs a loop over `lines` and the end of the stream; its flags and what it logged.
    std::pair<EventLoopFlags, std::string> loop(const std::string& sid, const std::vector<std::string>& lines) {
        return loop_items(sid, {lines.begin(), lines.end()});
    }
    // The same over items that may be rows a reader built.
    std::pair<EventLoopFlags, std::string> loop_items(const std::string& sid, std::vector<AgentLine> items) {
        auto ch = std::make_shared<AgentLineChannel>(runtime().io(), kAgentLineCapacity);
        for (auto& l : items) ch->try_send(boost::system::error_code{}, std::move(l));
        ::testing::internal::CaptureStderr();
        auto flags = run([&]() -> asio::awaitable<EventLoopFlags> {
            co_await agent_lines_finish(ch);
            co_return co_await event_loop_task(f.m, sid, ch, "agent");
        }());
        return {flags, ::testing::internal::GetCapturedStderr()};
    }

    // The chat log's entries, opened (a sealed session's rows must all be sealed).
    std::vector<Json> rows(const std::string& sid) { return opened(sid, deks.at(sid)); }
    // The notices of the chat log: (message, level, details or "").
    std::vector<std::tuple<std::string, std::string, std::string>> notices(const std::string& sid) {
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        for (auto& r : rows(sid)) {
            const Json& c = r["content"];
            if (c.value("role", "") != "event") continue;
            out.emplace_back(c["content"].value("message", ""), c["content"].value("level", ""),
                             c["content"].value("details", ""));
        }
        return out;
    }
    std::vector<Json> agent_rows(const std::string& sid) {
        std::vector<Json> out;
        for (auto& r : rows(sid))
            if (r["content"].value("role", "") == "agent") out.push_back(r);
        return out;
    }
    // The members of the state document's patches, in the order they were sent.
    std::vector<std::string> patched_members(const std::string& sid) {
        std::vector<std::string> out;
        for (auto& p : f.patches("session-" + sid))
            for (auto& k : test::keys_of(json_parse(p.body).value_or(Json::object())))
                if (k != "lastActivityAt") out.push_back(k);
        return out;
    }
};

constexpr const char* kAssistantWithUuid =
    R"({"type":"assistant","uuid":"u-1","message":{"id":"msg_1","content":[{"type":"text","text":"hi"}]}})";
constexpr const char* kAssistantNoUuid =
    R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"there"}]},"session_id":"c"})";
constexpr const char* kSystemInit = R"({"type":"system","subtype":"init","session_id":"conv-1","slash_commands":["compact","review"]})";
constexpr const char* kResultOk = R"({"type":"result","subtype":"success","is_error":false,"result":"done"})";

TEST_F(AgentLoop, AgentRowsAreSealedStampedAndTheSessionSettlesIdle) {
    sealed_session("s1");
    f.m->tables.answering_seqs.put("s1", 7);
    auto [flags, err] = loop("s1", {kSystemInit, kAssistantWithUuid, kAssistantNoUuid, kResultOk});
    EXPECT_TRUE(flags.lastTurnFinished);
    EXPECT_TRUE(flags.producedOutput);

    auto got = rows("s1");
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Json& r = got[i];
        const Json sent = J(i == 0 ? kAssistantWithUuid : kAssistantNoUuid);
        const std::string id = json_str(r, "id").value_or("");
        EXPECT_EQ(test::keys_of(r), (std::vector<std::string>{"id", "localId", "createdAt", "content"}));
        EXPECT_EQ(id, fmt::format("msg_{}-{}", i + 1, agent_row_hash(sent)));
        EXPECT_TRUE(r["localId"].is_null());
        EXPECT_TRUE(r["createdAt"].is_number_unsigned());
        EXPECT_EQ(test::keys_of(r["content"]), (std::vector<std::string>{"role", "content", "answering"}));
        EXPECT_EQ(r["content"]["role"], "agent");
        EXPECT_EQ(r["content"]["answering"], 7);
        EXPECT_EQ(r["content"]["content"]["type"], "output");
        Json data = r["content"]["content"]["data"];
        // The line as sent, its own uuid kept; a line without one gets the row id, last.
        Json expected = sent;
        if (i == 1) expected["uuid"] = id;
        EXPECT_EQ(json_compact(data), json_compact(expected));
    }

    Json doc = f.doc("session-s1");
    EXPECT_EQ(doc["claudeResumeId"], "conv-1");
    EXPECT_EQ(doc["slashCommands"], J(R"(["compact","review"])"));
    EXPECT_EQ(doc["lifecycleState"], "idle");
    // Resume id and commands in the line's order, then idle at the result and again at the end.
    EXPECT_EQ(patched_members("s1"), (std::vector<std::string>{"claudeResumeId", "slashCommands", "lifecycleState",
                                                 "lifecycleState"}));
    EXPECT_EQ(err.find("[tarnkit:agent] pump"), std::string::npos) << err;
}

// A reader's built rows are stored as the same lines sent as text are, and the steps after the row
// (the served model here) still read the line without the row id the entry gave it.
TEST_F(AgentLoop, BuiltRowsAreStoredAsTheirTextWouldBe) {
    const std::vector<std::string> lines = {
        kAssistantWithUuid,
        R"({"type":"assistant","message":{"id":"msg_3","model":"m-x","content":[{"type":"text","text":"é \u2028 1.5e-7"}],)"
        R"("usage":{"input_tokens":12,"ratio":0.1}}})",
        kResultOk};
    std::vector<AgentLine> built;
    for (const auto& l : lines) built.emplace_back(J(l.c_str()), l.size());
    plain_session("text");
    plain_session("built");
    f.m->tables.answering_seqs.put("text", 3);
    f.m->tables.answering_seqs.put("built", 3);
    auto [text_flags, text_err] = loop("text", lines);
    auto [built_flags, built_err] = loop_items("built", std::move(built));
    auto stored = [&](const std::string& sid) {
        std::vector<std::string> out;
        for (Json r : agent_rows(sid)) {
            r.erase("createdAt");
            out.push_back(json_compact(r));
        }
        return out;
    };
    ASSERT_EQ(stored("built").size(), 2u);
    EXPECT_EQ(stored("built"), stored("text"));
    EXPECT_EQ(patched_members("built"), patched_members("text"));
    EXPECT_EQ(f.doc("session-built")["servedModels"], f.doc("session-text")["servedModels"]);
    EXPECT_FALSE(f.doc("session-built")["servedModels"].is_null());
    EXPECT_TRUE(built_flags.lastTurnFinished && built_flags.producedOutput);
    EXPECT_EQ(built_err.find("[tarnkit:agent] pump"), std::string::npos) << built_err;
}

TEST_F(AgentLoop, ARowWhoseAppendsAreRefusedWaitsInTheSpoolForTheNextRow) {
    sealed_session("r1");
    f.s.set_switch("logs_refuse_appends", Json{{"ws1/chat-r1", 4}});
    auto [flags, err] = loop("r1", {kAssistantWithUuid, kAssistantNoUuid});
    EXPECT_EQ(count_of(err, "log append failed (attempt 4/4)"), 1u) << err;
    auto got = rows("r1");
    ASSERT_EQ(got.size(), 2u);
    std::set<std::string> ids{json_str(got[0], "id").value_or(""), json_str(got[1], "id").value_or("")};
    EXPECT_EQ(ids, (std::set<std::string>{"msg_1-" + agent_row_hash(J(kAssistantWithUuid)),
                                          "msg_2-" + agent_row_hash(J(kAssistantNoUuid))}));
    EXPECT_FALSE(std::filesystem::exists(spool("r1")));
    EXPECT_TRUE(banner("r1").is_null());
}

struct FlagCase {
    const char* name;
    std::vector<std::string> lines;
    bool last_turn_finished;
    bool produced_output;
    const char* logged = nullptr;  // a line the loop logs
};

TEST_F(AgentLoop, FlagsFollowTheLastLineThatCounted) {
    const std::string assistant = kAssistantWithUuid;
    const std::string result = kResultOk;
    const std::string system = R"({"type":"system","subtype":"status"})";
    const std::string permission_no_id =
        R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{}}})";
    const std::vector<FlagCase> cases = {
        {"assistant then result", {assistant, result}, true, true},
        {"assistant, result, system", {assistant, result, system}, false, true},
        {"system then result", {system, result}, true, false},
        {"nothing", {}, false, false},
        {"result then blank and garbage", {result, "", "   ", "not json", R"({"type":"mystery"})"}, true, false},
        {"permission request without an id", {permission_no_id}, false, true, "carried no request_id"},
        {"other control request", {R"({"type":"control_request","request":{"subtype":"interrupt"}})"}, false, false},
        {"rate limit", {R"({"type":"rate_limit_event","id":"rl-1"})"}, false, true},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        const std::string sid = fmt::format("flags{}", n++);
        plain_session(sid);
        auto [flags, err] = loop(sid, c.lines);
        EXPECT_EQ(flags.lastTurnFinished, c.last_turn_finished) << c.name;
        EXPECT_EQ(flags.producedOutput, c.produced_output) << c.name;
        if (c.logged) {
            EXPECT_EQ(err, missing_request_id_line(sid) + "\n") << c.name;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
    }
}

TEST_F(AgentLoop, BlankGarbageAndBareSystemLinesLeaveNoTrace) {
    plain_session("g1");
    auto [flags, err] = loop("g1", {"", "   ", "not json", "[1,2]", R"({"type":"mystery"})",
                                    R"({"type":"system","session_id":"","slash_commands":"nope"})"});
    EXPECT_FALSE(flags.lastTurnFinished);
    EXPECT_FALSE(flags.producedOutput);
    EXPECT_TRUE(rows("g1").empty());
    EXPECT_EQ(patched_members("g1"), (std::vector<std::string>{"lifecycleState"}));  // only the end's idle
    EXPECT_EQ(err, "");
}

struct TurnCase {
    const char* name;
    std::optional<std::string> owed_stop;  // a stop notice owed at the turn's end
    std::string result_line;
    std::vector<std::pair<std::string, std::string>> notices;  // (message, level)
    std::optional<std::string> turn_error_after;
};

TEST_F(AgentLoop, TurnResultsPostTheStopNoticeOrTheErrorAndKeepTurnErrors) {
    const std::vector<TurnCase> cases = {
        {"stopped, even with an error", "Stopped by you.",
         R"({"type":"result","is_error":true,"result":"boom"})", {{"Stopped by you.", "warning"}}, "earlier"},
        {"clean", std::nullopt, kResultOk, {}, std::nullopt},
        {"error text", std::nullopt, R"({"type":"result","is_error":true,"result":"boom","error":"other"})",
         {{"boom", "error"}}, "boom"},
        {"error member", std::nullopt, R"({"type":"result","is_error":true,"error":"bad gateway"})",
         {{"bad gateway", "error"}}, "bad gateway"},
        {"subtype only", std::nullopt, R"({"type":"result","is_error":true,"subtype":"error_max_turns"})",
         {{"the agent ended this turn with `error_max_turns`", "error"}},
         "the agent ended this turn with `error_max_turns`"},
        {"undescribed", std::nullopt, R"({"type":"result","is_error":true})",
         {{"the agent ended this turn with an error it did not describe", "error"}},
         "the agent ended this turn with an error it did not describe"},
        {"is_error not the value true", std::nullopt, R"({"type":"result","is_error":"true","result":"boom"})", {},
         std::nullopt},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        const std::string sid = fmt::format("turn{}", n++);
        plain_session(sid);
        f.m->tables.turn_errors.put(sid, "earlier");
        if (c.owed_stop) f.m->tables.turn_end_notices.put(sid, *c.owed_stop);
        auto [flags, err] = loop(sid, {c.result_line});
        std::vector<std::pair<std::string, std::string>> got;
        for (auto& [message, level, details] : notices(sid)) {
            got.emplace_back(message, level);
            EXPECT_EQ(details, "") << c.name;
        }
        EXPECT_EQ(got, c.notices) << c.name;
        EXPECT_EQ(f.m->tables.turn_errors.get(sid), c.turn_error_after) << c.name;
        EXPECT_FALSE(f.m->tables.turn_end_notices.has(sid)) << c.name;
        EXPECT_TRUE(flags.lastTurnFinished) << c.name;
    }
}

// A turn's result answers what the ledger held for the session (a continued turn, or one a newer
// turn stood in for), raised count and all; output that stops short of a result leaves it owed.
TEST_F(AgentLoop, AResultAnswersTheTurnTheLedgerHeld) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool owed_after;
    };
    const std::vector<Case> cases = {
        {"answered", {kAssistantWithUuid, kResultOk}, false},
        {"answered with an error", {R"({"type":"result","is_error":true,"result":"boom"})"}, false},
        {"cut off", {kAssistantWithUuid}, true},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        const std::string sid = fmt::format("owed{}", n++);
        plain_session(sid);
        interruption_record(f.m->state_dir, sid, InterruptionCause::process_gone, 5);
        auto store = interruptions_load(f.m->state_dir);
        store.sessions.at(sid).attempts = 1;
        ASSERT_TRUE(interruptions_save(f.m->state_dir, store));
        loop(sid, c.lines);
        EXPECT_EQ(interruption_ids(f.m->state_dir).contains(sid), c.owed_after) << c.name;
        const auto members = patched_members(sid);
        EXPECT_EQ(std::count(members.begin(), members.end(), "interruptedTurn"), c.owed_after ? 0 : 1) << c.name;
    }
}

TEST_F(AgentLoop, TurnWaitersWakeAtTheTurnsEndAndAtTheEndOfTheStream) {
    EXPECT_FALSE(turn_waiters_wake(*f.m, "nobody"));

    plain_session("w1");
    auto first = turn_waiter_add(*f.m, "w1");
    auto gone = turn_waiter_add(*f.m, "w1");
    auto second = turn_waiter_add(*f.m, "w1");
    gone.reset();  // a waiter that went away is skipped
    loop("w1", {kAssistantWithUuid, kResultOk});
    EXPECT_TRUE(evloop_signalled(first, 0ms));
    EXPECT_TRUE(evloop_signalled(second, 0ms));
    EXPECT_FALSE(f.m->tables.turn_waiters.has("w1"));

    // No result: the end of the output wakes them, and the owed stop notice is dropped unposted.
    plain_session("w2");
    auto waiting = turn_waiter_add(*f.m, "w2");
    f.m->tables.turn_end_notices.put("w2", "Stopped by you.");
    auto [flags, err] = loop("w2", {kAssistantWithUuid});
    EXPECT_TRUE(evloop_signalled(waiting, 0ms));
    EXPECT_FALSE(f.m->tables.turn_end_notices.has("w2"));
    EXPECT_TRUE(notices("w2").empty());
    EXPECT_EQ(f.doc("session-w2")["lifecycleState"], "idle");
    EXPECT_FALSE(flags.lastTurnFinished);
}

TEST_F(AgentLoop, AHeldCompactionNoticeIsPostedBeforeTheNextRowAndAtTheEnd) {
    const std::string boundary = R"({"type":"system","subtype":"compact_boundary"})";
    plain_session("c1");
    auto [flags1, err1] = loop("c1", {boundary, kAssistantWithUuid});
    auto got = rows("c1");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["content"]["content"]["message"], kCompactedText);
    EXPECT_EQ(got[1]["content"]["role"], "agent");
    EXPECT_EQ(count_of(err1, compaction_log_line("c1", kCompactedText) + "\n"), 1u) << err1;

    plain_session("c2");
    loop("c2", {boundary});
    EXPECT_EQ(notices("c2"), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                 {std::string(kCompactedText), "info", ""}}));
}

// Starts of the fake `claude` with a directive each, and what they left behind.
class FakeAgentLoop : public AgentLoop {
protected:
    FakeAgentLoop() { ::signal(SIGPIPE, SIG_IGN); }
    ~FakeAgentLoop() override {
        for (const auto& id : f.m->tables.feeders.ids()) f.m->tables.feeders.remove(id);
        // Every task of the agents (the loop writes the idle state after the output ends) lets go of
        // the manager before the stand-in goes.
        test::wait_until([&] { return f.m.use_count() == 1; });
    }

    test::TempDir journals;
    test::ScopedEnv cmd{"TARNKIT_AGENT_COMMAND", test::source_dir() + "/tests/standins/fake_claude.py"};
    test::ScopedEnv jdir{"FAKE_CLAUDE_DIR", journals.path().string()};
    // A root test run starts the fake Claude only where the machine says it is a sandbox, as a real
    // root daemon would; CI runs the tests as root on a throwaway machine.
    test::ScopedEnv sandbox{"IS_SANDBOX", "1"};

    // Starts a sealed session's agent and hands it one user message; the signal of its turn's end.
    std::shared_ptr<TurnSignal> turn(const std::string& sid, const std::string& text) {
        sealed_session(sid);
        auto feeder = run(claude_spawn(f.m, sid, work.path().string()));
        if (!feeder) throw std::runtime_error(feeder.error().message);
        auto ended = turn_waiter_add(*f.m, sid);
        Json user{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
        auto fed = run(feed_write(*feeder, json_compact(user)));
        if (!fed) throw std::runtime_error(fed.error().message);
        return ended;
    }
    std::vector<std::string> stdin_lines(const std::string& sid) {
        std::vector<std::string> out;
        std::ifstream in(journals / (sid + ".jsonl"));
        for (std::string line; std::getline(in, line);)
            if (auto j = json_parse(line); j && j->value("event", "") == "stdin") out.push_back(j->value("line", ""));
        return out;
    }
};

TEST_F(FakeAgentLoop, EachDirectiveReachesTheLogTheDocumentAndTheAgent) {
    ::testing::internal::CaptureStderr();
    auto plain = turn("fa-plain", "hello");
    auto garbage = turn("fa-garbage", "GARBAGE");
    auto compact = turn("fa-compact", "COMPACT");
    auto error = turn("fa-error", "ERROR boom");
    auto tool = turn("fa-tool", "TOOL Bash");
    auto noreqid = turn("fa-noreqid", "NOREQID");
    auto ask = turn("fa-ask", "ASKEND");
    for (auto* s : {&plain, &garbage, &compact, &error, &tool, &noreqid, &ask}) EXPECT_TRUE(evloop_signalled(*s));
    // The idle write follows the wake.
    for (auto sid : {"fa-plain", "fa-garbage", "fa-compact", "fa-error", "fa-tool", "fa-noreqid", "fa-ask"})
        EXPECT_TRUE(test::wait_until([&] { return f.doc(std::string("session-") + sid).value("lifecycleState", "") == "idle"; }))
            << sid;
    std::string err = ::testing::internal::GetCapturedStderr();

    // A plain turn: the reply row, the resume id and the commands.
    auto replies = agent_rows("fa-plain");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["content"]["content"]["data"]["message"]["content"][0]["text"], "echo: hello");
    EXPECT_FALSE(replies[0]["content"].contains("answering"));
    Json doc = f.doc("session-fa-plain");
    EXPECT_TRUE(doc["claudeResumeId"].is_string());
    EXPECT_EQ(doc["slashCommands"], J(R"(["compact","clear","review"])"));

    // Garbage leaves no row and no line; its repeated line is stored once.
    auto garbage_rows = agent_rows("fa-garbage");
    ASSERT_EQ(garbage_rows.size(), 2u);
    EXPECT_EQ(garbage_rows[0]["content"]["content"]["data"]["uuid"], "repeated-uuid");
    EXPECT_EQ(garbage_rows[1]["content"]["content"]["data"]["message"]["content"][0]["text"], "echo: GARBAGE");
    EXPECT_EQ(err.find("not json"), std::string::npos);
    EXPECT_EQ(err.find("mystery"), std::string::npos);

    // Compaction: exactly two notices, in order.
    const std::string compacted = std::string(kCompactedText) + " Trigger: auto. Context was 180000 tokens, now 20000.";
    EXPECT_EQ(notices("fa-compact"), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                         {std::string(kCompactingText), "info", ""}, {compacted, "info", ""}}));
    EXPECT_EQ(count_of(err, compaction_log_line("fa-compact", compacted) + "\n"), 1u);

    // An error turn.
    EXPECT_EQ(notices("fa-error"),
              (std::vector<std::tuple<std::string, std::string, std::string>>{{"boom", "error", ""}}));
    EXPECT_EQ(f.m->tables.turn_errors.get("fa-error"), "boom");

    // A tool is allowed with its input unchanged, under the request's own id.
    auto answered = [&](const std::string& sid) -> Json {
        for (auto& l : stdin_lines(sid))
            if (auto j = json_parse(l); j && j->value("type", "") == "control_response") return *j;
        return nullptr;
    };
    Json allow = answered("fa-tool");
    ASSERT_TRUE(allow.is_object());
    const std::string rid = allow["response"].value("request_id", "");
    EXPECT_TRUE(rid.starts_with("req-")) << rid;
    EXPECT_EQ(json_compact(allow), claude_control_allow(rid, J(R"({"command":"ls"})")));
    EXPECT_EQ(json_compact(allow),
              R"({"type":"control_response","response":{"subtype":"success","request_id":")" + rid +
                  R"(","response":{"behavior":"allow","updatedInput":{"command":"ls"}}}})");
    EXPECT_TRUE(notices("fa-tool").empty());

    // A request without an id is logged and left unanswered.
    EXPECT_EQ(count_of(err, missing_request_id_line("fa-noreqid") + "\n"), 1u) << err;
    EXPECT_TRUE(answered("fa-noreqid").is_null());

    // A question the turn ends without answering is closed with the turn: logged, told to the
    // viewers, published as canceled, and never answered (nobody waits for the answer).
    EXPECT_TRUE(answered("fa-ask").is_null());
    EXPECT_EQ(count_of(err, "[tarnkit:ask] fa-ask: the agent is asking the user a question (toolu_req-"), 1u) << err;
    EXPECT_EQ(count_of(err, "[tarnkit:ask] fa-ask: 1 unanswered question(s) abandoned — the turn ended before the "
                            "question was answered\n"),
              1u)
        << err;
    EXPECT_EQ(notices("fa-ask"), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                     {std::string(kAskAbandonedNotice), "warning", ""}}));
    Json state = f.doc("session-fa-ask")["agentState"];
    ASSERT_EQ(state["completedRequests"].size(), 1u) << state;
    const Json& closed = state["completedRequests"].begin().value();
    EXPECT_EQ(closed["status"], "canceled");
    EXPECT_EQ(closed["reason"], std::string(kQuestionTurnEnded));
    EXPECT_TRUE(state["requests"][state["completedRequests"].begin().key()].is_null()) << state;
}

TEST_F(FakeAgentLoop, OutputThatEndsWithTheAgentIsReadToTheLastLine) {
    // The agent prints its whole turn and exits at once: every line still buffered when its output
    // ends is handled, the result included.
    auto ended = turn("fa-flood", "FLOOD 40");
    f.m->tables.feeders.remove("fa-flood");
    ASSERT_TRUE(evloop_signalled(ended));
    EXPECT_TRUE(test::wait_until([&] { return agent_rows("fa-flood").size() == 41; }, 30s)) << agent_rows("fa-flood").size();
    EXPECT_TRUE(test::wait_until([&] { return f.doc("session-fa-flood").value("lifecycleState", "") == "idle"; }));
}

TEST(AgentAnswer, AnAnswerThatCannotReachTheAgentIsLogged) {
    ManagerFixture f;
    auto [closed, feed] = feed_new(runtime().io().get_executor());
    feed->ch.close();  // the stdin writer is gone
    f.m->tables.feeders.put("closed", closed);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gone", "[tarnkit:ask] gone: no agent process to answer — the question it asked died with it\n"},
        {"closed",
         "[tarnkit:ask] closed: the answer did not reach the agent (the agent's feed channel is closed — its process "
         "is gone) — its turn cannot continue, so the question is being abandoned rather than left pending\n"},
    };
    for (const auto& [sid, logged] : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(run(ask_deliver(f.m, sid, "{}"))) << sid;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), logged);
    }
}

}  // namespace
}  // namespace tarn::session
