// The compact binary form of a MeshValue: one tag byte per value, unsigned integers as
// little-endian base-128 varints, byte strings as a varint length and the bytes. The varint and
// length-prefixed primitives are also what the tunnel frame codec builds its frames from. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "value/meshvalue.hpp"

namespace tarn::value {

// Appends `v` as a varint: seven bits per byte, low group first, high bit on every byte but the
// last; never padded.
void ir_write_varint(uint64_t v, std::string& out);
// Appends the varint length of `bytes`, then the bytes.
void ir_write_bytes(std::string_view bytes, std::string& out);

// Why a read failed; each codec words these in its own texts.
enum class ReadFault {
    end_varint,       // ran out of bytes inside a varint
    varint_overflow,  // more than 64 bits
    length_overflow,  // position plus length overflows
    end_bytes,        // fewer bytes remain than the length says
};

// Reads one varint at `pos` and advances past it. Non-minimal forms are accepted; the tenth byte
// may only be 0x00 or 0x01.
std::expected<uint64_t, ReadFault> ir_read_varint(std::string_view buf, size_t& pos);
// Takes `n` bytes at `pos` and advances past them.
std::expected<std::string_view, ReadFault> ir_take(std::string_view buf, size_t& pos, uint64_t n);
// Reads a varint length and that many bytes.
std::expected<std::string_view, ReadFault> ir_read_bytes(std::string_view buf, size_t& pos);

// The deepest nesting of Lists and Maps the decoder accepts. A Map in its "$map" form costs three
// JSON levels and a BigInt two, so the tagged JSON of any value within this bound stays inside the
// JSON reader's own limit: whatever decodes can be written as JSON text and read back. Together
// with the 4,096-element reservation cap it bounds what a hostile buffer can make the decoder
// allocate before its lies run out.
inline constexpr size_t kMaxValueNesting = 42;
static_assert(3 * kMaxValueNesting + 2 <= kJsonDepthLimit);
// How deep Lists and Maps nest in `v` (0 for a scalar, 1 for a List of scalars).
size_t value_nesting(const MeshValue& v);

// The encoding with the shortest varints; never fails.
std::string value_encode(const MeshValue& v);
// Reads one value at `pos` and advances past it. Never reads past the buffer's end; a failure
// hands back no partly built value.
Result<MeshValue> decode_ir(std::string_view buf, size_t& pos);
// The one value the whole buffer holds.
Result<MeshValue> value_decode(std::string_view buf);

}  // namespace tarn::value
