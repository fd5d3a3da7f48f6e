// Small facts and settings the daemon's start-up and many commands share: which workspace to act
// in, numeric settings from the environment, the update command's progress line, and what the
// machine record publishes about this computer (its outbound address, its capabilities, where its
// metadata file lies). The stored credential and the agents switch are read by
// `attached_credentials_load` and `primary_agents_enabled` (foundation/credentials/login.hpp).
// Plain synchronous functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarn::machine {

// The workspace to act in: VEXIL_WORKSPACE when it is not blank (trimmed), else the token's
// `workspace` claim, else nothing.
std::optional<std::string> resolve_workspace(std::string_view token);


// Prints "[update] <stage>" and, when given, " <detail>", then a line feed, on standard error.
void update_progress_line(std::string_view stage, std::optional<std::string_view> detail);

// The local address through which this computer reaches the internet, found by routing a UDP
// socket without sending anything; nothing when there is no route, on failure, or when the route
// leaves through a loopback or unspecified address. Never carries a port.
std::optional<std::string> local_outbound_address();

// The capability list of the machine record: ["machine"].
Json machine_capabilities_json();

// `<dir>/machine-metadata.json`.
std::filesystem::path machine_metadata_path(const std::filesystem::path& dir);

}  // namespace tarn::machine
