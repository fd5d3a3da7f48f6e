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
// The relay of a session in the `proxy` mode: "tarnkit-relay-<id>", the container with no network
// whose namespace the session's container joins. It goes with the session's container.
std::string sandbox_relay_container(const std::string& session_id);
// The internal network older builds gave each `proxy` session: "tarnkit-sandbox-<id>". None is
// made now; one left by an older build goes with its session's container.
std::string sandbox_session_network(const std::string& session_id);

// Removes the sandbox containers of the given sessions that are still there (the runtime's
// removal takes each one's relay with it), and says so; a listing that cannot be made is logged
// as orphans not swept. A relay (or an older build's network) whose container is already gone is
// left to the session's next start, which replaces it, or its archive: removed here, it (and the
// sidecar it names) could vanish under a start under way.
asio::awaitable<void> sandbox_orphan_sweep(std::vector<std::string> session_ids);

}  // namespace tarn::session
