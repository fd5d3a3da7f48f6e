// A lock file shared between processes: `<parent>/.<name>.lock` beside the file it guards.
// The lock is an flock() on that file, so the kernel releases it exactly when its holder closes it
// or dies (also by SIGKILL), and a holder that is alive is never displaced, however long it works.
// Waiting polls every 5 ms and blocks the calling thread: call it from the blocking pool. A guard
// is used by one thread; different guards may live on different threads.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tarn {

// `<parent>/.<final name>.lock`, the final name being "store" when the path has none.
std::filesystem::path store_lock_path(const std::filesystem::path& path);

// The outcome of store_lock_acquire. When held, releasing it (or destroying it) deletes the lock
// file and then gives the lock up.
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(std::filesystem::path path, int fd, bool timed_out);
    StoreLock(StoreLock&& other) noexcept;
    StoreLock& operator=(StoreLock&& other) noexcept;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock();

    const std::filesystem::path& path() const { return path_; }
    bool held() const { return fd_ >= 0; }
    // The wait passed while another process held the lock.
    bool timed_out() const { return timed_out_; }
    void release();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool timed_out_ = false;
};

// Takes the lock, waiting up to `wait_ms` while another live process holds it. The lock's
// missing parent directories are created first, owner-only (a failure is ignored). A lock file that nobody holds, such
// as one left by a crashed process, is taken at once; `stale_ms` is accepted for callers written
// against an age-based lock and is not needed, since the kernel knows whether the holder lives.
// Any failure other than waiting (the file cannot be opened or locked) gives an unheld guard that
// is not marked timed out.
StoreLock store_lock_acquire(const std::filesystem::path& lock_path, uint64_t wait_ms, uint64_t stale_ms);

}  // namespace tarn
