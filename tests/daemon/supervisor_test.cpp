// The supervisor's building blocks: the stop marker, the creator lease, the pid lock, the orphan
// choice, the restart delays, log rolling, the descendant walk and `stop_pids`; and the upgrade
// intent it guards on. The loop itself runs end to end in tests/e2e/test_supervisor.py.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "daemon/life/markers.hpp"
#include "daemon/life/supervisor.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"
#include "update/upgrade/intent.hpp"

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

plat::Child start(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
                  fs::path cwd = {}) {
    plat::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.cwd = std::move(cwd);
    o.in = plat::Stdio::null;
    o.new_process_group = true;
    auto c = plat::spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
}

// A stand-in supervisor: a process whose command line carries the supervise word, started with
// `env` in `cwd`; returned once /proc shows both that command line and that environment. Until
// its exec is through, /proc shows the forked test binary, and for a moment the new command line
// before the new environment: a look then would find no supervisor of the home.
plat::Child fake_supervisor(std::map<std::string, std::optional<std::string>> env, fs::path cwd = {}) {
    plat::Child c = start({"/bin/sh", "-c", "sleep 30", std::string(kSuperviseWord)}, env, std::move(cwd));
    const bool shown = test::wait_until([&] {
        if (!plat::process_command_line(c.pid).value_or("").contains(kSuperviseWord)) return false;
        const auto seen = plat::process_environment(c.pid);
        return seen && std::ranges::all_of(env, [&](const auto& entry) {
                   const auto it = seen->find(entry.first);
                   return entry.second ? it != seen->end() && it->second == *entry.second : it == seen->end();
               });
    });
    EXPECT_TRUE(shown) << "pid " << c.pid << " never showed itself as the stand-in supervisor";
    return c;
}

TEST(StopMarker, SaysStop) {
    TempDir dir;
    const fs::path marker = dir / "daemon.stop";
    const uint64_t now = 1'000'000;
    EXPECT_FALSE(stop_marker_says_stop(marker, now));  // absent
    struct Case {
        const char* text;
        bool stop;
    } cases[] = {
        {"stop", true},
        {"", true},
        {"creator-gone\n", true},
        {"restart 1000060", true},      // until the time given
        {"  restart 999999\n", false},  // lapsed
        {"restart 1000000", false},     // the second it names has begun
        {"restart soon", true},
        {"restart -5", true},
        {"restarting", true},
    };
    for (const auto& c : cases) {
        write_file(marker, c.text);
        EXPECT_EQ(stop_marker_says_stop(marker, now), c.stop) << '"' << c.text << '"';
    }
    // Unreadable for another reason than absence (a directory at its name): a stop.
    fs::remove(marker);
    fs::create_directory(marker);
    EXPECT_TRUE(stop_marker_says_stop(marker, now));
}

TEST(CreatorLease, UnheldOnlyWhenTheFileIsThereAndNobodyLocksIt) {
    TempDir dir;
    EXPECT_FALSE(creator_lease_unheld(dir.path()));  // no file: held
    write_file(dir / "creator.lease", "");
    EXPECT_TRUE(creator_lease_unheld(dir.path()));
    EXPECT_TRUE(creator_lease_unheld(dir.path()));  // the probe released its own lock

    int fd = ::open((dir / "creator.lease").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lk{};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lk), 0);
    EXPECT_FALSE(creator_lease_unheld(dir.path()));
    ::close(fd);
    EXPECT_TRUE(creator_lease_unheld(dir.path()));
}

TEST(PidLock, AcquiresHoldsAndClearsStaleFiles) {
    TempDir dir;
    const fs::path file = dir / "supervisor.pid";
    const uint32_t me = uint32_t(::getpid());
    plat::Child holder = fake_supervisor({{"TARN_HOME", dir.path().string()}});
    plat::Child dead = start({"/bin/true"});
    ASSERT_TRUE(plat::wait(dead));
    // Another caller's pid, which must be neither process above: pids wrap, so me + 1 may be one.
    uint32_t other_caller = me + 1;
    while (other_caller == uint32_t(holder.pid) || other_caller == uint32_t(dead.pid)) ++other_caller;

    auto first = supervisor_pid_lock(file, me);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, PidLockOutcome::Kind::Acquired);
    EXPECT_EQ(test::read_file(file), std::to_string(me));
    // This process is no supervisor: to another caller the file is stale.
    auto other = supervisor_pid_lock(file, other_caller);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, PidLockOutcome::Kind::StaleRemoved);
    EXPECT_FALSE(fs::exists(file));

    struct Case {
        std::string text;
        PidLockOutcome::Kind kind;
    } cases[] = {
        {std::to_string(holder.pid), PidLockOutcome::Kind::Held},
        {std::to_string(dead.pid), PidLockOutcome::Kind::StaleRemoved},
        {"not a pid", PidLockOutcome::Kind::StaleRemoved},
        {std::to_string(other_caller), PidLockOutcome::Kind::StaleRemoved},  // names the caller itself
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto r = supervisor_pid_lock(file, other_caller);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->kind, c.kind) << c.text;
        EXPECT_EQ(fs::exists(file), c.kind == PidLockOutcome::Kind::Held) << c.text;
    }
    write_file(file, std::to_string(holder.pid));
    EXPECT_EQ(supervisor_pid_lock(file, me)->pid, uint32_t(holder.pid));
    EXPECT_TRUE(supervisor_alive(dir.path()).alive);
    supervisor_pid_release(file, me);  // not ours: kept
    EXPECT_TRUE(fs::exists(file));
    (void)plat::kill(holder, 0ms);
    EXPECT_FALSE(supervisor_alive(dir.path()).alive);
}

