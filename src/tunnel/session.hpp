// One tunnel connection from its handshake to its end: announces itself, keeps the link alive,
// routes each exchange the edge opens to a task of its own, moves request bodies, credit and
// WebSocket messages between the edge and those tasks, notices idleness and reports how it ended.
// Also the settings and status record every tunnel carries. A session is one task that alone
// reads the socket and owns its tables; `TunnelStatus` is shared and thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/ws/client.hpp"
#include "tunnel/http.hpp"

namespace tarn::tunnel {

// The settings of one tunnel, built by its starter and read-only afterwards.
struct TunnelConfig {
    std::string url;                         // the edge's WebSocket URL
    std::string local_addr = "127.0.0.1:8000";
    GateConfig gate;
    std::optional<std::string> token;        // bearer token for the dial
    std::optional<std::string> tunnel_host;  // host the request is addressed to, when not the url's
    std::optional<std::string> base_path;    // put before every request target
    std::optional<std::string> wake_header;  // sent as `x-vexil-wake`
    std::optional<std::string> wake_id;      // key in the wake registry
    std::chrono::milliseconds reconnect_delay{2000};
    std::chrono::milliseconds ping_interval{20000};
    std::optional<std::chrono::milliseconds> idle_sleep;
};

enum class TunnelState : uint8_t { connecting = 0, connected = 1, reconnecting = 2, stopped = 3, sleeping = 4 };

// Shared between a tunnel's task and the daemon's tunnel listing.
struct TunnelStatus {
    std::atomic<uint8_t> state{uint8_t(TunnelState::connecting)};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> requests{0};
};

// "connecting", "connected", "reconnecting", "stopped" or "sleeping".
const char* tunnel_state_word(uint8_t state);

struct SessionEnd {
    enum Kind { closed, idle, error, fatal } kind = closed;
    std::string text;  // the error of `error`, the text of `fatal`
};

inline constexpr uint32_t TUNNEL_PROTOCOL_VERSION = 3;
inline constexpr auto WS_CLOSE_GRACE = std::chrono::milliseconds(250);

// base_path immediately followed by the target, or the target alone.
std::string tunnel_join_target(const std::optional<std::string>& base_path, const std::string& target);

// Runs one session over an open tunnel WebSocket until it ends. `status` may be null (the one-shot
// connector keeps none); only its requests counter is touched here.
boost::asio::awaitable<SessionEnd> tunnel_session(std::shared_ptr<ws::Connection> ws, const TunnelConfig& config,
                                                  std::shared_ptr<TunnelStatus> status);

}  // namespace tarn::tunnel
