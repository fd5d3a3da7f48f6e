// The agent's questions to the user: a question recorded and published, then closed exactly once
// by the caller's answer, a new message, its timer or the turn's end, each with the line the agent
// reads and the record the viewers see; tools other than questions allowed at once; a goal loop
// skipping questions; the publish that forgets what fell out of the last twenty; and the Pi board.
#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/agent/feed.hpp"
#include "session/loophook/state.hpp"
#include "session/transcript_fixture.hpp"
#include "session/turn/askuser.hpp"
#include "session/turn/events.hpp"
#include "session/turn/permission.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;

// An agent's standard input: every line the feed hands over is kept and acknowledged.
struct FakeStdin {
    // Held by shared_ptr because the detached reader coroutine keeps its own copy and can outlive
    // the FakeStdin that started it. The mutex is needed since lines are appended on the runtime
    // and read from the test's thread.
    struct Seen {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<FeedSender> sender;

    FakeStdin() {
        auto [tx, rx] = feed_new(runtime().io().get_executor());
        sender = tx;
        // The lambda captures the receiver and the record by value and never `this`, so nothing
        // dangles once the fixture object is gone. The loop ends when the receive reports an
        // error.
        asio::co_spawn(
            runtime().io(),
            [rx = rx, seen = seen]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, item] = co_await rx->ch.async_receive(tarn::as_tuple);
                    if (ec) co_return;
                    if (!item) continue;
                    {
                        // The lock has its own scope so that it is released before the
                        // acknowledgement. Recording comes first: whoever waits for the
                        // acknowledgement must already find the line in lines().
                        std::lock_guard lk(seen->mu);
                        seen->lines.push_back(item->line);
                    }
                    if (item->ack) item->ack->answer(std::nullopt);
                }
            },
            asio::detached);
    }
    std::vector<Json> lines() const {
        std::lock_guard lk(seen->mu);
        std::vector<Json> out;
        // A line that is not JSON becomes null and keeps its place, so counts and positions stay
        // right and a comparison fails visibly.
        for (const auto& l : seen->lines) out.push_back(json_parse(l).value_or(Json(nullptr)));
        return out;
    }
};

// Builds the control request an agent sends before using a tool. Without a tool_use_id the member
// is left out altogether, not sent as null, which is the shape the request-id fallback is tested
// with.
Json can_use_tool(const std::string& rid, const std::string& tool, std::optional<std::string> tool_use_id,
                  const Json& input = J(R"({"questions":[{"question":"Pick one","options":["a","b"]}]})")) {
    Json request{{"subtype", "can_use_tool"}, {"tool_name", tool}};
    if (tool_use_id) request["tool_use_id"] = *tool_use_id;
    request["input"] = input;
    return Json{{"type", "control_request"}, {"request_id", rid}, {"request", request}};
}

// The expected line comes from the same builder the code under test has available, so these
// comparisons check the request id and the updated input, not the wire layout independently.
Json allow_line(const std::string& rid, const Json& updated) {
    return J(claude_control_allow(rid, updated).c_str());
}

class AskUser : public TranscriptFixture {
protected:
    test::TempDir work;
    // Must stay equal to the default input of can_use_tool: tests compare published arguments and
    // allowed inputs with it.
    const Json question = J(R"({"questions":[{"question":"Pick one","options":["a","b"]}]})");

    // A plaintext session with a live row in `work` and a running agent.
    std::shared_ptr<FakeStdin> session(const std::string& sid) {
        preset_plain(sid);
        // The row names `work` as the session's folder, which is where the goal loop test puts its
        // loop-state.json.
        f.live->put(SessionRow{sid, work.path().string(), "daemon", "ws1", f.doc("session-" + sid)});
        auto agent = std::make_shared<FakeStdin>();
        // This entry is how a closed question finds its agent. Removing it, as one test does,
        // stands for a process that has ended.
        f.m->tables.feeders.put(sid, agent->sender);
        return agent;
    }
    // Runs the request to completion before returning, so a test may look at the published state
    // and the agent's lines straight afterwards.
    void ask(const std::string& sid, const std::string& rid, std::optional<std::string> tuid) {
        run(control_request_answer(f.m, sid, can_use_tool(rid, "AskUserQuestion", std::move(tuid))));
    }
    // The agentState of every patch of the session, in order.
    std::vector<Json> published(const std::string& sid) {
        // Patches that are not JSON or carry no agentState are left out, so the length of the
        // result counts question publishes alone.
        std::vector<Json> out;
        for (auto& p : f.patches("session-" + sid))
            if (auto j = json_parse(p.body); j && j->contains("agentState")) out.push_back((*j)["agentState"]);
        return out;
    }
    // Picks the event records out of the session's opened transcript and returns each as message
    // and level, so one comparison checks text, severity and number of notices.
    std::vector<std::pair<std::string, std::string>> notices(const std::string& sid) {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& r : opened(sid, std::nullopt))
            if (r["content"].value("role", "") == "event")
                out.emplace_back(r["content"]["content"].value("message", ""),
                                 r["content"]["content"].value("level", ""));
        return out;
    }
};

