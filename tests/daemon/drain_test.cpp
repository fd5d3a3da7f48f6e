// The shutdown drain over a scripted agent runtime: the lines it writes, the interrupted turns it
// records, the agents it ends (real processes) and what it clears afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/steady_timer.hpp>

#include "base/text.hpp"
#include "daemon/life/drain.hpp"
#include "foundation/config.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

struct ScriptedRuntime : AgentRuntime {
    std::vector<ActivityEntry> snapshot;
    std::map<std::string, std::pair<ReleaseOutcome, int64_t>> live;  // live sessions and their release
    std::mutex mu;
    std::vector<std::string> interrupted;

    std::vector<ActivityEntry> activity_snapshot() override { return snapshot; }
    std::vector<LiveSession> activity_of_sessions(const std::vector<std::string>& ids) override {
        std::vector<LiveSession> out;
        for (const auto& id : ids)
            if (live.count(id)) out.push_back({id, std::make_shared<int>(0)});
        return out;
    }
    asio::awaitable<AgentRelease> agent_shutdown_release(std::string id, std::chrono::milliseconds deadline,
                                                         LiveSessionHandle, bool mid_turn) override {
        auto [outcome, pid] = live.at(id);
        if (outcome == ReleaseOutcome::StillRunning) {
            asio::steady_timer t(co_await asio::this_coro::executor, deadline);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return AgentRelease{id, mid_turn, outcome, pid};
    }
    void interruption_record(const std::filesystem::path& dir, const std::string& id, std::string_view cause,
                             uint64_t at_ms) override {
        std::lock_guard lock(mu);
        interrupted.push_back(id + ":" + std::string(cause) + (at_ms > 0 && dir == home_dir() ? "" : ":bad"));
    }
};

struct CountingProcess : ProcessEntry {
    int stops = 0;
    Json row() const override { return Json::object(); }
    void stop() override { ++stops; }
};

struct DrainRun {
    std::vector<std::string> lines;
    std::shared_ptr<ScriptedRuntime> rt;
};

DrainRun drain(std::shared_ptr<ScriptedRuntime> rt, DaemonContextPtr ctx, DrainTimings timings) {
    agent_runtime_register(rt);
    testing::internal::CaptureStderr();
    test::run(shutdown_drain(ctx, timings));
    std::string err = testing::internal::GetCapturedStderr();
    agent_runtime_register(nullptr);
    DrainRun out{{}, rt};
    for (auto& l : split(err, '\n'))
        if (!l.empty()) out.lines.push_back(l);
    return out;
}

TEST(ShutdownDrain, NothingResidentStillClearsTablesAndThePidFile) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    test::write_file(home / "daemon.pid", "123");
    auto ctx = daemon_context_new();
    auto proc = std::make_shared<CountingProcess>();
    ctx->processes.entries["p1"] = proc;
    ctx->tunnels.records["t1"] = TunnelRecord{.name = "t1"};
    auto run = drain(std::make_shared<ScriptedRuntime>(), ctx, {});
    EXPECT_EQ(run.lines, std::vector<std::string>{"[tarnkit:shutdown] no resident agents to release"});
    EXPECT_EQ(proc->stops, 1);
    EXPECT_TRUE(ctx->processes.entries.empty());
    EXPECT_TRUE(ctx->tunnels.records.empty());
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.pid"));
}

TEST(ShutdownDrain, ReleasesCountsAndInterruptedTurns) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    auto rt = std::make_shared<ScriptedRuntime>();
    rt->snapshot = {{"s1", 0, true, false}, {"s2", 0, false, false}, {"gone", 0, false, true}, {"s3", 0, false, false}};
    rt->live = {{"s1", {ReleaseOutcome::Exited, 11}},
                {"s2", {ReleaseOutcome::Exited, 12}},
                {"s3", {ReleaseOutcome::NotResident, 0}}};
    auto run = drain(rt, daemon_context_new(), {});
    const std::vector<std::string> want = {
        "[tarnkit:shutdown] releasing 4 resident agent(s) before exit (2 mid-turn)",
        "[tarnkit:shutdown] s1: agent finished and exited — a turn was IN FLIGHT; recorded as interrupted, the next "
        "daemon continues it",
        "[tarnkit:shutdown] s2: agent finished and exited",
        "[tarnkit:shutdown] s3: no agent process was resident",
        "[tarnkit:shutdown] released 2/3 agent(s)",
    };
    EXPECT_EQ(run.lines, want);
    EXPECT_EQ(rt->interrupted, std::vector<std::string>{"s1:daemon-stop"});
}

TEST(ShutdownDrain, AgentsThatOutlastTheDeadlineAreEnded) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    // One agent stops at the polite request; the other ignores it and must be killed.
    auto polite = plat::spawn({.argv = {"sleep", "60"}, .in = plat::Stdio::null, .new_process_group = true});
    auto stubborn = plat::spawn({.argv = {"sh", "-c", "trap '' TERM; sleep 60"}, .in = plat::Stdio::null,
                                 .new_process_group = true});
    ASSERT_TRUE(polite && stubborn);
    auto rt = std::make_shared<ScriptedRuntime>();
    rt->snapshot = {{"a", 0, false, true}, {"b", 0, false, false}};
    rt->live = {{"a", {ReleaseOutcome::StillRunning, polite->pid}}, {"b", {ReleaseOutcome::StillRunning, stubborn->pid}}};
    // The shell must have set its trap before the drain asks it to stop.
    ASSERT_TRUE(test::wait_until([&] { return test::ignores_signal(stubborn->pid, SIGTERM); }));
    auto run = drain(rt, daemon_context_new(), {.release_deadline = 200ms, .grace = 500ms, .after_kill = 10ms});
    const std::vector<std::string> want = {
        "[tarnkit:shutdown] releasing 2 resident agent(s) before exit (1 mid-turn)",
        fmt::format("[tarnkit:shutdown] a: agent (pid {}) still working after 200ms — ending it — a turn was IN "
                    "FLIGHT; recorded as interrupted, the next daemon continues it",
                    polite->pid),
        fmt::format("[tarnkit:shutdown] b: agent (pid {}) still working after 200ms — ending it", stubborn->pid),
        "[tarnkit:shutdown] ending 2 agent(s) that outlasted the drain; their turns are recorded as interrupted and "
        "the next daemon continues them",
        "[tarnkit:shutdown] released 2/2 agent(s)",
    };
    EXPECT_EQ(run.lines, want);
    auto p = plat::wait(*polite);
    auto s = plat::wait(*stubborn);
    ASSERT_TRUE(p && s);
    EXPECT_EQ(p->signal, SIGTERM);
    EXPECT_EQ(s->signal, SIGKILL);
}

}  // namespace
}  // namespace tarn::daemon
