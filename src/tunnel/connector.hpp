// The tunnel connector's outer loop: dials the tunnel edge, runs one session per connection, and
// reconnects, parks until woken, or stops as each session's end demands. Two forms share it: the
// one-shot connector of `tarn <ws-url> <host:port> [token]`, and the daemon's tunnel client (one
// task per published tunnel, with a status record and optional idle parking). The wake registry
// is process-wide and thread-safe; each tunnel's loop is one task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "tunnel/io.hpp"
#include "tunnel/session.hpp"

namespace tarn::tunnel {

// Holds at most one pending wake: a notify with nobody waiting stays set for the next wait.
class WakeSignal {
public:
    WakeSignal();
    void notify();
    boost::asio::awaitable<void> wait();

private:
    Chan<> ch_;
};

using WakeRegistry = std::unordered_map<std::string, std::shared_ptr<WakeSignal>>;

// The locked registry: the table is usable while the guard lives.
struct WakeRegistryGuard {
    std::unique_lock<std::mutex> lock;
    WakeRegistry& table;
};

WakeRegistryGuard tunnel_wake_registry_lock();

// What `wakeTunnel` does with the registry: signals the entry under `tunnel_id`; false when none.
bool tunnel_wake(std::string_view tunnel_id);

std::shared_ptr<TunnelStatus> tunnel_status_new();

// Runs one daemon tunnel until a fatal session end. `status` is updated at every transition.
boost::asio::awaitable<void> tunnel_client(TunnelConfig config, std::string label, std::shared_ptr<TunnelStatus> status);

// Starts `tunnel_client` as its own task; abort the handle to stop the tunnel.
std::shared_ptr<Task> spawn_tunnel_client(TunnelConfig config, std::string label, std::shared_ptr<TunnelStatus> status);

// Enables parking on a tunnel: the idle period from TARNKIT_TUNNEL_IDLE_SLEEP_SEC (180 s when unset
// or not a number, 0 turns parking off), the wake header "{workspace}/tarnkit-machine-{machine id}".
// The caller resolves the workspace from the stored credential (nothing when there is none, and
// then nothing is parked) and passes this machine's id. Never fails.
void tunnel_sleep_setup(TunnelConfig& config, std::string_view tunnel_id, const std::optional<std::string>& workspace,
                        std::string_view machine_id);

// The status columns of one row of the daemon's tunnel listing: "state", "connects", "requests".
Json daemon_tunnel_row(const TunnelStatus& status);

// The one-shot connector's settings from its arguments (URL first) and the environment.
TunnelConfig tunnel_oneshot_config(const std::vector<std::string>& args);
// TARNKIT_RECONNECT_MS as the Part reads it: trimmed unsigned decimal, "+" allowed, else 2 s.
std::chrono::milliseconds tunnel_reconnect_delay_from_env();

// `tarn <ws-url> <host:port> [token]`: serves until a fatal end, then returns 0.
boost::asio::awaitable<uint32_t> tunnel_connector_run(std::vector<std::string> args);

}  // namespace tarn::tunnel
