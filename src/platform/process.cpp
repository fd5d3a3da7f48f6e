#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/host.hpp"
#include "platform/stophold.hpp"

extern char** environ;

namespace tarn::plat {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace detail {

// What every copy of a Child shares: the pid, its pidfd and, once reaped, its status. The mutex
// makes "not reaped yet" and "signal it" one step, so a reaped (and possibly reused) pid is never
// signalled.
struct ChildState {
    std::mutex mu;
    pid_t pid = -1;
    int pidfd = -1;
    std::optional<ExitStatus> status;
    // Runs under the reaping guard: killing it is asking the guard, which kills what is below it.
    bool guarded = false;

    ~ChildState() {
        if (!status && pid > 0) {
            int st;
            ::waitpid(pid, &st, WNOHANG);
        }
        if (pidfd >= 0) ::close(pidfd);
    }
};

}  // namespace detail

namespace {

using detail::ChildState;

// What asks a guard to end everything below it, and what this process's death sends it: a signal
// of its own, so the stop signals passed to the guarded group reach the program and leave the
// guard waiting for it. Read once before any fork, where a first read could take a lock.
int guard_end_signal() {
    static const int sig = SIGRTMIN + 1;
    return sig;
}

ExitStatus decode(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    return s;
}

// Reaps the child when it has ended. Nothing while it runs.
Result<std::optional<ExitStatus>> reap(ChildState& s) {
    std::lock_guard lk(s.mu);
    if (s.status) return s.status;
    int st = 0;
    pid_t r;
    do r = ::waitpid(s.pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return fail(Error::from_errno().context(fmt::format("waiting for process {}", s.pid)));
    if (r == 0) return std::optional<ExitStatus>();
    s.status = decode(st);
    return s.status;
}

// True once the child has ended, without reaping it: an unreaped child keeps its pid and process
// group id reserved, so its group can still be signalled safely.
bool has_ended(ChildState& s) {
    std::lock_guard lk(s.mu);
    if (s.status) return true;
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, id_t(s.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid != 0;
}

Result<void> signal_locked(ChildState& s, bool group, int sig) {
    std::lock_guard lk(s.mu);
    if (s.status) return {};
    // Killed outright, the guard would leave behind what has left the group; asked, it ends all.
    if (s.guarded && sig == SIGKILL) {
        sig = guard_end_signal();
        group = false;
    }
    if (::kill(group ? -s.pid : s.pid, sig) != 0 && errno != ESRCH)
        return fail(Error::from_errno().context(fmt::format("signalling process {}", s.pid)));
    return {};
}

// Waits until the child has ended, without reaping it.
asio::awaitable<Result<void>> async_ended(std::shared_ptr<ChildState> s) {
    auto ex = co_await asio::this_coro::executor;
    if (s->pidfd >= 0) {
        int fd = ::fcntl(s->pidfd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            asio::posix::stream_descriptor sd(ex, fd);
            while (!has_ended(*s)) {
                auto [ec] = co_await sd.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
                if (ec) co_return fail(Error(ec.message(), ec.value()));
            }
            co_return Result<void>{};
        }
    }
    // No pidfd (an old kernel or a sandbox without it): poll with a growing interval.
    asio::steady_timer t(ex);
    auto delay = 1ms;
    while (!has_ended(*s)) {
        t.expires_after(delay);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(Error(ec.message(), ec.value()));
        delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
    co_return Result<void>{};
}

// Waits for the child's end for at most `grace`.
asio::awaitable<void> wait_ended_for(std::shared_ptr<ChildState> s, std::chrono::milliseconds grace) {
    asio::steady_timer t(co_await asio::this_coro::executor, grace);
    co_await (async_ended(s) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
}

std::mutex g_path_mu;
std::optional<std::string> g_path_kept;

std::vector<std::string> child_environment(const SpawnOptions& o) {
    std::map<std::string, std::string> env;
    if (!o.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
        std::lock_guard lock(g_path_mu);
        if (g_path_kept) env["PATH"] = *g_path_kept;
    }
    for (const auto& [k, v] : o.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& kv : env)
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
            return kv.substr(name.size() + 1);
    return std::nullopt;
}

// Owns the posix_spawn attribute objects for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

// A start by fork and exec for a child bound to this thread's life (PR_SET_PDEATHSIG). Between
// fork and exec only async-signal-safe calls run: this process has other threads. An exec failure
// comes back through a close-on-exec pipe as the child's errno; 0 is returned once the exec took.
//
// With a gate (`gate` the pipe's two ends), the child waits before its exec for one byte on the
// gate's read end and ends without running anything when the pipe closes instead: the parent's
// death closes it. The exec's report is then not waited for here: its read end goes to `report_out`.
// ---- The reaping guard -------------------------------------------------------------------------
//
// A child whose whole tree must end with this process runs under a guard: the forked copy of this
// process that sits between it and the program. The guard is a child subreaper, so every process
// the program starts stays below it whatever it does (a `setsid`, a double fork): an orphan is
// handed to the guard, not to init. Told to end (this process's death reaches it as the end
// signal, and the helpers below send it that where they would kill the group), it kills every
// process below it until none is left, then ends. The stop signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) that reach the guard's group reach the program too: the guard leaves them to it and
// waits, so a program can release what it holds before it ends, and then everything it left goes.
// It needs no privilege. Only what is async-signal-safe runs here: this is the copy of a threaded
// process, so no allocation, no locks, raw system calls.

struct GuardScan {
    struct Pair {
        pid_t pid, ppid;
    };
    static constexpr size_t kPairs = size_t(1) << 17;
    static constexpr size_t kPidBits = size_t(1) << 22;  // the largest pid_max Linux allows
    Pair* pairs = nullptr;
    uint8_t* below = nullptr;  // a bit per pid: below the guard
};

// The parent of `pid` from /proc/<pid>/stat, or -1.
pid_t guard_parent_of(pid_t pid) {
    char path[40], buf[512];
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = char('0' + v % 10);
    const char prefix[] = "/proc/";
    size_t at = 0;
    for (const char* c = prefix; *c; ++c) path[at++] = *c;
    while (n > 0) path[at++] = digits[--n];
    for (const char* c = "/stat"; *c; ++c) path[at++] = *c;
    path[at] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return -1;
    buf[got] = '\0';
    // The name in parentheses may hold anything, a ')' included: the fields follow the last one.
    const char* close = nullptr;
    for (const char* c = buf; *c; ++c)
        if (*c == ')') close = c;
    if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') return -1;
    pid_t ppid = 0;
    for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
    return ppid;
}

// Renames the guard as tools see it: a copy of this process would otherwise carry its command
// line, and whatever finds this process by its words (a supervisor looking for its daemon) would
// take the guard for it. The words live in this copy's own memory, where the kernel reads them.
void guard_retitle() {
    char buf[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return;
    buf[got] = '\0';
    const char* c = nullptr;
    for (const char* p = buf; *p; ++p)
        if (*p == ')') c = p;
    if (!c) return;
    // After the name come field 3 onwards; the words' bounds are fields 48 and 49.
    unsigned long fields[2] = {0, 0};
    int field = 2;
    for (const char* p = c + 1; *p && field < 49; ++p) {
        if (*p != ' ') continue;
        ++field;
        if (field < 48) continue;
        unsigned long v = 0;
        for (const char* q = p + 1; *q >= '0' && *q <= '9'; ++q) v = v * 10 + unsigned(*q - '0');
        fields[field - 48] = v;
    }
    if (fields[0] == 0 || fields[1] <= fields[0]) return;
    char* words = reinterpret_cast<char*>(fields[0]);
    const size_t size = fields[1] - fields[0];
    static constexpr char kTitle[] = "tarn-reaping-guard";
    std::memset(words, 0, size);
    std::memcpy(words, kTitle, std::min(size - 1, sizeof kTitle - 1));
    (void)::prctl(PR_SET_NAME, "tarn-guard");
}

// One look at the process table: marks what is below the guard and kills it. How many it found.
size_t guard_kill_below(GuardScan& scan, pid_t self) {
    struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[];
    };
    size_t count = 0;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    alignas(8) char buf[16384];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
            off += d->reclen;
            pid_t pid = 0;
            const char* c = d->name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 0 || size_t(pid) >= GuardScan::kPidBits || count >= GuardScan::kPairs) continue;
            const pid_t ppid = guard_parent_of(pid);
            if (ppid > 0) scan.pairs[count++] = {pid, ppid};
        }
    }
    ::close(dir);
    std::memset(scan.below, 0, GuardScan::kPidBits / 8);
    auto is_below = [&](pid_t p) { return p == self || (scan.below[size_t(p) / 8] >> (p % 8) & 1) != 0; };
    size_t found = 0;
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i = 0; i < count; ++i) {
            const auto [pid, ppid] = scan.pairs[i];
            if (pid == self || is_below(pid) || size_t(ppid) >= GuardScan::kPidBits || !is_below(ppid)) continue;
            scan.below[size_t(pid) / 8] |= uint8_t(1u << (pid % 8));
            grew = true;
            ++found;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const pid_t pid = scan.pairs[i].pid;
        if (pid == self || !is_below(pid)) continue;
        // Held by its pidfd and asked again whose it is, so a pid that ended and was given to
        // another process meanwhile is never signalled.
        const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        const pid_t ppid = guard_parent_of(pid);
        if (ppid > 0 && size_t(ppid) < GuardScan::kPidBits && is_below(ppid))
            (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
    return found;
}

// Kills everything below the guard and reaps what is handed to it, until it has no child left.
// Whatever runs below the guard has a live line of parents up to it (an orphan is handed to the
// guard, its subreaper), so a guard with no child has nothing below it: the process table is read
// only when the program left something, not at the end of every run, where reading it cost a
// file read per process on the machine.
void guard_end_all(GuardScan& scan, pid_t self) {
    // Reaps what has ended; true once the guard has no child left.
    auto none_left = [] {
        int st = 0;
        pid_t w;
        while ((w = ::waitpid(-1, &st, WNOHANG)) > 0) {
        }
        return w < 0 && errno == ECHILD;
    };
    for (int round = 0; round < 20000; ++round) {
        if (none_left()) return;
        guard_kill_below(scan, self);
        if (none_left()) return;
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Ends the guard as the program ended: its exit code, or the signal that killed it (without a
// core file: the program's own was its to leave).
[[noreturn]] void guard_exit_as(int st) {
    if (!WIFSIGNALED(st)) ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 127);
    const int sig = WTERMSIG(st);
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

[[noreturn]] void guard_run(const char* program, char* const* argv, char* const* envp, int report, int end_sig) {
    const pid_t self = ::getpid();
    auto die = [&](int e) {
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    };
    sigset_t watch, none;
    sigemptyset(&watch);
    sigemptyset(&none);
    for (int sig : {end_sig, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&watch, sig);
    ::sigprocmask(SIG_BLOCK, &watch, nullptr);
    // The handlers are this process's, which no exec reset here; the signals are waited for.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {end_sig, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    // This copy never execs, so nothing closes on exec: it lets go of this process's sockets and
    // files itself, or a peer of this process would never see a connection close.
    for (const auto& [from, to] : {std::pair<unsigned, unsigned>{3u, unsigned(report) - 1},
                                  std::pair<unsigned, unsigned>{unsigned(report) + 1, ~0u}})
        if (from <= to && ::syscall(SYS_close_range, from, to, 0u) != 0)
            for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(int(fd));
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die(errno);
    guard_retitle();
    GuardScan scan;
    void* mem = ::mmap(nullptr, GuardScan::kPairs * sizeof(GuardScan::Pair) + GuardScan::kPidBits / 8,
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) die(errno);
    scan.pairs = static_cast<GuardScan::Pair*>(mem);
    scan.below = reinterpret_cast<uint8_t*>(scan.pairs + GuardScan::kPairs);
    const pid_t prog = ::fork();
    if (prog < 0) die(errno);
    if (prog == 0) {
        // Should the guard itself be killed outright, the program at least does not stay.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
        if (::getppid() != self) ::_exit(127);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program, argv, envp);
        die(errno);
    }
    ::close(report);
    // The streams are the program's: without the guard's copies, their readers see the end when
    // the program's tree lets go of them.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::close(null);
    }
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&watch, &info);
        if (sig < 0) continue;
        if (sig == end_sig) {
            guard_end_all(scan, self);
            ::kill(self, SIGKILL);
            ::_exit(128 + SIGKILL);
        }
        // A stop signal is the program's to act on; the guard waits for its end.
        if (sig != SIGCHLD) continue;
        int st = 0;
        pid_t w;
        while ((w = ::waitpid(-1, &st, WNOHANG)) > 0) {
            if (w != prog) continue;
            // What the program left running ends with it.
            guard_end_all(scan, self);
            guard_exit_as(st);
        }
    }
}

int fork_exec_bound(pid_t& pid, const std::string& program, char* const* argv, char* const* envp, const int fds[3],
                    const bool null_stream[3], bool new_session, bool new_group, const std::filesystem::path& cwd,
                    int death_signal, bool reaping_guard, const int* gate = nullptr, int* report_out = nullptr) {
    const int end_sig = guard_end_signal();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = ::getpid();
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();
    pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return e;
    }
    if (pid == 0) {
        auto die = [&](int e) {
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        };
        ::close(report[0]);
        // The gate's write end stays with the parent alone, or its death would not close the pipe.
        if (gate) ::close(gate[1]);
        if (death_signal != 0) {
            if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) die(errno);
            // The parent may have died before the request took effect.
            if (::getppid() != parent) ::_exit(127);
        }
        if (new_session) ::setsid();
        else if (new_group) ::setpgid(0, 0);
        for (int i = 0; i < 3; ++i) {
            int fd = fds[i];
            if (null_stream[i]) {
                fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
                if (fd < 0) die(errno);
            }
            if (fd >= 0 && fd != i && ::dup2(fd, i) < 0) die(errno);
            if (fd >= 0 && fd == i) ::fcntl(i, F_SETFD, 0);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Nothing but the three standard streams crosses into the child.
        if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (dir && ::chdir(dir) != 0) die(errno);
        if (gate) {
            char go = 0;
            ssize_t got;
            do {
                got = ::read(gate[0], &go, 1);
            } while (got < 0 && errno == EINTR);
            if (got != 1) ::_exit(127);
        }
        if (reaping_guard) guard_run(program.c_str(), argv, envp, report[1], end_sig);
        ::execve(program.c_str(), argv, envp);
        die(errno);
    }
    ::close(report[1]);
    // Made here as well as in the child, so the group exists once this returns, whichever runs first.
    if (new_group && !new_session) (void)::setpgid(pid, pid);
    if (report_out) {
        *report_out = report[0];
        return 0;
    }
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == ssize_t(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return child_errno ? child_errno : ECHILD;
    }
    return 0;
}

// Past `limit` bytes the read stops there, notes it in `over` and cancels `cut`, so the run ends
// as at its time-out rather than holding whatever the child goes on printing.
asio::awaitable<void> read_into(asio::posix::stream_descriptor& sd, std::string& out, size_t limit = SIZE_MAX,
                                bool* over = nullptr, asio::steady_timer* cut = nullptr) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.append(buf.data(), n);
        if (out.size() > limit) {
            out.resize(limit);
            *over = true;
            cut->cancel();
            break;
        }
        if (ec) break;
    }
}

asio::awaitable<void> write_and_close(std::optional<asio::posix::stream_descriptor>& sd, const std::string& data) {
    if (!sd) co_return;
    // A child that exits without reading its input is not an error here; its status tells.
    co_await asio::async_write(*sd, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    sd->close(ec);
}

// Kills (the group of) a child whose run was abandoned before it was reaped, and reaps it: a task
// cancelled while it waited, or dropped with its runtime, must not leave the child running unseen.
struct KillUnlessReaped {
    Child& child;
    ~KillUnlessReaped() {
        if (!child.state) return;
        {
            std::lock_guard lk(child.state->mu);
            if (child.state->status) return;
        }
        (void)signal_locked(*child.state, child.leads_group, SIGKILL);
        (void)plat::wait(child);
    }
};

// Which end came first for a run that may be cut short: 1 the timeout, 2 the stop descriptor. When
// the output ends first these waits are cancelled, and they take that as a value: thrown, the
// cancellation unwound through every frame of the run, and an idle daemon kept the unwind tables
// it read for that resident.
asio::awaitable<int> capture_cutoff(asio::steady_timer& t, std::optional<asio::posix::stream_descriptor>& stop) {
    if (!stop) {
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return 1;
    }
    auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       stop->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0 ? 1 : 2;
}

asio::awaitable<Result<Captured>> capture_on_strand(SpawnOptions opts, CaptureOptions copts) {
    opts.in = copts.input ? Stdio::pipe : Stdio::null;
    opts.out = Stdio::pipe;
    opts.err = Stdio::pipe;
    std::optional<StopHold> hold;
    if (copts.pass_stops) {
        hold.emplace();
        // Asked to stop before anything ran: nothing is started.
        StopHold::exit_if_stopped();
        copts.stop_fd = hold->descriptor();
        opts.new_process_group = true;
    }
    // Only a child that leads its own group can be killed together with what it started.
    if (copts.timeout || copts.stop_fd >= 0 || copts.max_output) opts.new_process_group = true;
    auto child = spawn(opts);
    if (!child) co_return fail(child.error());
    KillUnlessReaped abandon_guard{*child};
    auto ex = co_await asio::this_coro::executor;
    auto outs = pipe_stream(ex, std::move(child->out));
    auto errs = pipe_stream(ex, std::move(child->err));
    std::optional<asio::posix::stream_descriptor> ins;
    if (copts.input) ins.emplace(pipe_stream(ex, std::move(child->in)));
    static const std::string kNone;
    const std::string& input = copts.input ? *copts.input : kNone;

    Captured cap;
    if (copts.timeout || copts.stop_fd >= 0 || copts.max_output) {
        asio::steady_timer t(ex);
        if (copts.timeout) t.expires_after(*copts.timeout);
        else t.expires_at(asio::steady_timer::time_point::max());
        // A copy of the descriptor: the run's wait must not close the caller's.
        std::optional<asio::posix::stream_descriptor> stop;
        if (copts.stop_fd >= 0) {
            const int copy = ::fcntl(copts.stop_fd, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) stop.emplace(ex, copy);
        }
        const size_t limit = copts.max_output.value_or(SIZE_MAX);
        bool over[2] = {false, false};
        auto r = co_await ((read_into(outs, cap.out, limit, &over[0], &t) &&
                            read_into(errs, cap.err, limit, &over[1], &t) && write_and_close(ins, input)) ||
                           capture_cutoff(t, stop));
        // An overflow cancels the timer, which ends the wait as a time-out would: told apart here.
        cap.overflowed = over[0] || over[1];
        if (r.index() == 1 && !cap.overflowed) {
            cap.timed_out = std::get<1>(r) == 1;
            cap.stopped = std::get<1>(r) == 2;
        }
    } else {
        co_await (read_into(outs, cap.out) && read_into(errs, cap.err) && write_and_close(ins, input));
    }
    // The end is chosen first and awaited after: g++ 12 builds a conditional around a co_await
    // wrongly (scripts/check-coawait), and once ran both ends of a run that ended by itself.
    const int held = cap.stopped && hold ? StopHold::noted() : 0;
    Result<ExitStatus> st;
    if (held)
        // A held stop goes to the group as it came, with the hold's grace.
        st = co_await async_end(*child, held, StopHold::kGrace);
    else if (cap.timed_out || cap.stopped || cap.overflowed)
        st = co_await async_kill(*child, copts.grace);
    else
        st = co_await async_wait(*child);
    if (!st) co_return fail(st.error());
    cap.status = *st;
    co_return cap;
}

}  // namespace

void process_path_set(std::string path) {
    std::lock_guard lock(g_path_mu);
    g_path_kept = std::move(path);
}

std::optional<std::string> process_path() {
    {
        std::lock_guard lock(g_path_mu);
        if (g_path_kept) return g_path_kept;
    }
    const char* v = std::getenv("PATH");
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string describe(const ExitStatus& s) {
    if (s.signal != 0) return fmt::format("killed by signal {} ({})", s.signal, ::strsignal(s.signal));
    return fmt::format("exit status {}", s.code);
}

std::optional<fs::path> find_program(std::string_view name, std::optional<std::string> path_var) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    if (!path_var) {
        size_t n = ::confstr(_CS_PATH, nullptr, 0);
        std::string def(n, '\0');
        if (n > 0) ::confstr(_CS_PATH, def.data(), n);
        def.resize(def.find('\0') == std::string::npos ? def.size() : def.find('\0'));
        path_var = def.empty() ? "/usr/bin:/bin" : def;
    }
    std::string_view rest = *path_var;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry means the working directory, as for the shell.
        fs::path cand = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        struct stat st{};
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<Child> spawn(const SpawnOptions& o) {
    if (o.argv.empty() || o.argv[0].empty()) return fail("cannot run a program: the argument vector is empty");
    const std::string& name = o.argv[0];
    std::vector<std::string> envs = child_environment(o);

    std::string program = name;
    if (name.find('/') == std::string::npos) {
        auto found = find_program(name, env_lookup(envs, "PATH"));
        if (!found) return failf("cannot run {}: not found on PATH", name);
        program = found->string();
    }
    if (!o.cwd.empty()) {
        struct stat st{};
        if (::stat(o.cwd.c_str(), &st) != 0)
            return fail(Error::from_errno().context(fmt::format("cannot run {}: working directory {}", name, o.cwd.string())));
        if (!S_ISDIR(st.st_mode))
            return failf("cannot run {}: working directory {} is not a directory", name, o.cwd.string());
    }

    for (int i = 0; i < 3; ++i) {
        const Stdio mode = i == 0 ? o.in : i == 1 ? o.out : o.err;
        if (mode == Stdio::file && o.files[i] < 0) return failf("cannot run {}: no file given for stream {}", name, i);
    }

    // Pipes: [0] read end, [1] write end; the child's end is dup2'ed onto its stream.
    UniqueFd child_end[3], parent_end[3];
    const Stdio modes[3] = {o.in, o.out, o.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::pipe) continue;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::from_errno().context("cannot create a pipe"));
        if (i == 0) { child_end[i].reset(p[0]); parent_end[i].reset(p[1]); }
        else { child_end[i].reset(p[1]); parent_end[i].reset(p[0]); }
    }

