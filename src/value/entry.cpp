#include "value/entry.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "value/binvalue.hpp"
#include "value/meshvalue.hpp"

namespace tarn::value {
namespace {

std::optional<MeshValue> read_as(std::string_view in, uint32_t from) {
    if (from == VALUE_ENCODING_BINARY) {
        auto v = value_decode(in);
        if (!v) return std::nullopt;
        return std::move(*v);
    }
    if (from == VALUE_ENCODING_TAGGED_JSON) {
        if (!is_valid_utf8(in)) return std::nullopt;
        auto j = json_parse(in);
        if (!j) return std::nullopt;
        MeshValue v = tagged_json_to_value(*j);
        if (value_nesting(v) > kMaxValueNesting) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<std::string> write_as(const MeshValue& v, uint32_t to) {
    if (to == VALUE_ENCODING_BINARY) return value_encode(v);
    if (to == VALUE_ENCODING_TAGGED_JSON) {
        auto text = json_compact_strict(value_to_tagged_json(v));
        if (!text) return std::nullopt;
        return std::move(*text);
    }
    return std::nullopt;
}

// Hands `out` to the caller in a malloc'd buffer; a result a 32-bit length cannot say is a
// failure rather than a cut length.
uint8_t* hand_out(const std::optional<std::string>& out, uint32_t* out_len) {
    if (!out || out->empty() || out->size() > std::numeric_limits<uint32_t>::max()) return nullptr;
    auto* p = static_cast<uint8_t*>(std::malloc(out->size()));
    if (!p) return nullptr;
    std::memcpy(p, out->data(), out->size());
    *out_len = uint32_t(out->size());
    return p;
}

std::string_view input(const uint8_t* buf, uint32_t len) {
    if (!buf) return {};
    return {reinterpret_cast<const char*>(buf), len};
}

}  // namespace
}  // namespace tarn::value

// No exception may cross the C boundary: running out of memory is one more empty result.
extern "C" uint8_t* value_normalise(const uint8_t* buf, uint32_t len, uint32_t* out_len) {
    if (!out_len) return nullptr;
    *out_len = 0;
    try {
        namespace tv = tarn::value;
        auto v = tv::read_as(tv::input(buf, len), VALUE_ENCODING_BINARY);
        std::optional<std::string> out;
        if (v) out = tv::value_encode(*v);
        return tv::hand_out(out, out_len);
    } catch (...) {
        return nullptr;
    }
}

extern "C" uint8_t* value_transcode(const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint32_t* out_len) {
    if (!out_len) return nullptr;
    *out_len = 0;
    try {
        namespace tv = tarn::value;
        auto v = tv::read_as(tv::input(buf, len), from);
        std::optional<std::string> out;
        if (v) out = tv::write_as(*v, to);
        return tv::hand_out(out, out_len);
    } catch (...) {
        return nullptr;
    }
}

extern "C" void value_buffer_release(uint8_t* buf) { std::free(buf); }
