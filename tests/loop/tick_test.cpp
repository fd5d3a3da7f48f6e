// The loop tick's rules: back-off, rate-limit faults, the stuck count, fingerprints; and the tick
// over real loop files with a shell oracle and a scripted evaluator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "loop/files.hpp"
#include "loop/tick.hpp"
#include "session/activity.hpp"
#include "session/loophook/slot.hpp"
#include "session/loophook/state.hpp"
#include "session/loophook/text.hpp"
#include "support/testing.hpp"

namespace tarn::loop {
namespace {

namespace fs = std::filesystem;
using test::J;

TEST(LoopTick, RekickBackoff) {
    const uint64_t want[] = {0, 15000, 30000, 60000, 120000, 240000, 480000, 600000, 600000};
    for (uint32_t n = 0; n < std::size(want); ++n) EXPECT_EQ(rekick_backoff(n, 15000, 600000), want[n]) << n;
    EXPECT_EQ(rekick_backoff(500, 15000, 600000), 600000u);
    EXPECT_EQ(rekick_backoff(3, 0, 600000), 0u);
    EXPECT_EQ(rekick_backoff(2, 50000, 10), 50000u);  // the cap is never below the base
    EXPECT_EQ(rekick_backoff(64, ~uint64_t(0) / 2, ~uint64_t(0)), ~uint64_t(0));
}

TEST(LoopTick, RateLimitFault) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {"Error 429: rate limit", true},  {"Error 429: slow down", true}, {"HTTP 529", true},
        {"abc429x", false},               {"4290 items", false},          {"API Error: Overloaded", true},
        {"Weekly Limit reached", true},   {"exceeded your QUOTA", true},  {"Retry After 30s", true},
        {"permission denied", false},     {"", false},                    {"code=429;", true},
    };
    for (const auto& c : cases) EXPECT_EQ(rate_limit_fault(c.text), c.want) << c.text;
}

TEST(LoopTick, StuckSamplesAndCheckpoints) {
    EXPECT_EQ(stuck_samples(J(R"([{"pending":5},{"pending":5},{"pending":5},{"pending":5}])")), 3u);
    EXPECT_EQ(stuck_samples(J(R"([{"pending":5},{"pending":4},{"pending":4}])")), 1u);
    EXPECT_EQ(stuck_samples(J(R"([{"pending":5},{"pending":"x"},{"pending":0}])")), 0u);
    EXPECT_EQ(stuck_samples(J("{}")), 0u);
    EXPECT_EQ(stuck_checkpoints_from(std::nullopt), 3u);
    EXPECT_EQ(stuck_checkpoints_from("0"), 3u);
    EXPECT_EQ(stuck_checkpoints_from("x"), 3u);
    EXPECT_EQ(stuck_checkpoints_from(" 5 "), 5u);
    EXPECT_EQ(stuck_checkpoints_from("50"), 11u);
}

TEST(LoopTick, FingerprintKinds) {
    const LoopTiming t;
    const uint64_t now = 1'000'000'000;
    const Fingerprint first = loop_fingerprint(J("{}"), "Working on it\nmore", false, "3 FAILED\n\n  tests", 0, t, now);
    EXPECT_EQ(first.kind, 0);
    EXPECT_EQ(first.fingerprint.size(), 16u);
    EXPECT_EQ(first.status, "Working on it");
    // Digits, case and runs of white space do not change the reading.
    EXPECT_EQ(loop_fingerprint(J("{}"), "", false, "17 failed tests", 0, t, now).fingerprint, first.fingerprint);
    EXPECT_NE(loop_fingerprint(J("{}"), "", true, "3 failed tests", 0, t, now).fingerprint, first.fingerprint);

    Json state = Json::object();
    state["last_fingerprint"] = first.fingerprint;
    state["last_settle_at"] = now - 10'000;
    Fingerprint second = loop_fingerprint(state, "", false, "3 failed tests", 0, t, now);
    EXPECT_EQ(second.kind, 2);
    EXPECT_EQ(second.quiet, 1u);
    EXPECT_EQ(second.delay, 15000u);
    state["quiet_turns"] = 1;
    EXPECT_EQ(loop_fingerprint(state, "", false, "3 failed tests", 0, t, now).delay, 30000u);
    state["rekick_fed_at"] = now - 70'000;
    state["last_settle_at"] = now - 90'000;
    EXPECT_EQ(loop_fingerprint(state, "", false, "3 failed tests", 0, t, now).kind, 1);
    LoopTiming off;
    off.base = 0;
    EXPECT_EQ(loop_fingerprint(state, "", false, "3 failed tests", 0, off, now).kind, 3);
}

