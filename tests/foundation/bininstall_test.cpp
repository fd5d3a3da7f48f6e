#include "foundation/host/bininstall.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A candidate binary: a shell script that prints `line` for `--version` and exits with `code`.
fs::path fake_binary(const fs::path& p, std::string_view line, int code = 0, std::string_view extra = "") {
    fs::create_directories(p.parent_path());
    test::write_file(p, fmt::format("#!/bin/sh\n{}printf '%s\\n' '{}'\nexit {}\n", extra, line, code));
    fs::permissions(p, fs::perms(0755));
    return p;
}

// Temporary roots that never hold the test's own directory (which lies under the system's).
const std::vector<fs::path> kNoTempRoots = {"/nonexistent-temp-root/a"};

std::string message_of(const ProbeVerdict& v) {
    if (auto* r = std::get_if<InstallRefusal>(&v)) return r->message;
    return "build " + std::get<Build>(v).display();
}

TEST(BinInstall, BuildLines) {
    struct Case {
        const char* line;
        const char* display;  // nullptr: not a build
    } cases[] = {
        {"tarn 1.2.3 (abc123)", "tarn 1.2.3 (abc123)"},
        {"  tarn   1.24.0-rc1   (3f9c2ab) extra", "tarn 1.24.0-rc1 (3f9c2ab)"},
        {"tarn (abc) 2.0", "tarn 2.0 (abc)"},
        {"tarn 1 (abc)", nullptr},        // the version needs two numeric parts
        {"tarn 1.2 (ab-c)", nullptr},     // the commit is letters and digits only
        {"tarn .2 (abc)", nullptr},
        {"tarn 1.2 ()", nullptr},
        {"keplard 1.2.3 (abc)", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto b = parse_build_line(c.line);
        if (c.display) {
            ASSERT_TRUE(b) << c.line;
            EXPECT_EQ(b->display(), c.display);
        } else {
            EXPECT_FALSE(b) << c.line;
        }
    }
}

TEST(BinInstall, ProbeVerdicts) {
    TempDir d;
    struct Case {
        fs::path path;
        std::string want;  // a prefix of the verdict's text
    } cases[] = {
        {fake_binary(d / "ok", "tarn 1.2.3 (abc123)"), "build tarn 1.2.3 (abc123)"},
        {fake_binary(d / "exit1", "tarn 1.2.3 (abc123)", 1),
         (d / "exit1").string() + " does not answer --version with a parseable build; it said tarn 1.2.3 (abc123) "
                                  "(exit 1). A test harness"},
        {fake_binary(d / "short", "tarn 1 (abc)"), (d / "short").string() + " does not answer --version with a "
                                                                            "parseable build; it said tarn 1 (abc) (exit 0)"},
        {fake_binary(d / "err", "", 2, "echo 'only on stderr' >&2\n"),
         (d / "err").string() + " does not answer --version with a parseable build; it said only on stderr (exit 2)"},
        {d / "absent", (d / "absent").string() + " could not be run: "},
    };
    for (const auto& c : cases) {
        const std::string got = message_of(probe_binary(c.path));
        EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
    // Killed at the limit with what it started: the group goes, not only the shell.
    auto silent = fake_binary(d / "silent", "", 0, "sleep 30 & wait\n");
    auto v = probe_binary(silent, std::chrono::milliseconds(300));
    EXPECT_EQ(message_of(v), silent.string() + " could not be run: no answer to --version within 0s");
}

struct Box {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path dest = home / "bin" / "tarn";
    std::optional<fs::path> install(const fs::path& candidate, bool force = false,
                                    const std::vector<fs::path>& roots = kNoTempRoots) {
        return install_path_binary(home, candidate, roots, force);
    }
};

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(BinInstall, CopiesRecordsAndSkipsAnUnchangedCandidate) {
    Box b;
    auto cand = fake_binary(b.dir / "build" / "tarn", "tarn 1.2.3 (abc123)");
    ASSERT_EQ(b.install(cand), b.home / "bin");
    EXPECT_EQ(test::read_file(b.dest), test::read_file(cand));
    auto fp = binary_fingerprint(cand);
    ASSERT_TRUE(fp);
    EXPECT_EQ(test::read_file(install_record_path(b.dest)),
              fmt::format("# written by tarn bininstall (#0119) — do not edit\nsource\t{}\nlen\t{}\nmtime\t{}\nbuild\ttarn "
                          "1.2.3 (abc123)\n",
                          cand.string(), fp->len, fp->mtime_ns));
    auto rec = read_install_record(b.dest);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->source, cand.string());

    // Unchanged: nothing written (the copy keeps its inode).
    const ino_t first = inode_of(b.dest);
    ASSERT_EQ(b.install(cand), b.home / "bin");
    EXPECT_EQ(inode_of(b.dest), first);
    // Forced: copied again.
    ASSERT_EQ(b.install(cand, true), b.home / "bin");
    EXPECT_NE(inode_of(b.dest), first);
    // Rebuilt (size changed): copied again without force.
    const ino_t second = inode_of(b.dest);
    fake_binary(cand, "tarn 1.2.4 (def456)");
    ASSERT_EQ(b.install(cand), b.home / "bin");
    EXPECT_NE(inode_of(b.dest), second);
    EXPECT_EQ(read_install_record(b.dest)->build, "tarn 1.2.4 (def456)");
}

// Once the copy is up to date and `<home>/bin` has been still for a while, a call without force
// answers from what a few stats show; every change to the candidate, the copy, its record or the
// directory still reaches the whole check.
TEST(BinInstall, ASettledCopyStillNoticesEveryChange) {
    Box b;
    auto cand = fake_binary(b.dir / "build" / "tarn", "tarn 1.2.3 (abc123)");
    const fs::path bin = b.home / "bin";
    // The directory's time as if it had been still for a minute, then one call to remember it.
    auto settle = [&] {
        const timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(::utimes(bin.c_str(), old), 0);
        ASSERT_EQ(b.install(cand), bin);
    };
    ASSERT_EQ(b.install(cand), bin);
    settle();
    const ino_t first = inode_of(b.dest);
    ASSERT_EQ(b.install(cand), bin);
    EXPECT_EQ(inode_of(b.dest), first);

    fs::create_symlink(b.dir / "elsewhere", bin / "planted");
    ASSERT_EQ(b.install(cand), bin);
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "planted")));
    settle();
    // The record rewritten in place (the directory untouched): the copy no longer proves itself.
    test::write_file(install_record_path(b.dest), "not a record");
    ASSERT_EQ(b.install(cand), bin);
    EXPECT_NE(inode_of(b.dest), first);
    EXPECT_EQ(read_install_record(b.dest)->build, "tarn 1.2.3 (abc123)");
    settle();
    // The candidate rebuilt with the same size: copied again.
    const ino_t second = inode_of(b.dest);
    const timeval later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(::utimes(cand.c_str(), later), 0);
    ASSERT_EQ(b.install(cand), bin);
    EXPECT_NE(inode_of(b.dest), second);
    settle();
    // The copy changed under the record: copied again.
    const ino_t third = inode_of(b.dest);
    test::write_file(b.dest, "#!/bin/sh\necho broken\n");
    ASSERT_EQ(b.install(cand), bin);
    EXPECT_NE(inode_of(b.dest), third);
    EXPECT_EQ(test::read_file(b.dest), test::read_file(cand));
}

