// Pieces of the daemon's start-up that the end-to-end tests cannot reach cheaply: the clock
// line's uptime form and where the slash commands go, or why they do not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/life/rundaemon.hpp"
#include "foundation/control.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(DaemonClock, UptimeForm) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0h00m00s"}, {59, "0h00m59s"}, {3723, "1h02m03s"}, {360000, "100h00m00s"},
    };
    for (auto [secs, want] : cases) EXPECT_EQ(clock_uptime_text(std::chrono::seconds(secs)), want);
}

TEST(SlashCommands, WhereTheyGoAndWhenTheyDoNot) {
    TempDir d;
    ScopedEnv pre("TARN_IN_PREFLIGHT", std::nullopt);
    // HOME empty: USERPROFILE is next.
    {
        ScopedEnv home("HOME", "");
        ScopedEnv profile("USERPROFILE", (d / "profile").string());
        testing::internal::CaptureStderr();
        slash_commands_install();
        auto dir = d / "profile" / ".claude" / "commands";
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[commands] installed 2 slash command(s) → " + dir.string() + "\n");
        EXPECT_TRUE(std::filesystem::exists(dir / "issue.md"));
        EXPECT_TRUE(std::filesystem::exists(dir / "workflow.md"));
    }
    // A home that is a file: the step ends with the reason and installs nothing.
    test::write_file(d / "plain", "x");
    {
        ScopedEnv home("HOME", (d / "plain").string());
        testing::internal::CaptureStderr();
        slash_commands_install();
        EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("[commands] auto-install skipped: "));
    }
    // Inside a preflight nothing is touched.
    {
        ScopedEnv home("HOME", (d / "pre").string());
        ScopedEnv flag("TARN_IN_PREFLIGHT", "");
        testing::internal::CaptureStderr();
        slash_commands_install();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(std::filesystem::exists(d / "pre"));
    }
}

// The daemon and the command-line client of its endpoint, each built on its own, meet here.
TEST(DaemonRun, ServesTheClientUntilItSaysStop) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    ScopedEnv user("HOME", (home / "user").string());
    ScopedEnv pre("TARN_IN_PREFLIGHT", std::nullopt);
    testing::internal::CaptureStderr();
    auto run = asio::co_spawn(runtime().io(), daemon_run(), asio::use_future);
    ASSERT_TRUE(test::wait_until([] { return bool(test::run(daemon_ping())); }, std::chrono::seconds(60)));

    // A second run in the same state directory is turned away at once.
    auto second = test::run(daemon_run());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "a daemon is already running on this control endpoint");

    auto status = test::run(control_call(ControlRequest("status")));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["logged_in"], false);
    auto refused = test::run(control_call(ControlRequest("expose")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "missing local target (a port like 8000, or host:port)");

    auto stop = test::run(control_call(ControlRequest("stop")));
    ASSERT_TRUE(stop) << stop.error().message;
    EXPECT_EQ(*stop, Json::parse(R"({"ok":true,"stopping":true})"));
    auto ended = run.get();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << ended.error().message;
    EXPECT_NE(log.find("[daemon] stopping\n[tarnkit:shutdown] no resident agents to release\n"), std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.pid"));
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.sock"));
    EXPECT_FALSE(test::run(daemon_ping()));
}

}  // namespace
}  // namespace tarn::daemon
