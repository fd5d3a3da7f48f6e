// The set-up that gives a sandboxed agent its one way out: before a `proxy`-network container
// starts, it refuses a model endpoint on a private network (unless the sandbox allows it), makes
// sure the session's own internal network exists, writes the sidecar's nginx configuration and
// makes sure that identity's sidecar runs and is attached to the session's network, and answers
// the address the agent is given. It never widens the network: every failure is a refusal, never
// a fallback to an open one.
//
// Each session has its own internal network, holding only its container and its credential's
// sidecar: a session cannot reach another session's container, nor the sidecar that adds another
// account's key. The networks get small subnets of their own (a /29 each out of 10.213.0.0/16),
// so many sessions do not exhaust the engine's default address pools, which hold only a few
// dozen bridge networks. A network goes with its session's container
// (`sandbox_session_network_remove`), and a sidecar left on no session's network goes with it.
//
// Each identity (upstream and credential) has its own sidecar and configuration folder, so a
// set-up with another credential (another account, or the doctor's none) starts a second sidecar
// and leaves the running one alone. A running sidecar that cannot be attached (one a killed
// set-up left off the networks, one wedged) is replaced, never trusted.
//
// The configuration holds the credential in clear: its folders are 0700, the file 0600, written
// under a temporary name and renamed, so the sidecar never reads a half-written file.
// Thread-safe: two set-ups may run at once; a lost race (a network or sidecar another set-up just
// made) counts as success.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sandbox/proxyconf.hpp"
#include "sandbox/settings.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

// The proxy address, or the refusal (`network_unavailable`, or `runtime_not_responding` for the
// sidecar image pull and a runtime call that could not run or passed its deadline).
// `session_id` names the session whose network (`sandbox_session_network`) is made sure of.
asio::awaitable<std::expected<std::string, SandboxError>> ensure_sandbox_egress(
    std::string upstream, std::optional<ModelCredential> credential, bool allow_private, std::string session_id);

// The subnet the session network named `network` tries at its `attempt`-th create: a /29 of
// 10.213.0.0/16 picked by the name's hash, then the ones after it.
std::string sandbox_network_subnet(std::string_view network, unsigned attempt);

// Disconnects every container from the session's network and removes it; a sidecar then on no
// session's network is removed too. Gone already is no failure. Answers what could not be
// removed ("" when all went).
asio::awaitable<std::string> sandbox_session_network_remove(std::string session_id);

}  // namespace tarn::hosting
