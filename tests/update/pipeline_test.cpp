// What the self-upgrade decides alone: what the preflight copy takes and where it may
// be made, how a candidate that cannot serve is judged, which files the machine boots from, who a
// restart stops, how leftovers are stopped, and the terminal line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "session/agent/claims.hpp"
#include "support/testing.hpp"
#include "update/upgrade/casualties.hpp"
#include "update/upgrade/pipeline.hpp"
#include "update/upgrade/preflight.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Writes `bytes` to `p`, making its folders first.
void pipeline_put_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    test::write_file(p, bytes);
}

// Files and folders are left out by name, and links whatever they point to. The count takes in
// folders as well as files.
TEST(Preflight, CopyLeavesOutIdentityRuntimeAndLinksAtEveryDepth) {
    TempDir t;
    const fs::path home = t / "home";
    // Of these names `settings.json` is the one that must be copied; the rest must be missing from
    // the copy.
    for (const char* name : {"credentials.json", "machine-id", "daemon.log", "accounts.json", "keplard.token",
                             "companion.json", "upgrade.lock", "settings.json"})
        pipeline_put_file(home / name, "x");
    fs::create_directories(home / "workspaces" / "w");
    pipeline_put_file(home / "secrets" / "k", "s");
    pipeline_put_file(home / "threads" / "a.json", "1");
    pipeline_put_file(home / "threads" / "b.json", "2");
    // The same name as a file left out at the top, one folder down, to show that the rule holds
    // there too.
    pipeline_put_file(home / "threads" / "machine-id", "nested");
    fs::create_symlink(home / "settings.json", home / "linked.json");
    fs::create_directory_symlink(home / "threads", home / "linked-dir");
    const fs::path to = t / "copy";
    fs::create_directory(to);

    auto copied = preflight_home_files(home, to);
    ASSERT_TRUE(copied) << copied.error().message;
    // settings.json, then threads/ (one) with its two files: the nested machine-id stays out.
    EXPECT_EQ(*copied, 4u);
    EXPECT_EQ(read_file(to / "threads" / "b.json"), "2");
    // `symlink_status` looks at the name itself. A plain `exists` follows links, so a copied link
    // whose target is missing would pass as absent.
    for (const char* gone : {"credentials.json", "machine-id", "daemon.log", "accounts.json", "keplard.token",
                             "companion.json", "upgrade.lock", "workspaces", "secrets", "threads/machine-id",
                             "linked.json", "linked-dir"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(to / gone))) << gone;

    // A home of identity and runtime files alone copies nothing.
    const fs::path bare = t / "bare";
    for (const char* name : {"credentials.json", "machine-id", "daemon.log"}) pipeline_put_file(bare / name, "x");
    fs::create_directory(t / "copy2");
    EXPECT_EQ(preflight_home_files(bare, t / "copy2").value(), 0u);
}

