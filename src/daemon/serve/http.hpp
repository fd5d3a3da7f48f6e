// The HTTP server of a served directory: one loopback listener per mount, one request per
// connection (HTTP/1.0, GET and HEAD), files under the mount's directory and nowhere else. Every
// request first passes the mount's access gate, decided from the identity headers the tunnel edge
// adds. A path is decoded, refused when it steps up or carries a NUL, resolved to its canonical
// form, which must lie inside the canonical directory, and then opened component by component
// without following any link, so a link swapped in after the check cannot lead out of the tree.
// A path with no link on it takes a shorter way to the same answer: one open beneath the open
// directory that the kernel refuses at any link.
// Thread-safe: each connection is a task of its own and shares only the read-only mount settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "tunnel/http.hpp"

namespace tarn::tunnel {
class Task;
}

namespace tarn::daemon {

// The mount's directory as last opened, kept so that a request whose path holds no link costs one
// `stat` of the directory and one open beneath it. It is used only while `stat` of the directory
// still names the same file, so a directory replaced or re-mounted under its path is noticed.
struct StaticRoot {
    uint64_t dev = 0, ino = 0;
    plat::UniqueFd fd;
};
struct StaticRootCache {
    std::mutex mu;
    std::shared_ptr<const StaticRoot> current;
};

// What one static server answers from, fixed when it starts.
struct StaticMount {
    std::string directory;  // as the mount stores it
    std::optional<std::string> link_token;
    tunnel::GateConfig gate;
    std::shared_ptr<StaticRootCache> root = std::make_shared<StaticRootCache>();
};

// The answer to one request: a text response (status line text and body) or an opened file.
struct StaticAnswer {
    std::string status = "200 OK";
    std::string body;                  // text responses
    plat::UniqueFd file;               // file responses (open, a regular file)
    uint64_t size = 0;
    std::string content_type = "text/plain; charset=utf-8";
    bool is_file() const { return bool(file); }
};

// "text/html; charset=utf-8" and the others by the extension of `path` (ASCII case-insensitive);
// "application/octet-stream" for any other or none.
std::string static_content_type(std::string_view path);

// The gate's refusal of a request head as a complete HTTP response, or nothing when it may pass.
std::optional<std::string> request_gate_check(const tunnel::GateConfig& gate, std::string_view head);

// Decides the answer to a request head that passed the gate (blocking: resolves and opens paths).
StaticAnswer static_answer(const StaticMount& mount, std::string_view head);

// The bytes that precede the body of `answer` on the wire.
std::string static_answer_head(const StaticAnswer& answer);

// A TCP listener on 127.0.0.1 at `port` (0: any free port).
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> loopback_listener(uint16_t port);

// How a listener is bounded (see platform/connlimit.hpp): the prefix of its log lines, the answer
// a connection past its cap gets before it is closed, and the descriptors each connection takes.
struct ListenerBounds {
    std::string log_prefix = "[tarnkit:serve]";
    // Connections go to the lanes (their steps then follow each other on one thread); off them, to
    // the runtime's threads, where more connections move bytes in parallel.
    bool on_lanes = true;
    std::string busy_answer;
    size_t weight = 1;
};

// The plain-text 503 a served mount answers when it holds as many connections as it may.
std::string mount_busy_answer();

// Accepts connections until the listener closes, each on a strand of its own handed to `serve`
// (which spawns its task there). The socket handed over holds the connection's slot until the
// last copy of it is dropped; past the cap a connection gets the busy answer and is closed. An
// accept error (out of descriptors) is logged once and pauses the loop briefly instead of
// spinning; it goes on afterwards.
boost::asio::awaitable<void> loopback_accept_each(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                                  std::function<void(std::shared_ptr<boost::asio::ip::tcp::socket>)> serve,
                                                  ListenerBounds bounds);

// A listener accepted on by every lane at once, each through a copy of its descriptor: a
// connection is served on the lane that accepted it, start to end, with no hand-over between
// threads, and the lanes together take connections in parallel. Thread-safe.
class LaneListener : public std::enable_shared_from_this<LaneListener> {
public:
    // Takes over the listener's descriptor; nothing (the listener left as it was) when the lanes
    // do not run or none can take it.
    static std::shared_ptr<LaneListener> spread(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
    ~LaneListener();
    // Closes every copy, each on its own lane: the port is free once the lanes have run that.
    void close();
    // As loopback_accept_each, over all the copies; returns once every copy is closed.
    boost::asio::awaitable<void> accept_each(std::function<void(std::shared_ptr<boost::asio::ip::tcp::socket>)> serve,
                                             ListenerBounds bounds);

private:
    LaneListener() = default;
    std::string where_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::vector<boost::asio::io_context*> ios_;  // each copy's lane
};

// Serves the mount on the listener until the returned task is aborted.
std::shared_ptr<tunnel::Task> static_server_spawn(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                                  StaticMount mount);

}  // namespace tarn::daemon
