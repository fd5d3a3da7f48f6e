// Owner-only files and directories: modes are set explicitly whatever the umask, and a link at
// a private file's name is never followed.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>

#include "platform/files.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::mode_of;

// The value of a result that must have one ("error" stands out in a failure).
std::string value_of(const Result<bool>& r) { return r ? (*r ? "true" : "false") : "error: " + r.error().message; }

// Sets the umask for one test and puts the old one back.
struct ScopedUmask {
    mode_t old;
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
};

TEST(PrivateFiles, BothWritersNarrowAnExistingBroadFileAndKeepOnlyTheNewBytes) {
    ScopedUmask um(0);
    using Writer = Result<void> (*)(const fs::path&, std::string_view);
    for (Writer write : {Writer(write_private_file), Writer(write_private_file_atomic)}) {
        TempDir d;
        auto p = d / "credentials.json";
        test::write_file(p, "an old and much longer content");
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
        ASSERT_TRUE(write(p, "new"));
        EXPECT_EQ(mode_of(p), 0600u);
        EXPECT_EQ(test::read_file(p), "new");

        // Zero bytes: an empty owner-only file, new or existing.
        ASSERT_TRUE(write(d / "empty", ""));
        EXPECT_EQ(mode_of(d / "empty"), 0600u);
        EXPECT_EQ(fs::file_size(d / "empty"), 0u);
        ASSERT_TRUE(write(p, ""));
        EXPECT_EQ(fs::file_size(p), 0u);
        EXPECT_EQ(mode_of(p), 0600u);
        // No temporary file is left beside them.
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 2);
    }
}

