// Containers a previous daemon started for its sessions' sandboxes and never removed: after a
// start they are listed by name and removed, through the container runtime the daemon installed
// (session/sandboxhook); without one nothing is listed or removed.
// Thread-safe: every call runs its own child process.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn::session {

namespace asio = boost::asio;

// The sandbox container of a session: "tarnkit-sbx-<id>".
std::string sandbox_container_name(const std::string& session_id);
// The session's own internal network in the `proxy` mode: "tarnkit-sandbox-<id>". It holds only
// the session's container and its credential's sidecar, and goes with the container.
std::string sandbox_session_network(const std::string& session_id);

// Removes the sandbox containers of the given sessions that are still there (the runtime's
// removal takes each one's network with it), and says so; a listing that cannot be made is logged
// as orphans not swept. A network whose container is already gone is left to the session's next
// start, which reuses it, or its archive: removed here, it could vanish under a start under way.
asio::awaitable<void> sandbox_orphan_sweep(std::vector<std::string> session_ids);

}  // namespace tarn::session