TEST(BinInstall, RefusalsKeepTheInstalledCopy) {
    Box b;
    auto good = fake_binary(b.dir / "build" / "tarn", "tarn 1.2.3 (abc123)");
    ASSERT_TRUE(b.install(good));
    const std::string installed = test::read_file(b.dest);

    fs::create_symlink(good, b.dir / "link");
    auto liar = fake_binary(b.dir / "liar", "tarn 1.2.3 (abc123)", 1);
    auto under = fake_binary(b.dir / "tmpish" / "sub" / "tarn", "tarn 9.9.9 (fff)");
    for (const auto& [cand, roots] : std::vector<std::pair<fs::path, std::vector<fs::path>>>{
             {b.dir / "missing", kNoTempRoots}, {b.dir / "link", kNoTempRoots}, {liar, kNoTempRoots},
             {under, {b.dir / "tmpish"}}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(b.install(cand, true, roots), b.home / "bin") << cand;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[tarnkit:bin] REFUSED to install " + cand.string() + " as " + b.dest.string() + ": "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("[tarnkit:bin] " + b.dest.string() +
                           " is unchanged and still usable (tarn 1.2.3 (abc123)) — the CANDIDATE was rejected, not "
                           "this machine"),
                  std::string::npos)
            << err;
        EXPECT_EQ(test::read_file(b.dest), installed);
    }
    // The texts that name what was wrong.
    testing::internal::CaptureStderr();
    b.install(b.dir / "link", true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is a symlink to " + good.string() + " — a machine's binary must be a real file"),
              std::string::npos);
    testing::internal::CaptureStderr();
    b.install(under, true, {b.dir / "tmpish"});
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(under.string() + " is under " + (b.dir / "tmpish").string() + ", which the OS clears"),
              std::string::npos);

    // Under a temporary root through a linked parent: the canonical path is compared too.
    fs::create_symlink(b.dir / "tmpish", b.dir / "alias");
    testing::internal::CaptureStderr();
    b.install(b.dir / "alias" / "sub" / "tarn", true, {b.dir / "tmpish"});
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is under " + (b.dir / "tmpish").string()), std::string::npos) << err;

    // Nothing usable installed either: no directory, and the loud line.
    Box empty;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(empty.install(liar, true));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("*** " + empty.dest.string() + " IS NOT USABLE EITHER: " + empty.dest.string() +
                       " could not be run: "),
              std::string::npos)
        << err;
}

