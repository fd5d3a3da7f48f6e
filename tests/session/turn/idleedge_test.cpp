// The idle edge: when an automatic summary is due, what counts as an edge from busy to idle, the
// policy fetched once and logged once, the `on: idle` trigger with its cooldown and hold, and the
// summary job records that callers start and poll.
#include <fstream>

#include <gtest/gtest.h>

#include "base/timer.hpp"
#include "session/console/summary.hpp"
#include "session/life/holds.hpp"
#include "session/session_fixture.hpp"
#include "session/turn/idleedge.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(AutoSummaryDecide, ThresholdsCooldownAndReasons) {
    const AutoSummaryPolicy builtin;
    // The fields are rounds, output and cooldown in that order. A threshold of 0 switches that
    // test off; it does not mean that the threshold is met at once, as 1,000 rounds and 1,000,000
    // characters against this policy show.
    const AutoSummaryPolicy off{0, 0, 900'000};
    const AutoSummaryPolicy rounds_only{12, 0, 900'000};
    struct Case {
        const char* name;
        uint64_t output;
        uint32_t rounds;
        AutoSummaryPolicy policy;
        std::optional<uint64_t> last;
        uint64_t now;
        std::optional<std::string_view> want;
    };
    // Thresholds are inclusive: 12 rounds or 60,000 characters suffice, 11 rounds do not. The
    // cooldown is inclusive too: with a last summary at 200,000 and 900,000 to wait, 1,099,999 is
    // refused and 1,100,000 accepted. If the last summary lies in the future, the answer is no; a
    // plain unsigned subtraction would wrap to a huge age and let it through.
    const Case cases[] = {
        {"eleven rounds", 0, 11, builtin, std::nullopt, 1'000'000, std::nullopt},
        {"twelve rounds", 0, 12, builtin, std::nullopt, 1'000'000, "rounds"},
        {"output in one turn", 60'000, 1, builtin, std::nullopt, 1'000'000, "output"},
        {"both at once", 60'000, 12, builtin, std::nullopt, 1'000'000, "rounds+output"},
        {"both thresholds off", 1'000'000, 1000, off, std::nullopt, 1'000'000, std::nullopt},
        {"output threshold off", 1'000'000, 12, rounds_only, std::nullopt, 1'000'000, "rounds"},
        {"inside the cooldown", 60'000, 12, builtin, 200'000, 1'099'999, std::nullopt},
        {"cooldown just over", 60'000, 12, builtin, 200'000, 1'100'000, "rounds+output"},
        {"clock went backwards", 60'000, 12, builtin, 5'000'000, 1'000'000, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auto_summary_decide(c.output, c.rounds, c.policy, c.last, c.now), c.want) << c.name;
}

TEST(IdleEdgeVerdict, FromTheWritesReport) {
    // The running lifecycle outweighs an idle verdict: the session counts as working until both
    // agree. The other three reports keep lifecycleRunning at no, so there the verdict alone
    // decides.
    ActivityReport running;
    running.verdict = Verdict::idle;
    running.lifecycleRunning = Tri::yes;
    ActivityReport idle;
    idle.verdict = Verdict::idle;
    idle.lifecycleRunning = Tri::no;
    ActivityReport working = idle;
    working.verdict = Verdict::working;
    ActivityReport unknown = idle;
    unknown.verdict = Verdict::unknown;
    EXPECT_EQ(idle_edge_verdict(running), EdgeVerdict::working);
    EXPECT_EQ(idle_edge_verdict(idle), EdgeVerdict::idle);
    EXPECT_EQ(idle_edge_verdict(working), EdgeVerdict::working);
    EXPECT_EQ(idle_edge_verdict(unknown), EdgeVerdict::unknown);
}

class IdleEdge : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The directory and TARN_HOME must
    // therefore come before the manager fixture, so that it starts with the temporary home and is
    // gone before the directory and the variable are.
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    test::ScopedEnv cooldown{"TARNKIT_WORKFLOW_IDLE_COOLDOWN_MS", std::nullopt};
    ManagerFixture f;

    // One write of the session's state with this verdict; the captured standard error.
    std::string write(const std::string& id, EdgeVerdict v) {
        ::testing::internal::CaptureStderr();
        // Only one capture of standard error can be open at a time, so this helper must not be
        // called while a test holds its own; tests that do so run the handler directly.
        run(idle_edge_handler(f.m, id, v));
        return ::testing::internal::GetCapturedStderr();
    }
    // One busy write and one idle write.
    std::string turn(const std::string& id) {
        std::string err = write(id, EdgeVerdict::working);
        return err + write(id, EdgeVerdict::idle);
    }
    // Returns a copy, with zero counters for a session that has no entry yet, so a test can ask
    // before the first edge.
    AutoSummaryEntry counters(const std::string& id) { return f.m->idle.auto_summary.get(id).value_or(AutoSummaryEntry{}); }
    // Waits for the spawned policy refresh to store its answer.
    void await_policy() {
        for (auto until = Clock::now() + 30s; Clock::now() < until;) {
            {
                // The lock is held only for the look and released before the sleep; holding it
                // through the sleep would keep the refresh from storing the answer being waited
                // for.
                std::lock_guard lk(f.m->idle.summary_policy.mu);
                if (f.m->idle.summary_policy.fetched_at) return;
            }
            std::this_thread::sleep_for(10ms);
        }
        // FAIL returns from this helper only. The test is marked as failed but goes on from the
        // call.
        FAIL() << "the policy was never stored";
    }
};

TEST_F(IdleEdge, OnlyBusyToIdleCountsAndTheTwelfthEdgeSummarizes) {
    // The first write ever seen is no edge, even idle; idle after idle is no edge; unknown is busy.
    std::string err = write("s1", EdgeVerdict::idle);
    err += write("s1", EdgeVerdict::idle);
    EXPECT_EQ(counters("s1").rounds, 0u);
    err += write("s1", EdgeVerdict::unknown);
    err += write("s1", EdgeVerdict::idle);
    EXPECT_EQ(counters("s1").rounds, 1u);
    // One round is already counted, so ten more turns bring it to eleven, one short of the
    // threshold. Nothing may have been logged or started up to here.
    for (int i = 2; i <= 11; ++i) err += turn("s1");
    EXPECT_EQ(counters("s1").rounds, 11u);
    EXPECT_EQ(count_of(err, "auto-summarizing"), 0u) << err;
    EXPECT_FALSE(f.m->idle.summary_jobs.has("s1"));

    err = turn("s1");
    EXPECT_EQ(count_of(err, "[tarnkit:qiro] s1: auto-summarizing (rounds reached the served threshold)\n"), 1u) << err;
    // Starting a summary resets both counters and stores the time, which is what the cooldown is
    // measured from.
    const auto after = counters("s1");
    EXPECT_EQ(after.rounds, 0u);
    EXPECT_EQ(after.outputChars, 0u);
    ASSERT_TRUE(after.lastAutoSummaryAt);
    EXPECT_TRUE(f.m->idle.summary_jobs.has("s1"));

    // Twelve more edges (and a turn's worth of output) inside the cooldown start none.
    auto_summary_add_output(*f.m, "s1", 100'000);
    // The earlier summary's line is dropped from the text, so the count below covers only these
    // twelve turns. Each threshold is now passed, and the unchanged lastAutoSummaryAt confirms
    // that the cooldown alone held the summary back.
    err.clear();
    for (int i = 0; i < 12; ++i) err += turn("s1");
    EXPECT_EQ(count_of(err, "auto-summarizing"), 0u) << err;
    EXPECT_EQ(counters("s1").lastAutoSummaryAt, after.lastAutoSummaryAt);
}

TEST_F(IdleEdge, OutputAloneSummarizesAtTheEndOfThatTurn) {
    write("s2", EdgeVerdict::working);
    // 59,999 and 1 add up to exactly 60,000, so the amounts must be summed across calls and the
    // threshold must be inclusive. The output arrives while the session is busy and is judged at
    // the idle write, after a single round.
    auto_summary_add_output(*f.m, "s2", 59'999);
    auto_summary_add_output(*f.m, "s2", 1);
    auto err = write("s2", EdgeVerdict::idle);
    EXPECT_EQ(count_of(err, "[tarnkit:qiro] s2: auto-summarizing (output reached the served threshold)\n"), 1u) << err;
    // Saturating, not wrapping.
    auto_summary_add_output(*f.m, "s2", UINT64_MAX);
    auto_summary_add_output(*f.m, "s2", 5);
    EXPECT_EQ(counters("s2").outputChars, UINT64_MAX);
}

TEST_F(IdleEdge, ThePolicyIsFetchedOnceAndItsFallbackLoggedOnce) {
    // The first edge of a manager asks for the policy in a task of its own.
    run(idle_edge_handler(f.m, "s3", EdgeVerdict::working));
    // Waiting here also keeps the first manager's background refresh, and anything it logs, out of
    // the capture opened below, where lines are counted exactly.
    await_policy();

    // A fresh policy is used as it is: further edges neither fetch it again nor log it.
    ManagerFixture g;
    test::ScopedEnv plan("TARNKIT_QIRO_PLAN_URL", "http://127.0.0.1:9/qiro/summary-plan");  // nothing listens
    ::testing::internal::CaptureStderr();
    // Run to its end before any edge, so the edges below find a stored policy and have no reason
    // to spawn a refresh of their own.
    run(summary_policy_refresh(g.m));
    // Odd steps are idle, so six writes make three edges, far below twelve rounds; no summary line
    // mixes with the policy lines.
    for (int i = 0; i < 6; ++i) run(idle_edge_handler(g.m, "s3", i % 2 ? EdgeVerdict::idle : EdgeVerdict::working));
    run(summary_policy_refresh(g.m));  // the same source again: stored, not logged
    auto err = ::testing::internal::GetCapturedStderr();
    // The line is matched in two pieces, before and after the connection error, so the wording of
    // that error is not pinned. The third count then shows that both pieces belong to a single
    // line.
    EXPECT_EQ(count_of(err, "[tarnkit:qiro] auto-summary thresholds: using the built-in policy "
                            "(http://127.0.0.1:9/qiro/summary-plan: "),
              1u)
        << err;
    EXPECT_EQ(count_of(err, ") — rounds=12 outputChars=60000 cooldownMs=900000\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "auto-summary thresholds"), 1u) << err;
    // The policy record is shared with refresh tasks, so it is read under its lock. A failed fetch
    // still has to clear in_flight and store the built-in values, marked as a fallback.
    std::lock_guard lk(g.m->idle.summary_policy.mu);
    EXPECT_TRUE(g.m->idle.summary_policy.fallback);
    EXPECT_FALSE(g.m->idle.summary_policy.in_flight);
    EXPECT_EQ(g.m->idle.summary_policy.policy, AutoSummaryPolicy{});
}

TEST_F(IdleEdge, IdleWorkflowsFireOncePerCooldownAndNotForAStoppedSession) {
    test::TempDir work;
    // The row gives the session its directory, which is where its workflows are looked for and
    // what the log line names.
    f.live->put(SessionRow{"w1", work.path().string(), "daemon", "ws1", J("{}")});
    auto err = turn("w1");
    err += turn("w1");
    // Two edges well inside the 15 s cooldown: one fire, and this build's loader says why it ran
    // nothing, once for the directory.
    EXPECT_EQ(count_of(err, fmt::format("[workflow] {}: `on: idle` workflows are not available in this build\n",
                                        work.path().string())),
              1u)
        << err;
    const auto fired = f.m->idle.idle_workflow.get("w1");
    ASSERT_TRUE(fired && fired->lastFiredAt);

    // A stopped session: the fire is consumed and logged with the stop text, and its mail is still
    // tried (and held by the delivery itself).
    test::ScopedEnv no_cooldown{"TARNKIT_WORKFLOW_IDLE_COOLDOWN_MS", "0"};
    ManagerFixture g;
    g.live->put(SessionRow{"w2", work.path().string(), "daemon", "ws1", J("{}")});
    const auto mailbox = session_mail_dir(*g.m, "w2");
    fs::create_directories(mailbox);
    // The stop is a marker file in the session's mailbox, and its text is quoted back in the log
    // line, so the wording here and in the expectation must match.
    std::ofstream(mailbox / ".stopped") << "Paused by Ada.\n";
    ::testing::internal::CaptureStderr();
    // The handler is run directly because one capture spans both writes; the fixture's own helper
    // would try to open a second.
    run(idle_edge_handler(g.m, "w2", EdgeVerdict::working));
    run(idle_edge_handler(g.m, "w2", EdgeVerdict::idle));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:workflow] w2: NOT firing `on: idle` — a person stopped this session and has not "
                            "sent anything since, so starting a turn now would restart the very work they stopped. It "
                            "fires again on their next message. They said: Paused by Ada. It will run again on your "
                            "next message.\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "[tarnkit:inbox] w2: HOLDING the mailbox (idle) — a person stopped this session"), 1u) << err;
    // The loader's message is absent, which shows that the stop was noticed before any workflow
    // was looked up. The fire time is stored all the same, so a stopped session also uses up its
    // cooldown.
    EXPECT_EQ(count_of(err, "workflows are not available"), 0u) << err;
    EXPECT_TRUE(g.m->idle.idle_workflow.get("w2")->lastFiredAt);
}

TEST(SummaryJobs, TheRecordDecidesTheAnswer) {
    // One instant serves for the records' ages and for the step, so elapsedMs comes out exact: a
    // job started 2,000 ms before it answers 2000, whatever time the test itself takes.
    const auto now = Clock::now();
    auto running = [&](uint8_t phase, uint32_t messages, std::chrono::milliseconds age) {
        auto p = std::make_shared<SummaryProgress>();
        p->phase = phase;
        p->messages = messages;
        return SummaryJob{SummaryJob::State::running, now - age, p, {}, {}};
    };
    auto failed = [&](std::optional<std::string> error, std::chrono::seconds age) {
        return SummaryJob{SummaryJob::State::failed, now - age, nullptr, {}, std::move(error)};
    };
    // The two members left empty do not appear in the answer at all; they are not written as null.
    // The 3 and 4 come out as messagesRead and messagesTotal.
    SessionSummary summary{"it went well", std::nullopt, "topic", "plan", std::nullopt, 3, 4, false};
    auto done = [&](std::chrono::seconds age) { return SummaryJob{SummaryJob::State::done, now - age, nullptr, summary, {}}; };
    const char* started = R"({"status":"running","elapsedMs":0})";
    struct Case {
        const char* name;
        std::optional<SummaryJob> record;
        bool restart;
        const char* want;
        bool starts;
    };
    // A running job ignores restart, so two jobs for one session cannot overlap. A failure keeps
    // being answered until a restart, and a finished summary until it is an hour old: at exactly
    // 3,600 s it has already expired and a new job starts. Phase 2 reads as "model" and phase 9 as
    // "config".
    const Case cases[] = {
        {"none", std::nullopt, false, started, true},
        {"running, polled", running(2, 7, 2000ms), false,
         R"({"status":"running","elapsedMs":2000,"phase":"model","messages":7})", false},
        {"running, restarted", running(9, 0, 5ms), true,
         R"({"status":"running","elapsedMs":5,"phase":"config","messages":0})", false},
        {"failed", failed("boom", 10s), false, R"({"status":"failed","error":"boom"})", false},
        {"failed, reason lost", failed(std::nullopt, 10s), false,
         R"({"status":"failed","error":"the summarizer failed and the reason was lost"})", false},
        {"failed, restarted", failed("boom", 10s), true, started, true},
        {"done", done(10s), false,
         R"({"status":"done","summary":{"text":"it went well","topic":"topic","planSource":"plan","messagesRead":3,)"
         R"("messagesTotal":4,"markerMissing":false}})",
         false},
        {"done an hour ago", done(3600s), false, started, true},
        {"done, restarted", done(10s), true, started, true},
    };
    for (const auto& c : cases) {
        std::unordered_map<std::string, SummaryJob> jobs;
        if (c.record) jobs["s"] = *c.record;
        // Belongs to a session nobody asked about. Every request has to sweep it out, whichever
        // answer it gives for its own session.
        jobs["other"] = failed("old", 3601s);
        auto step = summary_jobs_step(jobs, "s", c.restart, now);
        ASSERT_TRUE(step.answer) << c.name;
        EXPECT_EQ(json_compact(*step.answer), c.want) << c.name;
        // `started` is how the caller learns that it must run a job: it is set only when this step
        // made a new running record, and stays null when an existing record answered.
        EXPECT_EQ(step.started != nullptr, c.starts) << c.name;
        EXPECT_FALSE(jobs.contains("other")) << c.name << ": a finished record over an hour old is pruned";
        if (c.starts) {
            EXPECT_EQ(jobs["s"].state, SummaryJob::State::running) << c.name;
        }
    }
    // A done record that lost its summary cannot answer.
    std::unordered_map<std::string, SummaryJob> jobs{{"s", SummaryJob{SummaryJob::State::done, now, nullptr, {}, {}}}};
    auto step = summary_jobs_step(jobs, "s", false, now);
    ASSERT_FALSE(step.answer);
    EXPECT_EQ(step.answer.error().message, "the summary vanished between decision and read");
}

TEST(SummaryJobs, ThisBuildsJobFailsAndOnlyABooleanRestartStartsAnother) {
    auto m = session_manager_new("http://127.0.0.1:9/", "ws1", Credentials{.server = "x", .token = "t"},
                                 std::make_shared<LiveSessions>(), "m1", "h1");
    // Each call goes through the same entry point with its arguments as JSON. An error is thrown
    // because the fatal gtest checks cannot be used in a function that returns a value; gtest
    // reports the exception as a failure.
    auto call = [&](const char* args) {
        auto r = run(session_summarize(m, "s1", J(args)));
        if (!r) throw std::runtime_error(r.error().message);
        return json_compact(*r);
    };
    // Nothing answers at the manager's server, so the job fails at its first request.
    const std::string failed = R"({"status":"failed","error":"could not summarize this session: could not reach )"
                               R"(the key material: Connection refused"})";
    // The first call records the job and answers at once, without waiting for the request that is
    // going to fail.
    EXPECT_EQ(call("{}"), R"({"status":"running","elapsedMs":0})");
    std::string polled;
    // Each turn of the loop stores the newest answer before testing it, so after a timeout the
    // check below prints the last one seen. Polling with no arguments does not restart the job, so
    // once the failure is recorded it stays there to be read.
    for (auto until = Clock::now() + 30s; (polled = call("{}")) != failed && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(polled, failed);
    // The string "true" is not the boolean, so the stored failure is returned again. Only a real
    // true discards it and starts afresh, with the elapsed time back at 0.
    EXPECT_EQ(call(R"({"restart":"true"})"), failed);
    EXPECT_EQ(call(R"({"restart":true,"locale":"de"})"), R"({"status":"running","elapsedMs":0})");
}

}  // namespace
}  // namespace tarn::session
