/*
 * Reads one whole message into the caller's buffer, handing a failure back as a value.
 */
#include "foundation/ws/stream.hpp"

#include <boost/beast/websocket.hpp>

#include "base/runtime.hpp"

namespace tarn::ws {

boost::asio::awaitable<std::tuple<WsError, std::size_t>> read_message(WsStream& ws, MessageBuffer& buffer) {
    return ws.async_read(buffer, as_tuple);
}

}  // namespace tarn::ws