    bool no_terminal = o.detached || console_window_absent();
    SpawnSetup ss;
    for (int i = 0; i < 3; ++i) {
        int flags = i == 0 ? O_RDONLY : O_WRONLY;
        switch (modes[i]) {
            case Stdio::pipe: posix_spawn_file_actions_adddup2(&ss.fa, child_end[i].get(), i); break;
            case Stdio::null: posix_spawn_file_actions_addopen(&ss.fa, i, "/dev/null", flags, 0); break;
            case Stdio::file: posix_spawn_file_actions_adddup2(&ss.fa, o.files[i], i); break;
            case Stdio::inherit:
                if (o.detached) posix_spawn_file_actions_addopen(&ss.fa, i, "/dev/null", flags, 0);
                break;
        }
    }
    // Nothing but the three standard streams crosses into the child.
    posix_spawn_file_actions_addclosefrom_np(&ss.fa, 3);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&ss.fa, o.cwd.c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, pipe_default;
    sigemptyset(&none);
    sigemptyset(&pipe_default);
    // This program ignores SIGPIPE; an ignored signal would survive exec and break pipelines.
    sigaddset(&pipe_default, SIGPIPE);
    posix_spawnattr_setsigmask(&ss.attr, &none);
    posix_spawnattr_setsigdefault(&ss.attr, &pipe_default);
    if (no_terminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (o.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&ss.attr, 0);
    }
    posix_spawnattr_setflags(&ss.attr, flags);

