// The swap and restart operations on temporary directories: commit matching, backup names, the
// busy-target swap (the refusal put in by a rename that fails the first time), this home's unit
// file, the cgroup lines and the process walk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "session/agent/claims.hpp"
#include "update/upgrade/swapops.hpp"
#include "support/testing.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

const std::string kSwapFullCommit = "abc1234def5678901234567890abcdef01234567";

TEST(SwapOps, CommitsMatchAndBackupNames) {
    struct Case {
        std::string a, b;
        bool match;
    } cases[] = {
        {"abc1234", kSwapFullCommit, true},
        {"ABC1234", kSwapFullCommit, true},
        {kSwapFullCommit, "abc1234DEF", true},
        {"abc123", kSwapFullCommit, false},
        {"abc123", "abc123", false},
        {"abc1235", kSwapFullCommit, false},
    };
    for (const auto& c : cases) EXPECT_EQ(commits_match(c.a, c.b), c.match) << c.a << " " << c.b;

    EXPECT_EQ(backup_path_for("/opt/t/tarn", kSwapFullCommit), fs::path("/opt/t/tarn.bak-abc1234def56"));
    EXPECT_EQ(backup_path_for("/opt/t/tarn", "abc"), fs::path("/opt/t/tarn.bak-abc"));
    EXPECT_EQ(backup_path_for("/opt/t/", kSwapFullCommit), fs::path("/opt/t/tarn.bak-abc1234def56"));
}

// A rename that refuses the first time for permission, as for an executable that is running.
RenameFn swap_busy_once(int* calls) {
    return [calls](const fs::path& from, const fs::path& to) {
        if ((*calls)++ == 0) return std::make_error_code(std::errc::permission_denied);
        return rename_path(from, to);
    };
}

// A name that exists and cannot be removed: a directory with something in it.
void swap_undeletable(const fs::path& p) { fs::create_directories(p / "in-use"); }

TEST(SwapOps, SwapsAndMovesABusyTargetAside) {
    TempDir dir;
    const fs::path target = dir / "tarn", cand = dir / "cand";
    write_file(cand, "new");
    write_file(target, "old");
    ASSERT_TRUE(swap_binary_in_place(cand, target));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(test::mode_of(target), 0755u);
    EXPECT_FALSE(fs::exists(dir / "tarn.upgrade-tmp"));

    // Busy: removable leftovers are swept, .old-0…2 stay, so the old file goes to .old-3 (and is
    // then removed, nothing running it here).
    write_file(target, "old");
    write_file(dir / "tarn.old-7", "leftover");
    for (int n = 0; n < 3; ++n) swap_undeletable(dir / ("tarn.old-" + std::to_string(n)));
    int calls = 0;
    ASSERT_TRUE(swap_binary_in_place(cand, target, swap_busy_once(&calls)));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(calls, 3);  // refused, moved aside, put in place
    EXPECT_FALSE(fs::exists(dir / "tarn.old-7"));
    EXPECT_FALSE(fs::exists(dir / "tarn.old-3"));
    EXPECT_TRUE(fs::exists(dir / "tarn.old-2"));

    // All 64 names taken: the target is untouched and the temporary gone.
    write_file(target, "old");
    for (int n = 3; n < 64; ++n) swap_undeletable(dir / ("tarn.old-" + std::to_string(n)));
    calls = 0;
    auto r = swap_binary_in_place(cand, target, swap_busy_once(&calls));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not move " + target.string() + " aside: 64 .old-N names are all taken");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(dir / "tarn.upgrade-tmp"));

    // Any other rename error is returned as it is, the target untouched.
    r = swap_binary_in_place(cand, target, [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::no_space_on_device);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(target), "old");

    // The candidate cannot be read, or is a FIFO (which must not hang the copy): nothing changes.
    EXPECT_FALSE(swap_binary_in_place(dir / "missing", target));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    r = swap_binary_in_place(dir / "fifo", target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (dir / "fifo").string() + " is not a regular file");
    EXPECT_EQ(read_file(target), "old");
}

TEST(SwapOps, TemporaryCopiesLeaveNothingBehind) {
    TempDir dir;
    const fs::path target = dir / "tarn", cand = dir / "cand";
    write_file(cand, "new");
    write_file(target, "old");
    // A leftover of an earlier attempt, even a link to a file elsewhere, goes before the copy.
    write_file(dir / "elsewhere", "not ours");
    fs::create_symlink(dir / "elsewhere", dir / "tarn.upgrade-tmp");
    ASSERT_TRUE(swap_binary_in_place(cand, target));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(dir / "elsewhere"), "not ours");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tarn.upgrade-tmp")));

    // A copy that fails once its temporary exists removes it: /proc/self/mem is a regular file
    // whose first read fails (nothing is mapped at address 0), as a write fails on a full disk.
    write_file(dir / "tarn.upgrade-tmp", "half of an earlier attempt");
    auto r = copy_to_temporary("/proc/self/mem", dir / "tarn.upgrade-tmp", 0755);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("/proc/self/mem"), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(dir / "tarn.upgrade-tmp"));
}

