#include "platform/files.hpp"
#include "platform/scriptfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tarn::plat {

namespace fs = std::filesystem;

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

fs::path dir_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

std::string temp_prefix(const fs::path& path) { return fmt::format(".{}.tmp-", path.filename().string()); }

// When the process started, in clock ticks after boot (/proc/<pid>/stat, field 22); nothing when no
// such process runs. A process id alone is reused; with its start time it names one process.
std::optional<uint64_t> process_start_ticks(pid_t pid) {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "re");
    if (!f) return std::nullopt;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string_view stat(buf, n);
    // The command name (field 2) may hold blanks and parentheses: count fields after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 2; field < 22; ++field) {
        size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(blank + 1);
    }
    uint64_t ticks = 0;
    for (char c : rest.substr(0, rest.find(' '))) {
        if (c < '0' || c > '9') return std::nullopt;
        ticks = ticks * 10 + uint64_t(c - '0');
    }
    return ticks;
}

// Cached for the process that asked: a child forked after the first call has a start time of its
// own, and naming its temporaries with its parent's would make them look abandoned to others.
uint64_t own_start_ticks() {
    static std::atomic<pid_t> cached_pid{0};
    static std::atomic<uint64_t> cached{0};
    const pid_t self = ::getpid();
    if (cached_pid.load(std::memory_order_acquire) == self) return cached.load(std::memory_order_relaxed);
    const uint64_t ticks = process_start_ticks(self).value_or(0);
    cached.store(ticks, std::memory_order_relaxed);
    cached_pid.store(self, std::memory_order_release);
    return ticks;
}

// A private temporary beside `path`, named `.<name>.tmp-<pid>-<start>-<random>` after the process
// writing it, so that what a killed writer leaves behind can be told from what a live one is
// still writing. The random part comes from the kernel at each call rather than from a generator
// per thread, whose 5 KB of state would be reserved and zeroed in every thread the process starts.
fs::path temp_name(const fs::path& path) {
    return dir_of(path) /
           fmt::format("{}{}-{}-{:08x}", temp_prefix(path), ::getpid(), own_start_ticks(), uint32_t(::arc4random()));
}

std::optional<uint64_t> digits_value(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

// Whether the writer a temporary's name gives (`<pid>-<start>-<random>`, or `<pid>-<random>`
// without a start time) no longer runs. A name that gives no process is never judged gone.
bool writer_gone(std::string_view rest) {
    std::vector<std::string_view> parts;
    for (size_t at; (at = rest.find('-')) != std::string_view::npos; rest.remove_prefix(at + 1))
        parts.push_back(rest.substr(0, at));
    parts.push_back(rest);
    auto pid = parts.size() >= 2 ? digits_value(parts[0]) : std::nullopt;
    if (!pid || *pid == 0 || *pid > uint64_t(std::numeric_limits<pid_t>::max())) return false;
    auto started = parts.size() == 3 ? digits_value(parts[1]) : std::nullopt;
    auto running = process_start_ticks(pid_t(*pid));
    if (!running) return ::kill(pid_t(*pid), 0) != 0 && errno == ESRCH;
    // This very process is still writing its own temporaries.
    if (pid_t(*pid) == ::getpid() && (!started || *started == own_start_ticks())) return false;
    // Another process has the id now: the writer that had it is gone.
    return started && *started != *running;
}

}  // namespace

bool dead_temporary(std::string_view name) {
    // `.<file name>.tmp-<writer>`: the writer part holds no ".tmp-", whatever the file's name does.
    const size_t at = name.rfind(".tmp-");
    return name.starts_with('.') && at != std::string_view::npos && at > 1 && writer_gone(name.substr(at + 5));
}

void remove_dead_temporaries(const fs::path& path) {
    const std::string prefix = temp_prefix(path);
    std::error_code ec;
    for (fs::directory_iterator it(dir_of(path), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && writer_gone(std::string_view(name).substr(prefix.size())))
            ::unlink(it->path().c_str());
    }
}

