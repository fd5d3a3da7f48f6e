// Services that the credential code needs from higher areas: the rescue companion of the update
// plane hands each refreshed access token on through a slot it installs at start-up. The
// incident ledger is reached through this header too. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "foundation/credentials/login.hpp"
#include "foundation/incident.hpp"

namespace tarn {

// The update plane's token hand-over, installed at start-up; until then a refresh hands nothing over.
using RescueTokenRehand = void (*)(const std::filesystem::path&, const Credentials&, uint64_t);
void rescue_token_rehand_slot(RescueTokenRehand fn);

// Hands a refreshed access token to the rescue door through the installed hand-over. Never fails
// its caller.
void rescue_token_sync(const std::filesystem::path& state_dir, const Credentials& creds, uint64_t now_ms);

}  // namespace tarn
