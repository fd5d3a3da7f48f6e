#include "value/binvalue.hpp"

#include <limits>

namespace tarn::value {

void ir_write_varint(uint64_t v, std::string& out) {
    while (v >= 0x80) {
        out.push_back(char(uint8_t(v) | 0x80));
        v >>= 7;
    }
    out.push_back(char(uint8_t(v)));
}

void ir_write_bytes(std::string_view bytes, std::string& out) {
    ir_write_varint(bytes.size(), out);
    out.append(bytes);
}

std::expected<uint64_t, ReadFault> ir_read_varint(std::string_view buf, size_t& pos) {
    uint64_t v = 0;
    unsigned shift = 0;
    while (true) {
        if (pos >= buf.size()) return std::unexpected(ReadFault::end_varint);
        uint8_t b = uint8_t(buf[pos]);
        if (shift > 63 || (shift == 63 && b > 1)) return std::unexpected(ReadFault::varint_overflow);
        ++pos;
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
        shift += 7;
    }
}

std::expected<std::string_view, ReadFault> ir_take(std::string_view buf, size_t& pos, uint64_t n) {
    if (n > std::numeric_limits<uint64_t>::max() - pos) return std::unexpected(ReadFault::length_overflow);
    if (buf.size() - pos < n) return std::unexpected(ReadFault::end_bytes);
    auto s = buf.substr(pos, size_t(n));
    pos += size_t(n);
    return s;
}

std::expected<std::string_view, ReadFault> ir_read_bytes(std::string_view buf, size_t& pos) {
    auto n = ir_read_varint(buf, pos);
    if (!n) return std::unexpected(n.error());
    return ir_take(buf, pos, *n);
}

}  // namespace tarn::value