namespace {

// Writes `bytes` to a new temporary beside `path` (private unless `mode` says otherwise) and
// flushes it. Returns its name.
Result<fs::path> write_flushed_temporary(const fs::path& path, std::string_view bytes, mode_t mode = 0600,
                                         Flush flush = Flush::to_disk) {
    fs::path tmp = temp_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno());
    auto cleanup = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (::fchmod(fd, mode) != 0) return cleanup(Error::from_errno());
    if (auto w = write_all(fd, bytes); !w) return cleanup(w.error());
    if (flush == Flush::to_disk && ::fsync(fd) != 0) return cleanup(Error::from_errno());
    ::close(fd);
    return tmp;
}

// Makes a rename or link in `dir` itself durable.
void sync_dir(const fs::path& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// A flushed temporary with `mode`, renamed over `path`.
Result<void> write_file_atomic_mode(const fs::path& path, std::string_view bytes, mode_t mode,
                                    Flush flush = Flush::to_disk, Leftovers leftovers = Leftovers::swept) {
    if (leftovers == Leftovers::swept) remove_dead_temporaries(path);
    auto tmp = write_flushed_temporary(path, bytes, mode, flush);
    if (!tmp) return fail(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        Error e = Error::from_errno();
        ::unlink(tmp->c_str());
        return fail(e);
    }
    if (flush == Flush::to_disk) sync_dir(dir_of(path));
    return {};
}

}  // namespace

Result<int> create_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno());
    // The mode given to open() only applies to a new file and is masked by the umask.
    if (::fchmod(fd, 0600) != 0) {
        Error e = Error::from_errno();
        ::close(fd);
        return fail(e);
    }
    return fd;
}

Result<void> set_private_acl(const fs::path& path, bool inherit) {
    // A directory given by the user may be a link to where they keep it; a file is never followed,
    // so a link planted at its name cannot widen or narrow something elsewhere.
    int r = inherit ? ::chmod(path.c_str(), 0700) : ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
    if (r != 0) return fail(Error::from_errno(errno == EOPNOTSUPP ? ELOOP : errno));
    return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    auto fd = create_private_file(path);
    if (!fd) return fail(fd.error());
    auto w = write_all(*fd, bytes);
    // Narrowed again through the open descriptor, not the name: the name could have been
    // swapped for a link since the open.
    if (w && ::fchmod(*fd, 0600) != 0) w = fail(Error::from_errno());
    ::close(*fd);
    return w;
}

Result<void> write_private_file_atomic(const fs::path& path, std::string_view bytes) {
    return write_file_atomic_mode(path, bytes, 0600);
}

Result<void> write_private_file_atomic(const fs::path& path, std::string_view bytes, Flush flush, Leftovers leftovers) {
    return write_file_atomic_mode(path, bytes, 0600, flush, leftovers);
}

Result<void> write_executable_file_atomic(const fs::path& path, std::string_view bytes) {
    return write_file_atomic_mode(path, bytes, 0755);
}

namespace {

std::string_view file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a file";
}

}  // namespace

Result<std::optional<std::string>> read_private_file(const fs::path& path) {
    return read_private_file_at(AT_FDCWD, path.native(), false);
}

Result<std::optional<std::string>> read_private_file_at(int dirfd, const std::string& path, bool regular) {
    // Opened without blocking and required regular: a FIFO or device swapped in at the name must
    // neither hang the reader nor feed it without end.
    int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(Error::from_errno());
    }
    if (!regular) {
        struct stat st {};
        const bool read_mode = ::fstat(fd, &st) == 0;
        if (!read_mode || !S_ISREG(st.st_mode)) {
            Error e = read_mode ? Error(fmt::format("{} is not a regular file ({})", path, file_kind(st.st_mode)))
                                : Error::from_errno();
            ::close(fd);
            return fail(e);
        }
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, size_t(n));
            // A regular file's read stops short only at its end.
            if (regular && size_t(n) < sizeof buf) break;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            Error e = Error::from_errno();
            ::close(fd);
            return fail(e);
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<FileTail>> read_private_file_tail(const fs::path& path, size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<FileTail>();
        return fail(Error::from_errno());
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        Error e = stated ? Error(fmt::format("{} is not a regular file ({})", path.string(), file_kind(st.st_mode)))
                         : Error::from_errno();
        ::close(fd);
        return fail(e);
    }
    const uint64_t size = uint64_t(st.st_size);
    const uint64_t from = size > max_bytes ? size - max_bytes : 0;
    FileTail tail;
    tail.whole = from == 0;
    tail.text.resize(size_t(size - from));
    size_t got = 0;
    while (got < tail.text.size()) {
        const ssize_t n = ::pread(fd, tail.text.data() + got, tail.text.size() - got, off_t(from + got));
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0) {
            break;  // cut shorter since it was measured
        } else if (errno != EINTR) {
            Error e = Error::from_errno();
            ::close(fd);
            return fail(e);
        }
    }
    ::close(fd);
    tail.text.resize(got);
    return std::optional<FileTail>(std::move(tail));
}