// A loop armed in a temporary project with a shell oracle and the evaluator a script of ours.
struct LoopFixture {
    test::TempDir project, home;
    fs::path evaluator;
    LoopTiming timing;

    LoopFixture(const std::string& config, const std::string& evaluator_script) {
        const fs::path dir = session::session_loop_dir(project.path(), "s1");
        fs::create_directories(dir);
        test::write_file(dir / "loop.config.json", config);
        test::write_file(dir / "loop-state.json",
                         R"({"active":true,"phase":"running","iteration":0,"epoch":1,"engine":"goal"})");
        evaluator = home / "eval.sh";
        test::write_file(evaluator, "#!/bin/sh\n" + evaluator_script + "\n");
        fs::permissions(evaluator, fs::perms::owner_all);
    }
    LoopOutcome tick(std::optional<std::string> fault = std::nullopt) {
        LoopTickInput in;
        in.directory = project.path();
        in.session_id = "s1";
        in.last_reply = "I did the work";
        in.fault = std::move(fault);
        in.env_overrides["TARNKIT_LOOP_EVALUATOR_COMMAND"] = evaluator.string();
        test::ScopedEnv cmd("TARNKIT_LOOP_EVALUATOR_COMMAND", evaluator.string());
        return loop_tick(in, home.path(), timing);
    }
    Json state() { return *session::loop_state_read(project.path(), "s1"); }
};

TEST(LoopTick, FailingOracleHoldsWithoutEvaluatorThenDone) {
    LoopFixture f(R"({"task":"make DONE","oracle":"test -f DONE","max_iterations":5,"steer":true})",
                  "touch evaluated; echo '{\"verdict\":\"done\"}'");
    LoopOutcome out = f.tick();
    ASSERT_EQ(out.kind, LoopOutcome::Kind::settled);
    EXPECT_NE(out.text.find("VERIFICATION HELD THIS LOOP — it is NOT done yet:"), std::string::npos);
    EXPECT_EQ(out.reason, "oracle reports pending work");
    EXPECT_FALSE(fs::exists(f.project / "evaluated"));
    Json s = f.state();
    EXPECT_EQ(s["iteration"], 1);
    EXPECT_EQ(s["progress"].size(), 1u);
    EXPECT_TRUE(s.contains("last_fingerprint"));

    test::write_file(f.project / "DONE", "");
    out = f.tick();
    ASSERT_EQ(out.kind, LoopOutcome::Kind::parked);
    EXPECT_EQ(out.phase, "done");
    EXPECT_TRUE(fs::exists(f.project / "evaluated"));
    s = f.state();
    EXPECT_EQ(s["active"], false);
    EXPECT_EQ(s["phase"], "done");
    // A final park switches auto pilot off.
    EXPECT_EQ(session::loop_config_read(session::session_loop_dir(f.project.path(), "s1"))["steer"], false);
}

TEST(LoopTick, DoneGateShowsTheIssuesTheInstalledReaderGives) {
    LoopFixture f(R"({"task":"t","oracle":"true"})",
                  "cat > \"$0.in\"; printf '%s' \"$*\" > \"$0.args\"; echo '{\"verdict\":\"done\"}'");
    std::optional<fs::path> root;
    std::optional<uint64_t> since;
    loop_issue_reader_set([&](const fs::path& r, const std::optional<std::string>&, uint64_t s) {
        root = r;
        since = s;
        LoopIssues l;
        l.closed.push_back({"0003", "Closed one", std::nullopt, std::string("$ make check")});
        return l;
    });
    const LoopOutcome out = f.tick();
    loop_issue_reader_set(nullptr);
    EXPECT_EQ(out.kind, LoopOutcome::Kind::parked);
    EXPECT_EQ(root, f.project.path());
    EXPECT_EQ(since, 1u);  // no `started_at`: the epoch
    const std::string prompt = test::read_file(f.evaluator.string() + ".in") + test::read_file(f.evaluator.string() + ".args");
    EXPECT_NE(prompt.find("#0003 Closed one — closed after running: $ make check"), std::string::npos) << prompt;
}

