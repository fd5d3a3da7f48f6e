// The one way this program starts child processes: an argument vector (never a shell line), an
// environment built from ours with additions and removals (or a full replacement), a working
// directory, each standard stream inherited, /dev/null, a pipe or an open file, an optional process group of its
// own, and an optional detached start. Children are started with posix_spawn, every other
// descriptor closed, SIGPIPE back at its default and no signal blocked.
//
// Terminal rule: a child of a process that has no controlling terminal starts in a session of its
// own (setsid), so it never gets one either; started from a terminal, children share it.
//
// A `Child` is owned by one task at a time; its waiting and signalling functions may be called
// from any thread (a reaped child is never signalled, so a reused pid is never hit).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/result.hpp"

namespace tarn::plat {

namespace asio = boost::asio;

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// `file`: the stream is the descriptor in `SpawnOptions::files` (the caller keeps it open until
// `spawn` returns), so a child can append to a log it shares with others.
enum class Stdio { inherit, null, pipe, file };

struct SpawnOptions {
    // argv[0] without a '/' is looked up on the PATH the child will get; with a '/' it is used as
    // given (a relative one then counts from the child's working directory).
    std::vector<std::string> argv;
    // Additions (a value) and removals (nothing) applied to the starting environment.
    std::map<std::string, std::optional<std::string>> env;
    // Start from an empty environment instead of this process's.
    bool clear_env = false;
    // Empty: this process's working directory.
    std::filesystem::path cwd;
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // The descriptors of the streams set to `Stdio::file`: standard input, output, error.
    int files[3] = {-1, -1, -1};
    // The child leads a process group of its own, so `kill` reaches everything it started.
    bool new_process_group = false;
    // A background start: a session of its own and every inherited standard stream on /dev/null.
    bool detached = false;
    // The child is killed (SIGKILL) when the thread that started it ends, which for the threads of
    // this program's runtime means when this process ends, however it ends: a companion must not
    // outlive the process that answers for it. Started by fork and exec rather than posix_spawn.
    bool die_with_parent = false;
    // The same for everything the child starts: a tree such as an installer's shell, npm and node
    // ends with this process, and what the program leaves running ends when it does. The program
    // runs under a guard (a forked copy of this process, a child subreaper, so nothing below it can
    // leave by `setsid` or a double fork) that this process's death reaches as a signal of its own
    // and that then kills every process below it; `kill` and `send_signal(SIGKILL)` ask the guard
    // the same way. A stop signal sent to the group (`send_signal` with SIGINT, SIGTERM, SIGHUP or
    // SIGQUIT) is left to the program, and what it leaves ends when it does. The program's exit
    // code or the signal that ended it passes through, and a guard that was asked to end reads as
    // killed by SIGKILL.
    bool group_dies_with_parent = false;
    // The child is made (its process, group and streams exist) but runs nothing until
    // `start_release`; should this process end first, the child ends without running the program.
    // For a parent that records the child somewhere before anything may run in it. Started by
    // fork and exec; an exec failure is then reported by `start_release`, not by `spawn`.
    bool start_gated = false;
};

struct ExitStatus {
    int code = -1;   // the exit code when it exited, else -1
    int signal = 0;  // the signal that ended it, else 0
    bool success() const { return signal == 0 && code == 0; }
};
// "exit status 3" or "killed by signal 9 (Killed)".
std::string describe(const ExitStatus& s);

namespace detail {
struct ChildState;
}

// A started child. The pipe ends that were asked for are in `in`/`out`/`err` (the parent's ends:
// write for stdin, read for stdout and stderr); take them before waiting on output. Wait for the
// child (or kill it) before dropping the last copy of the handle, or it stays a zombie until then.
struct Child {
    pid_t pid = -1;
    // The child leads its own process group (a new group or a new session), so signals go to the
    // whole group.
    bool leads_group = false;
    UniqueFd in, out, err;
    std::shared_ptr<detail::ChildState> state;
    // A gated start's gate and the exec's report (see `start_gated`); invalid once released.
    UniqueFd start_gate, start_report;
};

// Finds `name` in the directories of `path_var` (colon-separated; the system's default search path
// when absent): the first regular file with an execute bit.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string> path_var);

// The PATH this process's children start with, widened at daemon start and after each install so
// a program a per-user installer just placed is found at once. It is kept here, under a lock,
// rather than written back with setenv: other threads read the environment while it changes.
// `process_path` is the kept value, else this process's PATH (nothing when that is unset).
void process_path_set(std::string path);
std::optional<std::string> process_path();

// Takes charge of a child this process started by other means (a pseudo-terminal's fork), so it
// is waited for and signalled like any other.
Child child_adopt(pid_t pid, bool leads_group);
// The environment a child started with these options gets, as "NAME=value" entries.
std::vector<std::string> spawn_environment(const SpawnOptions& opts);

// Starts the child. A program that cannot be found or started gives "cannot run <name>: <why>".
Result<Child> spawn(const SpawnOptions& opts);
// Lets a child started with `start_gated` run its program: an error when its exec failed (the
// child has then ended; wait for it as for any other). Nothing to do for a child without a gate.
Result<void> start_release(Child& c);

// A descriptor that polls readable once the child has ended (its pidfd), owned by the handle; -1
// where pidfds are missing. For waiting on a child and other descriptors at once.
int exit_descriptor(const Child& c);

// Whether the child has ended: reaped, or a zombie not yet reaped (one non-reaping wait, no read of
// /proc). Until this handle reaps it, its pid cannot name another process.
bool has_ended(const Child& c);
// The exit status when the child has ended (reaping it), else nothing.
std::optional<ExitStatus> try_wait(Child& c);
// As try_wait, but a child that leads a group has the whole group killed (SIGKILL) once it has
// ended and before it is reaped, so what it left running in the background ends with it (the
// unreaped leader keeps the group id from being handed out again).
std::optional<ExitStatus> try_wait_ending_group(Child& c);
// Blocks until the child ends.
Result<ExitStatus> wait(Child& c);
// A descriptor that polls readable once the child has ended (a copy of its pidfd), for a thread
// that waits on the child and on other descriptors in one poll; invalid where pidfds are missing.
UniqueFd child_pidfd(const Child& c);
// Waits without blocking a thread (pidfd readiness; a short polling timer where pidfds are
// missing). Cancellable; as for every asio operation, cancel it from the strand it runs on.
asio::awaitable<Result<ExitStatus>> async_wait(Child& c);
// Sends `sig` to the child's group when it leads one, else to the child alone. Does nothing once
// the child has been reaped.
Result<void> send_signal(Child& c, int sig);
// SIGTERM, then SIGKILL when the child has not ended after `grace`; returns its status.
Result<ExitStatus> kill(Child& c, std::chrono::milliseconds grace = std::chrono::seconds(2));
asio::awaitable<Result<ExitStatus>> async_kill(Child& c,
                                               std::chrono::milliseconds grace = std::chrono::seconds(2));
// As async_kill, with `first` in place of SIGTERM.
asio::awaitable<Result<ExitStatus>> async_end(Child& c, int first, std::chrono::milliseconds grace);

// Turns an owned pipe end into an asynchronous stream on `ex`.
asio::posix::stream_descriptor pipe_stream(const asio::any_io_executor& ex, UniqueFd fd);

struct CaptureOptions {
    // Written to the child's standard input, which is then closed (stdin is /dev/null when absent).
    std::optional<std::string> input;
    // When it elapses the child's group is killed (SIGTERM, then SIGKILL after `grace`).
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds grace = std::chrono::seconds(2);
    // A descriptor that another thread makes readable to end the run early: the child's group is
    // then killed as at the timeout (the child gets a group of its own). -1: none. The caller
    // keeps it open for the whole run.
    int stop_fd = -1;
    // A user's command: the run holds this program's stop signals (see `StopHold`), passes one
    // that comes to the child's group and, in the foreground, this program exits once the group
    // has ended; in the daemon the runtime's stop reaches the group as SIGTERM. Not together with
    // `stop_fd`.
    bool pass_stops = false;
    // The most of standard output, and of standard error, that is kept. A child that prints more
    // has its group killed as at the timeout, and the run reports `overflowed` with what came up
    // to the bound: for output another party chooses, which must not be held at any length.
    std::optional<size_t> max_output;
};

struct Captured {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool stopped = false;  // ended through `stop_fd`
    bool overflowed = false;  // ended for printing past `max_output`
};

// Runs the child to completion with stdout and stderr captured (and stdin as asked). With a
// timeout the child gets a process group of its own. The output read before a time-out is kept.
// run_capture blocks the calling thread (it runs a private event loop); coroutines use
// async_run_capture.
Result<Captured> run_capture(SpawnOptions opts, const CaptureOptions& copts = {});
asio::awaitable<Result<Captured>> async_run_capture(SpawnOptions opts, CaptureOptions copts = {});


// PATH with `shim_dir` in front once; nothing without a shim directory.
std::optional<std::string> path_with_shim_in(const std::optional<std::string>& shim_dir,
                                             const std::optional<std::string>& path);
// The directory whose `tarn` the processes this program starts find first (the daemon's session
// PATH binary), asked each time a child's PATH is built; it may block briefly (it can install a
// changed program). The daemon installs it at start-up; until then there is none.
using ShimDirProvider = std::function<std::optional<std::string>()>;
void shim_dir_provider_set(ShimDirProvider provider);
// `path` with the provider's directory in front; nothing when there is no directory, so a child
// keeps the PATH it inherits.
std::optional<std::string> path_with_shim(const std::optional<std::string>& path);

}  // namespace tarn::plat
