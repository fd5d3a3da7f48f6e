// Pieces of the daemon's start-up that the end-to-end tests cannot reach cheaply: the clock
// line's uptime form and where the slash commands go, or why they do not.
#include <gtest/gtest.h>

#include "daemon/rundaemon.hpp"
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

}  // namespace
}  // namespace tarn::daemon
