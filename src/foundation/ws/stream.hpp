// The WebSocket client's stream type and the operations it runs on it, for the client's own
// sources only. Beast's handshake, reading and writing operations over this stream are most of the
// client's compile time, so each group is instantiated in a source of its own (handshake.cpp,
// read.cpp, write.cpp) and the rest of the client calls them through these plain functions:
// an edit to one of the client's files then recompiles a part of it. Each function starts nothing
// until its result is awaited, and what it takes by reference must live until then. Not
// thread-safe: one connection's strand runs them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "foundation/ws/anystream.hpp"
#include "foundation/ws/closewatch.hpp"
#include "foundation/ws/writehold.hpp"

namespace tarn::ws {

using WsStream = boost::beast::websocket::stream<CloseWatch<WriteHold<AnyStream>>>;
using WsError = boost::system::error_code;

// The string a whole message is read straight into. The library prepares room for the rest of a
// frame after every socket read; asio's string buffer zero-filled that room each time and gave it
// back at each commit, a fill of the message's remainder per read. This one leaves prepared room
// as it is and keeps it across commits; `finish` trims the string to the bytes read.
class MessageBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    explicit MessageBuffer(std::string& s) : s_(s) { s_.clear(); }

    std::size_t size() const { return size_; }
    std::size_t max_size() const { return s_.max_size(); }
    std::size_t capacity() const { return s_.capacity(); }
    const_buffers_type data() const { return {s_.data(), size_}; }
    mutable_buffers_type prepare(std::size_t n) {
        // Bytes past size_ are written by the read before anyone reads them.
        if (s_.size() - size_ < n) s_.resize_and_overwrite(size_ + n, [](char*, std::size_t m) { return m; });
        return {s_.data() + size_, n};
    }
    void commit(std::size_t n) { size_ += std::min(n, s_.size() - size_); }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        s_.erase(0, n);
        size_ -= n;
    }
    void finish() { s_.resize(size_); }

private:
    std::string& s_;
    std::size_t size_ = 0;
};

// The opening handshake, the server's answer into `response`.
boost::asio::awaitable<std::tuple<WsError>> open_handshake(WsStream& ws, boost::beast::websocket::response_type& response,
                                                           std::string_view host, std::string_view target);

// The next whole message into `buffer`.
boost::asio::awaitable<std::tuple<WsError, std::size_t>> read_message(WsStream& ws, MessageBuffer& buffer);

// One message (text or binary as the stream is set), a ping, a pong, the closing handshake.
boost::asio::awaitable<std::tuple<WsError, std::size_t>> write_message(WsStream& ws, boost::asio::const_buffer data);
boost::asio::awaitable<std::tuple<WsError>> write_ping(WsStream& ws, const boost::beast::websocket::ping_data& payload);
boost::asio::awaitable<std::tuple<WsError>> write_pong(WsStream& ws, const boost::beast::websocket::ping_data& payload);
boost::asio::awaitable<std::tuple<WsError>> write_close(WsStream& ws, const boost::beast::websocket::close_reason& reason);

}  // namespace tarn::ws
