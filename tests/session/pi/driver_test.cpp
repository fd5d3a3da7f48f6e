// Pi sessions: the decoder from pi's events to Claude rows, the client's commands and their
// replies, the turn cycle of the prompt task, extension dialogs by permission mode, the model list,
// the extension catalog and configuration directory, the resume path check and the environment
// resolution a pi start uses.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "session/agent/env.hpp"
#include "session/pi/client.hpp"
#include "session/pi/decode.hpp"
#include "session/pi/start.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

namespace fs = std::filesystem;
using test::J;

// Routes by type: only tool_execution_end reaches the tool decoder, and every other event goes to
// the message decoder. The state is passed by reference, so events decoded with one PiTurnState
// share what it remembers, and the tests below depend on that.
std::vector<Json> decode(PiTurnState& st, const char* event) {
    Json ev = J(event);
    return ev["type"] == "tool_execution_end" ? pi_tool_execution_rows(st, ev) : pi_message_end_rows(st, ev);
}

TEST(PiDecode, AssistantBlocksBecomeOneRowEach) {
    PiTurnState st;
    // Six blocks give three rows. The empty text, the image and the first thinking block yield
    // nothing: its "thinking" key is present but empty, and the "text" beside it is not used
    // instead. The second thinking block has no such key, so its "text" is read.
    auto rows = decode(st, R"({"type":"message_end","message":{"role":"assistant","model":"claude-x","content":[
        {"type":"text","text":"a"},{"type":"text","text":""},{"type":"thinking","thinking":"","text":"skipped"},
        {"type":"thinking","text":"t"},{"type":"toolCall","id":"c1","arguments":{"x":1}},{"type":"image"}]}})");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], J(R"({"type":"assistant","message":{"role":"assistant","model":"claude-x",
                              "content":[{"type":"text","text":"a"}]}})"));
    EXPECT_EQ(rows[1]["message"]["content"][0], J(R"({"type":"thinking","thinking":"t"})"));
    // A tool call without a name is still reported, as "unknown", because the later result refers
    // to its id. Pi's "arguments" become Claude's "input".
    EXPECT_EQ(rows[2]["message"]["content"][0], J(R"({"type":"tool_use","id":"c1","name":"unknown","input":{"x":1}})"));

    // The model label stays across messages; an error shows only when nothing else did.
    rows = decode(st, R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":""}],
                         "errorMessage":"overloaded"}})");
    // The only block is empty and gives no row, so errorMessage becomes the single row. The
    // message names no model, so the label comes from the previous one through st.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["message"]["model"], "claude-x");
    EXPECT_EQ(rows[0]["message"]["content"][0]["text"], "pi error: overloaded");
    // A user message is not echoed back as a row, and a message_end with no message at all gives
    // no rows instead of failing.
    EXPECT_TRUE(decode(st, R"({"type":"message_end","message":{"role":"user","content":"hi"}})").empty());
    EXPECT_TRUE(decode(st, R"({"type":"message_end"})").empty());
}

TEST(PiDecode, AToolResultIsReportedOncePerTurn) {
    PiTurnState st;
    // Text parts are joined with no separator and the image is skipped, so "a", image, "b" becomes
    // "ab".
    auto rows = decode(st, R"({"type":"tool_execution_end","toolCallId":"t1","result":{"content":[
        {"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]}})");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], J(R"({"type":"user","message":{"role":"user","content":[
        {"type":"tool_result","tool_use_id":"t1","content":"ab"}]}})"));
    // The same result also arrives as a toolResult message. Because t1 was already reported from
    // the execution event, the second arrival must be dropped, or the tool call would have two
    // results.
    EXPECT_TRUE(decode(st, R"({"type":"message_end","message":{"role":"toolResult","toolCallId":"t1","content":"x"}})")
                    .empty());
    // Settling closes the turn and forgets which tool ids were reported. That is why the very same
    // t1 message, dropped just above, yields a row right after this call.
    EXPECT_EQ(pi_settle_row(st, false), J(R"({"type":"result","subtype":"success","is_error":false})"));
    EXPECT_EQ(decode(st, R"({"type":"message_end","message":{"role":"toolResult","toolCallId":"t1","content":"x"}})")
                  .size(),
              1u);
    EXPECT_EQ(pi_settle_row(st, true), J(R"({"type":"result","subtype":"turn_aborted","is_error":true})"));

    // The input is an event without its type, and content is the exact string expected in the
    // tool_result.
    struct Case {
        const char* event;
        const char* content;
    };
    // A result with neither content nor text is passed on as its compact JSON, and so is an array
    // holding no text part. With isError true that JSON is wrapped as a string, hence the escaped
    // quotes inside {"error":...}. Null content and empty text both give an empty string, not the
    // word null.
    for (const auto& c : std::vector<Case>{
             {R"({"toolCallId":"a","result":{"exitCode":1}})", R"({"exitCode":1})"},
             {R"({"toolCallId":"b","result":{"exitCode":1},"isError":true})", R"({"error":"{\"exitCode\":1}"})"},
             {R"({"toolCallId":"c","isError":"yes","result":{"content":null}})", ""},
             {R"({"toolCallId":"d","result":{"text":""}})", ""},
             {R"({"toolCallId":"e","result":[{"type":"image"}]})", R"([{"type":"image"}])"},
         }) {
        // The cases share st with the code above, so each has its own toolCallId; a repeated id
        // could be taken for a result already reported.
        Json ev = J(c.event);
        ev["type"] = "tool_execution_end";
        auto r = pi_tool_execution_rows(st, ev);
        ASSERT_EQ(r.size(), 1u) << c.event;
        EXPECT_EQ(r[0]["message"]["content"][0]["content"], c.content) << c.event;
    }
    // An id that is not a string cannot be matched to a tool call, so there is no row.
    EXPECT_TRUE(pi_tool_execution_rows(st, J(R"({"toolCallId":7})")).empty());
}

