// Managed mounts: a mount fronting a web program that the daemon runs as a child (`/bin/sh -c`,
// leading a process group of its own) on a loopback port of the program's choosing. The mount's
// listener checks the link token and the access gate of every request head, wakes the program
// when it is not running, rewrites the target past the token and relays to the program. A program
// idle for its time-out is stopped (the whole group: SIGTERM, then SIGKILL) and the next request
// wakes it again; the URL stays the same throughout.
//
// Kept-alive connections are framed, not piped: every request head on a connection is gated and
// rewritten, its body forwarded by its Content-Length or chunk framing, so a second request on one
// connection is neither ungated nor sent with the token still in its path. Only an upgraded
// connection (a WebSocket) is relayed as raw bytes after its head.
//
// Thread-safe: the child slot and the standard-error tail have their own locks, held only to look
// at or swap; the clocks and the in-flight count are atomic; wakes serialise on the start lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "tunnel/http.hpp"

namespace tarn::tunnel {
class Task;
}

namespace tarn::daemon {

struct ManagedProgram {
    std::string command;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> workdir;  // none: the daemon's working directory
    uint64_t idle_timeout_sec = 0;       // 0: never stopped for idleness
    uint64_t ready_timeout_ms = 30000;
    uint16_t port = 0;
    bool wake_on_request = false;
};

// Reads a `process` object (`command`/`run`/`cmd`, `port`/`listen`, `env`, `workdir`/`working_dir`,
// `wakeOnRequest`, `idleTimeoutSec`, `readyTimeoutMs` and their snake-case names). `mount_dir` is
// the working directory when the object names none.
Result<ManagedProgram> managed_program_parse(const Json& process, std::optional<std::string> mount_dir);
Json managed_program_to_json(const ManagedProgram& program);

// Whether the evictor stops the program now: `idle_timeout_sec` (0: never) of quiet since the last
// activity (none before the first request), and, with connections still open, twenty idle periods
// since the last wake. The products saturate: a huge time-out means never, not a wrapped short one.
bool managed_idle_due(uint64_t idle_timeout_sec, uint64_t last_activity_ms, uint64_t in_flight, uint64_t last_wake_ms,
                      uint64_t now_ms);

// True when something accepts a TCP connection on 127.0.0.1:`port` within 250 ms.
boost::asio::awaitable<bool> managed_port_listening(uint16_t port);
// Returns once 127.0.0.1:`port` can be bound, or after `bound_ms` without an error.
boost::asio::awaitable<void> wait_port_free(uint16_t port, uint64_t bound_ms);

// The runtime handle of one managed mount, shared by its tasks. Each child is recorded in
// `records_dir` (the daemon's child records; empty: none) until its group has ended, so a daemon
// killed outright has it ended at its next start.
class ManagedServer {
public:
    explicit ManagedServer(ManagedProgram program, std::filesystem::path records_dir = {})
        : program_(std::move(program)), records_dir_(std::move(records_dir)) {}
    ~ManagedServer();
    const ManagedProgram& program() const { return program_; }

    // Makes sure the program runs and listens on its port; the error text says why not. Only this
    // mount's own child counts: a port that answers while the child is gone, that another program
    // held before the child started, or that another program holds while the child runs (it took
    // the port while the child was starting), is not ready. A request stamps `last_activity_ms` and
    // counts itself in `in_flight` before it wakes, so that no evictor stops the program under it.
    boost::asio::awaitable<Result<void>> wake();
    // Whether the child in the slot is alive (an exited one is reaped and dropped).
    bool running();
    // Stops the child's group if there is one, then waits until its port is free. With nothing of
    // this mount left running there is nothing to wait for: a port that another program holds
    // stays held.
    boost::asio::awaitable<void> stop();
    // The mount is gone: the evictor ends and the child is stopped.
    boost::asio::awaitable<void> retire();
    bool retired() const { return retired_.load(); }
    // The current child's last standard-error lines, oldest first.
    std::vector<std::string> stderr_tail() const;

    // The start lock: a wake holds it while it starts the child; the evictor only tries it.
    bool try_lock_start() { return !starting_.exchange(true); }
    boost::asio::awaitable<void> lock_start();
    void unlock_start() { starting_.store(false); }

    std::atomic<uint64_t> last_activity_ms{0};  // start or end of the last request; 0 before any
    std::atomic<uint64_t> in_flight{0};         // proxied connections not yet finished
    std::atomic<uint64_t> last_wake_ms{0};      // when the child was last started; 0 before

    struct Tail;

private:
    struct Attempt;
    boost::asio::awaitable<Attempt> attempt();
    // Ends the members left of a group whose shell ended by itself; true when some were running.
    boost::asio::awaitable<bool> end_left_group();
    // Ends what is left of the group `group` and drops its record; true when some was running.
    boost::asio::awaitable<bool> end_group(int32_t group);
    // Whether the port is served by the child in the slot: something listens where a connection
    // to 127.0.0.1 lands, and every such listener is a socket held in the child's process group.
    // A port that answers for another program (one that took it while the child was starting or
    // after it died, or that shares it) is not this mount's, however the child itself is doing.
    boost::asio::awaitable<bool> serves_port();

    ManagedProgram program_;
    std::filesystem::path records_dir_;
    mutable std::mutex child_mu_;
    std::optional<plat::Child> child_;  // under child_mu_
    // The group of a shell that ended by itself: what it started may still hold the port.
    std::optional<int32_t> left_group_;  // under child_mu_
    std::shared_ptr<Tail> tail_;        // under child_mu_: the tail of the child in the slot
    // Listening sockets already found in the group of the child in the slot, so a request need not
    // walk the process table again while they stay the port's only listeners.
    std::set<uint64_t> own_listeners_;  // under child_mu_
    std::atomic<bool> starting_{false};
    std::atomic<bool> retired_{false};
};

// A head's request line, read once: the gate and the rewrite both work from this one reading, so
// the program can never be handed a target other than the one the gate judged.
struct ManagedRequestLine {
    std::string method;
    std::string target;   // origin-form: "/" and then visible characters
    std::string version;  // "HTTP/<digit>.<digit>"
    size_t end = 0;       // where the line's "\r\n" begins in the head
};
// The request line when it is exactly three fields split by single spaces, a token method, an
// origin-form target and an HTTP version, ended by "\r\n"; else nothing (the head gets a 400).
std::optional<ManagedRequestLine> managed_request_line(std::string_view head);
// Whether a request target is the link token itself or lies beneath it ("/<token>", "/<token>/…",
// "/<token>?…"); with no token every target passes.
bool managed_target_allowed(std::string_view target, const std::optional<std::string>& token);
// The head with its target moved past the link token ("/<token>" → "/", "/<token>?q" → "/?q",
// "/<token>/p" → "/p"), its other bytes as they came; unchanged without a token.
std::string managed_head_rewrite(const ManagedRequestLine& line, std::string_view head,
                                 const std::optional<std::string>& token);

// Serves the managed mount on `listener` until the returned task is aborted: wakes the program at
// once unless it waits for a request, stops it when idle, and proxies every connection.
std::shared_ptr<tunnel::Task> managed_server_start(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                                   std::shared_ptr<ManagedServer> server,
                                                   std::optional<std::string> link_token, tunnel::GateConfig gate);

}  // namespace tarn::daemon
