// The WebSocket pass-through of a tunnel: a visitor's WebSocket, opened at the edge, is relayed to
// a WebSocket on the local server after the same access gate as HTTP exchanges. One task per
// pass-through owns the local socket; it shares only the outgoing queue with the session.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tunnel/http.hpp"

namespace tarn::tunnel {

// The headers of the local server's accepting answer that the edge gets in WsAccept:
// "sec-websocket-protocol" and every "x-" header, names lower-cased, values as UTF-8.
TunnelHeaders ws_accept_headers_filter(const std::vector<ws::Header>& response);

// The visitor's WsOpen headers that are copied to the local handshake.
TunnelHeaders ws_open_headers_filter(const TunnelHeaders& visitor);

boost::asio::awaitable<void> mount_gate_ws_proxy(ExchangeContext cx, std::string target, TunnelHeaders headers,
                                                 std::shared_ptr<WsQueue> queue);

}  // namespace tarn::tunnel
