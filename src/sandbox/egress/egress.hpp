// The set-up that gives a sandboxed agent its one way out: before a `proxy`-network container
// starts, it refuses a model endpoint on a private network (unless the sandbox allows it), writes
// the sidecar's and the relay's nginx configurations, makes sure that identity's sidecar runs and
// listens on its socket, and starts the session's relay afresh; it answers the address the agent
// is given. It never widens the network: every failure is a refusal, never a fallback to an open
// one.
//
// A session's container has no network of its own: it joins the namespace of its relay
// (`tarnkit-relay-<id>`), a container started with no network at all, whose only way out is the
// sidecar's unix socket, mounted read-only. In that namespace there is loopback and nothing else:
// no resolver answers, no gateway leads to the host's own services, no other container or sidecar
// can be named. The engine enforces it (Docker and podman alike), not a rule that may be missed.
//
// Each identity (upstream and credential) has its own sidecar and configuration folder, so a
// set-up with another credential (another account, or the doctor's none) starts a second sidecar
// and leaves the running one alone. A relay carries the name of the sidecar it forwards to as a
// label; a sidecar no relay names serves no one and goes when the last of its relays goes.
//
// Crash order: the sidecar is trusted only when it runs with its identity's label and its socket
// is there; the relay is never trusted: every set-up removes what an earlier start left (the
// session's old container first, which holds the relay's namespace) and starts it again.
// The configuration holds the credential in clear: its folders are 0700, the file 0600, written
// under a temporary name and renamed, so the sidecar never reads a half-written file.
// Thread-safe: two set-ups may run at once; a lost race (a sidecar another set-up just made)
// counts as success.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sandbox/egress/proxyconf.hpp"
#include "sandbox/guard/settings.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

// The proxy address, or the refusal (`network_unavailable`; `runtime_not_responding` for a runtime
// call that could not run or passed its deadline and for the sidecar image pull; `image_missing`
// when the sidecar image is not here and `may_pull` is false, as for an outsider's session).
// `session_id` names the session whose relay (`sandbox_relay_container`) is started.
asio::awaitable<std::expected<std::string, SandboxError>> ensure_sandbox_egress(
    std::string upstream, std::optional<ModelCredential> credential, bool allow_private, std::string session_id,
    bool may_pull = true);

// Removes the session's relay, the sidecar it named when no other relay names it, and the
// session's network an older build left. Gone already is no failure. Answers what could not be
// removed ("" when all went). The session's container must be gone first: the engine refuses to
// remove a relay whose namespace a container still holds.
asio::awaitable<std::string> sandbox_session_route_remove(std::string session_id);

// The session the doctor's container stands for: its relay is "tarnkit-relay-doctor".
inline constexpr std::string_view kSandboxDoctorSession = "doctor";

// What sessions that are gone left of their model route, for the start-up sweep and `reap`: every
// relay of this machine (by its label) whose session container is gone or not running, then every
// sidecar of this machine that no relay left names (an old credential's key goes with it). A relay
// whose route a start or agent of any process holds (`SandboxRouteHold`) is kept (each relay is
// judged and removed under that session's claim), and so is a relay or sidecar younger than
// `grace`; the doctor's relay gets at least two minutes. Answers the names removed;
// a runtime that cannot be asked, or a machine id that cannot be read, removes nothing. `list`
// removes nothing and answers what `remove` would have removed (a sidecar when every relay naming it
// would go).
enum class RouteSweep { remove, list };
asio::awaitable<std::vector<std::string>> sandbox_routes_sweep(std::chrono::seconds grace,
                                                               RouteSweep mode = RouteSweep::remove);

// A `Created` time as the engines write it (RFC 3339: "2026-12-30T21:50:00.123456789Z" or with an
// offset) in Unix milliseconds; nothing when it does not read as one.
std::optional<uint64_t> docker_time_ms(std::string_view text);

}  // namespace tarn::hosting