// Follows one question through its whole life: asked, published as open, answered, published as
// completed, then asked about again with ids that match nothing.
TEST_F(AskUser, AQuestionIsPublishedAndTheAnswerReachesTheAgentUnderItsRequestId) {
    auto agent = session("s1");
    ::testing::internal::CaptureStderr();
    ask("s1", "req-1", "toolu_1");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[tarnkit:ask] s1: the agent is asking the user a question (toolu_1) — the turn is blocked until "
                   "it is answered, skipped, or a new message arrives\n");
    // Nothing has been written to the agent yet. The missing reply is what holds its turn, so a
    // line here would mean the question was let through.
    EXPECT_TRUE(agent->lines().empty());
    auto states = published("s1");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(test::keys_of(states[0]), (std::vector<std::string>{"requests", "completedRequests"}));
    // The record is keyed by the tool use id, toolu_1, while the reply further down has to go out
    // under the request id, req-1.
    const Json open = states[0]["requests"]["toolu_1"];
    EXPECT_EQ(test::keys_of(open), (std::vector<std::string>{"tool", "arguments", "createdAt"}));
    EXPECT_EQ(open["tool"], "AskUserQuestion");
    EXPECT_EQ(open["arguments"], question);
    EXPECT_TRUE(states[0]["completedRequests"].empty());

    ::testing::internal::CaptureStderr();
    auto reply = run(session_permission(
        f.m, "s1", J(R"({"id":"toolu_1","approved":true,"answers":{"Pick one":"a"},"response":"  why not \n"})")));
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(json_compact(*reply), R"({"answered":true,"carriedAnswer":true})");
    EXPECT_EQ(err, "[tarnkit:ask] s1: toolu_1 answered — the agent's turn continues\n");
    // The agent gets its own input back with the answers merged in. The free text is trimmed on
    // the way: "  why not \n" arrives as "why not".
    Json updated = question;
    updated["answers"] = J(R"({"Pick one":"a"})");
    updated["response"] = "why not";
    EXPECT_EQ(agent->lines(), std::vector<Json>{allow_line("req-1", updated)});
    states = published("s1");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[1]["requests"]["toolu_1"].is_null());
    const Json& done = states[1]["completedRequests"]["toolu_1"];
    EXPECT_EQ(test::keys_of(done), (std::vector<std::string>{"tool", "arguments", "createdAt", "completedAt", "status"}));
    EXPECT_EQ(done["status"], "approved");
    // The creation time is carried over from the open record, not taken anew when the question
    // closes.
    EXPECT_EQ(done["createdAt"], open["createdAt"]);

    // Answered once: the same id again, and an id never asked, find nothing and publish nothing.
    for (const char* again : {R"({"id":"toolu_1","approved":true})", R"({"id":"nobody"})", R"({"id":""})"}) {
        auto r = run(session_permission(f.m, "s1", J(again)));
        ASSERT_TRUE(r);
        EXPECT_EQ(json_compact(*r), R"({"answered":false})") << again;
    }
    // Still one line and two publishes after three more calls: a reply that finds no open question
    // changes nothing, and it is reported as answered false, not as an error.
    EXPECT_EQ(agent->lines().size(), 1u);
    EXPECT_EQ(published("s1").size(), 2u);
}

