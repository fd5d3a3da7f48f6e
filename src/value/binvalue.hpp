// The varint and length-prefixed byte primitives of the compact binary value encoding: unsigned
// little-endian base-128 varints and byte strings written as a varint length and the bytes. The
// tunnel frame codec builds its frames from them. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

}  // namespace tarn::value
