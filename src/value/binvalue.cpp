/*
 * Turns a MeshValue into tagged bytes and back. Encoding visits the variant, writes a tag and then
 * the payload, recursing into Lists and Maps. Decoding reads the tag and rebuilds the same shape.
 * Both directions rest on the varint and length-prefix primitives at the top. The readers share a
 * cursor, `pos`, which moves forward as bytes are consumed and is not rewound on failure, so a
 * caller that wants to retry must keep its own copy.
 */
#include "value/binvalue.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/text.hpp"

namespace tarn::value {

// The low seven bits go out first, with the top bit marking that more follow: 300 becomes 0xAC
// 0x02. Zero skips the loop and still writes one byte.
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
        // At shift 63, the tenth byte, only one bit of the result is left. Refusing anything above
        // 1 also refuses a continuation bit there, so the shift below never reaches 64, which
        // would be undefined.
        if (shift > 63 || (shift == 63 && b > 1)) return std::unexpected(ReadFault::varint_overflow);
        ++pos;
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
        shift += 7;
    }
}

// The result is a view into `buf` and lives only as long as it does. `pos` must not be beyond the
// end, or the subtraction in the second check would wrap. On failure `pos` is unchanged.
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

namespace {

// The tag bytes, 0 to 11. BigInt comes last though it is the fourth variant, and a Bool's value is
// its tag.
enum Tag : uint8_t { kNull, kFalse, kTrue, kInt, kFloat, kString, kBytes, kList, kMap, kMethod, kError, kBigInt };

// A claimed count reserves no more than this in advance: room for a lie costs at most one such
// block per level, and a true count beyond it grows as its elements arrive.
constexpr uint64_t kReserveCap = 4096;

Error fault_error(ReadFault f) {
    switch (f) {
    case ReadFault::end_varint: return Error("ir: unexpected end (varint)");
    case ReadFault::varint_overflow: return Error("ir: varint overflow");
    case ReadFault::length_overflow: return Error("ir: length overflow");
    case ReadFault::end_bytes: break;
    }
    // Shared by `end_bytes` and the path after the switch, so every input yields an error.
    return Error("ir: unexpected end (bytes)");
}

void encode_into(const MeshValue& value, std::string& out) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.push_back(char(kNull));
            } else if constexpr (std::is_same_v<T, bool>) {
                out.push_back(char(x ? kTrue : kFalse));
            } else if constexpr (std::is_same_v<T, int64_t>) {
                out.push_back(char(kInt));
                // Zigzag keeps small negatives short: 0, -1, 1, -2 become 0, 1, 2, 3. The left
                // shift is done unsigned so the top bit can drop out without signed overflow.
                ir_write_varint((uint64_t(x) << 1) ^ uint64_t(x >> 63), out);
            } else if constexpr (std::is_same_v<T, double>) {
                out.push_back(char(kFloat));
                const uint64_t bits = std::bit_cast<uint64_t>(x);
                // Writing by shifts fixes the order at low byte first on any host. 1.0 ends in the
                // bytes F0 3F.
                for (int i = 0; i < 8; ++i) out.push_back(char(uint8_t(bits >> (8 * i))));
            } else if constexpr (std::is_same_v<T, std::string>) {
                out.push_back(char(kString));
                ir_write_bytes(x, out);
            } else if constexpr (std::is_same_v<T, ByteString>) {
                out.push_back(char(kBytes));
                ir_write_bytes(x.bytes, out);
            } else if constexpr (std::is_same_v<T, List>) {
                out.push_back(char(kList));
                ir_write_varint(x.size(), out);
                for (const MeshValue& e : x) encode_into(e, out);
            } else if constexpr (std::is_same_v<T, Map>) {
                out.push_back(char(kMap));
                // Counts pairs, not elements. Pairs follow in stored order, neither sorted nor
                // deduplicated, so two Maps with the same pairs in a different order encode
                // differently.
                ir_write_varint(x.size(), out);
                for (const MapPair& p : x) {
                    encode_into(p.key, out);
                    encode_into(p.value, out);
                }
            } else if constexpr (std::is_same_v<T, Method>) {
                out.push_back(char(kMethod));
                ir_write_bytes(x.first, out);
                ir_write_bytes(x.second, out);
            } else if constexpr (std::is_same_v<T, ErrorValue>) {
                out.push_back(char(kError));
                ir_write_bytes(x.text, out);
            } else {
                // A new variant alternative without a branch above stops the build here.
                static_assert(std::is_same_v<T, BigInt>);
                out.push_back(char(kBigInt));
                out.push_back(char(x.neg ? 1 : 0));
                ir_write_bytes(x.magnitude, out);
            }
        },
        value.v);
}

Result<std::string> read_bytes(std::string_view buf, size_t& pos) {
    auto s = ir_read_bytes(buf, pos);
    if (!s) return fail(fault_error(s.error()));
    return std::string(*s);
}

// Used for strings, errors and both halves of a Method. Bytes and BigInt magnitudes go through
// `read_bytes` and may hold anything.
Result<std::string> read_text(std::string_view buf, size_t& pos) {
    auto s = read_bytes(buf, pos);
    if (s && !is_valid_utf8(*s)) return fail("ir: invalid utf8");
    return s;
}

