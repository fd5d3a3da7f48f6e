/*
 * Sends messages, pings, pongs and closes through the stream, each handing its error back in a
 * tuple instead of throwing.
 */
#include "foundation/ws/stream.hpp"

#include <boost/beast/websocket.hpp>

#include "base/runtime.hpp"

namespace tarn::ws {

namespace websocket = boost::beast::websocket;

// The buffer goes out as one complete message.
boost::asio::awaitable<std::tuple<WsError, std::size_t>> write_message(WsStream& ws, boost::asio::const_buffer data) {
    return ws.async_write(data, as_tuple);
}

boost::asio::awaitable<std::tuple<WsError>> write_ping(WsStream& ws, const websocket::ping_data& payload) {
    return ws.async_ping(payload, as_tuple);
}

boost::asio::awaitable<std::tuple<WsError>> write_pong(WsStream& ws, const websocket::ping_data& payload) {
    return ws.async_pong(payload, as_tuple);
}

boost::asio::awaitable<std::tuple<WsError>> write_close(WsStream& ws, const websocket::close_reason& reason) {
    // Beast's close also reads, until the peer's close frame arrives.
    return ws.async_close(reason, as_tuple);
}

}  // namespace tarn::ws
