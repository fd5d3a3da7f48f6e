// SHA-256 digests, the one digest the program stores and compares (content hashes, invite-code
// hashes, review ids). Pure functions over OpenSSL's implementation; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

std::array<uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_lower_hex(std::string_view bytes);

}  // namespace tarn
