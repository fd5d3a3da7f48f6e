// The WebSocket client's stream type and the operations it runs on it, for the client's own
// sources only. Beast's handshake, reading and writing operations over this stream are most of the
// client's compile time, so each group is instantiated in a source of its own (handshake.cpp,
// read.cpp, write.cpp) and the rest of the client calls them through these plain functions:
// an edit to one of the client's files then recompiles a part of it. Each function starts nothing
// until its result is awaited, and what it takes by reference must live until then. Not
// thread-safe: one connection's strand runs them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "foundation/anystream.hpp"
#include "foundation/closewatch.hpp"
#include "foundation/writehold.hpp"

namespace tarn::ws {

using WsStream = boost::beast::websocket::stream<CloseWatch<WriteHold<AnyStream>>>;
using WsError = boost::system::error_code;
using MessageBuffer = boost::asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;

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