TEST(PiDecode, ModelEntries) {
    // The code joins provider and id as "p/m1". With the provider missing or empty it is the bare
    // id, with no leading slash.
    EXPECT_EQ(pi_model_entry(J(R"({"id":"m1","provider":"p","name":"M"})")),
              J(R"({"code":"p/m1","value":"M","description":"p"})"));
    EXPECT_EQ(pi_model_entry(J(R"({"id":"m1"})")), J(R"({"code":"m1","value":"m1","description":""})"));
    // Only a missing name falls back to the id. A name that is present but empty stays empty,
    // unlike the provider, where empty and missing act alike.
    EXPECT_EQ(pi_model_entry(J(R"({"id":"m1","provider":"","name":""})")),
              J(R"({"code":"m1","value":"","description":""})"));
    // The id is the one required member: without a string there, the result is empty even though a
    // name is given.
    EXPECT_FALSE(pi_model_entry(J(R"({"id":3,"name":"x"})")));
}

// A client whose frames are collected from its line channel.
struct PiFixture {
    // Holds what the client writes towards pi. Tests read it in place of a pi process, so a frame
    // left unread here is what the next next_frame() returns.
    std::shared_ptr<PiLineChannel> lines = std::make_shared<PiLineChannel>(runtime().io(), 64);
    // Receives a BoardRequest when a dialog opens and a BoardResolution when it is settled.
    std::shared_ptr<BoardChannel> questions = std::make_shared<BoardChannel>(runtime().io(), 16);
    // Receives the decoded rows, including the result row that ends a turn.
    std::shared_ptr<AgentLineChannel> rows = std::make_shared<AgentLineChannel>(runtime().io(), 256);
    std::shared_ptr<PiClient> client;
    PiTurnState st;
    // The client shares the two channels with the fixture, so both ends stay valid for coroutines
    // that still hold the client after a test returns.
    explicit PiFixture(bool read_only = false) : client(std::make_shared<PiClient>(lines, questions, read_only)) {}
    // Plays one line of pi's output. It blocks until the handler has finished, so drain_rows()
    // straight after it sees the rows of that line.
    void line(const std::string& text) { test::run(pi_line_handle(client, st, text, rows)); }
    // Frames may be sent by coroutines running on the runtime, so this polls instead of looking
    // once. If none comes the expectation fails and a null Json is returned, which lets the test
    // go on to its own checks.
    Json next_frame() {
        std::optional<Json> got;
        EXPECT_TRUE(test::wait_until([&] {
            return lines->try_receive([&](boost::system::error_code, std::string s) { got = J(s.c_str()); });
        }));
        return got.value_or(Json());
    }
    // A line carries either an already parsed row or its text. Both are turned into Json here, so
    // tests compare content and need not know which form was used.
    std::vector<Json> drain_rows() {
        std::vector<Json> out;
        while (rows->try_receive([&](boost::system::error_code, AgentLine l) { out.push_back(l.row ? *l.row : J(l.text.c_str())); })) {
        }
        return out;
    }
    // Takes only what is there now and removes it. A caller waiting for several events must gather
    // them over repeated calls, as the dialog tests do.
    std::vector<BoardEvent> board() {
        std::vector<BoardEvent> out;
        while (questions->try_receive([&](boost::system::error_code, BoardEvent e) { out.push_back(std::move(e)); })) {
        }
        return out;
    }
    // Calls `type` and answers it with `reply` (a format with the id as {}), with noise first.
    Result<Json> call(const char* type, Json members, const char* reply) {
        // The lambda captures by reference and is a temporary, but it lives until the end of the
        // full expression. That includes the blocking test::run, so its captures stay valid for
        // the whole coroutine.
        return test::run([&]() -> asio::awaitable<Result<Json>> {
            // The answering side is spawned before the command is issued. It suspends on the line
            // channel until the frame arrives, since the reply needs the id that only the frame
            // shows.
            asio::co_spawn(co_await asio::this_coro::executor, [this, reply]() -> asio::awaitable<void> {
                auto [ec, got] = co_await lines->async_receive(tarn::as_tuple);
                sent.push_back(J(got.c_str()));
                const std::string id = sent.back()["id"];
                // A blank line, text that is not JSON and a reply to an id nobody waits for must
                // all be passed over. If one of them completed the wait, the caller would see it
                // in place of the real reply.
                co_await pi_line_handle(client, st, "  ", rows);
                co_await pi_line_handle(client, st, "not json", rows);
                co_await pi_line_handle(client, st, R"({"type":"response","id":"tarnkit-999","success":true})", rows);
                // The format is chosen at run time, so fmt::runtime is needed, and the JSON braces
                // in the callers' replies are doubled to survive formatting.
                co_await pi_line_handle(client, st, fmt::format(fmt::runtime(reply), id), rows);
            }, asio::detached);
            co_return co_await pi_command_call(client, type, std::move(members), std::chrono::seconds(5));
        }());
    }
    // Frames read by call(), in order, so that a test can check the request as well as its reply.
    std::vector<Json> sent;
};

