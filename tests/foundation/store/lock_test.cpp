#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "foundation/store/lock.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// A child process that takes the lock, reports it over a pipe and holds it until told to stop
// (or, with `crash`, exits at once without releasing, as a crashed process would).
struct Holder {
    pid_t pid = -1;
    int stop_fd = -1;

    Holder(const fs::path& lock, bool crash) {
        int ready[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            StoreLock l = store_lock_acquire(lock, 1000, 20000);
            char ok = l.held() ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            if (!crash) {
                char c;
                (void)!::read(stop[0], &c, 1);
                l.release();
            }
            ::_exit(0);  // a crash: the lock file stays behind
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_fd = stop[1];
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, '1');
        ::close(ready[0]);
        if (crash) finish();
    }
    void finish() {
        if (stop_fd >= 0) ::close(stop_fd);
        stop_fd = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Holder() { finish(); }
};

void age_file(const fs::path& p, int seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(StoreLock, PathBesideTheGuardedFile) {
    EXPECT_EQ(store_lock_path("/a/b/credentials.json"), fs::path("/a/b/.credentials.json.lock"));
    EXPECT_EQ(store_lock_path("/a/b/"), fs::path("/a/b/.store.lock"));
}

TEST(StoreLock, HeldReleasedAndParentCreated) {
    test::TempDir dir;
    fs::path lock = dir / "sub" / ".x.lock";
    {
        StoreLock l = store_lock_acquire(lock, 0, 20000);
        ASSERT_TRUE(l.held());
        EXPECT_FALSE(l.timed_out());
        EXPECT_TRUE(fs::exists(lock));
    }
    EXPECT_FALSE(fs::exists(lock));

    // A lock whose file cannot be made is not held and did not time out.
    test::write_file(dir / "file", "");
    StoreLock bad2 = store_lock_acquire(dir / "file" / ".x.lock", 0, 20000);
    EXPECT_FALSE(bad2.held());
    EXPECT_FALSE(bad2.timed_out());
}

TEST(StoreLock, LiveHolderIsNeverTakenOverHoweverOld) {
    test::TempDir dir;
    fs::path lock = dir / ".c.lock";
    Holder holder(lock, false);
    // Older than any stale age: an age-based lock would now be stolen from a live holder.
    age_file(lock, 3600);
    StoreLock second = store_lock_acquire(lock, 30, 20);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.timed_out());
    EXPECT_TRUE(fs::exists(lock));
    holder.finish();
    StoreLock third = store_lock_acquire(lock, 1000, 20000);
    EXPECT_TRUE(third.held());
}

TEST(StoreLock, CrashedHoldersFileIsTakenAtOnce) {
    test::TempDir dir;
    fs::path lock = dir / ".c.lock";
    Holder crashed(lock, true);
    ASSERT_TRUE(fs::exists(lock));  // left behind, freshly modified
    StoreLock l = store_lock_acquire(lock, 0, 20000);
    EXPECT_TRUE(l.held());
}

TEST(StoreLock, ProcessesTakeItOneAtATime) {
    test::TempDir dir;
    fs::path lock = dir / ".counter.lock";
    fs::path counter = dir / "counter";
    test::write_file(counter, "0");
    auto results = test::run_forked_together(6, [&](int) -> std::string {
        for (int i = 0; i < 5; ++i) {
            StoreLock l = store_lock_acquire(lock, 10000, 20000);
            if (!l.held()) return "not held";
            int n = std::stoi(test::read_file(counter));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            test::write_file(counter, std::to_string(n + 1));
        }
        return "ok";
    });
    for (const auto& r : results) EXPECT_EQ(r, "ok");
    EXPECT_EQ(test::read_file(counter), "30");
    EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace tarn