    std::vector<std::string> argv = o.argv;
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    UniqueFd gate_read, gate_write, start_report;
    if (o.start_gated) {
        int g[2];
        if (::pipe2(g, O_CLOEXEC) != 0) return fail(Error::from_errno().context("cannot create a pipe"));
        gate_read.reset(g[0]);
        gate_write.reset(g[1]);
    }
    if (o.die_with_parent || o.group_dies_with_parent || o.start_gated) {
        int fds[3] = {-1, -1, -1};
        for (int i = 0; i < 3; ++i)
            fds[i] = modes[i] == Stdio::pipe ? child_end[i].get() : modes[i] == Stdio::file ? o.files[i] : -1;
        const bool null_stream[3] = {modes[0] == Stdio::null || (modes[0] == Stdio::inherit && o.detached),
                                     modes[1] == Stdio::null || (modes[1] == Stdio::inherit && o.detached),
                                     modes[2] == Stdio::null || (modes[2] == Stdio::inherit && o.detached)};
        const int gate[2] = {gate_read.get(), gate_write.get()};
        int report = -1;
        const int death = o.group_dies_with_parent ? guard_end_signal() : o.die_with_parent ? SIGKILL : 0;
        rc = fork_exec_bound(pid, program, cargv.data(), cenv.data(), fds, null_stream, no_terminal,
                             o.new_process_group || o.group_dies_with_parent, o.cwd, death,
                             o.group_dies_with_parent, o.start_gated ? gate : nullptr,
                             o.start_gated ? &report : nullptr);
        start_report.reset(report);
    } else {
        rc = ::posix_spawn(&pid, program.c_str(), &ss.fa, &ss.attr, cargv.data(), cenv.data());
    }
    if (rc != 0) return fail(Error::from_errno(rc).context(fmt::format("cannot run {}", name)));

