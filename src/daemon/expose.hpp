// Publishing a local TCP target at a public URL through a reverse tunnel, and withdrawing it: a
// tunnel is either provisioned from the server with the stored credential or built on a tunnel
// URL the caller supplies; either way one tunnel client task carries visitors to the target and
// the tunnel is recorded in the daemon's tunnel table. Tunnels live as long as the daemon.
// Thread-safe: the table's lock is held for one lookup, insertion or removal, never across a
// network request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/context.hpp"

namespace tarn::tunnel {
struct TunnelConfig;
}

namespace tarn::daemon {

// "8000" -> "127.0.0.1:8000"; "host:port" as it is (trimmed); anything else is refused.
Result<std::string> normalize_local_target(std::string_view text);
// "port-<text after the last ':'>", or "tunnel" when that is empty.
std::string default_tunnel_name(std::string_view target);
// "https://host" for wss/https tunnel URLs, else "http://host"; the host is `tunnel_host` when
// given, else the URL's authority.
std::string tunnel_public_url(std::string_view tunnel_url, const std::optional<std::string>& tunnel_host);
// Lets a provisioned tunnel park when idle, keyed on its tunnel id (a `tl-` id only).
void tunnel_park_config(tunnel::TunnelConfig& config, std::string_view tunnel_id);

// Exposes `args.local` (members: local, name, access, owner_email, tunnel_url, token,
// tunnel_host, reconnect_ms); the reply carries ok, name, local, public_url, access, gated,
// owner_email.
boost::asio::awaitable<Result<Json>> expose_tunnel(DaemonContextPtr ctx, Json args);
// Stops the tunnel and, for a provisioned one, revokes it at the server; a failed revocation is
// reported in the reply (`revoke_error`), never as a failure.
boost::asio::awaitable<Result<Json>> daemon_unexpose(DaemonContextPtr ctx, std::string name);

}  // namespace tarn::daemon
