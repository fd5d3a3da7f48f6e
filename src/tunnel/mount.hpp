// What a published mount's tunnel needs beyond the tunnel client itself: the stored tunnel record,
// the start of a mount's tunnel client, the revocation of a provisioned tunnel at the server and
// the publication of a mount's access tier to the edge. Pure functions and independent tasks;
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "tunnel/session.hpp"

namespace tarn::tunnel {

class Task;

// One provisioned tunnel as a mount's record keeps it.
struct MountTunnel {
    std::string tunnel_id;
    std::string connect_url;  // the WebSocket URL the tunnel client dials
    std::string public_url;   // where visitors reach the mount
    std::string token;        // the dial's bearer credential
    bool parked = false;      // a parked tunnel has no public URL for its readers
    bool operator==(const MountTunnel&) const = default;
};

// The record from its JSON form: all four text members are needed (empty texts are fine), else
// nothing. `parked` is read only by the second form; it is false when absent or not a boolean.
std::optional<MountTunnel> mount_tunnel_parse(const Json& j);
std::optional<MountTunnel> mount_tunnel_parse_parked(const Json& j);
// {"tunnelId", "connectUrl", "publicUrl", "token"} in this order.
Json mount_tunnel_json(const MountTunnel& t);

// A credential's server URL with its trailing slashes removed, ready for a path.
std::string server_url_base(std::string_view server);

// "tl-" followed by exactly 22 lower-case hexadecimal digits: an id nobody can guess.
bool is_tunnel_id(std::string_view id);

// Whether visitors must sign in at the edge: the word (trimmed, no owner) names the workspace,
// the owner or a list of people.
bool mount_access_word_gated(std::string_view access);

// The settings of a mount's tunnel client: it dials `connect_url` with the token and carries
// visitors to 127.0.0.1:<port>, every request passing the tunnel (the mount's own server applies
// its access), under "/<path_name>" when one is given.
TunnelConfig mount_tunnel_config(const MountTunnel& t, uint16_t port, const std::optional<std::string>& path_name);

// Starts the mount's tunnel client; `park` fills the parking settings before it starts (it may be
// empty). Abort the handle to stop it.
std::shared_ptr<Task> mount_tunnel_start(const MountTunnel& t, uint16_t port,
                                         const std::optional<std::string>& path_name,
                                         const std::function<void(TunnelConfig&)>& park);

// Revokes the tunnel at the server of the stored credential: "not logged in" without one, else
// "serve: could not revoke {id} ({error})" when the request fails.
boost::asio::awaitable<Result<void>> mount_tunnel_revoke(std::string tunnel_id);

// Tells the edge the mount's access tier so that it signs visitors of a restricted mount in. A
// failure is written to standard error (naming the mount) and not retried.
boost::asio::awaitable<void> mount_access_publish(std::string tunnel_id, std::string access,
                                                  std::optional<std::string> workspace, std::string name);

}  // namespace tarn::tunnel