uid_t effective_uid() {
    static const uid_t uid = ::geteuid();
    return uid;
}

namespace {

// read_untrusted_file's reading of `path` (NUL-terminated) relative to `dirfd`.
// With `head` a larger file is not refused: its first `max_bytes` are the answer.
Result<std::optional<std::string>> read_untrusted(int dirfd, const std::string& path, size_t max_bytes,
                                                  bool own_only, UntrustedRefusal* refusal, bool head = false) {
    auto refuse = [&](UntrustedRefusal why, std::string text) {
        if (refusal) *refusal = why;
        return fail(fmt::format("{} {}", path, text));
    };
    if (refusal) *refusal = UntrustedRefusal::none;
    int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return std::optional<std::string>();
        if (err == ELOOP) return refuse(UntrustedRefusal::link, "is a symbolic link");
        return fail(Error::from_errno(err).context(path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error e = Error::from_errno().context(path);
        ::close(fd);
        return fail(e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(UntrustedRefusal::not_regular,
                      fmt::format("is not a regular file ({})", file_kind(st.st_mode)));
    }
    if (own_only && st.st_uid != effective_uid()) {
        ::close(fd);
        return refuse(UntrustedRefusal::foreign_owner,
                      fmt::format("belongs to another user (uid {})", st.st_uid));
    }
    if (!head && uint64_t(st.st_size) > max_bytes) {
        ::close(fd);
        return refuse(UntrustedRefusal::too_large,
                      fmt::format("is too large ({} bytes, at most {})", uint64_t(st.st_size), max_bytes));
    }
    // The size can grow while we read (another writer): stop one byte past the bound and refuse.
    std::string text;
    text.resize(std::min<size_t>(max_bytes + 1, size_t(st.st_size) + 1));
    size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            if (have > max_bytes) break;
            text.resize(std::min(max_bytes + 1, text.size() * 2 + 4096));
        }
        const size_t asked = text.size() - have;
        ssize_t n = ::read(fd, text.data() + have, asked);
        if (n > 0) {
            have += size_t(n);
            // A short read that brings the file to the size it had when opened is its end: asking
            // again only to be told so doubles the calls of a reader of many small files.
            if (size_t(n) < asked && st.st_size > 0 && have == size_t(st.st_size)) break;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            Error e = Error::from_errno().context(path);
            ::close(fd);
            return fail(e);
        }
    }
    ::close(fd);
    if (have > max_bytes && head) have = max_bytes;
    if (have > max_bytes)
        return refuse(UntrustedRefusal::too_large,
                      fmt::format("is too large (more than {} bytes)", max_bytes));
    text.resize(have);
    return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::optional<std::string>> read_untrusted_file(const fs::path& path, size_t max_bytes,
                                                      bool own_only, UntrustedRefusal* refusal) {
    return read_untrusted(AT_FDCWD, path.native(), max_bytes, own_only, refusal);
}

Result<std::optional<std::string>> read_untrusted_file_head(const fs::path& path, size_t max_bytes,
                                                           UntrustedRefusal* refusal) {
    return read_untrusted(AT_FDCWD, path.native(), max_bytes, false, refusal, true);
}

Result<std::optional<std::string>> read_untrusted_file_at(int dirfd, const std::string& path, size_t max_bytes,
                                                         bool own_only, UntrustedRefusal* refusal) {
    return read_untrusted(dirfd, path, max_bytes, own_only, refusal);
}

Result<bool> each_dir_name(int dirfd, const std::function<bool(std::string_view name)>& fn) {
    alignas(8) char buf[1024];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        if (got < 0) return fail(Error::from_errno());
        if (got == 0) return false;
        for (long at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            at += e->d_reclen;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (fn(name)) return true;
        }
    }
}

Result<bool> publish_private_file(const fs::path& path, std::string_view bytes, Flush flush, Leftovers leftovers) {
    if (leftovers == Leftovers::swept) remove_dead_temporaries(path);
    auto tmp = write_flushed_temporary(path, bytes, 0600, flush);
    if (!tmp) return fail(tmp.error());
    // link() never replaces: it fails when anything (a file, a link) already has the name.
    int rc = ::link(tmp->c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp->c_str());
    if (rc == 0) {
        if (flush == Flush::to_disk) sync_dir(dir_of(path));
        return true;
    }
    if (err == EEXIST) return false;
    return fail(Error::from_errno(err));
}

SharedFileLock& SharedFileLock::operator=(SharedFileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

SharedFileLock::~SharedFileLock() {
    // Closing the last descriptor of the open file releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

fs::path shared_file_lock_path(const fs::path& path) {
    return path.parent_path() / fmt::format(".{}.writelock", path.filename().string());
}

namespace {

// Opens (creating) a lock file that is a plain file of its own: a link planted at its name is not
// followed, a FIFO or a directory is refused rather than locked, and a second name of another file
// is refused before the mode is narrowed, which would narrow that other file.
// `removable`: a file whose holders may remove it; one caught without a name (removed after it was
// opened) is handed back for the caller to turn away by its name.
Result<SharedFileLock> open_lock_file(const fs::path& lock_path, bool removable = false) {
    auto refuse = [&lock_path](std::string_view what) {
        return fail(fmt::format("{} {} — a lock file has to be a plain file of its own; remove it and try again",
                                lock_path.string(), what));
    };
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return refuse("is a symbolic link");
        if (err == EISDIR) return refuse("is not a regular file (a directory)");
        return fail(Error::from_errno(err).context(lock_path.string()));
    }
    SharedFileLock guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno().context(lock_path.string()));
    if (!S_ISREG(st.st_mode)) return refuse(fmt::format("is not a regular file ({})", file_kind(st.st_mode)));
    if (st.st_nlink > 1 || (st.st_nlink == 0 && !removable))
        return refuse(fmt::format("has {} names (a hard link to another file)", st.st_nlink));
    (void)::fchmod(fd, 0600);
    return guard;
}

// Whether `path` names the file open at `fd` (a link at the name is not followed).
bool lock_names_file(int fd, const fs::path& path) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<std::optional<SharedFileLock>> try_lock_removable_file(const fs::path& lock_path, LockKind kind) {
    const int op = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    // Each turn away means another holder removed the file in between: a few in a row is a fight
    // no caller is in, and it is reported rather than run for ever.
    for (int turn = 0; turn < 64; ++turn) {
        auto opened = open_lock_file(lock_path, true);
        if (!opened) return fail(opened.error());
        SharedFileLock guard = std::move(*opened);
        int rc;
        while ((rc = ::flock(guard.fd(), op)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            if (errno == EWOULDBLOCK) return std::optional<SharedFileLock>();
            return fail(Error::from_errno().context(lock_path.string()));
        }
        if (lock_names_file(guard.fd(), lock_path)) return std::optional<SharedFileLock>(std::move(guard));
    }
    return failf("{}: the lock file was removed again each time it was taken", lock_path.string());
}

void remove_locked_file(const SharedFileLock& lock, const fs::path& lock_path) {
    // Only a holder of the exclusive lock removes the file, and the name can be given to another
    // file only once it is free: so the name checked here still names this file at the unlink.
    if (lock.fd() >= 0 && lock_names_file(lock.fd(), lock_path)) (void)::unlink(lock_path.c_str());
}

void release_removing_if_last(SharedFileLock lock, const fs::path& lock_path) {
    if (lock.fd() < 0) return;
    // The change of kind is not atomic (the shared lock may be lost first): the lock is let go
    // anyway, and the file is removed only when the exclusive one was had.
    int rc;
    while ((rc = ::flock(lock.fd(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) remove_locked_file(lock, lock_path);
}

Result<SharedFileLock> lock_file_at(const fs::path& lock_path) {
    auto opened = open_lock_file(lock_path);
    if (!opened) return fail(opened.error());
    SharedFileLock guard = std::move(*opened);
    const int fd = guard.fd();
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return fail(Error::from_errno().context(lock_path.string()));
    return guard;
}

Result<std::optional<SharedFileLock>> try_lock_file_at(const fs::path& lock_path) {
    auto opened = open_lock_file(lock_path);
    if (!opened) return fail(opened.error());
    SharedFileLock guard = std::move(*opened);
    const int fd = guard.fd();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<SharedFileLock>(std::move(guard));
        if (errno == EWOULDBLOCK) return std::optional<SharedFileLock>();
        if (errno != EINTR) return fail(Error::from_errno().context(lock_path.string()));
    }
}

namespace {

// The signal a timer sends to a thread waiting in the kernel for a shared file's lock, so that the
// wait can end at its deadline. Its handler does nothing: the signal only interrupts `flock`.
int lock_wait_signal() {
    static const int sig = [] {
        const int s = SIGRTMIN + 5;
        struct sigaction sa{};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the interrupted flock returns EINTR
        ::sigaction(s, &sa, nullptr);
        return s;
    }();
    return sig;
}

// Waits in the kernel for `fd`'s exclusive flock until `deadline`. The waiter sleeps in the lock's
// queue and is woken when the holder lets go; a poller that sleeps between tries can lose every race
// to a holder that takes the lock again at once, and on a loaded machine then waits out its
// deadline while the lock is free most of the time. A timer interrupts the wait every 50 ms so the
// deadline is seen. Returns 0, or the errno of the failure (EWOULDBLOCK at the deadline).
int flock_until(int fd, std::chrono::steady_clock::time_point deadline) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    const int sig = lock_wait_signal();
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, &before);
    struct sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = sig;
    ev._sigev_un._tid = ::gettid();
    timer_t timer{};
    const bool timed = ::timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
    if (timed) {
        struct itimerspec tick{};
        tick.it_interval.tv_nsec = tick.it_value.tv_nsec = 50'000'000;
        ::timer_settime(timer, 0, &tick, nullptr);
    }
    int result = EWOULDBLOCK;
    for (;;) {
        // Without a timer the wait cannot be interrupted, so it falls back to trying.
        if (::flock(fd, timed ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) {
            result = 0;
            break;
        }
        if (errno != EINTR && errno != EWOULDBLOCK) {
            result = errno;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (!timed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (timed) ::timer_delete(timer);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
}

}  // namespace

namespace {

// The pid the kernel lists as holding the whole-file lock of the file with inode `ino` (from
// /proc/locks), or 0 when none is listed or the table cannot be read.
int64_t flock_holder(uint64_t ino) {
    std::FILE* f = std::fopen("/proc/locks", "re");
    if (!f) return 0;
    int64_t holder = 0;
    char line[256];
    // The table lists every lock on the machine; a bound keeps a flood of them from holding us.
    for (int rows = 0; rows < 100'000 && std::fgets(line, sizeof line, f); ++rows) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters' lines carry "->".
        if (std::strstr(line, "->") || !std::strstr(line, "FLOCK")) continue;
        long long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        char kind[16], mode[16], access[16];
        if (std::sscanf(line, "%*d: %15s %15s %15s %lld %x:%x:%llu", kind, mode, access, &pid, &major, &minor,
                        &inode) == 7 &&
            inode == ino) {
            holder = pid;
            break;
        }
    }
    std::fclose(f);
    return holder;
}

// Whether process `pid` is doing work rather than sitting on the lock: running or waiting on the
// disk now, or it used processor time since `cpu_before` (its user and system ticks, updated).
bool flock_holder_working(int64_t pid, uint64_t& cpu_before) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char line[1024];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return false;
    // The command name may hold spaces and parentheses; the fields after it start past the last ')'.
    const char* rest = std::strrchr(line, ')');
    if (!rest) return false;
    char state = 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(rest + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &state, &utime, &stime) != 3)
        return false;
    const uint64_t cpu = utime + stime;
    const bool progressed = cpu != cpu_before;
    cpu_before = cpu;
    return state == 'R' || state == 'D' || progressed;
}

}  // namespace

Result<SharedFileLock> shared_file_lock(const fs::path& path) {
    fs::path lock_path = shared_file_lock_path(path);
    auto opened = open_lock_file(lock_path);
    if (!opened) return fail(opened.error());
    SharedFileLock guard = std::move(*opened);
    const int fd = guard.fd();
    // Ten seconds bound a stall, not a queue or a slow disk: while the lock keeps passing between
    // other writers, or its holder is still working (running, waiting on the disk, or using
    // processor time), the wait goes on, up to five minutes; only a holder that sat on it for ten
    // seconds, or a queue that never lets this one in, ends it.
    // A lock nobody holds is taken at once: the kernel's lock table is read only to watch a holder,
    // and its first read in a process costs tens of milliseconds.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return guard;
    struct stat st{};
    const uint64_t ino = ::fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int64_t holder = ino ? flock_holder(ino) : 0;
    uint64_t holder_cpu = 0;
    if (holder != 0) (void)flock_holder_working(holder, holder_cpu);
    int failed = 0;
    for (;;) {
        failed = flock_until(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (failed != EWOULDBLOCK || !ino || std::chrono::steady_clock::now() >= give_up) break;
        const int64_t now_holder = flock_holder(ino);
        if (now_holder != 0 && now_holder == holder && !flock_holder_working(holder, holder_cpu)) break;
        if (now_holder != holder) {
            holder = now_holder;
            holder_cpu = 0;
            if (holder != 0) (void)flock_holder_working(holder, holder_cpu);
        }
    }
    if (failed == EWOULDBLOCK)
        return failf("{} is held by another process that has not let go of it for 10s", lock_path.string());
    if (failed != 0) return fail(Error::from_errno(failed).context(lock_path.string()));
    return guard;
}

Result<void> shared_file_update(const fs::path& path, const SharedFileChange& change) {
    auto lock = shared_file_lock(path);
    if (!lock) return fail(lock.error());
    auto read = read_private_file(path);
    std::optional<std::string> current = read ? std::move(*read) : std::nullopt;
    std::optional<std::string> next = change(current);
    if (!next || next == current) return {};
    return write_private_file_atomic(path, *next);
}

bool path_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

namespace {

// `path` without a trailing separator ("a/b/" is "a/b").
fs::path dir_form(const fs::path& path) {
    return !path.has_filename() && path.has_relative_path() ? path.parent_path() : path;
}

}  // namespace

namespace {

Error tree_error(std::string_view doing, const fs::path& path) {
    const int code = errno;
    return Error(fmt::format("cannot {} {}: {}", doing, path.string(), std::strerror(code)), code);
}

// Empties the open directory `dir` (whose file system is `dev`), then closes it.
Result<void> tree_empty(int dir, dev_t dev, const fs::path& shown) {
    DIR* d = ::fdopendir(dir);
    if (!d) {
        Error e = tree_error("read", shown);
        ::close(dir);
        return fail(std::move(e));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return fail(tree_error("read", shown));
            return {};
        }
        const std::string child = e->d_name;
        if (child == "." || child == "..") continue;
        const fs::path entry = shown / child;
        struct stat st {};
        if (::fstatat(dir, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail(tree_error("look at", entry));
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev)
                return failf("refusing to remove {}: another file system is mounted there", entry.string());
            const int sub = ::openat(dir, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return fail(tree_error("open", entry));
            if (auto emptied = tree_empty(sub, dev, entry); !emptied) return emptied;
        }
        if (::unlinkat(dir, child.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
            return fail(tree_error("remove", entry));
    }
}

}  // namespace

Result<void> remove_tree_at(int dirfd, const std::string& name, const fs::path& shown) {
    const int top = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        if (errno == ENOENT) return {};
        if (errno == ENOTDIR || errno == ELOOP)
            return failf("refusing to remove {}: it is not a directory", shown.string());
        return fail(tree_error("open", shown));
    }
    struct stat st {};
    if (::fstat(top, &st) != 0) {
        Error e = tree_error("look at", shown);
        ::close(top);
        return fail(std::move(e));
    }
    if (auto emptied = tree_empty(top, st.st_dev, shown); !emptied) return emptied;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(tree_error("remove", shown));
    return {};
}

Result<bool> create_missing_dirs(const fs::path& path_in) {
    if (path_in.empty()) return false;
    const fs::path path = dir_form(path_in);
    std::vector<fs::path> missing;
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;  // mkdir below reports what is wrong
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    bool created = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) == 0) {
            // The mode given to mkdir() is masked by the umask.
            if (::chmod(it->c_str(), 0700) != 0) return fail(Error::from_errno().context(it->string()));
            created = it->native() == path.native();
        } else if (errno != EEXIST) {
            return fail(Error::from_errno().context(fmt::format("creating {}", it->string())));
        }
    }
    return created;
}

Result<void> create_private_dir_all(const fs::path& path_in, std::string_view what) {
    // An empty path is the working directory: it exists and is not narrowed.
    if (path_in.empty()) return {};
    const fs::path path = dir_form(path_in);
    auto created = create_missing_dirs(path);
    if (!created) return fail(created.error());
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno().context(path.string()));
    if (!S_ISDIR(st.st_mode)) return failf("{} {} is not a directory", what, path.string());
    if (st.st_uid != ::geteuid()) return failf("{} {} belongs to another user", what, path.string());
    // Narrowing a shared directory such as /tmp would break everyone else's use of it.
    if (!*created && (st.st_mode & S_ISVTX)) return failf("{} {} is shared; choose a private one", what, path.string());
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        return fail(Error::from_errno().context(path.string()));
    return {};
}

Result<void> write_standard_output(std::string_view text) {
    errno = 0;
    int err = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) < text.size()) err = errno;
    if (std::fflush(stdout) != 0 && err == 0) err = errno;
    if (err == 0 && !std::ferror(stdout)) return {};
    std::clearerr(stdout);
    if (err == EPIPE) return fail(Error(std::string(kStdoutReaderGone), EPIPE));
    return fail(Error::from_errno(err ? err : EIO));
}

bool stdout_reader_gone(const Error& e) {
    return e.os_code == EPIPE && std::string_view(e.message).ends_with(kStdoutReaderGone);
}

namespace {

Error stdout_unwritten_said(const Error& wrote, std::string_view after) {
    if (stdout_reader_gone(wrote)) return wrote;
    return Error(fmt::format("could not write the output to standard output ({}){}", wrote.message, after),
                 wrote.os_code);
}

}  // namespace

Result<void> write_command_output(std::string_view text, std::string_view after) {
    auto wrote = write_standard_output(text);
    if (!wrote) return fail(stdout_unwritten_said(wrote.error(), after));
    return {};
}

void CommandOutput::write(std::string_view text) {
    if (failed_) return;
    if (auto wrote = write_standard_output(text); !wrote) failed_ = wrote.error();
}

Result<void> CommandOutput::result(std::string_view after) const {
    if (failed_) return fail(stdout_unwritten_said(*failed_, after));
    return {};
}

Error CommandOutput::beside(Error failed) const {
    if (!failed_ || stdout_reader_gone(*failed_)) return failed;
    failed.message += fmt::format("\n(and the output could not be written to standard output: {})", failed_->message);
    return failed;
}

void print_out(std::string_view text) { (void)write_standard_output(text); }

void print_err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int open_beneath_once(int dirfd, const std::string& rel, int flags, bool confined) {
    struct open_how how {};
    how.flags = uint64_t(unsigned(flags | O_CLOEXEC));
    how.resolve = confined ? (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) : 0;
    // EAGAIN: a rename elsewhere raced the walk; the kernel asks for another try.
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return int(fd);
        if ((errno == EINTR || errno == EAGAIN) && tries < 16) continue;
        return -errno;
    }
}

}  // namespace tarn::plat