    Child c;
    c.pid = pid;
    c.leads_group = no_terminal || o.new_process_group;
    c.in = std::move(parent_end[0]);
    c.out = std::move(parent_end[1]);
    c.err = std::move(parent_end[2]);
    c.state = std::make_shared<ChildState>();
    c.state->pid = pid;
    c.state->guarded = o.group_dies_with_parent;
    c.state->pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (c.state->pidfd >= 0) ::fcntl(c.state->pidfd, F_SETFD, FD_CLOEXEC);
    c.start_gate = std::move(gate_write);
    c.start_report = std::move(start_report);
    return c;
}

Result<void> start_release(Child& c) {
    if (!c.start_gate) return Result<void>{};
    const char go = 1;
    ssize_t n;
    do {
        n = ::write(c.start_gate.get(), &go, 1);
    } while (n < 0 && errno == EINTR);
    const int write_errno = n == 1 ? 0 : errno;
    c.start_gate.reset();
    int child_errno = 0;
    ssize_t got = 0;
    if (c.start_report) {
        do {
            got = ::read(c.start_report.get(), &child_errno, sizeof child_errno);
        } while (got < 0 && errno == EINTR);
        c.start_report.reset();
    }
    if (got == ssize_t(sizeof child_errno))
        return fail(Error::from_errno(child_errno ? child_errno : ECHILD).context("cannot run the program"));
    if (write_errno) return fail(Error::from_errno(write_errno).context("cannot let the program start"));
    return Result<void>{};
}

