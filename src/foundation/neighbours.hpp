// Services that the credential code needs from higher areas (the incident ledger of the loop
// engine, the rescue companion of the update plane), in the least form those areas' callers here
// require until the areas themselves provide them. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "foundation/credentials.hpp"

namespace tarn {

// Severities of an incident, lowest first: ok, warn, BROKEN, UNKNOWN.
enum class IncidentSeverity : int { Ok = 0, Warn = 1, Broken = 2, Unknown = 3 };

// Prints `text` as one line on standard error, then records it in `<state dir>/incidents.json`:
// an entry of the same cause is counted up (latest time and text, highest severity), else a new
// entry is appended (the newest 50 causes are kept). The file is replaced atomically. Never fails
// to its caller; a failed write is reported on standard error.
void incident_record(std::string_view cause, IncidentSeverity severity, std::string_view text);

// Hands a refreshed access token to the rescue companion. Without a companion record
// (`companion.json`) there is nothing to hand it to and nothing happens. Never fails its caller.
void rescue_token_sync(const std::filesystem::path& state_dir, const Credentials& creds, uint64_t now_ms);

}  // namespace tarn
