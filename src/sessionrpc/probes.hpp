// Small session operations the machine service calls outside sessionRPC: is a session live here,
// is its agent busy, and the sweep that withdraws an undeliverable-replies banner an earlier daemon
// left on sessions once this machine can read the workspace keys again.
// Thread-safe: the tables and the banner sets are locked for one lookup or update each; documents
// are read and written outside them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "session/life/verdict.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// Whether the live-session table holds the session, waiting for the start-up restore when it does
// not yet.
asio::awaitable<bool> session_is_live(session::ManagerHandle m, std::string session_id);

// The activity verdict of the session, told whether its state document says "running".
asio::awaitable<session::ActivityReport> session_busy_probe(session::ManagerHandle m, std::string session_id);

// The `sandbox` value of a session someone outside the workspace starts through a shared project,
// or the whole refusal text (the reason and `label` filled into the long explanation). A channel
// that requires a sandbox gets its settings back only once they read as a plan with an image and
// that image is already here: nothing is pulled on an outsider's behalf. A channel that does not
// require one answers its stored member (nothing when absent).
asio::awaitable<std::expected<std::optional<Json>, std::string>> shared_project_sandbox_ensure(session::ManagerHandle m,
                                                                                               Json record,
                                                                                               std::string label);
// The long refusal of a shared-project session that could not be given its sandbox.
std::string sandbox_refusal_text(std::string_view reason, std::string_view label);

// Once per registered mesh connection: for each session of the workspace (`home`: also those that
// name no workspace) not checked before, a non-empty `encryptionError` is cleared, once this
// machine can read the workspace keys. Logs one line when any was withdrawn.
asio::awaitable<void> encryption_banner_sweep(std::string workspace, session::ManagerHandle m, bool home);

}  // namespace tarn::sessionrpc