TEST(PiClient, CommandsCarryNumberedIdsAndRepliesReadAsDataOrError) {
    PiFixture f;
    auto ok = f.call("get_state", J(R"({"b":1,"a":2})"),
                     R"({{"type":"response","id":"{}","success":true,"data":{{"sessionFile":"/s"}}}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["sessionFile"], "/s");
    // The id and type come first, then the members in the order given: "b" stays ahead of "a", so
    // nothing sorts the keys.
    EXPECT_EQ(json_compact(f.sent[0]), R"({"id":"tarnkit-1","type":"get_state","b":1,"a":2})");
    // Members that are not an object add nothing to the frame. A successful reply without data is
    // still a success, and reads as null. The id moves on to 2 within the same client.
    auto null_data = f.call("prompt", Json(7), R"({{"type":"response","id":"{}","success":true}})");
    ASSERT_TRUE(null_data);
    EXPECT_TRUE(null_data->is_null());
    EXPECT_EQ(json_compact(f.sent[1]), R"({"id":"tarnkit-2","type":"prompt"})");
    // Only the boolean true counts as success, so the string "true" is a failure. The command in
    // the error text comes from the reply, not the request: a "prompt" whose reply names no
    // command reads "pi ?: failed".
    for (auto [reply, text] : std::vector<std::pair<const char*, const char*>>{
             {R"({{"type":"response","id":"{}","success":false}})", "pi ?: failed"},
             {R"({{"type":"response","id":"{}","success":"true","command":"prompt","error":"busy"}})", "pi prompt: busy"},
         }) {
        auto r = f.call("prompt", Json::object(), reply);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, text);
    }

    // No reply: the time-out, and the late reply finds nothing; a process that ends fails what waits.
    auto timed = test::run(pi_command_call(f.client, "get_state", Json::object(), std::chrono::milliseconds(50)));
    EXPECT_EQ(timed.error().message, "pi get_state timed out");
    // The timed-out command's frame is still unread in the channel, and that is where the id for
    // the late reply comes from.
    const std::string late = f.next_frame()["id"];
    f.line(fmt::format(R"({{"type":"response","id":"{}","success":true}})", late));
    // The optional tells "still waiting" apart from any outcome, and the shared pointer keeps it
    // alive for the detached coroutine.
    auto pending = std::make_shared<std::optional<Result<Json>>>();
    asio::co_spawn(runtime().io(), [c = f.client, pending]() -> asio::awaitable<void> {
        *pending = co_await pi_command_call(c, "switch_session", Json::object(), std::chrono::seconds(30));
    }, asio::detached);
    // Taking the frame shows the command is under way before the client is told that pi went. Its
    // own limit is 30 seconds, so the failure seen next comes from exited() and not from a
    // time-out.
    f.next_frame();
    f.client->exited();
    ASSERT_TRUE(test::wait_until([&] { return pending->has_value(); }));
    EXPECT_EQ((**pending).error().message, "pi exited");
}

TEST(PiClient, ThePromptLineIsTheCompactFormOfItsFrame) {
    // The inputs are the places where two JSON writers could differ: empty text, quotes, backslash
    // and control characters, DEL, two-byte and four-byte UTF-8, and bytes that are not valid
    // UTF-8. Both ways of building the line must agree byte for byte.
    for (std::string text : {std::string(), std::string("plain"), std::string("q\"b\\s/ \n\t\x01\x1f\x7f"),
                             std::string("\xc3\xa9 \xf0\x9f\x98\x80"), std::string("bad \xff\xc3 end")}) {
        Json members = Json::object();
        members["message"] = text;
        members["streamingBehavior"] = "steer";
        EXPECT_EQ(pi_prompt_line("tarnkit-9", text), json_compact(pi_command_frame("tarnkit-9", "prompt", members)))
            << text;
    }
}

TEST(PiClient, ThePromptTaskRunsOneTurnAtATime) {
    PiFixture f;
    auto [feeder, feed] = feed_new(runtime().io().get_executor());
    // The prompt task runs detached for the whole test. It takes prompts from the feed and sends
    // frames, while the test plays pi by answering through f.line().
    asio::co_spawn(runtime().io(), pi_prompt(f.client, feed, f.rows), asio::detached);
    // A line (a user frame, or any text) or a turn's text: each is one prompt.
    auto write = [&, feeder = feeder](std::string text, bool turn = false) {
        // Written by the detached coroutine and read by the test thread, hence atomic. It is
        // shared because either side may finish with it first.
        auto done = std::make_shared<std::atomic<int>>(0);  // 1 written, 2 refused
        asio::co_spawn(runtime().io(), [feeder, text, turn, done]() -> asio::awaitable<void> {
            Result<void> r;
            if (turn) r = co_await feed_write_turn(feeder, text);
            else r = co_await feed_write(feeder, text);
            *done = r ? 1 : 2;
        }, asio::detached);
        return done;
    };
    auto a = write(R"({"type":"user","message":{"role":"user","content":"first"}})");
    Json prompt = f.next_frame();
    // Only the content of the user frame is sent on; its role and wrapper are gone.
    EXPECT_EQ(json_compact(prompt), R"({"id":"tarnkit-1","type":"prompt","message":"first","streamingBehavior":"steer"})");
    // Written only once pi has taken the prompt.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause gives a write that completes too early time to show itself.
    EXPECT_EQ(*a, 0);
    f.line(R"({"type":"response","id":"tarnkit-1","success":true})");
    EXPECT_TRUE(test::wait_until([&] { return *a == 1; }));
    // A full run ends the first turn. Without it the next prompt would be held back and
    // next_frame() would find nothing.
    f.line(R"({"type":"agent_start"})");
    f.line(R"({"type":"agent_end","messages":[]})");
    // Discards the first turn's rows, so that the exact comparison further down sees only the
    // aborted one.
    f.drain_rows();
    // Text given as a turn is not parsed. Its quotes and trailing newline must reach pi unchanged.
    auto t = write("a \"turn\"\n", true);
    prompt = f.next_frame();
    EXPECT_EQ(prompt["message"], "a \"turn\"\n");
    f.line(fmt::format(R"({{"type":"response","id":"{}","success":true}})", prompt["id"].get<std::string>()));
    // Pi has accepted this prompt but no agent_end has been played, so the turn stays open. That
    // open turn is what holds back the next write.
    EXPECT_TRUE(test::wait_until([&] { return *t == 1; }));

    // The next message waits for the settle; an abort flag set meanwhile makes it an aborted turn.
    auto b = write("not json");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // No frame may have been sent while the turn is open, even after the pause.
    EXPECT_EQ(f.lines->try_receive([](auto, auto) {}), false);
    f.client->aborted = true;
    f.line(R"({"type":"agent_start"})");
    f.line(R"({"type":"agent_end","messages":[]})");
    EXPECT_EQ(f.drain_rows(), std::vector<Json>{J(R"({"type":"result","subtype":"turn_aborted","is_error":true})")});
    // Settling uses the flag up. Left set, it would mark the following turn as aborted too.
    EXPECT_FALSE(f.client->aborted);
    prompt = f.next_frame();
    // Text that is not a JSON user frame becomes the prompt itself.
    EXPECT_EQ(prompt["message"], "not json");

    // A refused prompt is an error result, which answers it, and the task goes on.
    f.line(fmt::format(R"({{"type":"response","id":"{}","success":false,"command":"prompt","error":"busy"}})",
                       prompt["id"].get<std::string>()));
    // Each poll drains the channel, so this also checks that the error result comes alone, with no
    // other row beside it.
    EXPECT_TRUE(test::wait_until([&] {
        auto r = f.drain_rows();
        return r.size() == 1 && r[0] == J(R"({"type":"result","subtype":"error_during_execution","is_error":true,
                                               "result":"pi prompt: busy"})");
    }));
    // The refused prompt still counts as written, because its error result has answered it. A
    // refusal of the write itself would give 2.
    EXPECT_TRUE(test::wait_until([&] { return *b == 1; }));

    // pi going while a taken turn runs leaves a turn owed an answer; a line after it is refused.
    auto d = write("fourth");
    prompt = f.next_frame();
    f.line(fmt::format(R"({{"type":"response","id":"{}","success":true}})", prompt["id"].get<std::string>()));
    EXPECT_TRUE(test::wait_until([&] { return *d == 1; }));
    // The return value is true because "fourth" was accepted and never ended. The caller can tell
    // from it that a turn still needs a result.
    EXPECT_TRUE(f.client->exited());
    auto c = write("third");
    EXPECT_TRUE(test::wait_until([&] { return *c == 2; }));
}

