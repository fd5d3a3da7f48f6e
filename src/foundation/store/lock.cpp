#include "foundation/store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

fs::path store_lock_path(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") name = "store";
    return path.parent_path() / ("." + name + ".lock");
}

StoreLock::StoreLock(fs::path path, int fd, bool timed_out)
    : path_(std::move(path)), fd_(fd), timed_out_(timed_out) {}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), timed_out_(other.timed_out_) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        timed_out_ = other.timed_out_;
    }
    return *this;
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
    if (fd_ < 0) return;
    // Unlinked while still locked: a waiter that opened this file before the unlink finds, once it
    // gets the lock, that the name no longer leads to its file and starts over.
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

namespace {

// True when `fd` is still the file that `path` names (it was not deleted or replaced meanwhile).
bool still_named(int fd, const fs::path& path) {
    struct stat by_fd {}, by_name {};
    if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_name) != 0) return false;
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

}  // namespace

StoreLock store_lock_acquire(const fs::path& lock_path, uint64_t wait_ms, uint64_t /*stale_ms*/) {
    // Owner-only, like the state directory it usually is: a lock is the first thing a refresh makes.
    (void)plat::create_missing_dirs(lock_path.parent_path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return StoreLock(lock_path, -1, false);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (still_named(fd, lock_path)) {
                // The modification time shows when the current holder took it.
                ::futimens(fd, nullptr);
                return StoreLock(lock_path, fd, false);
            }
            // Its holder deleted it just before we got it: try the name again.
            ::close(fd);
        } else {
            int err = errno;
            ::close(fd);
            if (err != EWOULDBLOCK && err != EINTR) return StoreLock(lock_path, -1, false);
        }
        if (std::chrono::steady_clock::now() >= deadline) return StoreLock(lock_path, -1, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tarn