TEST(SwapOps, TargetLockIsOneFileBesideTheTargetAndNamesItsHolder) {
    TempDir dir;
    const fs::path target = dir / "tarn";
    write_file(target, "A");
    auto first = target_lock_take(target);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(target_lock_path(target), dir / "tarn.upgrade-lock");
    // Another open of the same file (as another home's swap makes) is refused while it is held.
    auto second = target_lock_take(target, std::chrono::milliseconds(250));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, fmt::format("another upgrade of {} is running (pid {}) — from another state "
                                                  "directory whose daemon runs the same file; nothing was changed",
                                                  target.string(), ::getpid()));
    *first = TargetLock();
    auto both = target_locks_take({target, dir / "boot"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 2u);
    both->clear();

    // Nothing is made where the folder is missing, and a link at the lock's name is never followed.
    EXPECT_FALSE(target_lock_take(dir / "gone" / "tarn"));
    EXPECT_FALSE(fs::exists(dir / "gone"));
    fs::create_directory(dir / "linked");
    fs::create_symlink(dir / "elsewhere", dir / "linked" / "tarn.upgrade-lock");
    EXPECT_FALSE(target_lock_take(dir / "linked" / "tarn"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(SwapOps, RestoreLeftoversGoWithoutFollowingALink) {
    TempDir dir;
    const fs::path target = dir / "tarn";
    write_file(target, "A");
    write_file(dir / "outside", "not ours");
    write_file(dir / "tarn.restore", "half a binary");
    fs::create_symlink(dir / "outside", dir / "tarn.boot-restore");
    write_file(dir / "tarn.upgrade-tmp", "the next swap's");
    restore_leftovers_remove(target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tarn.restore")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tarn.boot-restore")));
    EXPECT_EQ(read_file(dir / "outside"), "not ours");
    EXPECT_EQ(read_file(target), "A");
    EXPECT_TRUE(fs::exists(dir / "tarn.upgrade-tmp"));
    // A directory at the name is nobody's staging copy.
    fs::create_directory(dir / "tarn.restore");
    restore_leftovers_remove(target);
    EXPECT_TRUE(fs::is_directory(dir / "tarn.restore"));
}

TEST(SwapOps, UnitFileNamesThisHome) {
    TempDir dir;
    const fs::path home = dir / "st%ate \"x\"";
    fs::create_directories(home);
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    EXPECT_FALSE(home_service_unit_holds(home));  // no unit at all

    const fs::path units = dir / "xdg" / "systemd" / "user";
    fs::create_directories(units);
    // The line exactly as `daemon install` quotes it: '"' and '\' escaped, '%' doubled.
    write_file(units / service_unit_name(home),
               "[Service]\n  Environment=\"TARN_HOME=" + (dir / "st%%ate \\\"x\\\"").string() + "\"\n");
    EXPECT_TRUE(home_service_unit_holds(home));
    EXPECT_TRUE(home_service_unit_holds(home.string() + "/"));

    // A unit named for this home that names another one does not hold it.
    write_file(units / service_unit_name(home), "Environment=TARN_HOME=" + (dir / "other").string() + "\n");
    EXPECT_FALSE(home_service_unit_holds(home));

    struct Case {
        std::string text;
        std::optional<std::string> home;
    } cases[] = {
        {"Environment=TARN_HOME=/h/\n", "/h/"},
        {"Environment=\"PATH=/bin\"\nEnvironment=\"TARN_HOME=/a\"\nEnvironment=TARN_HOME=/b\n", "/a"},
        {"<dict>\n  <key>TARN_HOME</key>\n  <string>/p</string>\n", "/p"},
        {"<key>TARN_HOME</key>\n<integer>1</integer>\n", std::nullopt},
        {"[Service]\nExecStart=/bin/tarn\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unit_text_home(c.text), c.home) << c.text;
    EXPECT_TRUE(same_home(dir.path().string() + "//", dir.path().string()));
    EXPECT_FALSE(same_home("/no/such/a", "/no/such/b"));
}

TEST(SwapOps, CgroupLines) {
    struct Case {
        std::string text;
        std::optional<std::string> unit;
        std::string shown;
    } cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/tarn-upgrade-x.service\n",
         "tarn-upgrade-x.service", "tarn-upgrade-x.service"},
        {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", std::nullopt,
         "0::/user.slice/user-1000.slice/user@1000.service/init.scope"},
        {"12:pids:/system.slice/cron.service/\n1:name=systemd:/user.slice\n", "cron.service", "cron.service"},
        {"0::/\n", std::nullopt, "0::/"},
        {"", std::nullopt, "(no cgroup)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cgroup_unit_of(c.text), c.unit) << c.text;
        EXPECT_EQ(cgroup_service_unit_from(c.text), c.shown) << c.text;
    }
}

TEST(SwapOps, TransientUnitRefusesTheRestart) {
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    ScopedEnv escaped("TARN_CGROUP_ESCAPED", "1");
    auto r = test::run(daemon_restart_after_swap("/bin/false", dir.path()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("restart aborted: this upgrade is running inside its own transient "
                                              "systemd unit"));
}

// The restart of a home a user unit holds: the new binary reinstalls the unit, and the running
// service, which installing does not touch, is restarted.
TEST(SwapOps, RestartThroughTheUserUnit) {
    TempDir dir;
    const fs::path home = dir / "state", fakebin = dir / "fakebin", journal = dir / "systemctl.journal";
    fs::create_directories(home);
    fs::create_directories(fakebin);
    fs::copy_file(test::source_dir() + "/tests/standins/fake_systemctl.py", fakebin / "systemctl");
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    ScopedEnv path("PATH", fakebin.string() + ":/usr/bin:/bin");
    ScopedEnv journal_env("FAKE_SYSTEMCTL_JOURNAL", journal.string());
    ScopedEnv th("TARN_HOME", home.string());
    auto installed = test::run_process({test::tarn_binary_path(), "daemon", "install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    ASSERT_TRUE(home_service_unit_holds(home));
    fs::remove(journal);

    testing::internal::CaptureStderr();
    auto r = test::run(daemon_restart_after_swap(test::tarn_binary_path(), home));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "[selfupgrade] restart: launchd/systemd holds this home — `daemon install`\n");
    const std::string calls = read_file(journal);
    EXPECT_TRUE(calls.ends_with("--user restart " + service_unit_name(home) + "\n")) << calls;

    ScopedEnv failing("FAKE_SYSTEMCTL_EXIT", "1");
    r = test::run(daemon_restart_after_swap(test::tarn_binary_path(), home));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("daemon install` failed (exit status 1)")) << r.error().message;
}

// Without a unit: the supervised daemon is stopped and a new supervisor forked on the binary.
TEST(SwapOps, RestartThroughTheSupervisor) {
    restart_child_program_set(test::tarn_binary_path());
    TempDir dir;
    const fs::path home = dir / "state";
    fs::create_directories(home);
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    ScopedEnv th("TARN_HOME", home.string());
    ScopedEnv user("HOME", (dir / "user").string());
    auto daemon_pid = [&] { return read_file(home / "daemon.pid"); };
    auto started = test::run_process({test::tarn_binary_path(), "daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const std::string before = daemon_pid();

    testing::internal::CaptureStderr();
    auto r = test::run(daemon_restart_after_swap(test::tarn_binary_path(), home));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_NE(err.find("[selfupgrade] restart: no service unit names " + home.string() +
                       " — stopping and re-forking the supervisor\n"),
              std::string::npos)
        << err;
    // The old daemon drains and the new one installs its binary before it writes its pid: on a
    // loaded machine that can take far longer than the usual wait.
    EXPECT_TRUE(test::wait_until([&] { return !daemon_pid().empty() && daemon_pid() != before; },
                                 std::chrono::minutes(3)))
        << before << " " << daemon_pid();
    test::run_process({test::tarn_binary_path(), "daemon", "stop"});
}

TEST(SwapOps, ProcessWalkAndClaims) {
    std::vector<ProcessEdge> table = {{1, 0}, {10, 1}, {11, 10}, {12, 11}, {13, 10}, {20, 1}, {10, 12}};
    EXPECT_EQ(process_descendants(10, table), (std::vector<int32_t>{11, 13, 12}));
    EXPECT_TRUE(process_descendants(20, table).empty());
    EXPECT_EQ(pid_list_text({11, 13, 12}), "11 13 12");

    auto own = process_descendants(::getppid(), process_table());
    EXPECT_NE(std::find(own.begin(), own.end(), int32_t(::getpid())), own.end());

    TempDir dir;
    fs::create_directories(dir / "agent-claims");
    auto claim = [&](const std::string& file, const std::string& sid, uint32_t pid, uint32_t daemon) {
        session::Claim c;
        c.sid = sid;
        c.pid = pid;
        c.daemon_pid = daemon;
        write_file(dir / "agent-claims" / file, session::claim_json(c).dump());
    };
    claim("s-b.json", "s-b", 13, 10);
    claim("s-a.json", "s-a", 12, 10);
    claim("s-c.json", "s-c", 11, 99);      // another daemon's
    claim("s-x.json", "s-other", 11, 10);  // names another session than its file
    write_file(dir / "agent-claims" / "s-d.json", "not json");
    auto claims = claims_list(dir.path());
    ASSERT_EQ(claims.size(), 3u);
    EXPECT_EQ(claims[0].sid, "s-a");
    EXPECT_EQ(claims_of_descendants(claims, 10, {11, 12, 13}), (std::vector<std::string>{"s-a", "s-b"}));
}

}  // namespace
}  // namespace tarn::update