// Pi ends each run with agent_end and then decides whether to try a failed call again: the runs
// of one prompt are one turn, whose end comes once, after the last attempt.
TEST(PiTurns, ARunAndItsRetriesEndOnce) {
    const std::string ok = R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop",
                               "content":[{"type":"text","text":"hi"}]}})";
    // A failed attempt has no content, only an error. Its text must not be reported at once, since
    // a retry may still succeed.
    const std::string fail = R"({"type":"message_end","message":{"role":"assistant","stopReason":"error",
                                 "content":[],"errorMessage":"529 overloaded"}})";
    const std::string start = R"({"type":"agent_start"})", end = R"({"type":"agent_end","messages":[]})";
    const Json success = J(R"({"type":"result","subtype":"success","is_error":false})");
    // With no model in the message and none seen before, the label is "pi".
    const Json hi = J(R"({"type":"assistant","message":{"role":"assistant","model":"pi",
                          "content":[{"type":"text","text":"hi"}]}})");
    // Builds the expected result for a turn that ended in failure; the text varies with the case.
    auto error = [](const char* text) {
        Json row = J(R"({"type":"result","subtype":"error_during_execution","is_error":true})");
        row["result"] = text;
        return row;
    };
    // What pi streams around a message, none of it a row.
    const std::string streamed = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"hi"},
                                     "message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})";
    const std::string message_start = R"({"type":"message_start","message":{"role":"assistant","content":[]}})";
    const std::string turn_end = R"({"type":"turn_end","message":{"role":"assistant","content":[{"type":"text","text":"x"}]}})";
    // A reply longer than a line read at once is parsed elsewhere, and its row is the same.
    const std::string long_text(100'000, 'y');
    const std::string long_ok = fmt::format(R"({{"type":"message_end","message":{{"role":"assistant",
                                             "content":[{{"type":"text","text":"{}"}}]}}}})", long_text);
    Json long_row = hi;
    long_row["message"]["content"][0]["text"] = long_text;
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // "FENCE": pi answers the command sent after a failed run
        std::vector<Json> rows;
        // Whether the client should have sent a get_state command at all during the case.
        bool fenced;
    };
    // A failed run's end sends get_state and holds the error. If the reply comes with no retry or
    // compaction begun, the error ends the turn: "not retried" gives one error row. If
    // auto_retry_start came first, the reply ends nothing, and start, ok, end then gives the
    // answer and success. A compaction decides by its own end: willRetry true keeps the turn open,
    // while false ends it with the compaction's message, "too big", in place of "529 overloaded".
    for (const auto& c : std::vector<Case>{
             {"answered", {start, ok, end}, {hi, success}, false},
             {"answered, with what pi streams around it",
              {start, message_start, streamed, streamed, ok, turn_end, end}, {hi, success}, false},
             {"a long reply", {start, long_ok, end}, {long_row, success}, false},
             {"a later pi's agent_settled after the end is no second end",
              {start, ok, end, R"({"type":"agent_settled"})"}, {hi, success}, false},
             {"agent_settled alone ends it", {start, ok, R"({"type":"agent_settled"})"}, {hi, success}, false},
             {"retried, then answered",
              {start, fail, end, R"({"type":"auto_retry_start","attempt":1})", "FENCE", start, ok,
               R"({"type":"auto_retry_end","success":true})", end},
              {hi, success}, true},
             {"every attempt failed",
              {start, fail, end, R"({"type":"auto_retry_start","attempt":1})", "FENCE", start, fail, end,
               R"({"type":"auto_retry_end","success":false,"finalError":"529 overloaded"})", "FENCE"},
              {error("pi error: 529 overloaded")}, true},
             {"not retried", {start, fail, end, "FENCE"}, {error("pi error: 529 overloaded")}, true},
             {"failed before any message",
              {start, R"({"type":"agent_end","messages":[{"role":"assistant","stopReason":"error","errorMessage":"boom"}]})",
               "FENCE"},
              {error("pi error: boom")}, true},
             {"refused for size, compacted and tried again",
              {start, fail, end, R"({"type":"compaction_start","reason":"overflow"})", "FENCE",
               R"({"type":"compaction_end","reason":"overflow","willRetry":true})", start, ok, end},
              {hi, success}, true},
             {"a compaction that cannot help",
              {start, fail, end, R"({"type":"compaction_start","reason":"overflow"})", "FENCE",
               R"({"type":"compaction_end","reason":"overflow","willRetry":false,"errorMessage":"too big"})"},
              {error("pi error: too big")}, true},
         }) {
        // A new client and turn state for each case, so ids, model label and held errors do not
        // carry over.
        PiFixture f;
        auto done = std::make_shared<AgentTurnDone>(runtime().io(), 1);
        // Registers the channel on which the end of a turn is signalled, apart from the result
        // row. It must be in place before the first line is played.
        f.client->calls.turn_done_set(done);
        std::string fence;
        for (const auto& l : c.lines) {
            if (l != "FENCE") {
                f.line(l);
                continue;
            }
            // The command a failed run's end sent, if it sent one; else the last one is answered again.
            f.lines->try_receive([&](boost::system::error_code, std::string got) {
                Json sent = J(got.c_str());
                // The question after a failed run must be get_state, and its id is kept so that
                // the reply can name it.
                EXPECT_EQ(sent["type"], "get_state") << c.name;
                fence = sent.value("id", "");
            });
            f.line(fmt::format(R"({{"type":"response","id":"{}","command":"get_state","success":true}})", fence));
        }
        EXPECT_EQ(f.drain_rows(), c.rows) << c.name;
        int fired = 0;
        while (done->try_receive([](auto, bool) {})) ++fired;
        EXPECT_EQ(fired, 1) << c.name;
        // A run that succeeds must end without asking pi anything, so no id was recorded in those
        // cases.
        EXPECT_EQ(!fence.empty(), c.fenced) << c.name;
        EXPECT_FALSE(f.lines->try_receive([](auto, auto) {})) << c.name << ": no other frame";
    }

    // A turn the user stopped ends at its run's end, with no question of retrying.
    PiFixture f;
    // The flag is set before the run fails, and it outranks the error: the result is turn_aborted,
    // and no get_state is sent.
    f.client->aborted = true;
    for (const auto& l : {start, fail, end}) f.line(l);
    EXPECT_EQ(f.drain_rows(), std::vector<Json>{J(R"({"type":"result","subtype":"turn_aborted","is_error":true})")});
    EXPECT_FALSE(f.lines->try_receive([](auto, auto) {}));
}

