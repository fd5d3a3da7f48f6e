// The running daemon as the session methods reach it: the managed processes whose spec names a
// session and the served folders registered for one. The daemon provides it when it starts; a
// process without a daemon has none, and the session manager then holds nothing. Each operation
// locks the daemon's table it reads for that one call; none is held across another.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::session {

// One served folder: its name, the session it was registered for, and its managed child.
struct ServedFolder {
    std::string name;
    std::optional<std::string> session_id;
    bool managed = false;  // it fronts a program the daemon runs
    bool running = false;  // that program's child is alive
};

class DaemonHandle {
public:
    virtual ~DaemonHandle() = default;

    // The ids of the managed processes whose spec carries the session id as `sessionId`.
    virtual std::vector<std::string> processes_of_session(const std::string& session_id) = 0;
    // Of those, the ones whose stop was asked for (their spec stays, nothing restarts them).
    virtual std::vector<std::string> stopped_processes_of_session(const std::string& session_id) = 0;
    // Stops the process, keeping its spec.
    virtual boost::asio::awaitable<Result<void>> daemon_process_stop(std::string id) = 0;
    // Stops the process and removes its spec.
    virtual boost::asio::awaitable<Result<void>> daemon_process_delete(std::string id) = 0;
    // Stops the process and applies its stored spec again.
    virtual boost::asio::awaitable<Result<void>> daemon_process_restart(std::string id) = 0;
    // The current process rows, each with at least `id` and `running`.
    virtual Json daemon_process_list() = 0;
    // The process's recent output lines, oldest first; "no process named '{id}'" when unknown.
    virtual Result<std::vector<std::string>> process_last_output(const std::string& id) = 0;

    virtual std::vector<ServedFolder> served_folders() = 0;
    // Stops the mount's managed child (nothing to do without one).
    virtual boost::asio::awaitable<Result<void>> servemanaged_stop(std::string name) = 0;
    // Starts the mount's managed child again, as when the mount was served.
    virtual boost::asio::awaitable<Result<void>> servemanaged_restart(std::string name) = 0;
    // Removes the mount: its server, child and tunnel.
    virtual boost::asio::awaitable<Result<void>> daemon_serve_remove(std::string name) = 0;

    // The daemon's file service, which channels publish over the files tunnel. Without one
    // (a process that runs none), nothing is published and nothing is marked.
    virtual bool file_service_running() { return false; }
    // Publishes it over the files tunnel and, once that is open, marks the tunnel wanted.
    virtual boost::asio::awaitable<Result<void>> files_tunnel_open() {
        co_return fail("file service not running on this daemon");
    }
    // Marks the files tunnel wanted by later daemons; failures are ignored.
    virtual void files_tunnel_mark_wanted() {}
};

}  // namespace tarn::session
