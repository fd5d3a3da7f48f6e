// The set-up that gives a sandboxed agent its one way out: before a `proxy`-network container
// starts, it refuses a model endpoint on a private network (unless the sandbox allows it), makes
// sure the internal network `tarnkit-sandbox` exists, writes the sidecar's nginx configuration and
// makes sure that identity's sidecar runs on the internal network, and answers the address the
// agent is given. It never widens the network: every failure is a refusal, never a fallback to an
// open one.
//
// Each identity (upstream and credential) has its own sidecar and configuration folder, so a
// set-up with another credential (another account, or the doctor's none) starts a second sidecar
// and leaves the running one alone; old ones stay until `tarn sandbox reset`.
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
#include "sandbox/spec.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

// The proxy address, or the refusal (`network_unavailable`, or `runtime_not_responding` for the
// sidecar image pull and a runtime call that could not run or passed its deadline).
asio::awaitable<std::expected<std::string, SandboxError>> ensure_sandbox_egress(
    std::string upstream, std::optional<ModelCredential> credential, bool allow_private);

}  // namespace tarn::hosting
