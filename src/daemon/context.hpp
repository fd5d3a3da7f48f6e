// The daemon's shared state and files. One `DaemonContext` per daemon, built once by the run and
// shared by reference with its tasks and every control connection; the daemon's own files in the
// state directory; the two process-wide tables of served workspaces; the process-wide stopping
// flag. Thread-safe: every table has its own lock, held for one lookup or update only, and no code
// holds two of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon/inbox.hpp"
#include "platform/stop.hpp"

namespace tarn::tunnel {
class Task;
struct TunnelStatus;
}  // namespace tarn::tunnel

namespace tarn::daemon {

// `daemon.pid` and `daemon.log` in the state directory.
std::filesystem::path daemon_pid_path();
std::filesystem::path daemon_log_path();

// One exposed tunnel, as `expose` records it.
struct TunnelRecord {
    std::string name;
    std::string local;       // the local target, host:port
    std::string public_url;
    std::string tunnel_url;
    std::string access;      // exactly as exposed
    std::optional<std::string> owner_email;  // whom "owner" names
    std::shared_ptr<tunnel::TunnelStatus> status;  // live counters shared with the tunnel client
    std::shared_ptr<tunnel::Task> task;            // the tunnel client
};

struct TunnelTable {
    std::mutex mu;
    std::map<std::string, TunnelRecord> records;
};

// The loopback file service, once it listens.
struct FileService {
    uint16_t port = 0;
    bool published = false;  // its files tunnel is up
};

struct FileServiceSlot {
    std::mutex mu;
    std::optional<FileService> service;
};

// What the machine mesh service learns of its workspace: the base address and this machine's id.
struct MeshState {
    std::mutex mu;
    std::optional<std::string> ws_base;
    std::optional<std::string> machine_id;
};

// Where the local API keeps its exec records, and its limits.
struct ExecStores {
    std::filesystem::path execs_dir;   // exec records
    std::filesystem::path idem_dir;    // idempotency records
    std::filesystem::path owner_dir;   // exec ownership records
    std::atomic<uint64_t> counter{0};
    uint64_t idem_max_records = 0;     // TARN_EXEC_IDEM_MAX_RECORDS
    uint64_t max_output_bytes = 0;     // TARN_EXEC_MAX_OUTPUT_BYTES
};

inline constexpr uint64_t kExecIdemMaxRecordsDefault = 50'000;
inline constexpr uint64_t kExecMaxOutputBytesDefault = 64ull * 1024 * 1024;

// One managed process as the process table holds it; the process runner provides it.
class ProcessEntry {
public:
    virtual ~ProcessEntry() = default;
    // Its entry in the `process_list` reply.
    virtual Json row() const = 0;
    // Sets its stop flag, wakes and ends its tasks; returns without waiting for the process.
    virtual void stop() = 0;
};

struct ProcessTable {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ProcessEntry>> entries;
};

struct DaemonContext {
    // Raised by `stop` after its reply; ends the accept loop. A notice given while nobody waits is
    // kept for the next wait.
    plat::StopNotice shutdown;
    MeshState mesh;
    TunnelTable tunnels;
    FileServiceSlot file_service;
    ExecStores execs;
    uint64_t started_ms = 0;  // ms since 1970
    ProcessTable processes;
    std::filesystem::path thread_home;  // the chat-thread store
    std::chrono::steady_clock::time_point started_at;
    // The running session manager, once the session runtime has registered it.
    SessionManagerSlot session_manager;
};
using DaemonContextPtr = std::shared_ptr<DaemonContext>;

// Builds the context: reads the two exec limits from the environment (trimmed unsigned decimal;
// unset, unparsable and 0 give the defaults), names the directories under the state directory,
// takes the start time. Reads no files; cannot fail.
DaemonContextPtr daemon_context_new();

// Every record of the process table as its `process_list` entry, in the table's order.
Json daemon_process_list(DaemonContext& ctx);
// Takes the entry out of the table and stops it; a missing id does nothing.
void process_table_stop(DaemonContext& ctx, const std::string& id);

// Served workspace names: in order of addition, each once.
void served_workspace_names_add(const std::string& name);
std::vector<std::string> served_workspace_names();

// Attached workspace tasks: (workspace name, the abort handle of its serving task). Calling the
// handle ends the task; dropping it leaves the task running.
using AbortHandle = std::function<void()>;
struct AttachedWorkspaceTasks {
    std::unique_lock<std::mutex> lock;
    std::vector<std::pair<std::string, AbortHandle>>& list;
};
// Drops (without calling) every handle under the name, then appends the new pair.
void attached_workspace_task_register(const std::string& name, AbortHandle handle);
AttachedWorkspaceTasks attached_workspace_tasks_lock();

// Stops serving a workspace: ends and forgets its serving task and removes its name from the
// served names (the two tables one after the other). True when a task was ended.
bool daemon_detach_workspace(const std::string& workspace);

// Set once by `stop`, never cleared: the session runtime reads it to tell a stop from a crash.
void daemon_stopping_set();
bool daemon_stopping();

// Re-publishes the files tunnel at start when `files-tunnel-wanted` exists; else ends silently.
boost::asio::awaitable<void> files_tunnel_watchdog(DaemonContextPtr ctx);

}  // namespace tarn::daemon