TEST(LoopTick, VerifyErrorsRetryThenGiveUp) {
    LoopFixture f(R"({"task":"t","oracle":"true"})", "exit 1");
    for (int k = 1; k <= 3; ++k) {
        LoopOutcome out = f.tick();
        ASSERT_EQ(out.kind, LoopOutcome::Kind::settled) << k;
        EXPECT_EQ(out.reason, "verification error");
        EXPECT_EQ(f.state()["verify_errors"], k);
    }
    LoopOutcome out = f.tick();
    ASSERT_EQ(out.kind, LoopOutcome::Kind::parked);
    EXPECT_EQ(out.phase, "gave_up");
    const std::string reason = f.state()["gave_up_reason"];
    EXPECT_NE(reason.find("verification retries exhausted; parking safely instead of a false \"done\""),
              std::string::npos);
    EXPECT_EQ(f.state()["verify_errors"], 0);
}

// Past the hold limit the counts come from the timing record alone: the environment is read once,
// into the record, by loop_timing_from_env.
TEST(LoopTick, HeldPastTheLimitResumesAsTheTimingAllowsThenGivesUp) {
    const std::string config = R"({"until":"shipped","max_iterations":50})";
    const std::string evaluator = "echo '{\"verdict\":\"continue\",\"reason\":\"no tests\"}'";
    test::ScopedEnv env("TARNKIT_LOOP_MAX_AUTORESUMES", "5");
    LoopFixture f(config, evaluator);
    f.timing.max_autoresumes = 1;
    auto held_three = [&] {
        for (int k = 1; k <= 3; ++k) ASSERT_EQ(f.tick().reason, "no tests") << k;
    };
    held_three();
    LoopOutcome out = f.tick();
    ASSERT_EQ(out.kind, LoopOutcome::Kind::settled);
    EXPECT_EQ(out.reason, "no progress across 3 checkpoints — auto-resume 1/1");
    EXPECT_EQ(f.state()["auto_resumes"], 1);
    EXPECT_EQ(f.state()["holds"], 0);
    held_three();
    out = f.tick();
    ASSERT_EQ(out.kind, LoopOutcome::Kind::parked);
    EXPECT_EQ(out.phase, "gave_up");
    EXPECT_NE(f.state()["gave_up_reason"].get<std::string>().find("no progress across 7 checkpoints; 1 auto-resume(s) "
                                                                  "exhausted"),
              std::string::npos);

    LoopFixture patient(config, evaluator);
    patient.timing.stuck_checkpoints = 11;
    for (int k = 1; k <= 3; ++k) patient.tick();
    EXPECT_EQ(patient.tick().reason, "still making progress (3/11 stuck checkpoints)");
}

TEST(LoopTick, TimingReadsEachCountFromTheEnvironment) {
    struct Case {
        std::optional<std::string> stuck, resumes, retries;
        uint32_t want_stuck, want_resumes, want_retries;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 3, 0, 3},
        {"5", "2", "7", 5, 2, 7},
        {"50", " 4 ", "0", 11, 4, 0},
        // A count that does not parse keeps its default rather than reading as 0 retries.
        {"x", "x", "x", 3, 0, 3},
    };
    for (const auto& c : cases) {
        test::ScopedEnv stuck("TARNKIT_LOOP_STUCK_CHECKPOINTS", c.stuck);
        test::ScopedEnv resumes("TARNKIT_LOOP_MAX_AUTORESUMES", c.resumes);
        test::ScopedEnv retries("TARNKIT_LOOP_VERIFY_ERROR_RETRIES", c.retries);
        const LoopTiming t = loop_timing_from_env();
        EXPECT_EQ(t.stuck_checkpoints, c.want_stuck) << c.stuck.value_or("unset");
        EXPECT_EQ(t.max_autoresumes, c.want_resumes) << c.resumes.value_or("unset");
        EXPECT_EQ(t.verify_retries, c.want_retries) << c.retries.value_or("unset");
    }
}