// Separates replies that carry an answer from those that count as a skip, then checks that a
// malformed id is refused.
TEST_F(AskUser, SkipsAndBadInput) {
    struct Case {
        std::string kwargs;
        // Whether the agent should receive an answer. It also decides the expected status:
        // approved if so, canceled if not.
        bool carried;
    };
    // Approval must be the boolean true, so the string "true" skips. Approval alone is not enough
    // either: an empty answers object with a blank response, or answers given as an array, carry
    // nothing. A response without answers does.
    const std::vector<Case> cases = {
        {R"({"id":"q","approved":false,"answers":{"Pick one":"a"},"response":"b"})", false},
        {R"({"id":"q","approved":"true","answers":{"Pick one":"a"}})", false},
        {R"({"id":"q","approved":true,"answers":{},"response":"  "})", false},
        {R"({"id":"q","approved":true,"answers":["a"]})", false},
        {R"({"id":"q","approved":true,"response":"b"})", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own session, so at(0) is that case's only line and the reused ids "q"
        // and "r" cannot meet.
        const std::string sid = fmt::format("skip{}", n++);
        auto agent = session(sid);
        ::testing::internal::CaptureStderr();
        ask(sid, "r", "q");
        auto reply = run(session_permission(f.m, sid, J(c.kwargs.c_str())));
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reply) << c.kwargs;
        EXPECT_EQ((*reply)["carriedAnswer"], c.carried) << c.kwargs;
        Json sent = agent->lines().at(0)["response"]["response"]["updatedInput"];
        EXPECT_EQ(sent.contains("answers") || sent.contains("response"), c.carried) << c.kwargs;
        if (!c.carried) {
            // A skip still releases the agent, with the input exactly as it was asked. In the
            // first case the user's answers are dropped because approved is false.
            EXPECT_EQ(sent, question) << c.kwargs;
            EXPECT_NE(err.find("[tarnkit:ask] " + sid + ": q skipped by the user — the agent's turn continues\n"),
                      std::string::npos)
                << err;
        }
        EXPECT_EQ(published(sid).back()["completedRequests"]["q"]["status"], c.carried ? "approved" : "canceled");
    }
    // The id must be a string inside an object. An empty string passes this check and merely finds
    // no question, as the previous test shows.
    for (const char* bad : {"{}", R"({"id":7})", R"({"id":null})", "[]"}) {
        auto r = run(session_permission(f.m, "skip0", J(bad)));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "permission requires {id}");
    }
}

// Handle, id and counter are taken by value so the coroutine frame owns them; the loop that starts
// these tasks moves on before they finish.
asio::awaitable<void> answer_counted(ManagerHandle m, std::string id, std::shared_ptr<std::atomic<int>> answered) {
    Json kwargs{{"id", id}, {"approved", true}};
    auto r = co_await session_permission(m, std::string("race"), std::move(kwargs));
    // Counts the callers told that their answer closed the question. A caller that came too late
    // gets answered false and is not counted.
    if (r && (*r)["answered"] == true) answered->fetch_add(1);
}

// Whichever closer takes a question first must be the only one to answer it, however the callers,
// the skip and the timer interleave.
TEST_F(AskUser, RacingClosersAnswerEachQuestionOnce) {
    auto agent = session("race");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i) ask("race", fmt::format("r{}", i), fmt::format("q{}", i));
    // Callers answering every id twice, a new message and a zero timer, all at once.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    auto go = [&](asio::awaitable<void> task) {
        // The count goes up in the completion handler, which also runs when a task ends in an
        // exception, so a throwing task cannot leave the wait below hanging on its share.
        asio::co_spawn(runtime().io(), std::move(task), [done](std::exception_ptr) { done->fetch_add(1); });
    };
    int tasks = 0;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 8; ++i, ++tasks)
            go(answer_counted(f.m, fmt::format("q{}", i), answers));
    go(ask_questions_skip(f.m, "race"));
    // With a timeout of 0 a question of any age is old enough, so the timer competes for all
    // eight.
    go(ask_timeout_task(f.m, "race", 0));
    // Two rounds of eight callers make 16, plus the skip and the timer: 18 completions to wait
    // for.
    tasks += 2;
    ASSERT_TRUE(test::wait_until([&] { return done->load() == tasks; }));
    ::testing::internal::GetCapturedStderr();
    std::set<std::string> answered;
    // insert reports false for a request id seen before, so a second line for the same question
    // fails here.
    for (const auto& line : agent->lines()) EXPECT_TRUE(answered.insert(line["response"].value("request_id", "")).second);
    EXPECT_EQ(answered.size(), 8u);
    // An upper bound, not an equality: questions closed by the skip or the timer are answered to
    // the agent without any caller being told so.
    EXPECT_LE(answers->load(), 8);
    // The last publish has to show all eight closed. If an older state could be published after a
    // newer one, viewers would be left with a question that looks open.
    auto last = published("race").back();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(last["requests"][fmt::format("q{}", i)].is_null()) << i;
    EXPECT_EQ(last["completedRequests"].size(), 8u);
}

