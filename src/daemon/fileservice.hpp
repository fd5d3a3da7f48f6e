// The daemon's file service: its local HTTP API on an ephemeral loopback port, and the files
// tunnel that publishes it at a public URL only when a caller first needs one. The tunnel is an
// ordinary tunnel-table entry under a name fixed per machine; its public URL is cached in the
// file-service slot until the tunnel is found stopped for good, when it is dropped and the next
// call provisions a new one. The `files-tunnel-wanted` marker asks later daemons to publish it
// again at start. Capability tokens for the local API are signed with a key made at each start
// and held only in memory.
//
// Thread-safe: the slot's and the tunnel table's locks are each held for one lookup or update,
// never across provisioning or a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/context.hpp"

namespace tarn::session {
class LiveSessions;
}

namespace tarn::daemon {

// "tarnkit-files-<slug>-<8 hex of the id's SHA-256>" (without the slug when nothing of the id is
// left for one); `files_tunnel_name` is this machine's, computed once.
std::string files_tunnel_name_for(std::string_view machine_id);
const std::string& files_tunnel_name();

// Binds 127.0.0.1:0, makes the signing key, records both in the context's slot and serves the
// listener for the rest of the process; the port, or why it could not bind. The file routes find
// sessions in `live` (without it, every session token finds no session).
Result<uint16_t> file_service_start(const DaemonContextPtr& ctx, std::shared_ptr<session::LiveSessions> live = nullptr);

// The files tunnel's public URL, provisioning the tunnel when there is none (or the one there
// had stopped for good).
boost::asio::awaitable<Result<std::string>> ensure_files_tunnel(DaemonContextPtr ctx);
// `ensure_files_tunnel`, then the wanted marker.
boost::asio::awaitable<Result<std::string>> publish_file_service(DaemonContextPtr ctx);
// Writes `files-tunnel-wanted` in the state directory unless it exists; failures are ignored.
void mark_files_tunnel_wanted();
// True when the tunnel table holds the files tunnel and it has stopped.
bool files_tunnel_dead(DaemonContext& ctx);

// "v1.<claims>.<mac>": the compact JSON claims (members as given: wid, the scope, role, exp) and
// their HMAC-SHA-256 under `key`, both base64url without padding.
std::string capability_token_mint(const Bytes& key, const Json& claims);
// {"url", "token"}: a token minted from `claims` and the published URL.
boost::asio::awaitable<Result<Json>> file_service_endpoint(DaemonContextPtr ctx, Json claims);

}  // namespace tarn::daemon