TEST(LoopTick, EvaluatorHoldsThenTurnLimit) {
    LoopFixture f(R"({"until":"shipped","max_iterations":2})",
                  "echo 'prose {\"verdict\":\"continue\",\"reason\":\"no tests\",\"guidance\":\"add them\"}'");
    LoopOutcome out = f.tick();
    ASSERT_EQ(out.kind, LoopOutcome::Kind::settled);
    EXPECT_EQ(out.reason, "no tests");
    EXPECT_NE(out.text.find("Independent reviewer says NOT done: no tests\nFix: add them"), std::string::npos);
    EXPECT_EQ(f.state()["holds"], 1);
    out = f.tick();
    ASSERT_EQ(out.kind, LoopOutcome::Kind::parked);
    EXPECT_EQ(out.phase, "gave_up");
    EXPECT_EQ(f.state()["gave_up_reason"].get<std::string>().rfind("reached the 2-turn limit", 0), 0u);
}

TEST(LoopTick, RateLimitFaultPublishesBlockAndDefers) {
    LoopFixture f(R"({"task":"t","oracle":"true"})", "echo '{\"verdict\":\"done\"}'");
    const uint64_t before = now_ms();
    LoopOutcome out = f.tick("Error 429: rate limit");
    ASSERT_EQ(out.kind, LoopOutcome::Kind::settled);
    EXPECT_EQ(out.reason, "agent error");
    ASSERT_TRUE(out.delay);
    EXPECT_GE(*out.delay, 15000u);
    EXPECT_LT(*out.delay, 15000u + 11000u);
    const Json marker = J(test::read_file(account_block_path(f.home.path())).c_str());
    EXPECT_EQ(marker["by"], "s1");
    EXPECT_LE(marker["until_ms"].get<uint64_t>(), now_ms() + kAccountBlockWindowMs);
    Json s = f.state();
    EXPECT_EQ(s["agent_errors"], 1);
    EXPECT_EQ(s["last_agent_fault"]["clears"], true);
    EXPECT_GE(s["next_rekick_at"].get<uint64_t>(), before + 15000);
    EXPECT_EQ(s["pending_rekick"], out.text);

    // Not yet due; the block holds a due re-kick back; once lifted it is fed.
    EXPECT_FALSE(loop_deferred_rekick(f.project.path(), "s1", before, f.home.path()));
    const uint64_t due = s["next_rekick_at"];
    test::write_file(account_block_path(f.home.path()), fmt::format(R"({{"until_ms":{},"reason":"held"}})", due + 60'000));
    EXPECT_FALSE(loop_deferred_rekick(f.project.path(), "s1", due, f.home.path()));
    EXPECT_TRUE(f.state().contains("account_blocked_until"));
    fs::remove(account_block_path(f.home.path()));
    const uint64_t later = f.state()["next_rekick_at"];
    auto fed = loop_deferred_rekick(f.project.path(), "s1", later, f.home.path());
    ASSERT_TRUE(fed);
    EXPECT_EQ(*fed, out.text);
    s = f.state();
    EXPECT_FALSE(s.contains("next_rekick_at"));
    EXPECT_TRUE(s.contains("rekick_fed_at"));

    // A clean turn lifts the marker and clears the fault streak.
    test::write_file(account_block_path(f.home.path()), "{}");
    out = f.tick();
    EXPECT_EQ(out.kind, LoopOutcome::Kind::parked);
    EXPECT_FALSE(fs::exists(account_block_path(f.home.path())));
    EXPECT_FALSE(f.state().contains("agent_errors"));
    EXPECT_TRUE(f.state().contains("last_agent_fault"));
}

TEST(LoopControl, RearmCancelAndDeferredDrop) {
    LoopFixture f(R"({"task":"t","max_iterations":4})", "true");
    const fs::path dir = f.project.path();
    auto path = loop_state_path(dir, "s1");
    // An active running loop: the prompt, nothing written.
    const std::string before = test::read_file(path);
    auto r = loop_rearm(dir, "s1");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "t Done when the task is fully complete and you have shown the evidence that proves it. Or stop "
                   "after 4 turns.");
    EXPECT_EQ(test::read_file(path), before);

    test::write_file(path, R"({"active":true,"phase":"dormant","iteration":7,"engine":"goal","ended_at":3})");
    ASSERT_TRUE(loop_rearm(dir, "s1"));
    Json s = f.state();
    EXPECT_EQ(s["phase"], "running");
    EXPECT_EQ(s["iteration"], 0);
    EXPECT_FALSE(s.contains("ended_at"));

    test::write_file(path, R"({"active":false,"phase":"gave_up"})");
    EXPECT_FALSE(loop_rearm(dir, "s1"));
    EXPECT_EQ(f.state()["phase"], "gave_up");

    test::write_file(path, R"({"active":false,"phase":"done","next_rekick_at":10,"pending_rekick":"x"})");
    EXPECT_FALSE(loop_deferred_rekick(dir, "s1", 9, f.home.path()));
    EXPECT_TRUE(f.state().contains("next_rekick_at"));
    EXPECT_FALSE(loop_deferred_rekick(dir, "s1", 10, f.home.path()));
    EXPECT_FALSE(f.state().contains("next_rekick_at"));

    ASSERT_TRUE(loop_cancel(dir, "s1"));
    EXPECT_EQ(f.state()["phase"], "cancelled");
    EXPECT_FALSE(loop_cancel(f.home.path(), "s1"));
    EXPECT_FALSE(loop_dormant_wake(dir, "s1"));
}

// A dormant loop wakes only when its oracle is the pending-issues command and the installed counter
// finds work for the oracle's scope; without a counter nothing wakes.
TEST(LoopTick, DormantLoopWakesOnTheBacklogCount) {
    LoopFixture f(R"({"task":"t","oracle":"tarn issue pending --session=kid"})", "true");
    const fs::path dir = f.project.path();
    test::write_file(loop_state_path(dir, "s1"), R"({"active":false,"phase":"dormant","session_id":"s1"})");
    std::optional<std::string> asked;
    uint64_t count = 2;
    loop_pending_counter_set([&](const fs::path&, const std::optional<std::string>& scope) {
        asked = scope;
        return count;
    });
    EXPECT_TRUE(loop_dormant_wake(dir, "s1"));
    EXPECT_EQ(asked, "kid");
    count = 0;
    EXPECT_FALSE(loop_dormant_wake(dir, "s1"));
    count = 2;
    test::write_file(session::session_loop_dir(dir, "s1") / "loop.config.json", R"({"task":"t","oracle":"make test"})");
    EXPECT_FALSE(loop_dormant_wake(dir, "s1"));
    loop_pending_counter_set(nullptr);
    test::write_file(session::session_loop_dir(dir, "s1") / "loop.config.json",
                     R"({"task":"t","oracle":"tarn issue pending"})");
    EXPECT_FALSE(loop_dormant_wake(dir, "s1"));
}

// A stop, pause, archive or re-arm written while the oracle runs is never written over by the
// turn's outcome, whether that outcome would have been a settle or a park.
TEST(LoopTick, ACheckInFlightNeverWritesOverAStopOrReArm) {
    struct Case {
        const char* name;
        const char* meanwhile;  // the state another writer leaves while the oracle runs
        bool oracle_passes;
    } cases[] = {
        {"stopped, would settle", R"({"active":false,"phase":"cancelled","iteration":0,"epoch":1,"engine":"goal"})", false},
        {"stopped, would park", R"({"active":false,"phase":"cancelled","iteration":0,"epoch":1,"engine":"goal"})", true},
        {"re-armed, would settle", R"({"active":true,"phase":"running","iteration":0,"epoch":2,"engine":"goal"})", false},
        {"re-armed, would park", R"({"active":true,"phase":"running","iteration":0,"epoch":2,"engine":"goal"})", true},
        {"parked dormant", R"({"active":true,"phase":"dormant","iteration":0,"epoch":1,"engine":"goal"})", false},
    };
    for (const auto& c : cases) {
        test::TempDir scratch;
        const fs::path next = scratch / "next.json", oracle = scratch / "oracle.sh";
        test::write_file(next, c.meanwhile);
        LoopFixture f("{}", "echo '{\"verdict\":\"done\"}'");
        const fs::path state = loop_state_path(f.project.path(), "s1");
        test::write_file(oracle, fmt::format("#!/bin/sh\ncp '{}' '{}'\nexit {}\n", next.string(), state.string(),
                                             c.oracle_passes ? 0 : 1));
        fs::permissions(oracle, fs::perms::owner_all);
        test::write_file(session::session_loop_dir(f.project.path(), "s1") / "loop.config.json",
                         fmt::format(R"({{"task":"t","oracle":"{}","max_iterations":5,"steer":true}})", oracle.string()));
        EXPECT_EQ(f.tick().kind, LoopOutcome::Kind::none) << c.name;
        const Json s = f.state();
        const Json want = J(c.meanwhile);
        for (auto key : {"active", "phase", "epoch", "iteration"}) EXPECT_EQ(s[key], want[key]) << c.name << " " << key;
        EXPECT_FALSE(s.contains("pending_rekick")) << c.name;
        EXPECT_FALSE(s.contains("ended_at")) << c.name;
        EXPECT_EQ(session::loop_config_read(session::session_loop_dir(f.project.path(), "s1"))["steer"], true) << c.name;
    }
}

// An immediate re-kick is on disk until the daemon has sent it: one killed in between finds it due
// after the restart; once sent it is cleared, but a later turn's text is left alone.
TEST(LoopTick, AnImmediateReKickIsRecordedUntilSent) {
    LoopFixture f(R"({"task":"t","oracle":"false","max_iterations":5})", "true");
    const uint64_t before = now_ms();
    const LoopOutcome out = f.tick();
    ASSERT_EQ(out.kind, LoopOutcome::Kind::settled);
    ASSERT_FALSE(out.delay);
    Json s = f.state();
    EXPECT_EQ(s["pending_rekick"], out.text);
    EXPECT_GE(s["next_rekick_at"].get<uint64_t>(), before);
    EXPECT_LE(s["next_rekick_at"].get<uint64_t>(), now_ms());

    // After a restart the pass feeds it.
    auto fed = loop_deferred_rekick(f.project.path(), "s1", now_ms(), f.home.path());
    ASSERT_TRUE(fed);
    EXPECT_EQ(*fed, out.text);

    // The sender clears only the text it sent.
    ASSERT_EQ(f.tick().kind, LoopOutcome::Kind::settled);
    EXPECT_FALSE(session::loop_rekick_sent_clear(f.project.path(), "s1", "an older turn"));
    EXPECT_TRUE(f.state().contains("pending_rekick"));
    EXPECT_TRUE(session::loop_rekick_sent_clear(f.project.path(), "s1", f.state()["pending_rekick"]));
    s = f.state();
    EXPECT_FALSE(s.contains("pending_rekick"));
    EXPECT_FALSE(s.contains("next_rekick_at"));
    EXPECT_EQ(s["iteration"], 2);
    EXPECT_FALSE(loop_deferred_rekick(f.project.path(), "s1", now_ms(), f.home.path()));
}

// The pass leaves alone a session whose agent is mid-turn or whose turn end is being judged.
TEST(LoopPass, SkipsASessionMidTurnOrSettling) {
    const std::string sid = "pass-skip-s1";
    EXPECT_FALSE(rekick_pass_skips(sid));
    {
        session::LoopSettlingGuard outer(sid);
        EXPECT_TRUE(rekick_pass_skips(sid));
        {
            session::LoopSettlingGuard inner(sid);
        }
        EXPECT_TRUE(rekick_pass_skips(sid));  // overlapping handoffs: the first still holds
        EXPECT_FALSE(rekick_pass_skips("pass-skip-other"));
    }
    EXPECT_FALSE(rekick_pass_skips(sid));
    session::activity_upsert(sid, {}, true, 0);
    session::activity_set_mid_turn(sid, true, 0);
    EXPECT_TRUE(rekick_pass_skips(sid));
    session::activity_set_mid_turn(sid, false, 1);
    EXPECT_FALSE(rekick_pass_skips(sid));
    session::activity_remove(sid);
}

TEST(LoopTick, RearmPerPassFollowsTheGateCeiling) {
    test::TempDir tmp;
    const fs::path cap = tmp / "gate-cap";
    EXPECT_EQ(rearm_per_pass(cap), 1u) << "no file";
    for (auto [text, want] : {std::pair<const char*, size_t>{" 3 \n", 3}, {"0", 1}, {"word", 1}, {"1", 1}}) {
        test::write_file(cap, text);
        EXPECT_EQ(rearm_per_pass(cap), want) << text;
    }
}

}  // namespace
}  // namespace tarn::loop