TEST_F(AskUser, AnAgentThatIsGoneStillClosesTheQuestion) {
    session("s1");
    ask("s1", "r1", "q1");
    // The question stays in the ledger while its agent disappears, so the reply finds something to
    // close but nobody to deliver to.
    f.m->tables.feeders.remove("s1");
    ::testing::internal::CaptureStderr();
    auto reply = run(session_permission(f.m, "s1", J(R"({"id":"q1","approved":true,"answers":{"x":"y"}})")));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json_compact(*reply),
              R"({"answered":false,"detail":"the agent is no longer running, so the answer could not be delivered"})");
    EXPECT_EQ(err, "[tarnkit:ask] s1: no agent process to answer — the question it asked died with it\n");
    auto last = published("s1").back();
    EXPECT_TRUE(last["requests"]["q1"].is_null());
    // The record follows what the user decided, hence approved, although the caller was told the
    // answer did not arrive.
    EXPECT_EQ(last["completedRequests"]["q1"]["status"], "approved");
}

TEST_F(AskUser, TheRequestShapesTheQuestion) {
    auto agent = session("s1");
    // Another tool: allowed at once, its input unchanged, nothing recorded or published.
    run(control_request_answer(f.m, "s1", can_use_tool("rb", "Bash", "tb", J(R"({"command":"ls"})"))));
    // No tool name and an input that is not an object: allowed with an empty input.
    run(control_request_answer(f.m, "s1", can_use_tool("rx", "", std::nullopt, J("[1]"))));
    EXPECT_EQ(agent->lines(), (std::vector<Json>{allow_line("rb", J(R"({"command":"ls"})")), allow_line("rx", J("{}"))}));
    EXPECT_TRUE(published("s1").empty());
    // Requests allowed at once must not even create an empty ledger for the session.
    EXPECT_FALSE(f.m->tables.pending_requests.has("s1"));

    // Without a tool use id the request id keys it; a second question with an open one's id
    // replaces it, and only the newer request is ever answered.
    ::testing::internal::CaptureStderr();
    ask("s1", "r-only", std::nullopt);
    ask("s1", "r-old", "dup");
    ask("s1", "r-new", "dup");
    ::testing::internal::GetCapturedStderr();
    auto open = published("s1").back()["requests"];
    // Two requests under "dup" leave one open entry. The replaced request r-old gets no line of
    // its own at any point.
    EXPECT_EQ(test::keys_of(open), (std::vector<std::string>{"r-only", "dup"}));
    ASSERT_TRUE(run(session_permission(f.m, "s1", J(R"({"id":"dup","approved":true,"answers":{"a":"b"}})"))));
    // A reply without `approved` counts as a skip, and the agent is still released with a line.
    ASSERT_TRUE(run(session_permission(f.m, "s1", J(R"({"id":"r-only"})"))));
    auto lines = agent->lines();
    // Two lines from the tools allowed at once plus one for each closed question. Index 2 is
    // r-new, since dup was answered first.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2]["response"]["request_id"], "r-new");
    EXPECT_EQ(lines[3]["response"]["request_id"], "r-only");
}

