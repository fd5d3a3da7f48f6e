/*
 * Runs the client's side of the opening handshake on the stream; a failure comes back as the error
 * code in the tuple, not as an exception.
 */
#include "foundation/ws/stream.hpp"

#include <boost/beast/websocket.hpp>

#include "base/runtime.hpp"

namespace tarn::ws {

namespace websocket = boost::beast::websocket;

boost::asio::awaitable<std::tuple<WsError>> open_handshake(WsStream& ws, websocket::response_type& response,
                                                           std::string_view host, std::string_view target) {
    return ws.async_handshake(response, host, target, as_tuple);
}

}  // namespace tarn::ws