TEST(BinInstall, SweepsLinksAndDeadTemporariesOnly) {
    Box b;
    auto good = fake_binary(b.dir / "build" / "tarn", "tarn 1.2.3 (abc123)");
    fs::create_directories(b.home / "bin");
    test::write_file(b.dir / "target", "precious");
    fs::create_symlink(b.dir / "target", b.home / "bin" / "evil");
    fs::create_symlink("/bin/true", b.dest);
    test::write_file(b.home / "bin" / "keep", "kept");
    // A temporary of a process that is gone, and one of a live process (this one's parent).
    const std::string dead = fmt::format("tarn.install-{}.tmp", 999'999'999);
    const std::string live = fmt::format("tarn.install-{}.tmp", ::getppid());
    test::write_file(b.home / "bin" / dead, "half");
    test::write_file(b.home / "bin" / live, "half");

    ASSERT_EQ(b.install(good), b.home / "bin");
    EXPECT_FALSE(fs::exists(fs::symlink_status(b.home / "bin" / "evil")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(b.dest)));
    EXPECT_EQ(test::read_file(b.dest), test::read_file(good));
    EXPECT_EQ(test::read_file(b.home / "bin" / "keep"), "kept");
    EXPECT_EQ(test::read_file(b.dir / "target"), "precious");
    EXPECT_FALSE(fs::exists(b.home / "bin" / dead));
    EXPECT_TRUE(fs::exists(b.home / "bin" / live));
}

TEST(BinInstall, RunningFromTheCopyOnlyProbes) {
    Box b;
    auto good = fake_binary(b.dir / "build" / "tarn", "tarn 1.2.3 (abc123)");
    ASSERT_TRUE(b.install(good));
    const ino_t first = inode_of(b.dest);
    EXPECT_EQ(b.install(b.dest, true), b.home / "bin");
    EXPECT_EQ(inode_of(b.dest), first);
    // The verdict is retaken once the copy changes.
    fake_binary(b.dest, "not tarn");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(b.install(b.dest));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("IS NOT USABLE EITHER"), std::string::npos);
}

