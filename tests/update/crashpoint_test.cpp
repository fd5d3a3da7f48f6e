// The upgrade's file steps killed just after each named step (TARN_TEST_STOP_AT, compiled into the
// test build): every interruption leaves whole files, and the next attempt, which finds the
// crash point already fired for this home, runs through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "update/upgrade/intent.hpp"
#include "update/upgrade/swapops.hpp"
#include "support/testing.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Runs `step` in a child process; true when it was killed by SIGKILL.
bool killed_running(const std::function<void()>& step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        step();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

UpgradeIntent crash_intent(uint64_t deadline) { return UpgradeIntent{"/opt/tarn", "/opt/tarn.bak-1", "1", "2", deadline}; }

TEST(UpgradeCrashPoints, EachStepLeavesWholeFiles) {
    TempDir dir;
    const fs::path home = dir / "home", target = dir / "tarn", cand = dir / "cand";
    fs::create_directories(home);
    ScopedEnv th("TARN_HOME", home.string());
    write_file(cand, "new");
    auto write_intent = [&] { ASSERT_TRUE(upgrade_intent_write(home, crash_intent(2))); };
    auto swap = [&] { ASSERT_TRUE(swap_binary_in_place(cand, target)); };
    auto clear = [&] { clear_upgrade_intent(home, false); };
    struct Case {
        const char* step;
        std::function<void()> run;
        std::function<void()> after_kill;
        std::function<void()> after_rerun;
    } cases[] = {
        // The temporary is whole and the intent that was there is untouched.
        {"intent-write", write_intent,
         [&] {
             EXPECT_EQ(parse_upgrade_intent(home)->deadline, 1u);
             EXPECT_EQ(read_file(home / "upgrade-intent.tmp"), upgrade_intent_text(crash_intent(2)));
         },
         [&] {
             EXPECT_EQ(parse_upgrade_intent(home)->deadline, 2u);
             EXPECT_FALSE(fs::exists(home / "upgrade-intent.tmp"));
         }},
        {"swap-copied", swap,
         [&] {
             EXPECT_EQ(read_file(target), "old");
             EXPECT_EQ(read_file(dir / "tarn.upgrade-tmp"), "new");
         },
         [&] {
             EXPECT_EQ(read_file(target), "new");
             EXPECT_FALSE(fs::exists(dir / "tarn.upgrade-tmp"));
         }},
        {"swap-renamed", swap, [&] { EXPECT_EQ(read_file(target), "new"); }, [] {}},
        {"clear", clear, [&] { EXPECT_FALSE(fs::exists(upgrade_intent_path(home))); }, [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove(home / "test-stop.fired");
        ASSERT_TRUE(upgrade_intent_write(home, crash_intent(1)));
        write_file(target, "old");
        ScopedEnv stop("TARN_TEST_STOP_AT", c.step);
        ASSERT_TRUE(killed_running(c.run));
        c.after_kill();
        // Fired once for this home: the one that takes over runs through.
        ASSERT_FALSE(killed_running(c.run));
        c.after_rerun();
    }
}

}  // namespace
}  // namespace tarn::update