TEST(PrivateFiles, ALinkAtTheNameIsNotFollowed) {
    TempDir d;
    auto target = d / "elsewhere";
    test::write_file(target, "keep me");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    auto link = d / "credentials.json";
    fs::create_symlink(target, link);

    EXPECT_FALSE(write_private_file(link, "secret"));
    EXPECT_FALSE(set_private_acl(link, false));
    EXPECT_EQ(test::read_file(target), "keep me");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_TRUE(fs::is_symlink(link));

    // The atomic writer replaces the link itself, never what it points at.
    ASSERT_TRUE(write_private_file_atomic(link, "secret"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(link), "secret");
    EXPECT_EQ(test::read_file(target), "keep me");
}

TEST(PrivateFiles, DirectoriesAreNarrowedTo0700) {
    ScopedUmask um(0);
    TempDir d;
    auto dir = d / "state";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_TRUE(set_private_acl(dir, true));
    EXPECT_EQ(mode_of(dir), 0700u);

    // Every component made on the way is owner-only, not just the last.
    auto nested = d / "a" / "b";
    ASSERT_TRUE(create_private_dir_all(nested));
    EXPECT_EQ(mode_of(d / "a"), 0700u);
    EXPECT_EQ(mode_of(nested), 0700u);
    ASSERT_EQ(value_of(create_missing_dirs(d / "a" / "c" / "d")), "true");
    EXPECT_EQ(mode_of(d / "a" / "c"), 0700u);

    // An existing directory of ours is narrowed by the private form and left alone by the other.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(value_of(create_missing_dirs(dir)), "false");
    EXPECT_EQ(mode_of(dir), 0755u);
    ASSERT_TRUE(create_private_dir_all(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PrivateFiles, ASharedOrForeignDirectoryIsRefusedNotNarrowed) {
    TempDir d;
    auto shared = d / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    auto r = create_private_dir_all(shared, "the state directory");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("the state directory {} is shared; choose a private one", shared.string()));
    EXPECT_EQ(mode_of(shared), 01777u);
    // Below it, a directory of our own is fine.
    EXPECT_TRUE(create_private_dir_all(shared / "mine"));
    EXPECT_EQ(mode_of(shared / "mine"), 0700u);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    auto foreign = d / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    r = create_private_dir_all(foreign, "the state directory");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("the state directory {} belongs to another user", foreign.string()));
    EXPECT_EQ(mode_of(foreign), 0755u);
}

TEST(PrivateFiles, ReadsNeverFollowALink) {
    TempDir d;
    test::write_file(d / "elsewhere", "not yours");
    fs::create_symlink(d / "elsewhere", d / "machine-id");
    EXPECT_FALSE(read_private_file(d / "machine-id"));
    auto missing = read_private_file(d / "missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    test::write_file(d / "real", "text");
    auto real = read_private_file(d / "real");
    ASSERT_TRUE(real);
    EXPECT_EQ(*real, "text");
    // Nothing but a regular file is read: a FIFO with no writer would hang an open that blocks.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    test::FifoRelease release(d / "fifo");
    fs::create_directory(d / "dir");
    for (const auto& [p, kind] : {std::pair{d / "fifo", "(a FIFO)"}, {d / "dir", "(a directory)"},
                                  {fs::path("/dev/zero"), "(a character device)"}}) {
        auto r = read_private_file(p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message, fmt::format("{} is not a regular file {}", p.string(), kind));
    }
}

// Eight processes counting up one shared file at once, while a ninth reads it: no count is lost
// and every read finds a whole file.
TEST(SharedFiles, ConcurrentUpdatesLoseNothingAndReadersSeeWholeFiles) {
    TempDir d;
    const fs::path counter = d / "counter";
    constexpr int kWriters = 8, kEach = 40;
    auto results = test::run_forked_together(kWriters + 1, [&](int i) -> std::string {
        if (i == kWriters) {
            for (int n = 0; n < 400; ++n) {
                auto text = read_private_file(counter);
                if (text && *text && (*text)->find('\n') == std::string::npos) return "torn: " + **text;
            }
            return "ok";
        }
        for (int n = 0; n < kEach; ++n) {
            auto r = shared_file_update(counter, [](const std::optional<std::string>& cur) {
                int v = cur ? std::stoi(*cur) : 0;
                return std::optional<std::string>(std::to_string(v + 1) + "\n");
            });
            if (!r) return r.error().message;
        }
        return "ok";
    });
    for (const auto& r : results) EXPECT_EQ(r, "ok");
    EXPECT_EQ(test::read_file(counter), std::to_string(kWriters * kEach) + "\n");
    EXPECT_EQ(mode_of(counter), 0600u);
}

// A holder that sits on the lock ends the wait after ten seconds; one that keeps working (a
// slow disk, a loaded machine) is waited for.
TEST(SharedFiles, AnIdleHolderEndsTheWaitAndABusyOneIsWaitedFor) {
    TempDir d;
    const fs::path file = d / "shared.json";
    auto hold = [&](bool busy) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            int fd = ::open(shared_file_lock_path(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            if (!busy) for (;;) ::pause();
            // Busy for a while past the waiter's ten seconds, then let go by ending.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(13);
            volatile uint64_t spin = 0;
            while (std::chrono::steady_clock::now() < until) spin = spin + 1;
            ::_exit(0);
        }
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        return child;
    };
    const pid_t idle = hold(false);
    auto refused = shared_file_lock(file);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("has not let go of it for 10s"), std::string::npos) << refused.error().message;
    ::kill(idle, SIGKILL);
    ::waitpid(idle, nullptr, 0);

    const pid_t busy = hold(true);
    EXPECT_TRUE(shared_file_lock(file));
    int status = 0;
    ::waitpid(busy, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whatever is planted at a lock's name is refused at once, naming it: a link is not followed, a
// FIFO or a directory is not locked, and a second name of another file leaves that file's mode be.
TEST(SharedFiles, ALockIsTakenOnlyOnAPlainFileOfItsOwn) {
    TempDir d;
    test::write_file(d / "other", "precious");
    fs::permissions(d / "other", fs::perms(0644));
    fs::create_symlink(d / "other", d / "link.lock");
    fs::create_symlink(d / "nowhere", d / "dangling.lock");
    ASSERT_EQ(::mkfifo((d / "fifo.lock").c_str(), 0644), 0);
    fs::create_directory(d / "dir.lock");
    fs::create_hard_link(d / "other", d / "second.lock");
    fs::create_symlink(d / "other", shared_file_lock_path(d / "shared"));
    using Take = std::function<std::string(const fs::path&)>;
    const Take blocking = [](const fs::path& p) {
        auto r = lock_file_at(p);
        return r ? std::string("locked") : r.error().message;
    };
    const Take trying = [](const fs::path& p) {
        auto r = try_lock_file_at(p);
        return r ? std::string("locked") : r.error().message;
    };
    const std::pair<std::string, std::string_view> cases[] = {
        {"link.lock", "is a symbolic link"},
        {"dangling.lock", "is a symbolic link"},
        {"fifo.lock", "is not a regular file (a FIFO)"},
        {"dir.lock", "is not a regular file (a directory)"},
        {"second.lock", "has 2 names"},
    };
    for (const auto& [name, says] : cases)
        for (const Take& take : {blocking, trying}) {
            const std::string said = take(d / name);
            EXPECT_NE(said.find((d / name).string() + " " + std::string(says)), std::string::npos) << said;
        }
    auto shared = shared_file_lock(d / "shared");
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().message.find("is a symbolic link"), std::string::npos) << shared.error().message;
    EXPECT_EQ(mode_of(d / "other"), 0644u);
    EXPECT_FALSE(fs::exists(d / "nowhere"));
    EXPECT_EQ(mode_of(d / "fifo.lock"), 0644u);
    // A missing lock is made, and its error when its folder is missing says so.
    EXPECT_TRUE(lock_file_at(d / "fresh.lock"));
    auto none = try_lock_file_at(d / "no" / "such.lock");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().os_code, ENOENT);
}

// A lock file its holders remove: shared holders stand together against an exclusive one, the file
// goes with its last holder only, and a lock taken after a removal guards the name again (the
// fault: a waiter left holding the removed file while a newcomer locks a new one at the name).
TEST(SharedFiles, ARemovableLockGuardsItsNameAcrossRemovals) {
    TempDir d;
    const fs::path p = d / "s.hold";
    auto taken = [&p](LockKind kind) {
        auto r = try_lock_removable_file(p, kind);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? std::move(*r) : std::optional<SharedFileLock>();
    };
    auto first = taken(LockKind::shared), second = taken(LockKind::shared);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(taken(LockKind::exclusive));
    release_removing_if_last(std::move(*first), p);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(taken(LockKind::exclusive));
    release_removing_if_last(std::move(*second), p);
    EXPECT_FALSE(fs::exists(p));

    // A descriptor opened before an exclusive holder removed the file locks only the removed file.
    auto sweep = taken(LockKind::exclusive);
    ASSERT_TRUE(sweep);
    const int stale = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(stale, 0);
    remove_locked_file(*sweep, p);
    sweep.reset();
    EXPECT_EQ(::flock(stale, LOCK_SH | LOCK_NB), 0);
    auto fresh = taken(LockKind::shared);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(taken(LockKind::exclusive));
    ::close(stale);
}

TEST(SharedFiles, AnUnchangedFileIsNotRewritten) {
    TempDir d;
    const fs::path p = d / "health";
    ASSERT_TRUE(shared_file_update(p, [](const auto&) { return std::optional<std::string>("same"); }));
    struct stat before{};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    ASSERT_TRUE(shared_file_update(p, [](const auto&) { return std::optional<std::string>("same"); }));
    ASSERT_TRUE(shared_file_update(p, [](const auto&) { return std::optional<std::string>(); }));
    struct stat after{};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// A pid that no process has: a child that has been reaped.
pid_t gone_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(SharedFiles, AWriterRemovesOnlyTheDeadTemporariesOfItsOwnFile) {
    TempDir d;
    pid_t dead = gone_pid();
    const std::string mine_dead = fmt::format(".credentials.json.tmp-{}-0000abcd", dead);
    const std::string mine_live = fmt::format(".credentials.json.tmp-{}-0000abcd", ::getppid());
    const std::string other_dead = fmt::format(".env.tmp-{}-0000abcd", dead);
    const std::string not_a_pid = ".credentials.json.tmp-x1-0000abcd";
    // A live process id with another start time: the id was reused, its writer is gone.
    const std::string mine_reused = fmt::format(".credentials.json.tmp-{}-1-0000abcd", ::getppid());
    for (const auto& n : {mine_dead, mine_live, other_dead, not_a_pid, mine_reused}) test::write_file(d / n, "token");

    ASSERT_TRUE(write_private_file_atomic(d / "credentials.json", "{}"));
    EXPECT_FALSE(fs::exists(d / mine_dead));
    EXPECT_FALSE(fs::exists(d / mine_reused));
    for (const auto& n : {mine_live, other_dead, not_a_pid}) EXPECT_TRUE(fs::exists(d / n)) << n;

    // A live writer's temporary, named with its id and start time, is left alone.
    std::string stat = test::read_file(fmt::format("/proc/{}/stat", ::getppid()));
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    const std::string mine_writing = fmt::format(".credentials.json.tmp-{}-{}-0000abcd", ::getppid(), field);
    test::write_file(d / mine_writing, "token");
    ASSERT_TRUE(write_private_file_atomic(d / "credentials.json", "{}"));
    EXPECT_TRUE(fs::exists(d / mine_writing));

    // Publishing (create-if-absent) tidies the same way.
    test::write_file(d / fmt::format(".machine-id.tmp-{}-0000abcd", dead), "box-000000");
    ASSERT_EQ(value_of(publish_private_file(d / "machine-id", "box-123456")), "true");
    EXPECT_FALSE(fs::exists(d / fmt::format(".machine-id.tmp-{}-0000abcd", dead)));
}

// A store that leaves its writes' leftovers to its own sweep: the write looks at nothing but its
// own file, and the sweep tells a dead writer's temporary of any file by its name alone.
TEST(SharedFiles, LeftoversLeftToASweepAreToldByTheirNames) {
    TempDir d;
    const pid_t dead = gone_pid();
    const std::string left = fmt::format(".k.json.tmp-{}-0000abcd", dead);
    test::write_file(d / left, "{}");
    ASSERT_EQ(value_of(publish_private_file(d / "k.json", "{}", Flush::no, Leftovers::left_to_sweep)), "true");
    ASSERT_TRUE(write_private_file_atomic(d / "k.json", "{}", Flush::no, Leftovers::left_to_sweep));
    EXPECT_TRUE(fs::exists(d / left));
    const struct {
        std::string name;
        bool dead;
    } cases[] = {
        {left, true},
        {fmt::format(".a.tmp-b.json.tmp-{}-1-0000abcd", ::getppid()), true},  // a reused id; ".tmp-" in the name
        {fmt::format(".k.json.tmp-{}-0000abcd", ::getppid()), false},          // a live writer
        {".k.json.tmp-x1-0000abcd", false},                                    // names no writer
        {fmt::format("k.json.tmp-{}-0000abcd", dead), false},                  // not hidden: not ours
        {fmt::format(".tmp-{}-0000abcd", dead), false},                        // no file's name before it
        {"k.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dead_temporary(c.name), c.dead) << c.name;
}

TEST(SharedFiles, PublishingCreatesOnceWholeAndNeverReplaces) {
    TempDir d;
    const fs::path p = d / "machine-id";
    // The parent has written a file before it forks, as a daemon has: each child still names its
    // temporaries after itself, or the others take them for an abandoned writer's and remove them.
    TempDir earlier;
    ASSERT_EQ(value_of(publish_private_file(earlier / "written-first", "x")), "true");
    auto results = test::run_forked_together(8, [&](int i) -> std::string {
        auto won = publish_private_file(p, fmt::format("id-{}", i));
        if (!won) return won.error().message;
        return *won ? fmt::format("won id-{}", i) : "lost";
    });
    int winners = 0;
    for (const auto& r : results) {
        if (r.starts_with("won ")) {
            ++winners;
            EXPECT_EQ(test::read_file(p), r.substr(4));
        } else {
            EXPECT_EQ(r, "lost");
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(mode_of(p), 0600u);
    // Nothing but the file and nothing left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);

    // A link at the name is "something there": it is neither followed nor replaced.
    fs::create_symlink(d / "target", d / "linked");
    EXPECT_EQ(value_of(publish_private_file(d / "linked", "x")), "false");
    EXPECT_FALSE(fs::exists(d / "target"));
}

TEST(StandardOutput, AFullDeviceIsAnError) {
    // Standard output pointed at /dev/full for the duration of one write.
    std::fflush(stdout);
    int saved = ::dup(1);
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ::dup2(full, 1);
    auto r = write_standard_output(std::string(10000, 'x'));
    auto small = write_standard_output("short\n");
    ::dup2(saved, 1);
    ::close(saved);
    ::close(full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No space left on device");
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message, "No space left on device");
    EXPECT_FALSE(stdout_reader_gone(r.error()));
    EXPECT_TRUE(write_standard_output(""));
}

// A pipe whose reader closed is told from every other failure, through any context added to it.
TEST(StandardOutput, AReaderThatClosedThePipeIsToldApart) {
    std::fflush(stdout);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    int saved = ::dup(1);
    ::dup2(ends[1], 1);
    auto r = write_standard_output("lost\n");
    ::dup2(saved, 1);
    ::close(saved);
    ::close(ends[1]);
    std::signal(SIGPIPE, old_pipe);
    ASSERT_FALSE(r);
    EXPECT_TRUE(stdout_reader_gone(r.error()));
    EXPECT_TRUE(stdout_reader_gone(r.error().context("showing the page")));
    EXPECT_FALSE(stdout_reader_gone(Error::from_errno(EPIPE)));  // a socket's broken pipe is not it
}

// Files others can plant: a FIFO or a device never hangs or feeds the reader, a link is not
// followed, a huge file is refused by its size unread, and a missing file is simply absent.
TEST(UntrustedFiles, ReadsOnlyBoundedRegularFilesAndNamesWhatItRefused) {
    TempDir d;
    test::write_file(d / "ok", "12345");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_symlink(d / "ok", d / "link");
    {
        int fd = ::open((d / "big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);  // a sparse gigabyte
        ::close(fd);
    }
    struct Case {
        fs::path path;
        size_t max;
        UntrustedRefusal why;
        std::string_view says;
    };
    const Case cases[] = {
        {"fifo", 100, UntrustedRefusal::not_regular, "is not a regular file (a FIFO)"},
        {"/dev/zero", 100, UntrustedRefusal::not_regular, "is not a regular file (a character device)"},
        {"link", 100, UntrustedRefusal::link, "is a symbolic link"},
        {"big", 1 << 20, UntrustedRefusal::too_large, "is too large (1073741824 bytes, at most 1048576)"},
        {"ok", 4, UntrustedRefusal::too_large, "is too large"},
        {"/", 100, UntrustedRefusal::not_regular, "(a directory)"},
    };
    for (const Case& c : cases) {
        fs::path p = c.path.is_absolute() ? c.path : d / c.path;
        UntrustedRefusal why = UntrustedRefusal::none;
        auto r = read_untrusted_file(p, c.max, false, &why);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(why, c.why) << p;
        EXPECT_NE(r.error().message.find(p.string()), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    }
    auto ok = read_untrusted_file(d / "ok", 5);
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, "12345");
    auto missing = read_untrusted_file(d / "none", 5);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // The file is ours, so reading only our own files still reads it.
    auto own = read_untrusted_file(d / "ok", 5, true);
    EXPECT_TRUE(own && *own);
    // A kernel file reports no size: it is still read to its end, past the first read.
    std::string big_line(70000, 'x');
    test::write_file(d / "long", big_line);
    auto whole = read_untrusted_file(d / "long", 1 << 20);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(**whole, big_line);
    auto maps = read_untrusted_file("/proc/self/maps", 1 << 24);
    ASSERT_TRUE(maps && *maps);
    EXPECT_GT((*maps)->size(), 4096u);
    EXPECT_EQ((*maps)->back(), '\n');

    // Reading a file's start takes what fits of a larger one and refuses the rest as above.
    auto head = read_untrusted_file_head(d / "big", 3);
    ASSERT_TRUE(head && *head);
    EXPECT_EQ(**head, std::string(3, '\0'));
    auto short_head = read_untrusted_file_head(d / "ok", 100);
    ASSERT_TRUE(short_head && *short_head);
    EXPECT_EQ(**short_head, "12345");
    UntrustedRefusal why = UntrustedRefusal::none;
    EXPECT_FALSE(read_untrusted_file_head(d / "fifo", 100, &why));
    EXPECT_EQ(why, UntrustedRefusal::not_regular);
    EXPECT_FALSE(read_untrusted_file_head(d / "link", 100, &why));
    EXPECT_EQ(why, UntrustedRefusal::link);
}

// The readers relative to an open directory read what the readers of whole paths read, refuse
// what they refuse (naming the path as given), and follow no link at the last name.
TEST(Files, ReadersRelativeToAnOpenDirectory) {
    TempDir t;
    const fs::path d = t.path();
    fs::create_directories(d / "slot");
    test::write_file(d / "slot" / "pid", "12345");
    test::write_file(d / "reg.json", std::string(20000, 'r'));  // past one read's buffer
    ASSERT_EQ(::mkfifo((d / "slot" / "fifo").c_str(), 0600), 0);
    fs::create_symlink(d / "slot" / "pid", d / "slot" / "link");
    const int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);

    auto ok = read_untrusted_file_at(dfd, "slot/pid", 100, true);
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, "12345");
    auto missing = read_untrusted_file_at(dfd, "slot/none", 100);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    UntrustedRefusal why = UntrustedRefusal::none;
    auto fifo = read_untrusted_file_at(dfd, "slot/fifo", 100, false, &why);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(why, UntrustedRefusal::not_regular);
    EXPECT_EQ(fifo.error().message, "slot/fifo is not a regular file (a FIFO)");
    auto link = read_untrusted_file_at(dfd, "slot/link", 100, false, &why);
    ASSERT_FALSE(link);
    EXPECT_EQ(why, UntrustedRefusal::link);
    // An absolute path is read as it is, whatever the directory.
    auto absolute = read_untrusted_file_at(dfd, (d / "slot" / "pid").string(), 100);
    ASSERT_TRUE(absolute && *absolute);
    EXPECT_EQ(**absolute, "12345");

    // A regular file read to its end whether or not the caller says it is one.
    for (bool regular : {false, true}) {
        auto whole = read_private_file_at(dfd, "reg.json", regular);
        ASSERT_TRUE(whole && *whole) << regular;
        EXPECT_EQ(**whole, std::string(20000, 'r')) << regular;
        auto none = read_private_file_at(dfd, "none.json", regular);
        ASSERT_TRUE(none) << regular;
        EXPECT_FALSE(*none) << regular;
        EXPECT_FALSE(read_private_file_at(dfd, "slot/link", regular)) << regular;
    }
    ::close(dfd);
    EXPECT_EQ(effective_uid(), ::geteuid());
}

}  // namespace
}  // namespace tarn::plat