Child child_adopt(pid_t pid, bool leads_group) {
    Child c;
    c.pid = pid;
    c.leads_group = leads_group;
    c.state = std::make_shared<ChildState>();
    c.state->pid = pid;
    c.state->pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (c.state->pidfd >= 0) ::fcntl(c.state->pidfd, F_SETFD, FD_CLOEXEC);
    return c;
}

std::vector<std::string> spawn_environment(const SpawnOptions& opts) { return child_environment(opts); }

int exit_descriptor(const Child& c) { return c.state ? c.state->pidfd : -1; }

bool has_ended(const Child& c) { return !c.state || has_ended(*c.state); }

std::optional<ExitStatus> try_wait(Child& c) {
    auto r = reap(*c.state);
    return r ? *r : std::nullopt;
}

std::optional<ExitStatus> try_wait_ending_group(Child& c) {
    if (!has_ended(*c.state)) return std::nullopt;
    if (c.leads_group) (void)signal_locked(*c.state, true, SIGKILL);
    return try_wait(c);
}

UniqueFd child_pidfd(const Child& c) {
    if (!c.state) return UniqueFd();
    std::lock_guard lk(c.state->mu);
    return UniqueFd(c.state->pidfd >= 0 ? ::fcntl(c.state->pidfd, F_DUPFD_CLOEXEC, 0) : -1);
}

