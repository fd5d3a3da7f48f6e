// The byte work of a WebSocket client: the masking it applies to every byte it sends, and the
// ASCII runs its UTF-8 check of every text it reads may pass over. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarn {

// XORs `bytes` with the repeating four-byte `key`, starting at key[0] (a WebSocket client's
// masking), sixty-four bytes a step where the processor has AVX2, else a word at a time; then
// turns `key` left by the length modulo 4, so that masking the next piece continues the pattern
// where this one stopped.
void ws_mask_inplace(std::span<uint8_t> bytes, std::array<uint8_t, 4>& key);

// How many bytes at the front of `s` are ASCII (below 0x80), found sixty-four bytes a step: the
// part of a mostly-ASCII text that a UTF-8 check may pass over without looking at each byte.
size_t ascii_run(std::string_view s);

}  // namespace tarn