TEST(PiDialogs, OptionPickAndTimeLimit) {
    using L = std::vector<std::string>;
    // Options are chosen by their wording and not their position: "Allow once" wins although it is
    // second, and "Not now" is recognised as a refusal.
    EXPECT_EQ(pi_ui_option_pick(L{"Deny", "Allow once"}, true), "Allow once");
    EXPECT_EQ(pi_ui_option_pick(L{"Yes", "No"}, false), "No");
    EXPECT_EQ(pi_ui_option_pick(L{"Proceed", "Not now"}, false), "Not now");
    // When no label is recognised, allowing takes the first option, but refusing picks nothing, so
    // that a refusal never selects an option that might mean consent.
    EXPECT_EQ(pi_ui_option_pick(L{"red", "blue"}, true), "red");
    EXPECT_EQ(pi_ui_option_pick(L{"red", "blue"}, false), std::nullopt);
    EXPECT_EQ(pi_ui_option_pick(L{}, true), std::nullopt);
    // Unset, zero and unreadable values all give the default of 600000 ms, which is ten minutes.
    // Only "1500" is taken as it stands.
    for (auto [value, ms] : std::vector<std::pair<std::optional<std::string>, uint64_t>>{
             {std::nullopt, 600000}, {"0", 600000}, {"1500", 1500}, {"soon", 600000}}) {
        test::ScopedEnv env("TARNKIT_PI_PERMISSION_TIMEOUT_MS", value);
        EXPECT_EQ(pi_ui_timeout_ms(), ms) << value.value_or("unset");
    }
}

