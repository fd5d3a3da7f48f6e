// The daemon's shared state as a record: one `DaemonContext` per daemon, built once by the daemon's
// run and shared by reference with its tasks, its control connections and the machine methods that
// read it (tunnels, the file service, exec stores, the process table). Thread-safe: every table has
// its own lock, held for one lookup or update only, and no code holds two of them at once.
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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/serve.hpp"
#include "localapi/exec/engine.hpp"
#include "localapi/threads/store.hpp"
#include "platform/stop.hpp"
#include "session/daemonhandle.hpp"
#include "session/mail/sender.hpp"

namespace tarn::tunnel {
class Task;
struct TunnelStatus;
}  // namespace tarn::tunnel

namespace tarn::machine {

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
    std::optional<std::string> tunnel_id;          // the server's id of a provisioned tunnel
};

struct TunnelTable {
    std::mutex mu;
    std::map<std::string, TunnelRecord> records;
};

// The loopback file service, once it listens.
struct FileService {
    uint16_t port = 0;
    bool published = false;  // its files tunnel is up
    Bytes key;               // signs capability tokens; made at each start, never written
    std::optional<std::string> published_url;  // the files tunnel's public URL, once known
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

// The process manager's operations that the session process methods call; the daemon installs
// them when it builds its context (each is empty in a context built without them).
struct ProcessMethods {
    // The session listing rows, by id: every process when `session_id` is empty, else those whose
    // spec names that session.
    std::function<std::vector<Json>(const std::string& session_id)> rows;
    std::function<Result<Json>(const std::string& id, uint64_t lines)> logs;
    std::function<boost::asio::awaitable<Result<Json>>(std::string id)> stop;
    std::function<boost::asio::awaitable<Result<Json>>(std::string id)> restart;
};

// The daemon's served directories as the machine methods reach them; the daemon fills these at
// start (the serve manager lives above this floor). Empty until then.
struct ServeMethods {
    std::function<Json()> list;               // every mount row, sorted by name, unredacted
    std::function<Json(Json)> redact;         // a mount row as a caller who is not the owner sees it
    std::function<Json()> health;             // null without mounts, else the health report
    std::function<boost::asio::awaitable<Result<Json>>(std::string name)> remove;
    std::function<boost::asio::awaitable<void>()> restore;  // the saved mounts started again
};

struct DaemonContext {
    // Raised by `stop` after its reply; ends the accept loop. A notice given while nobody waits is
    // kept for the next wait.
    plat::StopNotice shutdown;
    MeshState mesh;
    TunnelTable tunnels;
    FileServiceSlot file_service;
    // The exec engine's stores, live table and ledger, shared by the exec routes and methods.
    std::shared_ptr<localapi::ExecState> exec_state;
    uint64_t started_ms = 0;  // ms since 1970
    ProcessTable processes;
    ProcessMethods process_methods;
    std::filesystem::path thread_home;  // the chat-thread store
    // The chat threads under thread_home, shared by the control commands and the local API.
    std::shared_ptr<localapi::ThreadStore> threads;
    std::chrono::steady_clock::time_point started_at;
    // The running session manager, once the session runtime has registered it.
    session::SessionManagerSlot session_manager;
    // What the channel service reaches (live sessions, served workspaces, inbox delivery); set once
    // before the machine service starts, empty in a daemon without a session plane.
    std::shared_ptr<const channel::ChannelServices> channels;
    ServeMethods serve_methods;
    // The session methods' way to these processes and served folders; the daemon installs it at
    // start and the mesh service hands it to every session manager it builds. Empty until then.
    std::shared_ptr<session::DaemonHandle> session_daemon;
    // Marks the coming shutdown as an ordered stop (not a crash) before the notice is raised.
    std::function<void()> mark_stopping;
    // Signs capability claims and names the URL the local API is reached at ({url, token}); the
    // daemon installs it when its file service listens. Empty until then.
    std::function<boost::asio::awaitable<Result<Json>>(Json claims)> local_api_endpoint;
    // Stops serving a workspace (its live connection closed); true when one was running. The
    // daemon installs it; empty in a context built without it.
    std::function<bool(const std::string& workspace)> detach_workspace;
};
using DaemonContextPtr = std::shared_ptr<DaemonContext>;

}  // namespace tarn::machine
