// What follows a login and what undoes it. After `tarn login` stores a credential, the hand-over
// re-links the attached workspaces (device logins only), hands the credential to a running daemon
// (or restarts the daemon a logout stopped) and probes the workspace's mesh address; none of it
// fails the login. `tarn logout` stops the daemon, leaves the marker that lets the next login start
// it again, and removes the stored credential and `.env`. Output goes to standard output, warnings
// to standard error. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::account {

// `<state dir>/daemon-stopped-by-logout`.
std::filesystem::path logout_marker_path();

// Derives a fresh credential for every attached workspace from the login just stored.
boost::asio::awaitable<void> login_relink_attachments();
// Tells a running daemon to load the new credential; with none running, restarts the one the last
// logout stopped, or says how to start one.
boost::asio::awaitable<void> login_reload_daemon();
// The daemon's answer to the reload request as the lines to print.
std::string reload_reply_text(const Result<Json>& reply);
// Whether the workspace's mesh address answers at all; an unanswered one is explained.
boost::asio::awaitable<void> mesh_health_probe(std::string server, std::optional<std::string> workspace);
// The `/health` address of a workspace's mesh.
std::string mesh_health_url(std::string_view server, std::string_view workspace);

// `tarn logout` with the words after it (its help is answered by the front end).
boost::asio::awaitable<Result<void>> logout_command(std::vector<std::string> words);

}  // namespace tarn::account