TEST(PiDialogs, OutcomesByMethodAndDecision) {
    // The last option is a number, to show that options which are not strings do no harm.
    const Json req = J(R"({"options":["Yes","No",3]})");
    using D = std::optional<PiDecision>;
    // A default PiDecision allows. An empty optional is a third state, where no decision was made,
    // and differs from deny.
    const D allow = PiDecision{}, deny = PiDecision{PiDecision::deny, {}};
    auto text = [](std::string t) { return D(PiDecision{PiDecision::allow_text, std::move(t)}); };
    struct Case {
        const char* method;
        D decision;
        const char* tail;
        const char* status;
        const char* answer;  // the completion's; nullptr: none
    };
    // For select, free text is sent even if it is not among the options, deny sends the refusing
    // option, and no decision cancels. A confirm has a boolean in each case: "NO" reads as false
    // whatever its letter case, and "sure" as true. Allowing an input without text leaves no value
    // to send, so it is cancelled.
    for (const auto& c : std::vector<Case>{
             {"select", allow, R"("value":"Yes")", "approved", "Yes"},
             {"select", text("Maybe"), R"("value":"Maybe")", "approved", "Maybe"},
             {"select", deny, R"("value":"No")", "denied", "No"},
             {"select", std::nullopt, R"("cancelled":true)", "canceled", nullptr},
             {"confirm", allow, R"("confirmed":true)", "approved", "true"},
             {"confirm", text("NO"), R"("confirmed":false)", "approved", "false"},
             {"confirm", text("sure"), R"("confirmed":true)", "approved", "true"},
             {"confirm", deny, R"("confirmed":false)", "denied", "false"},
             {"confirm", std::nullopt, R"("confirmed":false)", "approved", "false"},
             {"input", allow, R"("cancelled":true)", "canceled", nullptr},
             {"editor", text("body"), R"("value":"body")", "approved", "body"},
             {"input", deny, R"("cancelled":true)", "denied", nullptr},
         }) {
        auto out = pi_ui_outcome("u1", c.method, req, c.decision);
        EXPECT_EQ(json_compact(out.frame), fmt::format(R"({{"type":"extension_ui_response","id":"u1",{}}})", c.tail))
            << c.method << " " << c.tail;
        EXPECT_EQ(out.status, c.status) << c.method << " " << c.tail;
        // The null check is needed because a std::string must not be built from a null pointer.
        EXPECT_EQ(out.answer, c.answer ? std::optional<std::string>(c.answer) : std::nullopt) << c.method << " " << c.tail;
    }
    // A prompt that is present but not a string gives the stock question, even with a title there.
    // The numeric option is left out of the list.
    EXPECT_EQ(pi_ui_question("confirm", J(R"({"prompt":5,"title":"t","options":["a",1]})")),
              J(R"({"questions":[{"question":"The agent is asking for a decision","header":"Confirm",
                    "multiSelect":false,"options":[{"label":"a","description":""}]}],"piMethod":"confirm"})"));
}

TEST(PiDialogs, ReadOnlyDialogsWaitForTheUserOrTheTimer) {
    // Not read-only: a confirmation is answered at once, question and completion both published.
    PiFixture open;
    open.line(R"({"type":"extension_ui_request","id":"u1","method":"confirm","message":"ok?"})");
    EXPECT_EQ(json_compact(open.next_frame()), R"({"type":"extension_ui_response","id":"u1","confirmed":true})");
    std::vector<BoardEvent> opened;
    // Each board() call empties the channel, so events are gathered until both have come. The
    // request must be first and the resolution second, as std::get throws on the wrong kind.
    ASSERT_TRUE(test::wait_until([&] {
        for (auto& e : open.board()) opened.push_back(std::move(e));
        return opened.size() == 2;
    }));
    // The completion carries the answer the relay shows.
    const auto& done = std::get<BoardResolution>(opened[1]);
    EXPECT_EQ(done.id, "u1");
    EXPECT_EQ(done.status, "approved");
    EXPECT_EQ(done.answer, "true");
    // An unknown method and a request without an id only have to be handled without failing.
    open.line(R"({"type":"extension_ui_request","id":"u2","method":"prompt-me"})");
    open.line(R"({"type":"extension_ui_request","method":"confirm"})");

    PiFixture ro(true);
    ro.line(R"({"type":"extension_ui_request","id":"u3","method":"confirm","title":"go?"})");
    // The dialog starts to wait some time after its line was handled, so the answer is tried again
    // until it finds a waiter.
    ASSERT_TRUE(test::wait_until([&] { return pi_dialog_answer(*ro.client, "u3", PiDecision{}); }));
    EXPECT_EQ(json_compact(ro.next_frame()), R"({"type":"extension_ui_response","id":"u3","confirmed":true})");
    EXPECT_FALSE(pi_dialog_answer(*ro.client, "u3", PiDecision{}));  // answered once
    std::vector<BoardEvent> events;
    ASSERT_TRUE(test::wait_until([&] {
        for (auto& e : ro.board()) events.push_back(std::move(e));
        return events.size() == 2;
    }));
    // With no message in the request, the title serves as the question.
    EXPECT_EQ(std::get<BoardRequest>(events[0]).arguments["questions"][0]["question"], "go?");
    EXPECT_EQ(std::get<BoardResolution>(events[1]).status, "approved");

    {
        // Nobody answers, so the 100 ms limit decides. It acts as a refusal: the frame carries
        // "No", where a missing decision would have cancelled the select.
        test::ScopedEnv env("TARNKIT_PI_PERMISSION_TIMEOUT_MS", "100");
        ro.line(R"({"type":"extension_ui_request","id":"u4","method":"select","options":["Yes","No"]})");
        EXPECT_EQ(json_compact(ro.next_frame()), R"({"type":"extension_ui_response","id":"u4","value":"No"})");
    }
    // The process ends while a dialog waits: it is cancelled.
    ro.line(R"({"type":"extension_ui_request","id":"u5","method":"input"})");
    ASSERT_TRUE(test::wait_until([&] {  // the dialog waits: its waiter is in place (looked at, put back)
        // Without this wait, exited() could run before the dialog was waiting, and the test would
        // then cover the late arrival checked below instead.
        auto w = ro.client->waiter_take("u5");
        const bool waiting = w != nullptr;
        if (waiting) ro.client->waiter_put("u5", std::move(w));
        return waiting;
    }));
    ro.client->exited();
    EXPECT_EQ(json_compact(ro.next_frame()), R"({"type":"extension_ui_response","id":"u5","cancelled":true})");
    // One that arrives after the process went is cancelled at once, not left to its time-out.
    ro.line(R"({"type":"extension_ui_request","id":"u6","method":"input"})");
    // The client remembers that pi has gone, so the dialog never starts to wait.
    EXPECT_EQ(json_compact(ro.next_frame()), R"({"type":"extension_ui_response","id":"u6","cancelled":true})");
}

