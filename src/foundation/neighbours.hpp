// Services that the credential code needs from higher areas (the rescue companion of the update
// plane), in the least form those areas' callers here require until the areas themselves provide
// them, and the incident ledger its callers reach through this header. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "foundation/credentials.hpp"
#include "foundation/incident.hpp"

namespace tarn {

// Hands a refreshed access token to the rescue companion. Without a companion record
// (`companion.json`) there is nothing to hand it to and nothing happens. Never fails its caller.
void rescue_token_sync(const std::filesystem::path& state_dir, const Credentials& creds, uint64_t now_ms);

}  // namespace tarn