TEST(Preflight, CopyOfAHomeItsDaemonIsWritingTakesWhatStaysAndWholeRecords) {
    // The running daemon replaces its records while the copy walks (a temporary beside the record,
    // renamed over it) and removes folders: an entry listed a moment ago may be gone when it is read.
    TempDir t;
    const fs::path home = t / "home";
    pipeline_put_file(home / "settings.json", "{}");
    pipeline_put_file(home / "threads" / "a.json", "{}");
    // One letter repeated 4096 times, the letter moving on with `n`. A copy mixing two successive
    // records would hold two different letters, and a partial one would be too short.
    const auto record = [](uint64_t n) { return std::string(4096, char('a' + n % 26)); };
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Two records are replaced in each round, while `sessions` is built in even rounds and
        // removed in odd ones, so the walk can meet a folder that vanishes under it. Errors are
        // ignored because the writer only has to cause change.
        for (uint64_t n = 0; !stop; ++n) {
            (void)plat::write_private_file_atomic(home / "catalog-state.json", record(n));
            (void)plat::write_private_file_atomic(home / "threads" / "b.json", record(n));
            std::error_code ec;
            if (n % 2 == 0) {
                fs::create_directories(home / "sessions" / "s", ec);
                (void)plat::write_private_file_atomic(home / "sessions" / "s" / "state.json", record(n));
            } else {
                fs::remove_all(home / "sessions", ec);
            }
        }
    });
    // Failures are collected here and checked after the join. An ASSERT inside the loop would
    // return while the thread is still joinable, and destroying such a `std::thread` ends the
    // process.
    std::string failed;
    for (int i = 0; i < 300 && failed.empty(); ++i) {
        const fs::path to = t / fmt::format("copy-{}", i);
        fs::create_directory(to);
        auto copied = preflight_home_files(home, to);
        if (!copied) {
            failed = copied.error().message;
            break;
        }
        // These two files are never touched by the writer, so each copy must hold them; skipping
        // vanished entries must not cost one that stayed.
        if (read_file(to / "settings.json") != "{}" || read_file(to / "threads" / "a.json") != "{}")
            failed = fmt::format("copy {} lost a record that stayed", i);
        for (const fs::path& p : {to / "catalog-state.json", to / "threads" / "b.json"}) {
            // The record may be absent, as the copy can run before the writer's first round.
            // `record(0)` then stands in as a whole record so that the check below passes.
            const std::string got = fs::exists(p) ? read_file(p) : record(0);
            // The size is tested first, so `got[0]` is not reached for an empty text.
            if (got.size() != 4096 || got.find_first_not_of(got[0]) != std::string::npos)
                failed = fmt::format("copy {} holds a torn {}", i, p.string());
        }
        fs::remove_all(to);
    }
    // Set before the join, because the writer loops until it sees this and the join would
    // otherwise not return.
    stop = true;
    writer.join();
    EXPECT_EQ(failed, "");
}

