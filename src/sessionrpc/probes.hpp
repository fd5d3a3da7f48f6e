// Small session operations the machine service calls outside sessionRPC: is a session live here,
// is its agent busy, and the sweep that withdraws an undeliverable-replies banner an earlier daemon
// left on sessions once this machine can read the workspace keys again.
// Thread-safe: the tables and the banner sets are locked for one lookup or update each; documents
// are read and written outside them.
#pragma once

#include <optional>
#include <string>

#include "session/life/verdict.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// Whether the live-session table holds the session, waiting for the start-up restore when it does
// not yet.
asio::awaitable<bool> session_is_live(session::ManagerHandle m, std::string session_id);

// The activity verdict of the session, told whether its state document says "running".
asio::awaitable<session::ActivityReport> session_busy_probe(session::ManagerHandle m, std::string session_id);

// Once per registered mesh connection: for each session of the workspace (`home`: also those that
// name no workspace) not checked before, a non-empty `encryptionError` is cleared, once this
// machine can read the workspace keys. Logs one line when any was withdrawn.
asio::awaitable<void> encryption_banner_sweep(std::string workspace, session::ManagerHandle m, bool home);

}  // namespace tarn::sessionrpc