TEST(BinInstall, ConcurrentInstallsNeverLeaveAMixedCopy) {
    Box b;
    auto one = fake_binary(b.dir / "one" / "tarn", "tarn 1.0.0 (aaa)");
    auto two = fake_binary(b.dir / "two" / "tarn", "tarn 2.0.0 (bbb)", 0, std::string(4096, '#') + "\n");
    const std::string a = test::read_file(one), c = test::read_file(two);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            std::error_code ec;
            if (!fs::exists(b.dest, ec)) continue;
            std::string now = test::read_file(b.dest);
            if (now != a && now != c) ++bad;
        }
    });
    std::vector<std::thread> installers;
    for (int t = 0; t < 4; ++t)
        installers.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) b.install((t + i) % 2 ? one : two, true);
        });
    for (auto& t : installers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    for (const auto& e : fs::directory_iterator(b.home / "bin"))
        EXPECT_FALSE(e.path().filename().string().starts_with("tarn.install-")) << e.path();
}

// The slow work of an install (its probes, the copy) holds no lock: another state directory's
// install goes on beside it, and a call for the same copy waits for it and then finds it in place.
TEST(BinInstall, AnInstallUnderWayHoldsUpOnlyCallsForItsOwnCopy) {
    Box slow, other;
    auto cand = fake_binary(slow.dir / "build" / "tarn", "tarn 1.2.3 (abc123)");
    std::mutex mu;
    std::condition_variable cv;
    bool copied = false, release = false;
    bininstall_copied_hook_set([&](const fs::path& home) {
        if (home != slow.home) return;
        std::unique_lock lk(mu);
        copied = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    std::optional<fs::path> first, waiter;
    std::atomic<bool> waited{false};
    std::thread installing([&] { first = slow.install(cand, true); });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return copied; }));
    }
    std::thread same([&] {
        waiter = slow.install(cand);
        waited = true;
    });
    EXPECT_EQ(other.install(cand), other.home / "bin") << "another copy's install is not held up";
    EXPECT_FALSE(waited) << "a call for the copy under way waits for it";
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    installing.join();
    same.join();
    bininstall_copied_hook_set(nullptr);
    EXPECT_EQ(first, slow.home / "bin");
    EXPECT_EQ(waiter, slow.home / "bin");
    EXPECT_EQ(test::read_file(slow.dest), test::read_file(cand));
}

// A lent machine removes its state directory at the end while its tasks may still start children;
// once the installs are ended, none of them may create the directory again. (The end is for good,
// so it runs in a child process of its own.)
TEST(BinInstall, EndedInstallsWriteNothing) {
    Box b;
    auto cand = fake_binary(b.dir / "build" / "tarn", "tarn 1.2.3 (abc123)");
    ASSERT_EQ(b.install(cand), b.home / "bin");
    fs::remove_all(b.home);
    EXPECT_EXIT(
        {
            session_path_installs_end();
            const bool answered = b.install(cand).has_value() || b.install(cand, true).has_value();
            std::_Exit(answered || fs::exists(b.home) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(b.home));
}

TEST(BinInstall, SamePathAndTempRoots) {
    TempDir d;
    fs::create_directories(d / "real" / "x");
    fs::create_symlink(d / "real", d / "alias");
    EXPECT_TRUE(same_path(d / "real" / "tarn", d / "alias" / "tarn"));
    EXPECT_TRUE(same_path(d / "real" / "x" / ".." / "tarn", d / "real" / "tarn"));
    EXPECT_FALSE(same_path(d / "real" / "tarn", d / "real" / "tarn2"));

    test::ScopedEnv tmp("TMPDIR", "/");
    auto roots = install_temp_roots();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), "/tmp");  // "/" is dropped, leaving the fixed list
    test::ScopedEnv tmp2("TMPDIR", "/scratch/t");
    EXPECT_EQ(install_temp_roots().front(), "/scratch/t");
}

}  // namespace
}  // namespace tarn
