// Byte encodings used across the program: hex, base64 (standard, padded) and URL-safe base64
// without padding, the SHA-256 digest in hex; and the system's secure random source. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One byte as two lower-case hexadecimal digits.
std::string fmt_hex_byte(uint8_t b);
std::string hex_lower(std::span<const uint8_t> bytes);
// Accepts upper- and lower-case digits; nothing on an odd length or a non-hex character.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 section 4, with '=' padding.
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict standard base64 with padding; nothing on any other input.
std::optional<Bytes> base64_decode(std::string_view text);
// The same into a buffer the caller keeps for reuse; false (the buffer's content unspecified) when
// base64_decode would give nothing.
bool base64_decode_into(std::string_view text, Bytes& out);
// Appends base64_encode of the pieces' bytes one after another, without joining them first.
void base64_encode_append(std::string& out, std::span<const std::span<const uint8_t>> pieces);
// RFC 4648 section 5 without padding.
std::string base64url_nopad(std::span<const uint8_t> bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

// Big-endian integers at `p`, as git's index and pack files store theirs.
inline uint32_t read_be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint16_t read_be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

// `count` bytes from the system's secure random source. A failure of the source is fatal (the
// process stops with "system RNG"), since nothing sound can go on without it.
Bytes random_bytes(size_t count);

// Fills `out` from the same source; false when the source fails, for the callers that report it.
// `out` is then partly filled at most, and not to be used.
bool random_fill_checked(std::span<uint8_t> out);
// Test hook: while broken, the source fails every fill (and random_bytes stops the process).
void random_source_break(bool broken);

}  // namespace tarn