// The loop's state file decides, per question, whether the user is asked. The same session is used
// twice with only the engine changed, so the second half also shows that the file's new content
// counts.
TEST_F(AskUser, AGoalLoopSkipsTheQuestionAndAnyOtherLoopAsks) {
    auto agent = session("s1");
    const auto state = session_loop_dir(work.path(), "s1") / "loop-state.json";
    ASSERT_TRUE(json_write_pretty(state, J(R"({"active": true, "engine": "goal"})")));
    ask("s1", "r1", "q1");
    // The agent gets its question back unanswered and at once, and the user sees a warning in
    // place of the question.
    EXPECT_EQ(agent->lines(), std::vector<Json>{allow_line("r1", question)});
    EXPECT_TRUE(published("s1").empty());
    EXPECT_EQ(notices("s1"), (std::vector<std::pair<std::string, std::string>>{
                                 {std::string(kAskLoopSkippedNotice), "warning"}}));

    ASSERT_TRUE(json_write_pretty(state, J(R"({"active": true, "engine": "other"})")));
    ::testing::internal::CaptureStderr();
    ask("s1", "r2", "q2");
    ::testing::internal::GetCapturedStderr();
    // No second line: q2 is waiting for the user, as the open request below confirms.
    EXPECT_EQ(agent->lines().size(), 1u);
    EXPECT_TRUE(published("s1").back()["requests"]["q2"].is_object());
}

// Three sessions, one for each way of closing. They differ in what the agent is sent: a new
// message and the timer release it with the unchanged input, the turn's end writes nothing.
TEST_F(AskUser, ANewMessageTheTimerAndTheTurnsEndCloseWhatIsOpen) {
    // A new message: every open question skipped in order, then one publish.
    auto agent = session("msg");
    ::testing::internal::CaptureStderr();
    ask("msg", "r1", "q1");
    ask("msg", "r2", "q2");
    const size_t before = published("msg").size();
    run(ask_questions_skip(f.m, "msg"));
    std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* id : {"q1", "q2"})
        EXPECT_EQ(count_of(err, fmt::format("[tarnkit:ask] msg: {} {}\n", id, kAskSkippedByMessage)), 1u) << err;
    auto lines = agent->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], allow_line("r1", question));
    EXPECT_EQ(lines[1], allow_line("r2", question));
    auto states = published("msg");
    // Two questions closed, one patch added: the skip gathers its changes and publishes them
    // together.
    ASSERT_EQ(states.size(), before + 1);
    EXPECT_EQ(states.back()["completedRequests"]["q2"]["reason"], std::string(kAskSkippedByMessage));
    EXPECT_EQ(states.back()["completedRequests"]["q2"]["status"], "canceled");
    // Nothing open: nothing logged or published.
    ::testing::internal::CaptureStderr();
    run(ask_questions_skip(f.m, "msg"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(published("msg").size(), before + 1);

    // The timer: only questions at least as old as the timeout go; a younger one stays open.
    auto timed = session("timer");
    ::testing::internal::CaptureStderr();
    ask("timer", "r-old", "old");
    // Moves the first question five seconds into the past, well beyond the 1000 ms timeout used
    // below. Index 0 is right only because nothing else has been asked in this session yet.
    f.m->tables.pending_requests.update("timer", [](AskLedger& l) { l.pending[0].createdAt -= 5000; });
    ask("timer", "r-young", "young");
    // Dated ahead, so it is younger than the timeout however long the sleep takes.
    f.m->tables.pending_requests.update("timer", [](AskLedger& l) { l.pending[1].createdAt += 60000; });
    run(ask_timeout_task(f.m, "timer", 1000));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, fmt::format("[tarnkit:ask] timer: old {}\n", kAskSkippedByTimer)), 1u) << err;
    EXPECT_EQ(timed->lines(), std::vector<Json>{allow_line("r-old", question)});
    auto last = published("timer").back();
    EXPECT_EQ(last["completedRequests"]["old"]["reason"], std::string(kAskSkippedByTimer));
    EXPECT_TRUE(last["requests"]["young"].is_object());

    // The turn's end: both open questions closed with one line, one notice, no answer written.
    auto ended = session("end");
    ::testing::internal::CaptureStderr();
    ask("end", "r1", "q1");
    ask("end", "r2", "q2");
    // The return value is the number of questions closed. The second call finds none and returns
    // 0, and must not log or add a notice again.
    EXPECT_EQ(run(question_expired_notice(f.m, "end", std::string(kQuestionTurnEnded))), 2u);
    EXPECT_EQ(run(question_expired_notice(f.m, "end", std::string(kQuestionTurnEnded))), 0u);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "abandoned"), 1u) << err;
    EXPECT_NE(err.find("[tarnkit:ask] end: 2 unanswered question(s) abandoned — the turn ended before the question "
                       "was answered\n"),
              std::string::npos);
    // The turn that waited for these answers is over, so no allow line is sent for them.
    EXPECT_TRUE(ended->lines().empty());
    EXPECT_EQ(notices("end"), (std::vector<std::pair<std::string, std::string>>{
                                  {std::string(kAskAbandonedNotice), "warning"}}));
    last = published("end").back();
    for (const char* id : {"q1", "q2"}) {
        EXPECT_TRUE(last["requests"][id].is_null());
        EXPECT_EQ(last["completedRequests"][id]["status"], "canceled");
        EXPECT_EQ(last["completedRequests"][id]["reason"], std::string(kQuestionTurnEnded));
    }
}

