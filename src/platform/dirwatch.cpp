#include "platform/dirwatch.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <unordered_set>

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tarn::plat {

namespace {

std::atomic<uint64_t> g_dir_changes{1};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal handler may only touch a lock-free count");

// SIGIO, the kernel's own signal for a descriptor with reports to read: as a plain signal it
// coalesces while pending, so a burst of changes can never overflow a signal queue, and one
// handled after the burst still counts every change in it.
void dir_report_counted(int) { g_dir_changes.fetch_add(1, std::memory_order_relaxed); }

// The folder's entries and the folder itself.
constexpr uint32_t kWatchNames = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                            IN_MOVE_SELF;
// The deepest folder: also its files' contents.
constexpr uint32_t kWatchContents = kWatchNames | IN_MODIFY;
// A folder watched only for the creation of a missing part: a busy project folder then reports
// nothing but new entries.
constexpr uint32_t kWatchCreation = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Beyond this many watches they are all dropped and set again as callers come back.
constexpr size_t kWatchesMax = 1024;

struct DirWatcher {
    std::mutex mu;
    int fd = -1;
    pid_t owner = 0;
    bool refused = false;  // the signal has another owner, or there is no notification support
    std::unordered_set<int> watches;
};

DirWatcher& dir_watcher() {
    static DirWatcher* w = new DirWatcher;  // never destroyed: a late caller may still come at exit
    return *w;
}

// Only file systems whose every change is made by this computer's kernel, which is what reports it.
bool local_only_fs(const char* path) {
    struct statfs fs {};
    if (::statfs(path, &fs) != 0) return false;
    switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
    case 0xCA451A4E:  // bcachefs
    case 0x2FC12FC1:  // zfs
        return true;
    default:
        return false;
    }
}

void watcher_close_locked(DirWatcher& w) {
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    w.watches.clear();
    // Whatever was kept under the old watches is no longer followed.
    g_dir_changes.fetch_add(1, std::memory_order_relaxed);
}

bool watcher_start_locked(DirWatcher& w) {
    if (w.refused) return false;
    const pid_t self = ::getpid();
    if (w.fd >= 0 && w.owner == self) return true;
    // A forked child shares the parent's descriptor, whose signals go to the parent.
    if (w.fd >= 0) watcher_close_locked(w);

    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0) return false;
    const bool ours = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == dir_report_counted;
    if (!ours) {
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) {
            w.refused = true;
            return false;
        }
        struct sigaction sa {};
        sa.sa_handler = dir_report_counted;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(SIGIO, &sa, nullptr) != 0) return false;
        static std::once_flag fork_hooks;
        std::call_once(fork_hooks, [] {
            ::pthread_atfork([] { dir_watcher().mu.lock(); }, [] { dir_watcher().mu.unlock(); },
                             [] {
                                 dir_watcher().mu.unlock();
                                 g_dir_changes.fetch_add(1, std::memory_order_relaxed);
                             });
        });
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOSYS) w.refused = true;
        return false;
    }
    if (::fcntl(fd, F_SETOWN, self) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC) != 0) {
        ::close(fd);
        return false;
    }
    w.fd = fd;
    w.owner = self;
    return true;
}

// Reads away the queued reports (each has moved the count already), forgetting the watches the
// kernel dropped with their folders.
void watcher_drain_locked(DirWatcher& w) {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(w.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            if (ev->mask & IN_IGNORED) w.watches.erase(ev->wd);
            at += ssize_t(sizeof(struct inotify_event) + ev->len);
        }
    }
}

// 1 watched, 0 missing, -1 cannot be followed.
int watcher_add_locked(DirWatcher& w, const std::string& path, uint32_t mask) {
    const int wd = ::inotify_add_watch(w.fd, path.c_str(), mask | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD);
    if (wd < 0) return errno == ENOENT ? 0 : -1;  // a link or a file on the way, no access, the limit
    w.watches.insert(wd);
    return local_only_fs(path.c_str()) ? 1 : -1;
}

}  // namespace

uint64_t dir_changes() { return g_dir_changes.load(std::memory_order_acquire); }

void dir_changes_note() { g_dir_changes.fetch_add(1, std::memory_order_release); }

std::optional<uint64_t> dir_watch_down(const std::string& top, std::string_view below) {
    DirWatcher& w = dir_watcher();
    std::lock_guard lk(w.mu);
    if (!watcher_start_locked(w)) return std::nullopt;
    if (w.watches.size() >= kWatchesMax) {
        watcher_close_locked(w);
        if (!watcher_start_locked(w)) return std::nullopt;
    }
    const uint64_t count = g_dir_changes.load(std::memory_order_acquire);
    watcher_drain_locked(w);

    std::string parent = top;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    while (!below.empty()) {
        const size_t slash = below.find('/');
        const std::string_view part = below.substr(0, slash);
        below = slash == std::string_view::npos ? std::string_view() : below.substr(slash + 1);
        std::string path = parent;
        path.push_back('/');
        path.append(part);
        const uint32_t mask = below.empty() ? kWatchContents : kWatchNames;
        int watched = watcher_add_locked(w, path, mask);
        if (watched == 0) {
            // Missing: its parent reports its creation; one more look catches a creation that
            // came before that watch was set.
            const std::string& above = parent.empty() ? std::string("/") : parent;
            if (watcher_add_locked(w, above, kWatchCreation) != 1) return std::nullopt;
            watched = watcher_add_locked(w, path, mask);
            if (watched == 0) return count;
        }
        if (watched < 0) return std::nullopt;
        parent = std::move(path);
    }
    return count;
}

}  // namespace tarn::plat
