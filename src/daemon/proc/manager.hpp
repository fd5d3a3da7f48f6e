// The daemon's process manager: runs long-lived local processes from stored specs, keeps each
// alive under its restart policy, keeps its last output lines, and exposes it either as a tunnel
// to its local port or as a mesh service whose calls become local HTTP POSTs (the bridge). Specs
// live under `processes/` in the state directory and are applied again at every daemon start.
//
// Thread-safe: the process table's lock is held for one lookup, insertion or removal, never across
// an exposure, a network exchange or a file operation; each ring has its own lock (taken after the
// table's, never before); the status words are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/context.hpp"
#include "daemon/proc/records.hpp"
#include "daemon/proc/definition.hpp"
#include "mesh/mesh.hpp"
#include "platform/stop.hpp"

namespace tarn::daemon {

inline constexpr size_t kOutputRingLines = 1000;

// A process's recent output, oldest first: its standard output and error lines as they arrive and
// the runner's own event lines.
class OutputRing {
public:
    // Drops the oldest line when the ring is full.
    void push(std::string line);
    // The last `n` lines (all of them when it holds fewer).
    std::vector<std::string> tail(uint64_t n) const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

// Written by the runner, read by listings without a lock.
struct ProcessStatus {
    std::atomic<uint64_t> restarts{0};
    std::atomic<int64_t> last_exit{0};  // -1: the last exit had no code
    std::atomic<uint32_t> pid{0};
    std::atomic<bool> running{false};
};

// The stop request a runner obeys: the flag, and the wake-up that ends its waits at once.
struct ProcessStop {
    std::atomic<bool> flag{false};
    plat::StopNotice wake;
    void request();
    bool requested() const { return flag.load(); }
};

struct RunnerOptions {
    // Where the runner records each live child's pid and start time, so a daemon that died
    // without stopping its children can end them at the next start; empty: no records.
    std::filesystem::path records_dir;
    std::chrono::milliseconds first_backoff{200};
};

// The pause after `d`: doubled, at most 5 s.
std::chrono::milliseconds process_backoff_next(std::chrono::milliseconds d);

// Starts the child the spec describes (command, args, env, workdir) in a process group of its own
// with its output in the ring, restarts it by `policy` after a growing pause, and stops it (SIGTERM
// to the group, SIGKILL after 2 s) once a stop is requested. Ends when stopped or when the policy
// says not to restart.
boost::asio::awaitable<void> process_runner(Json definition, RestartPolicy policy, std::shared_ptr<ProcessStop> stop,
                                            std::shared_ptr<ProcessStatus> status, std::shared_ptr<OutputRing> ring,
                                            RunnerOptions options);

// `<state dir>/processes`.
std::filesystem::path processes_dir();

// The specs stored in `dir`: every `*.yaml` file, in directory order; unreadable ones, and those
// without a string `id`, are reported and skipped.
std::vector<Json> load_process_specs(const std::filesystem::path& dir);
// Writes `<dir>/<id>.yaml` owner-only through a temporary file and a rename, so a crash leaves the
// old spec or the new one.
Result<void> process_spec_persist(const std::filesystem::path& dir, const std::string& id, const Json& spec);
// Deletes `<dir>/<id>.yaml`; a missing file is no error.
Result<void> process_spec_remove_file(const std::filesystem::path& dir, const std::string& id);

// The stored login's server in its ws:// or wss:// form, without trailing '/'.
std::optional<std::string> mesh_server_from_login();

// "http://127.0.0.1:{port}/{method}", the method as one percent-encoded path segment.
std::string bridge_target_url(uint16_t port, std::string_view method);
// Answers one bridged call: the method's local POST's JSON answer, or the error text. Callback
// invocations and calls without a method are refused before any request.
boost::asio::awaitable<Result<Json>> process_bridge_request(uint16_t port, mesh::MeshIncomingCall call);
// The POST's body for `call`: {"args": its args (an empty array unless they are one), "kwargs": its
// kwargs (an empty object unless they are one)}, compact.
std::string bridge_request_body(const mesh::MeshIncomingCall& call);

// Where an applied spec comes from. A user's apply stores the spec and takes it back out when the
// exposure fails; one re-applied from the store at start leaves the stored file as it is, so that a
// daemon started offline or logged out does not lose it.
enum class ApplySource { user, store };

// The control operations. Each reply begins with `ok` true.
boost::asio::awaitable<Result<Json>> process_apply(DaemonContextPtr ctx, Json spec,
                                                   ApplySource source = ApplySource::user);
Result<Json> daemon_process_logs(DaemonContext& ctx, const std::string& id, uint64_t lines);
boost::asio::awaitable<Result<Json>> daemon_process_stop(DaemonContextPtr ctx, std::string id);
boost::asio::awaitable<Result<Json>> daemon_process_restart(DaemonContextPtr ctx, std::string id);
boost::asio::awaitable<Result<Json>> daemon_process_delete(DaemonContextPtr ctx, std::string id);

// Ends the leftovers of an earlier daemon, then applies every stored spec, logging each outcome.
boost::asio::awaitable<void> reconcile_persisted_processes(DaemonContextPtr ctx);
// Takes every process out of the table, stops it and waits (bounded) until its child has ended.
boost::asio::awaitable<void> process_table_stop_all(DaemonContextPtr ctx);

// The session listing row of a process: "spec" then "state".
Json process_row_json(const Json& spec, const std::string& mode, const std::string& endpoint,
                      const ProcessStatus& status, bool stop_requested);
// The session rows of every process, by id.
std::vector<Json> supervised_process_entries(DaemonContext& ctx);
// Installs the operations the machine's session process methods call.
void process_methods_install(const DaemonContextPtr& ctx);
// The session rows of the processes whose spec names `session_id` (none for an empty id).
std::vector<Json> session_process_rows(DaemonContext& ctx, const std::string& session_id);
// The ids of the table's processes whose spec names `session_id`.
std::vector<std::string> processes_of_session(DaemonContext& ctx, const std::string& session_id);
// From `next` on, the first of `ids` that some row lists as running; `next` is moved past it.
std::optional<std::string> first_running_process(std::span<const std::string> ids, const Json& rows, size_t& next);

}  // namespace tarn::daemon
