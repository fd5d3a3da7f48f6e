// Running one shell command on a workspace host over the mesh and following it to its end: the
// client of the host's exec engine (machine methods `run`, `execTail`, `execStatus`). The aim is
// honesty across an unreliable route: a request that may have been lost is repeated only because
// its idempotency key makes a repeat harmless, a stalled command is told apart from a lost one,
// and output that provably went missing is refused rather than passed off as complete.
// Nothing is kept between runs; each run is one coroutine with no shared state. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "mesh/link/nodes.hpp"

namespace tarn::remote {

// The host a run addresses: every call goes to `service_id`; `name` is what the messages call it;
// `presence` is the listing's word ("unreachable" when the listing gave none).
struct HostTarget {
    std::string service_id;
    std::string name;
    std::string presence;
};
HostTarget host_target_from_node(const mesh::Node& node);

struct RemoteExecOptions {
    std::optional<uint64_t> max_secs;      // the host's ceiling; the client gives up 10 s after it
    std::vector<std::string> allow_list;   // sent as `allow` when not empty
    std::optional<std::string> work_dir;   // sent as `cwd`
    std::optional<std::string> idempotency_key;  // a fresh one when absent
    bool quiet = true;                     // no waiting notes, no note on a failed status check
    bool allow_truncated = false;          // output lost in transit or cut by the host warns instead of failing
    bool capture_stderr = false;           // collect standard error instead of printing it
    // Who runs the command, for the texts of a loss, a cut or a wait: they begin "{caller}: " (no
    // name when empty), and only a caller that has `--allow-truncated` is told of it.
    std::string caller;
    bool offers_allow_truncated = false;
    // The words for the host's cut, for a caller whose output is a file rather than a command's
    // output: given the host's cap and the bytes it cut (when it said) and the bytes that arrived.
    std::function<std::string(std::optional<uint64_t> cap, std::optional<uint64_t> dropped, uint64_t received)>
        word_cut;
};

struct RemoteExecOutcome {
    std::optional<std::string> captured_stdout;  // only when asked for
    std::optional<std::string> captured_stderr;  // only when asked for
    int64_t exit_code = 0;                       // the exit record's code; 0 when it has none
};

// "ssh-" and 32 lowercase hex digits of 16 bytes from the system's secure source; a failure of
// that source is an error, never a weaker key, since a guessable or repeated key could replay
// someone else's run.
Result<std::string> new_idempotency_key();

// Awaits `call` for at most `deadline`; past it the call is dropped and the error reads
// "{method}: no reply within {n}s (client deadline)". `call_with_deadline_b` is the same function.
boost::asio::awaitable<Result<Json>> call_with_deadline(std::chrono::seconds deadline, std::string method,
                                                        boost::asio::awaitable<Result<Json>> call);
inline constexpr auto* call_with_deadline_b = &call_with_deadline;

// "{host}: {method}", the label of every retry note.
std::string call_label(std::string_view host, std::string_view method);

// The `run` request: command, cwd (when given), idempotencyKey, allow (when not empty), maxSecs
// (when given), in that order.
Json exec_run_request(std::string_view command, const RemoteExecOptions& options, std::string_view key);

// What a run goes through: the machine call (one request object, a client deadline), the clock,
// the pause between polls and the two standard streams. `exec_plane_for` gives the real ones; a
// test hands in its own to drive the clock and the host.
struct ExecPlane {
    std::function<boost::asio::awaitable<Result<Json>>(std::string method, Json request, std::chrono::seconds deadline)>
        call;
    // `execTail`, its answer as the text it came in, unread: the run reads it on the blocking pool.
    // Failures as `call`'s; a call the run no longer needs is stopped by cancellation.
    std::function<boost::asio::awaitable<Result<std::string>>(Json request, std::chrono::seconds deadline)> tail;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    // Output that cannot be written ends the run: its error, never a run reported whole. The two
    // are called one at a time, but not always on the thread of the calls: a page is shown from a
    // thread of the blocking pool while the next one is asked for.
    std::function<Result<void>(std::string_view)> out;
    std::function<void(std::string_view)> err;
};
// Calls through the service relay of `workspace` with `creds`, the steady clock, real pauses, and
// this process's standard output and error (each write flushed).
ExecPlane exec_plane_for(Credentials creds, std::string workspace, std::string service_id);

// Runs `command` on `host` and follows it: `run` (three attempts of 45 s under one key), then
// `execTail` polls (200 ms doubling to 2 s, at once while the host says there is more: the next
// page is then asked for, from the cursor this one gave once read, while this one is shown, one
// page ahead at most, and stopped where this one ends the run), an
// `execStatus` check after 60 s without output, and the exit record's transit check. Output is
// streamed unless captured. Errors are texts for `remote_exit_code`.
boost::asio::awaitable<Result<RemoteExecOutcome>> remote_exec_run_via(ExecPlane plane, std::string command,
                                                                      HostTarget host, RemoteExecOptions options,
                                                                      bool capture_stdout);

// remote_exec_run_via over the real plane: `creds` is the credential of the host's workspace
// `workspace` (see host_workspace_credential). `remote_exec_run_b` is the same function.
boost::asio::awaitable<Result<RemoteExecOutcome>> remote_exec_run(Credentials creds, std::string workspace,
                                                                  std::string command, HostTarget host,
                                                                  RemoteExecOptions options, bool capture_stdout);
inline constexpr auto* remote_exec_run_b = &remote_exec_run;

// The exit status of a command whose remote run failed with `error_text`: 79 when the outcome is
// unknown (a transport failure), 65 when output was lost in transit or cut at the host's cap, 1 when
// nothing ran.
int remote_exit_code(std::string_view error_text);

// A run for a caller that wants text, not a stream: both streams captured, quiet, the given
// ceiling, on the machine service `service_id` (named without its "tarnkit-machine-" prefix), in
// `work_dir` when given, so a second try runs where the first was meant to.
struct CallerRun {
    std::optional<int64_t> exit_code;  // when the run finished
    std::string stdout_text;           // lossy UTF-8
    std::string stderr_text;           // lossy UTF-8, trimmed; empty when the run failed
    std::optional<std::string> first_line;  // the first non-blank stdout line, trimmed
    std::optional<std::string> error;  // why the run failed
};
boost::asio::awaitable<CallerRun> remote_exec_for_caller(Credentials creds, std::string workspace,
                                                         std::string service_id, std::string command,
                                                         uint64_t max_secs,
                                                         std::optional<std::string> work_dir = std::nullopt);

}  // namespace tarn::remote
