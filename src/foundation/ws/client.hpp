// A WebSocket client (RFC 6455) for ws:// and wss:// URLs, shared by the mesh link, the document and
// log sockets and the tunnel. One connection may have one read and one send in flight at the same
// time (from different coroutines); sends must not overlap each other, nor reads each other —
// each link gives reading to one task and sending to one writer task. All work on the socket runs
// on the connection's own strand, whatever executor the caller is on; a caller that runs on that
// strand itself (see `executor`) reads and sends without a hop to another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

#include "base/result.hpp"

namespace tarn::ws {

enum class MsgType : uint8_t {
    text,
    binary,
    close,  // a close frame: `close_code` is empty when the frame carried no code
    ping,
    pong,
    end,    // the stream ended without a close frame (read only)
};

struct Message {
    MsgType type = MsgType::text;
    std::string data;  // payload; the reason text for close
    std::optional<uint16_t> close_code;

    static Message text(std::string s) { return {MsgType::text, std::move(s), std::nullopt}; }
    static Message binary(std::string s) { return {MsgType::binary, std::move(s), std::nullopt}; }
    static Message close(std::optional<uint16_t> code = std::nullopt, std::string reason = {}) {
        return {MsgType::close, std::move(reason), code};
    }
};

struct Header {
    std::string name;
    std::string value;
};

struct ConnectOptions {
    std::string url;
    // Extra request headers, sent after the handshake's own in this order.
    std::vector<Header> headers;
    // Bounds the dial, TLS and upgrade together; none waits as long as the operating system does.
    std::optional<std::chrono::milliseconds> timeout;
    // The host name the request is addressed to (Host header, TLS server name and certificate
    // check) when it is not the URL's own; the TCP connection still goes to the URL's host and port.
    std::optional<std::string> host_name;
    // Called on the connection's strand for every ping or pong the peer sends (pings are answered
    // automatically).
    std::function<void(MsgType, const std::string&)> on_control;
    // The I/O context the connection runs on; the process's shared runtime when null.
    boost::asio::io_context* io = nullptr;
    // The most bytes one inbound message may hold (0: no limit). A larger message is not read:
    // the read fails with a text naming its size and the connection is closed (code 1009).
    uint64_t max_message = 0;
    // The strand (of an I/O context) the connection runs on, in place of a fresh one of `io`: an
    // owner whose tasks already run on a strand of its own then reads and sends without a hop.
    boost::asio::any_io_executor strand;
};

struct ConnectFailure {
    std::string message;
    bool timed_out = false;
    // The HTTP status of a refused upgrade (0 when the failure came earlier), with its body.
    int http_status = 0;
    std::string body;
};

class Connection {
public:
    virtual ~Connection() = default;

    // The next data or close message. After a close or end, later reads fail.
    virtual boost::asio::awaitable<Result<Message>> read() = 0;
    // Sends text, binary, ping, pong or close. A close sends the frame and, when no read is in
    // flight, waits (at most 2 s) for the peer's close; with a read in flight that read receives it.
    virtual boost::asio::awaitable<Result<void>> send(Message msg) = 0;
    // Sends the messages in order, as `send` would one by one, but small ones share a socket
    // write (and a TLS record). Stops at the first that fails. The messages are left in `msgs`
    // (their buffers may be used again, not their bytes: a large one is masked where it stands),
    // unless this connection's `send` has to take them.
    virtual boost::asio::awaitable<Result<void>> send_batch(std::vector<Message>& msgs);
    // Closes the TCP connection at once; pending reads and sends fail.
    virtual void abort() = 0;
    // Headers of the server's accepting answer.
    virtual const std::vector<Header>& response_headers() const = 0;
    // The connection's strand: a task that runs on it saves a thread hop on every read and send.
    // Empty when the connection has none.
    virtual boost::asio::any_io_executor executor() const { return {}; }
};

boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>> connect(ConnectOptions opts);

}  // namespace tarn::ws
