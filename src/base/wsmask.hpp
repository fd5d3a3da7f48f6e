// The masking a WebSocket client applies to every byte it sends. Pure function; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarn {

// XORs `bytes` with the repeating four-byte `key`, starting at key[0] (a WebSocket client's
// masking), a word at a time; then turns `key` left by the length modulo 4, so that masking the
// next piece continues the pattern where this one stopped.
void ws_mask_inplace(std::span<uint8_t> bytes, std::array<uint8_t, 4>& key);

}  // namespace tarn