TEST(Preflight, CopyWritesOnlyFreshNamesWithinTheCopyAtAnyDepth) {
    TempDir t;
    const fs::path home = t / "home";
    // A tree deeper than any one path can name: the walk goes name by name through open folders.
    const std::string level(200, 'd');
    fs::create_directories(home);
    {
        plat::UniqueFd at(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(::mkdirat(at.get(), level.c_str(), 0700), 0);
            // The new folder is opened relative to the old one before `reset` closes the old
            // descriptor, since the argument is evaluated first.
            at.reset(::openat(at.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(at);
        }
        plat::UniqueFd f(::openat(at.get(), "deep.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::write(f.get(), "deep", 4), 4);
    }
    const fs::path to = t / "copy";
    fs::create_directory(to);
    auto copied = preflight_home_files(home, to);
    ASSERT_TRUE(copied) << copied.error().message;
    // 30 folders and the one file at the bottom.
    EXPECT_EQ(*copied, 31u);

    // A name already in the copy (a link planted there toward a file or folder outside) is refused,
    // never written through.
    pipeline_put_file(home / "settings.json", "{}");
    pipeline_put_file(home / "threads" / "a.json", "{}");
    pipeline_put_file(t / "outside" / "victim", "kept");
    // One planted link for a file and one for a folder, each in a copy folder of its own, so that
    // both kinds are tried. The refusal must name the planted path.
    for (const char* name : {"settings.json", "threads"}) {
        const fs::path planted = t / fmt::format("planted-{}", name);
        fs::create_directory(planted);
        if (std::string_view(name) == "threads")
            fs::create_directory_symlink(t / "outside", planted / name);
        else
            fs::create_symlink(t / "outside" / "victim", planted / name);
        auto refused = preflight_home_files(home, planted);
        ASSERT_FALSE(refused) << name;
        EXPECT_NE(refused.error().message.find((planted / name).string()), std::string::npos) << refused.error().message;
        EXPECT_EQ(read_file(t / "outside" / "victim"), "kept");
        // `threads` in the home holds `a.json`, so this file would turn up outside if the walk had
        // gone through the planted folder link.
        EXPECT_FALSE(fs::exists(t / "outside" / "a.json"));
    }
}

// A name that already exists is replaced if it is a real folder left by an earlier run, and
// refused if it is a link or a plain file.
TEST(Preflight, TheHomeIsMadeFreshOrRefused) {
    TempDir t;
    const fs::path home = t / "tarn-preflight-1-0";
    ASSERT_TRUE(preflight_home_make(home));
    // Open to the owner alone, as the folder is to hold a copy of the home.
    EXPECT_EQ(test::mode_of(home), 0700u);
    pipeline_put_file(home / "leftover", "x");
    ASSERT_TRUE(preflight_home_make(home));  // our own leftover is replaced
    EXPECT_TRUE(fs::is_empty(home));

    // What someone else put at the name is refused and left as it was.
    const fs::path elsewhere = t / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path link = t / "tarn-preflight-1-1";
    fs::create_directory_symlink(elsewhere, link);
    EXPECT_FALSE(preflight_home_make(link));
    EXPECT_TRUE(fs::is_symlink(link));
    const fs::path file = t / "tarn-preflight-1-2";
    pipeline_put_file(file, "planted");
    EXPECT_FALSE(preflight_home_make(file));
    EXPECT_EQ(read_file(file), "planted");

    // Names are made of the process id and a counter that rises by one per call. The counters are
    // compared as numbers, so the step from 9 to 10 holds as well.
    const std::string first = preflight_home_next(t.path()).filename().string();
    const std::string second = preflight_home_next(t.path()).filename().string();
    const std::string prefix = "tarn-preflight-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(first.starts_with(prefix) && second.starts_with(prefix)) << first;
    EXPECT_EQ(std::stoul(second.substr(prefix.size())), std::stoul(first.substr(prefix.size())) + 1);
}

// Two ways to fail are kept apart: a candidate that ran and ended is `Refused`, while a check that
// could not be made is `CouldNotRun`, and its outcome line says that the upgrade proceeds.
TEST(Preflight, VerdictsOfCandidatesThatCannotServe) {
    TempDir t;
    const fs::path home = t / "home";
    pipeline_put_file(home / "settings.json", "{}");
    pipeline_put_file(home / "threads" / "a.json", "{}");
    const fs::path base = t / "base";
    fs::create_directory(base);
    const fs::path dies = t / "dies";
    // A candidate that starts and ends at once with status 3, which must appear in the verdict's
    // text.
    pipeline_put_file(dies, "#!/bin/sh\nexit 3\n");
    fs::permissions(dies, fs::perms::owner_all);

    const std::string want = "abc1234";
    const PreflightTimings timings;
    PreflightVerdict v = test::run(preflight_run(dies, want, home, base, timings));
    EXPECT_EQ(v.kind, PreflightVerdict::Kind::Refused);
    EXPECT_TRUE(v.text.starts_with("the staged binary exited (exit status 3) without serving ")) << v.text;
    EXPECT_TRUE(fs::is_empty(base));  // the copy is gone

    // The vacuous home is refused before anything starts.
    const fs::path bare = t / "bare";
    // The home has a file, but one that the copy leaves out, so 0 entries are copied.
    pipeline_put_file(bare / "credentials.json", "x");
    // The same binary as before: had it been started, the verdict would be `Refused` again.
    // `CouldNotRun` shows that the home was judged first.
    v = test::run(preflight_run(dies, want, bare, base, timings));
    EXPECT_EQ(v.kind, PreflightVerdict::Kind::CouldNotRun);
    EXPECT_EQ(v.text, "only 0 entries copied from " + bare.string() + " — an empty home makes this check vacuous");
    EXPECT_EQ(preflight_outcome_line(v),
              "preflight: could not be run (" + v.text + "); proceeding on the artifact checks and the armed rollback");
    EXPECT_TRUE(fs::is_empty(base));
}

TEST(Pipeline, BootScriptBinaryAndInstallTargets) {
    TempDir t;
    const fs::path home = t / "home";
    const fs::path quoted = t / "it's tarn";
    pipeline_put_file(quoted, "bin");
    // In the first case `'\''` closes the quoted text, adds an escaped quote and opens the text
    // again, so the path read back is "it's tarn".
    struct Case {
        std::string line;
        std::optional<fs::path> want;
    } cases[] = {
        {"TARN_BOOT_EXE='" + (t / "it'\\''s tarn").string() + "'", quoted},
        {"TARN_BOOT_EXE=" + quoted.string(), std::nullopt},                   // unquoted
        {"TARN_BOOT_EXE='" + (t / "missing").string() + "'", std::nullopt},  // no such file
        {"TARN_BOOT_EXE=''", std::nullopt},
    };
    for (const auto& c : cases) {
        // The line under test is followed by a good one naming an existing file. An empty result
        // therefore shows that the first assignment decides and that the search does not go on to
        // the next.
        pipeline_put_file(home / "tarn-boot.sh", "#!/bin/sh\n" + c.line + "\nTARN_BOOT_EXE='" + quoted.string() + "'\n");
        EXPECT_EQ(boot_script_binary(home), c.want) << c.line;
    }

    const fs::path bin = t / "bin" / "tarn";
    pipeline_put_file(bin, "a");
    fs::create_directory_symlink(t / "bin", t / "bin-link");
    fs::create_symlink(bin, t / "tarn-link");
    // With no boot binary the installed one is the sole target.
    EXPECT_EQ(upgrade_install_targets(bin, std::nullopt).size(), 1u);
    // Different spellings of one file, by `..` here and through a linked folder next, count once,
    // so it is not written twice.
    EXPECT_EQ(upgrade_install_targets(bin, t / "bin" / ".." / "bin" / "tarn").size(), 1u);
    EXPECT_EQ(upgrade_install_targets(bin, t / "bin-link" / "tarn").size(), 1u);
    // A link to the file itself is another file: both are written.
    EXPECT_EQ(upgrade_install_targets(bin, t / "tarn-link"), (std::vector<fs::path>{bin, t / "tarn-link"}));
}

session::Claim claim_of(std::string sid, uint32_t pid) {
    session::Claim c;
    c.sid = std::move(sid);
    c.pid = pid;
    return c;
}

// Victims are all processes below the daemon except the branch this command sits in: its parent
// 140, itself and its child 142. The claims name only 110 and 120, and 111 and 112 go to s2
// because they descend from 110.
TEST(Casualties, VictimsAttributionAndWarnings) {
    // daemon 100 ─┬─ 110 (claimed by s2) ── 111 ── 112
    //             ├─ 120 (claimed by s1)
    //             ├─ 130 (nobody's)
    //             └─ 140 ── 141 (this command) ── 142
    const std::vector<ProcessEdge> table = {{100, 1},   {110, 100}, {111, 110}, {112, 111}, {120, 100},
                                            {130, 100}, {140, 100}, {141, 140}, {142, 141}};
    const std::vector<session::Claim> claims = {claim_of("s2", 110), claim_of("s1", 120)};
    const CasualtyMap map = casualty_map_from(100, 141, table, claims);
    // Ordered level by level: first the daemon's children, then 111, then 112.
    EXPECT_EQ(map.victims, (std::vector<int32_t>{110, 120, 130, 111, 112}));
    EXPECT_EQ(map.by_session.at("s2"), (std::vector<int32_t>{110, 111, 112}));
    EXPECT_EQ(map.by_session.at("s1"), (std::vector<int32_t>{120}));
    EXPECT_EQ(map.unclaimed, (std::vector<int32_t>{130}));

    // With no session of its own the caller gets the neutral wording. Sessions come in name order,
    // s1 before s2 although the claims list s2 first, and unclaimed processes come last.
    EXPECT_EQ(casualty_warnings(map, ""),
              (std::vector<std::string>{
                  "[selfupgrade] this upgrade will stop 1 process belonging to session s1: 120",
                  "[selfupgrade] this upgrade will stop 3 processes belonging to session s2: 110 111 112",
                  "[selfupgrade] and 1 process under the outgoing daemon that no agent claim accounts for, so no "
                  "session can be told: 130"}));
    // The caller's own session moves to the front with the louder wording, and the others follow
    // as before.
    const auto own = casualty_warnings(map, "s2");
    ASSERT_EQ(own.size(), 3u);
    EXPECT_TRUE(own[0].starts_with("[selfupgrade] ⚠ THIS UPGRADE WILL STOP 3 OF YOUR OWN BACKGROUND JOBS — session "
                                   "s2, pids 110 111 112."))
        << own[0];
    EXPECT_TRUE(own[1].find("session s1: 120") != std::string::npos);
}

// A process is stopped only if its identity still matches the one listed, and the notice goes into
// the file its output was sent to.
TEST(Casualties, LeftoversAreTheSameProcessesAndGetTheirNotice) {
    TempDir t;
    const fs::path out = t / "job.log";
    pipeline_put_file(out, "working\n");
    // Append mode keeps the job's writes at the end of the file. Both children get this descriptor
    // as their standard output.
    const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto start = [&] {
        plat::SpawnOptions o;
        o.argv = {"sleep", "60"};
        o.in = plat::Stdio::null;
        o.out = plat::Stdio::file;
        o.err = plat::Stdio::null;
        o.files[1] = fd;
        auto c = plat::spawn(o);
        EXPECT_TRUE(c);
        return std::move(*c);
    };
    plat::Child noticed = start();
    plat::Child other = start();
    ::close(fd);
    const int32_t a = noticed.pid, b = other.pid;

    CasualtyMap map;
    map.victims = {a, b};
    map.identities[a] = *plat::process_identity(a);
    // `b` stands for a pid handed out again since it was listed: a later start time.
    plat::ProcessIdentity recycled = *plat::process_identity(b);
    // One tick is enough to make the pid count as another process, although `b` itself is alive
    // and has the right number.
    recycled.start_ticks += 1;
    map.identities[b] = recycled;
    map.output_files[a] = process_output_files(a);
    // The null device on the other two streams is not reported, so the log is the one file found.
    ASSERT_EQ(map.output_files[a], std::vector<fs::path>{out});

    const std::string version = "2.0", commit = "abcdef0123456789";
    const auto stubborn = test::run(leftovers_stop(map, version, commit));
    // Empty means that no process survived being stopped; `b` does not count as a survivor
    // although it is still running.
    EXPECT_TRUE(stubborn.empty());
    EXPECT_TRUE(plat::wait(noticed));
    // The notice follows the job's own text without replacing it, and shows the first 12
    // characters of the commit.
    const std::string log = read_file(out);
    EXPECT_TRUE(log.starts_with("working\n[tarn] stopped by a tarn daemon upgrade to 2.0 (abcdef012345) at ")) << log;
    // No exit status to collect means that the child is still running.
    EXPECT_FALSE(plat::try_wait(other));  // never signalled
    (void)plat::kill(other, std::chrono::milliseconds(100));
}

TEST(Pipeline, TerminalLines) {
    SwapOutcome live;
    live.kind = SwapOutcome::Kind::Live;
    live.commit = "abc1234";  // shorter than 12: shown whole
    EXPECT_EQ(swap_terminal_line(live), "[selfupgrade] terminal: LIVE — abc1234 is serving");
    // Survivors do not turn a live outcome into a failure: the line still says LIVE and adds their
    // number and pids.
    live.stubborn = {7, 9};
    EXPECT_EQ(swap_terminal_line(live), "[selfupgrade] terminal: LIVE — abc1234 is serving, but 2 processes the "
                                        "outgoing daemon owned survived SIGKILL: 7 9");
    SwapOutcome down;
    down.kind = SwapOutcome::Kind::Down;
    down.reason = "why";
    EXPECT_EQ(swap_terminal_line(down), "[selfupgrade] terminal: DOWN — why");
    // An error instead of an outcome has a word of its own, FAILED, distinct from a swap that
    // ended DOWN.
    EXPECT_EQ(swap_terminal_line(Result<SwapOutcome>(fail("disk full"))), "[selfupgrade] terminal: FAILED — disk full");
}

}  // namespace
}  // namespace tarn::update