TEST(PiConfig, AnInstallThatHangsIsStoppedAtItsLimit) {
    test::TempDir dir;
    // Writes an executable shell script and returns its path, to be run in place of the pi
    // program.
    auto script = [&](const char* name, const char* body) {
        const auto p = dir / name;
        test::write_file(p, std::string("#!/bin/sh\n") + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    // The hung install leaves a child in its group; both go, so the start is not held.
    const auto began = std::chrono::steady_clock::now();
    // The background sleep is a second process in the group. Stopping only the shell would leave
    // it running, possibly still holding the output open.
    auto hung = test::run(pi_install_one(script("hung", "sleep 60 & sleep 60"), "npm:x@1", dir.path(),
                                         std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));  // the hung pair sleeps 60 s
    EXPECT_FALSE(hung.installed);
    EXPECT_EQ(hung.note, "[tarnkit:pi] `pi install npm:x@1` timed out after 1 s and was stopped — that capability "
                         "will be missing; the next start tries again");
    // The note gives the exit status and what the script wrote to stderr, here "nope".
    auto failed = test::run(pi_install_one(script("bad", "echo nope >&2; exit 2"), "npm:y@1", dir.path(),
                                           kPiInstallLimit));
    EXPECT_FALSE(failed.installed);
    EXPECT_EQ(failed.note, "[tarnkit:pi] `pi install npm:y@1` failed (exit status 2) — that capability will be "
                           "missing: nope");
    // The script succeeds only if the directory reaches it through PI_CODING_AGENT_DIR and its
    // arguments are "install" and the package spec. A wrong value shows up as a failed install.
    const std::string check =
        "test \"$PI_CODING_AGENT_DIR\" = \"" + dir.path().string() + "\" && test \"$1 $2\" = \"install npm:z@1\"";
    auto fine = test::run(pi_install_one(script("ok", check.c_str()), "npm:z@1", dir.path(), kPiInstallLimit));
    EXPECT_TRUE(fine.installed) << fine.note;
    EXPECT_EQ(fine.note, "[tarnkit:pi] installed npm:z@1");
}

TEST(PiConfig, CatalogOrderAndUnknownIds) {
    auto p = pi_extension_packages({"todo", "nope", "nope", "subagents", "npm:evil@1", "todo"});
    ASSERT_EQ(p.specs.size(), 2u);
    EXPECT_EQ(p.specs[0], "npm:pi-subagents@0.69.0");
    EXPECT_TRUE(p.specs[1].starts_with("npm:@") && p.specs[1].ends_with("/rpiv-todo@2.10.1")) << p.specs[1];
    EXPECT_EQ(p.unknown, (std::vector<std::string>{"nope", "npm:evil@1"}));

    test::TempDir tmp;
    const fs::path dir = tmp.path();
    // No request file means no ids, and is not an error.
    EXPECT_TRUE(pi_requested_ids(dir).empty());
    for (auto [text, n] : std::vector<std::pair<const char*, size_t>>{
             {"not json", 0}, {R"({"ids":"todo"})", 0}, {R"([1])", 0}, {R"({"ids":["todo",7,"x"]})", 2}}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read back.
        std::ofstream(dir / "pi-extensions.json") << text;
        EXPECT_EQ(pi_requested_ids(dir).size(), n) << text;
    }
}

TEST(PiConfig, TheDirectoryDecision) {
    test::TempDir tmp;
    const fs::path state = tmp.path();
    const fs::path dir = state / "pi-agent";
    // No endpoint and no key: pi keeps its own directory, and with ids says why none load.
    auto out = test::run(pi_config_prepare(state, "s1", std::nullopt, std::nullopt));
    EXPECT_FALSE(out.own_dir);
    EXPECT_FALSE(fs::exists(dir));
    std::ofstream(state / "pi-extensions.json") << R"({"ids":["nope"]})";
    // An empty endpoint counts as none, as the nullopt above does.
    out = test::run(pi_config_prepare(state, "s1", "", std::nullopt));
    EXPECT_FALSE(out.own_dir);
    ASSERT_EQ(out.log.size(), 2u);
    EXPECT_TRUE(out.log[0].starts_with("[tarnkit:pi] session s1: extensions were not loaded: this machine has no"));

    // A key with ids uses the directory without a models.json; an endpoint writes it whole.
    out = test::run(pi_config_prepare(state, "s1", std::nullopt, "sk"));
    // The file still asks for "nope". That request is enough for the daemon's own directory to be
    // used, even though the id itself is refused.
    EXPECT_TRUE(out.own_dir);
    EXPECT_FALSE(fs::exists(dir / "models.json"));
    EXPECT_EQ(out.log, std::vector<std::string>{"[tarnkit:pi] refusing unknown capability nope: not in the catalog "
                                                "(connector/src/tarnkit/pi, PI_EXTENSIONS)"});
    // Plants a leftover search configuration. The next call is given no search tool, so it must
    // delete the file, or pi would go on offering a tool that is not wired up.
    std::ofstream(dir / "mcp.json") << "{}";
    out = test::run(pi_config_prepare(state, "s2", "https://gw/x", "sk"));
    EXPECT_TRUE(out.own_dir);
    std::ifstream in(dir / "models.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The apiKey member holds the name of an environment variable, so the key "sk" itself is not
    // written to disk.
    EXPECT_EQ(text, R"({"providers":{"anthropic":{"baseUrl":"https://gw/x","apiKey":"ANTHROPIC_API_KEY"}}})" "\n");
    EXPECT_FALSE(fs::exists(dir / "mcp.json"));
    EXPECT_EQ(out.log.back(), fmt::format("[tarnkit:pi] session s2: the client-side `web_search` is not wired for "
                                          "this spawn — removed the stale {}",
                                          (dir / "mcp.json").string()));

    // Offered: written into the daemon's directory (an older one rewritten), never into pi's own.
    const SearchToolEntry search{"/usr/bin/tarn", {"__mcp_search"}, {}};
    std::ofstream(dir / "mcp.json") << "{}";
    out = test::run(pi_config_prepare(state, "s3", "https://gw/x", "sk", search));
    EXPECT_EQ(test::read_file(dir / "mcp.json"), R"({"mcpServers":{"vexil_search":{"command":"/usr/bin/tarn",)"
                                                 R"("args":["__mcp_search"],"exposure":"direct"}}})" "\n");
    // Looks anywhere in the log, because the refusal of the unknown id is logged by the same call.
    EXPECT_NE(std::ranges::find(out.log, "[tarnkit:pi:s3] this session's model is reached through a gateway: offering "
                                         "the client-side `web_search` — this runtime has no native web search of "
                                         "its own"),
              out.log.end());
    // With the ids gone and no endpoint given, the key alone no longer selects the daemon's
    // directory. Removing mcp.json first lets the check below prove that nothing wrote it again.
    fs::remove(state / "pi-extensions.json");
    fs::remove(dir / "mcp.json");
    out = test::run(pi_config_prepare(state, "s4", std::nullopt, "sk", search));
    EXPECT_FALSE(out.own_dir);
    EXPECT_FALSE(fs::exists(dir / "mcp.json"));
    ASSERT_FALSE(out.log.empty());
    EXPECT_TRUE(out.log[0].starts_with("[tarnkit:pi] session s4: this session's model is behind a gateway, but pi is "
                                       "running on its own config dir"));
}

TEST(PiConfig, OnlyFilesUnderTheSessionDirectoryAreResumed) {
    test::TempDir tmp;
    const fs::path state = tmp.path();
    fs::create_directories(state / "pi-sessions" / "a");
    fs::create_directories(state / "elsewhere");
    // A link that lies inside the session directory but leads out of it, for the case that
    // comparing path text alone would miss.
    fs::create_directory_symlink(state / "elsewhere", state / "pi-sessions" / "link");
    const std::string refusal = fmt::format("not under {}", (state / "pi-sessions").string());
    // The files need not exist: "new.jsonl" is accepted. The ".." and link cases are refused
    // because the path is resolved before it is compared. "pi-sessions-2" shares the leading
    // characters but is another directory, so a plain string prefix would not do. The directory
    // itself, a relative path and an empty one are refused too.
    for (auto [path, ok] : std::vector<std::pair<std::string, bool>>{
             {(state / "pi-sessions" / "a" / "s.jsonl").string(), true},
             {(state / "pi-sessions" / "new.jsonl").string(), true},
             {"/etc/passwd", false},
             {(state / "pi-sessions" / ".." / "x.jsonl").string(), false},
             {(state / "pi-sessions" / "link" / "s.jsonl").string(), false},
             {(state / "pi-sessions").string(), false},
             {(state / "pi-sessions-2" / "s.jsonl").string(), false},
             {"pi-sessions/s.jsonl", false},
             {"", false},
         }) {
        // An empty result means the path is accepted; a value is the reason for refusing it.
        auto r = pi_resume_path_refusal(state, path);
        EXPECT_EQ(!r, ok) << path;
        if (r) {
            // The refusal names the allowed directory and not the path asked for, so the text is
            // the same in each case.
            EXPECT_EQ(*r, refusal);
        }
    }
}

TEST(PiEnv, TheLastNonEmptyValueWins) {
    // Gives the process a value to fall back on, so the cases show when that fallback is used and
    // when it is hidden.
    test::ScopedEnv base("TARN_PI_TEST_VAR", "process");
    using P = std::vector<EnvPair>;
    struct Case {
        P first, last;
        std::optional<std::string> want;
    };
    // The first list yields its earliest match, "a1", and the second its latest, "b2", which
    // overrides the first list. An empty value or a nullopt is still a match: it hides the process
    // value and gives no result. Entries for other names change nothing, so OTHER leaves
    // "process".
    for (const auto& c : std::vector<Case>{
             {{}, {}, "process"},
             {{{"TARN_PI_TEST_VAR", "a1"}, {"TARN_PI_TEST_VAR", "a2"}}, {}, "a1"},
             {{{"TARN_PI_TEST_VAR", "a1"}}, {{"TARN_PI_TEST_VAR", "b1"}, {"TARN_PI_TEST_VAR", "b2"}}, "b2"},
             {{{"TARN_PI_TEST_VAR", ""}}, {}, std::nullopt},
             {{}, {{"TARN_PI_TEST_VAR", "b1"}, {"TARN_PI_TEST_VAR", std::nullopt}}, std::nullopt},
             {{{"OTHER", "x"}}, {{"OTHER", "y"}}, "process"},
         }) {
        EXPECT_EQ(env_resolve_last("TARN_PI_TEST_VAR", c.first, c.last), c.want);
    }
    // Set to empty so that a value on the machine running the test cannot leak in. An empty
    // process value reads as none, which the last check confirms.
    test::ScopedEnv none("ANTHROPIC_BASE_URL", "");
    EXPECT_EQ(anthropic_base_url_resolve({}, {{"ANTHROPIC_BASE_URL", "https://u"}}), "https://u");
    EXPECT_EQ(anthropic_base_url_resolve({}, {}), std::nullopt);
}

}  // namespace
}  // namespace tarn::session