// Completed questions are kept up to twenty. The one that falls out has to be named once more, as
// null, so that viewers drop it, and then never again.
TEST_F(AskUser, TheTwentyFirstFinishedQuestionForgetsTheFirstOnce) {
    session("s1");
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 21; ++i) {
        ask("s1", fmt::format("r{}", i), fmt::format("q{}", i));
        // The doubled braces are fmt escapes, giving {"id":"q1"} and so on. Without `approved`
        // these are skips, which fill the list of completed questions just as answers do.
        ASSERT_TRUE(run(session_permission(f.m, "s1", J(fmt::format(R"({{"id":"q{}"}})", i).c_str()))));
    }
    ask("s1", "r22", "q22");
    ::testing::internal::GetCapturedStderr();
    auto states = published("s1");
    // Each question publishes twice: when asked and when answered.
    ASSERT_EQ(states.size(), 43u);
    for (size_t i = 0; i < states.size(); ++i) {
        // contains is also true for a key whose value is null, so the patch that removes q1 still
        // counts as naming it.
        const bool names_first = states[i]["requests"].contains("q1") || states[i]["completedRequests"].contains("q1");
        EXPECT_EQ(names_first, i <= 41) << i;  // the 21st answer's publish is the 42nd
    }
    EXPECT_TRUE(states[41]["requests"]["q1"].is_null());
    EXPECT_TRUE(states[41]["completedRequests"]["q1"].is_null());
    // Twenty kept records, q2 to q21, plus the null for q1. The next publish has only the twenty.
    EXPECT_EQ(states[41]["completedRequests"].size(), 21u);
    EXPECT_EQ(states[42]["completedRequests"].size(), 20u);
}

// Zero, negative, fractional and non-numeric settings fall back to 600000 ms, ten minutes, as does
// an unset one. Surrounding blanks are ignored.
TEST(AskUserTimeout, OnlyAPositiveWholeNumberCounts) {
    const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
        {std::nullopt, 600000}, {"0", 600000}, {"abc", 600000}, {"-5", 600000},
        {"1.5", 600000},        {"2000", 2000}, {" 2000 ", 2000},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(permission_timeout_ms(v), want) << v.value_or("unset");
}