Result<ExitStatus> wait(Child& c) {
    auto& s = *c.state;
    for (;;) {
        {
            std::lock_guard lk(s.mu);
            if (s.status) return *s.status;
        }
        // Wait for the end without reaping, so the state's lock is not held while blocking.
        siginfo_t info{};
        int r = ::waitid(P_PID, id_t(s.pid), &info, WEXITED | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        auto st = reap(s);
        if (!st) return fail(st.error());
        if (*st) return **st;
    }
}

asio::awaitable<Result<ExitStatus>> async_wait(Child& c) {
    auto state = c.state;
    if (auto ended = co_await async_ended(state); !ended) co_return fail(ended.error());
    auto st = reap(*state);
    if (!st) co_return fail(st.error());
    if (!*st) co_return fail("process ended but could not be reaped");
    co_return **st;
}

Result<void> send_signal(Child& c, int sig) { return signal_locked(*c.state, c.leads_group, sig); }

Result<ExitStatus> kill(Child& c, std::chrono::milliseconds grace) {
    if (auto r = send_signal(c, SIGTERM); !r) return fail(r.error());
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!has_ended(*c.state) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The whole group, even when its leader has already left: what it started goes too.
    if (c.leads_group || !has_ended(*c.state)) (void)send_signal(c, SIGKILL);
    return wait(c);
}

asio::awaitable<Result<ExitStatus>> async_kill(Child& c, std::chrono::milliseconds grace) {
    co_return co_await async_end(c, SIGTERM, grace);
}

asio::awaitable<Result<ExitStatus>> async_end(Child& c, int first, std::chrono::milliseconds grace) {
    if (auto r = send_signal(c, first); !r) co_return fail(r.error());
    auto ex = co_await asio::this_coro::executor;
    // The race's cancellation and completions must not run side by side on two threads.
    co_await asio::co_spawn(asio::make_strand(ex), wait_ended_for(c.state, grace), asio::use_awaitable);
    if (c.leads_group || !has_ended(*c.state)) (void)send_signal(c, SIGKILL);
    co_return co_await async_wait(c);
}

asio::posix::stream_descriptor pipe_stream(const asio::any_io_executor& ex, UniqueFd fd) {
    return asio::posix::stream_descriptor(ex, fd.release());
}

asio::awaitable<Result<Captured>> async_run_capture(SpawnOptions opts, CaptureOptions copts) {
    // The readers, the writer and the timer of one run share its locals: keep them on one strand.
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), capture_on_strand(std::move(opts), std::move(copts)),
                                      asio::use_awaitable);
}

