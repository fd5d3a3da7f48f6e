// The daemon's shared state and files. One `DaemonContext` per daemon (its record is in
// machine/daemonstate.hpp), built once by the run and shared by reference with its tasks and every
// control connection; the daemon's own files in the state directory; the two process-wide tables
// of served workspaces; the process-wide stopping flag. Thread-safe: every table has its own lock, held for one lookup or update only, and no code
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
#include "machine/daemonstate.hpp"
#include "platform/stop.hpp"

namespace tarn::daemon {

// `daemon.pid` and `daemon.log` in the state directory.
std::filesystem::path daemon_pid_path();
std::filesystem::path daemon_log_path();

// The record the daemon shares with its tasks lives with the machine service, whose methods read it.
using machine::DaemonContext;
using machine::DaemonContextPtr;
using machine::FileService;
using machine::FileServiceSlot;
using machine::MeshState;
using machine::ProcessEntry;
using machine::ProcessTable;
using machine::TunnelRecord;
using machine::TunnelTable;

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