// Feeds the board a dialog with its resolution, a resolution for an id it never saw and a dialog
// left open, then closes the channel.
TEST_F(AskUser, ThePiBoardPublishesItsOwnDialogs) {
    session("pi");
    // Room for 64 events, so the four try_send calls below succeed even before a reader has
    // started.
    auto events = std::make_shared<BoardChannel>(runtime().io(), 64);
    events->try_send(boost::system::error_code{}, BoardEvent{BoardRequest{"d1", "confirm", J(R"({"title":"ok?"})")}});
    events->try_send(boost::system::error_code{}, BoardEvent{BoardResolution{"d1", "approved", std::nullopt, "true"}});
    events->try_send(boost::system::error_code{}, BoardEvent{BoardResolution{"ghost", "cancelled", "pi exited"}});
    events->try_send(boost::system::error_code{}, BoardEvent{BoardRequest{"d2", "select", J(R"({"title":"which?"})")}});
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        runtime().io(),
        [m = f.m, events, ended]() -> asio::awaitable<void> {
            co_await agent_request_board_task(m, "pi", events);
            ended->store(true);
        },
        asio::detached);
    // One publish per event. Waiting for all four before closing the channel leaves the fifth
    // publish to the board's own ending.
    ASSERT_TRUE(test::wait_until([&] { return published("pi").size() == 4; })) << published("pi").size();
    events->close();
    EXPECT_TRUE(test::wait_until([&] { return ended->load(); }));
    auto states = published("pi");
    // What pi left open when it ended is closed: nothing can answer it any more.
    ASSERT_EQ(states.size(), 5u);
    EXPECT_EQ(states[4]["requests"], J(R"({"d1":null,"ghost":null,"d2":null})"));
    EXPECT_EQ(states[4]["completedRequests"]["d2"]["status"], "canceled");
    EXPECT_EQ(states[4]["completedRequests"]["d2"]["reason"], kQuestionAgentExited);
    EXPECT_EQ(states[0]["requests"]["d1"]["tool"], "confirm");
    EXPECT_EQ(states[1]["completedRequests"]["d1"]["tool"], "confirm");
    EXPECT_EQ(states[1]["completedRequests"]["d1"]["status"], "approved");
    EXPECT_FALSE(states[1]["completedRequests"]["d1"].contains("reason"));
    EXPECT_EQ(states[1]["completedRequests"]["d1"]["answer"], "true");
    const Json& ghost = states[2]["completedRequests"]["ghost"];
    // No createdAt here: the board never saw ghost being asked, so there is no time to carry over,
    // and the tool name below is a default.
    EXPECT_EQ(test::keys_of(ghost), (std::vector<std::string>{"tool", "arguments", "completedAt", "status", "reason"}));
    EXPECT_EQ(ghost["tool"], "AskUserQuestion");
    EXPECT_EQ(ghost["reason"], "pi exited");
    // The board keeps its own ledger: the shared question table is untouched.
    EXPECT_FALSE(f.m->tables.pending_requests.has("pi"));
}

// A question the document shows open that no agent of this daemon asked was left by an agent that is
// gone: it is closed, and one open here is left alone.
TEST_F(AskUser, QuestionsAnAgentThatIsGoneLeftOpenAreClosed) {
    auto agent = session("s9");
    ask("s9", "r-here", "q-here");
    // Four cases in one document: q-old is open and unknown here, q-here is open and known, q-gone
    // is already null, q-done is completed. Only q-old may be closed.
    const Json meta = J(R"({"agentState":{"requests":{"q-old":{"tool":"AskUserQuestion","arguments":{"a":1},"createdAt":5},
        "q-here":{"tool":"AskUserQuestion","arguments":{},"createdAt":6},"q-gone":null},
        "completedRequests":{"q-done":{"status":"approved"}}}})");
    auto patch = agent_state_orphans_closed(meta, {"q-here"}, kAskRuntimeRestarted, 77);
    ASSERT_TRUE(patch);
    // The patch names q-old and nothing else. Tool, arguments and createdAt are copied from the
    // document, and 77 is the time passed in, which becomes completedAt.
    EXPECT_EQ(*patch, J(fmt::format(R"({{"agentState":{{"requests":{{"q-old":null}},"completedRequests":{{"q-old":
        {{"tool":"AskUserQuestion","arguments":{{"a":1}},"createdAt":5,"completedAt":77,"status":"canceled",
        "reason":"{}"}}}}}}}})", kAskRuntimeRestarted).c_str()));
    // With both open ids known there is nothing to close, and the result is empty, not an empty
    // patch. A document without requests or without agentState gives the same.
    EXPECT_FALSE(agent_state_orphans_closed(meta, {"q-here", "q-old"}, kAskRuntimeRestarted, 77));
    EXPECT_FALSE(agent_state_orphans_closed(J(R"({"agentState":{"requests":{}}})"), {}, kAskRuntimeRestarted, 77));
    EXPECT_FALSE(agent_state_orphans_closed(J(R"({})"), {}, kAskRuntimeRestarted, 77));

    // Written to the session's document, the one asked here still open.
    auto written = run(orphan_questions_close(f.m, "s9", meta, std::string(kAskRuntimeRestarted)));
    ASSERT_TRUE(written);
    auto states = published("s9");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["requests"], J(R"({"q-old":null})"));
    EXPECT_TRUE(f.m->tables.pending_requests.has("s9"));
}

}  // namespace
}  // namespace tarn::session