// Only a live supervisor of this very state directory counts; any other file is stale and goes,
// and the process it names is left alone.
TEST(PidLock, LivenessCountsOnlyASupervisorOfThisHomeAndClearsTheRest) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".tarn");
    const fs::path file = supervisor_pid_path(home);
    plat::Child supervisor = fake_supervisor({{"TARN_HOME", home.string()}});
    plat::Child other = start({"/bin/sh", "-c", "sleep 30", "not-the-word"}, {{"TARN_HOME", home.string()}});
    plat::Child dead = start({"/bin/true"});
    ASSERT_TRUE(plat::wait(dead));

    write_file(file, std::to_string(supervisor.pid));
    auto found = supervisor_alive(home);
    EXPECT_TRUE(found.alive);
    EXPECT_EQ(found.pid, uint32_t(supervisor.pid));
    EXPECT_EQ(found.start_ticks, plat::process_identity(supervisor.pid)->start_ticks);
    EXPECT_TRUE(fs::exists(file));

    for (const std::string& text : {std::to_string(other.pid), std::to_string(dead.pid), std::string("12ab"),
                                    std::string("99999999999")}) {
        write_file(file, text);
        EXPECT_FALSE(supervisor_alive(home).alive) << text;
        EXPECT_FALSE(fs::exists(file)) << text;
    }
    EXPECT_TRUE(plat::process_alive(other.pid));

    // How a supervisor learns its state directory, read back from the process: the home's own
    // supervisor under each spelling, and another home's, which carries the same word.
    const std::string user = (dir / "user").string();
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        fs::path cwd;
        bool ours;
    } cases[] = {
        {"relative TARN_HOME", {{"TARN_HOME", "home"}}, dir.path(), true},
        {"TARN_HOME with a trailing slash", {{"TARN_HOME", home.string() + "/"}}, {}, true},
        {"empty TARN_HOME: the working directory", {{"TARN_HOME", ""}}, home, true},
        {"another home's supervisor", {{"TARN_HOME", (dir / "other").string()}}, {}, false},
        {"another home's, by its default", {{"TARN_HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"HOME", user}},
         {}, false},
    };
    for (const auto& c : cases) {
        plat::Child sup = fake_supervisor(c.env, c.cwd);
        write_file(file, std::to_string(sup.pid));
        EXPECT_EQ(supervisor_alive(home).alive, c.ours) << c.what;
        write_file(file, std::to_string(sup.pid));
        auto lock = supervisor_pid_lock(file, uint32_t(::getpid()));
        ASSERT_TRUE(lock) << c.what;
        EXPECT_EQ(lock->kind, c.ours ? PidLockOutcome::Kind::Held : PidLockOutcome::Kind::StaleRemoved) << c.what;
        EXPECT_EQ(fs::exists(file), c.ours) << c.what;
        EXPECT_TRUE(plat::process_alive(sup.pid)) << c.what;  // never signalled
        (void)plat::kill(sup, 0ms);
    }
    // Without TARN_HOME the state directory is `.tarn` in the user's home.
    plat::Child by_default =
        fake_supervisor({{"TARN_HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"HOME", home.string()}});
    write_file(supervisor_pid_path(home / ".tarn"), std::to_string(by_default.pid));
    EXPECT_TRUE(supervisor_alive(home / ".tarn").alive);
    (void)plat::kill(by_default, 0ms);
    (void)plat::kill(supervisor, 0ms);
    (void)plat::kill(other, 0ms);
}

TEST(Supervisor, OrphanChoice) {
    const std::string wanted = supervised_child_arg("/s/home");
    const std::map<int32_t, std::string> lines = {
        {10, "/bin/tarn __daemon_serve __tarnkit_supervised_child=/s/home"},
        {11, "/bin/tarn __daemon_serve __tarnkit_supervised_child=/s/home2"},    // another home
        {12, "/bin/tarn __daemon_serve __tarnkit_supervised_child=/s/homeX x"},  // not the whole word
        {13, "/bin/tarn __daemon_serve"},                                         // no marker word
    };
    struct Case {
        int32_t recorded;
        std::vector<int32_t> kept;
    } cases[] = {
        {0, {10}},
        {11, {10}},      // a recorded pid of another state directory is never taken
        {13, {10, 13}},  // the recorded pid without a marker is
        {14, {10, 14}},  // and so is one whose command line is unknown
    };
    for (const auto& c : cases)
        EXPECT_EQ(orphans_choose({10, 11, 12, 13, 14}, lines, c.recorded, wanted), c.kept) << c.recorded;
}

TEST(Supervisor, RestartBackoffAndWords) {
    const std::pair<uint32_t, int64_t> delays[] = {{0, 2}, {1, 4}, {2, 8}, {7, 256}, {8, 300}, {40, 300}, {UINT32_MAX, 300}};
    for (auto [n, secs] : delays) EXPECT_EQ(restart_backoff(2s, n), std::chrono::seconds(secs)) << n;
    EXPECT_EQ(restart_backoff(std::chrono::milliseconds(INT64_MAX / 2), 10), 300s);

    EXPECT_TRUE(contains_word("a __tarnkit_supervise", "__tarnkit_supervise"));
    EXPECT_TRUE(contains_word("x\t/h o/me y", "/h o/me"));
    EXPECT_FALSE(contains_word("a __tarnkit_supervised_child=/h", "__tarnkit_supervise"));
    EXPECT_FALSE(contains_word("a x__tarnkit_supervise", "__tarnkit_supervise"));
}

TEST(Supervisor, LogRollsAtTheLimit) {
    TempDir dir;
    const fs::path log = dir / "daemon.log";
    EXPECT_EQ(rolled_log_path(log), dir / "daemon.log.1");
    write_file(log, "small");
    roll_log_at_start(log);
    roll_log_in_use(log);
    EXPECT_EQ(test::read_file(log), "small");
    EXPECT_FALSE(fs::exists(rolled_log_path(log)));

    write_file(rolled_log_path(log), "older");
    fs::resize_file(log, kLogRollBytes);
    roll_log_at_start(log);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(rolled_log_path(log)), kLogRollBytes);

    fs::remove(rolled_log_path(log));
    write_file(log, "head");
    fs::resize_file(log, kLogRollBytes + 10);
    roll_log_in_use(log);
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(fs::file_size(rolled_log_path(log)), kLogRollBytes + 10);
}

TEST(Supervisor, DescendantWalk) {
    // 1 → 2 → 3 → … a chain of 12, plus a self-parented 50 and a loop back to the root.
    std::vector<plat::ProcessPair> chain;
    for (int32_t p = 2; p <= 12; ++p) chain.push_back({p, p - 1});
    chain.push_back({50, 50});
    chain.push_back({1, 5});
    int snapshots = 0;
    auto snap = [&]() -> Result<std::vector<plat::ProcessPair>> {
        ++snapshots;
        return chain;
    };
    auto found = collect_descendants_with(1, snap);
    EXPECT_EQ(found, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));  // eight levels, never the root

    std::vector<plat::ProcessPair> wide;
    for (int32_t p = 100; p < 400; ++p) wide.push_back({p, 7});
    auto many = collect_descendants_with(7, [&]() -> Result<std::vector<plat::ProcessPair>> { return wide; });
    ASSERT_EQ(many.size(), 256u);
    EXPECT_EQ(many.front(), 100u);

    int calls = 0;
    auto failing = [&]() -> Result<std::vector<plat::ProcessPair>> {
        if (++calls > 1) return fail("no /proc");
        return chain;
    };
    EXPECT_EQ(collect_descendants_with(1, failing), (std::vector<uint32_t>{2}));
}

TEST(Supervisor, StopPids) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::run(stop_pids({}, 60s)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

    plat::Child stubborn = start({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"});
    ASSERT_TRUE(test::wait_until([&] { return test::ignores_signal(stubborn.pid, SIGTERM); }));
    std::thread reaper([&] { (void)plat::wait(stubborn); });
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::run(stop_pids({uint32_t(stubborn.pid)}, 500ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    reaper.join();
    ::kill(-stubborn.pid, SIGKILL);
}

TEST(UpgradeIntent, Parse) {
    TempDir dir;
    EXPECT_FALSE(update::parse_upgrade_intent(dir.path()));
    struct Case {
        const char* text;
        std::optional<uint64_t> deadline;
    } cases[] = {
        {"# c\nbin_path=/b\nknown_good=/k\nfrom_version=1\nto_version=2\ndeadline=42\n", 42},
        {"bin_path=/b\r\nknown_good=/k\r\ndeadline= +7 \r\n", 7},
        {"bin_path=/b\nknown_good=/k\ndeadline=7\ndeadline=x\n", std::nullopt},  // the last line decides
        {"bin_path=/b\ndeadline=7\n", std::nullopt},
        {"bin_path=/b\nknown_good=/k\ndeadline=-1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir / "upgrade-intent", c.text);
        auto intent = update::parse_upgrade_intent(dir.path());
        EXPECT_EQ(intent ? std::optional<uint64_t>(intent->deadline) : std::nullopt, c.deadline) << c.text;
    }
    write_file(dir / "upgrade-intent", "bin_path= /b x=y\nknown_good=/k\ndeadline=1\n");
    EXPECT_EQ(update::parse_upgrade_intent(dir.path())->bin_path, " /b x=y");
}

}  // namespace
}  // namespace tarn::daemon