Result<Captured> run_capture(SpawnOptions opts, const CaptureOptions& copts) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, capture_on_strand(std::move(opts), copts), asio::use_future);
    io.run();
    try {
        return fut.get();
    } catch (const std::exception& e) {
        return fail(Error(e.what()).context("running a child process"));
    }
}

std::optional<std::string> path_with_shim_in(const std::optional<std::string>& shim_dir,
                                             const std::optional<std::string>& path) {
    if (!shim_dir) return std::nullopt;
    if (!path || path->empty()) return *shim_dir;
    std::string out = *shim_dir;
    for (const auto& e : split(*path, ':')) {
        if (e == *shim_dir) continue;
        out += ":";
        out += e;
    }
    return out;
}

namespace {
std::mutex g_shim_mu;
std::shared_ptr<const ShimDirProvider> g_shim_provider;
}  // namespace

void shim_dir_provider_set(ShimDirProvider provider) {
    auto p = provider ? std::make_shared<const ShimDirProvider>(std::move(provider)) : nullptr;
    std::lock_guard lock(g_shim_mu);
    g_shim_provider = std::move(p);
}

std::optional<std::string> path_with_shim(const std::optional<std::string>& path) {
    std::shared_ptr<const ShimDirProvider> provider;
    {
        std::lock_guard lock(g_shim_mu);
        provider = g_shim_provider;
    }
    // Called outside the lock: the provider may take a while, and others build PATHs meanwhile.
    return path_with_shim_in(provider ? (*provider)() : std::nullopt, path);
}

}  // namespace tarn::plat