// `depth` counts the Lists and Maps around the value being read.
Result<MeshValue> decode_at(std::string_view buf, size_t& pos, size_t depth) {
    if (pos >= buf.size()) return fail("ir: unexpected end (tag)");
    const uint8_t tag = uint8_t(buf[pos++]);
    switch (tag) {
    case kNull: return MeshValue{};
    case kFalse: return MeshValue::of(false);
    case kTrue: return MeshValue::of(true);
    case kInt: {
        auto v = ir_read_varint(buf, pos);
        if (!v) return fail(fault_error(v.error()));
        // Undoes the zigzag: the second term is 0 for even input and all ones for odd. For 3, 1
        // xor all ones gives -2.
        return MeshValue::of(int64_t((*v >> 1) ^ (~(*v & 1) + 1)));
    }
    case kFloat: {
        if (buf.size() - pos < 8) return fail("ir: unexpected end (fixed)");
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= uint64_t(uint8_t(buf[pos + size_t(i)])) << (8 * i);
        pos += 8;
        return MeshValue::of(std::bit_cast<double>(bits));
    }
    case kString:
    case kError: {
        auto s = read_text(buf, pos);
        if (!s) return fail(s.error());
        if (tag == kError) return MeshValue::of(ErrorValue{std::move(*s)});
        return MeshValue::of(std::move(*s));
    }
    case kBytes: {
        auto s = read_bytes(buf, pos);
        if (!s) return fail(s.error());
        return MeshValue::of(ByteString{std::move(*s)});
    }
    case kList:
    case kMap: {
        // The outermost value has depth 0, so 42 nested containers pass and a 43rd is refused,
        // even when empty. This also bounds the recursion.
        if (depth >= kMaxValueNesting) return fail("ir: nesting too deep");
        auto count = ir_read_varint(buf, pos);
        if (!count) return fail(fault_error(count.error()));
        const size_t reserve = size_t(std::min(*count, kReserveCap));
        if (tag == kList) {
            List l;
            l.reserve(reserve);
            // Each element takes at least a tag byte, so a false count ends in an error once the
            // buffer runs out.
            for (uint64_t i = 0; i < *count; ++i) {
                auto e = decode_at(buf, pos, depth + 1);
                if (!e) return fail(e.error());
                l.push_back(std::move(*e));
            }
            return MeshValue::of(std::move(l));
        }
        Map m;
        m.reserve(reserve);
        for (uint64_t i = 0; i < *count; ++i) {
            auto k = decode_at(buf, pos, depth + 1);
            if (!k) return fail(k.error());
            auto v = decode_at(buf, pos, depth + 1);
            if (!v) return fail(v.error());
            // Duplicate keys are kept, and a key may be any value, containers included.
            m.push_back({std::move(*k), std::move(*v)});
        }
        return MeshValue::of(std::move(m));
    }
    case kMethod: {
        auto first = read_text(buf, pos);
        if (!first) return fail(first.error());
        auto second = read_text(buf, pos);
        if (!second) return fail(second.error());
        return MeshValue::of(Method{std::move(*first), std::move(*second)});
    }
    case kBigInt: {
        if (pos >= buf.size()) return fail("ir: unexpected end (bigint sign)");
        // Any non-zero sign byte reads as negative, though the encoder writes only 1.
        const bool neg = buf[pos++] != 0;
        auto magnitude = read_bytes(buf, pos);
        if (!magnitude) return fail(magnitude.error());
        return MeshValue::of(BigInt{neg, std::move(*magnitude)});
    }
    default:
        return failf("ir: unknown tag {:#x}", unsigned(tag));
    }
}

}  // namespace

// Map keys count as well as values, and an empty container counts 1. A result up to
// `kMaxValueNesting` fits the decoder's depth limit; the encoder itself does not check it.
size_t value_nesting(const MeshValue& v) {
    size_t inner = 0;
    if (const auto* l = std::get_if<List>(&v.v)) {
        for (const MeshValue& e : *l) inner = std::max(inner, value_nesting(e));
        return inner + 1;
    }
    if (const auto* m = std::get_if<Map>(&v.v)) {
        for (const MapPair& p : *m) inner = std::max({inner, value_nesting(p.key), value_nesting(p.value)});
        return inner + 1;
    }
    return 0;
}

std::string value_encode(const MeshValue& v) {
    std::string out;
    out.reserve(16);
    encode_into(v, out);
    return out;
}

// Bytes after the value are left alone, so repeated calls can read values laid end to end.
Result<MeshValue> decode_ir(std::string_view buf, size_t& pos) { return decode_at(buf, pos, 0); }

Result<MeshValue> value_decode(std::string_view buf) {
    size_t pos = 0;
    auto v = decode_ir(buf, pos);
    if (!v) return v;
    // Two bytes 00 00 decode as a null with one byte left over, which is refused.
    if (pos != buf.size()) return failf("ir: {} trailing byte(s)", buf.size() - pos);
    return v;
}

}  // namespace tarn::value
