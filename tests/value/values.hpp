// Small builders for the value tests, and MeshValue shown as its tagged JSON in a failed
// expectation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "value/entry.hpp"
#include "value/meshvalue.hpp"

namespace tarn::value {

inline void PrintTo(const MeshValue& v, std::ostream* os) { *os << json_compact(value_to_tagged_json(v)); }

namespace valuetest {

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(uint8_t(c)));
    return s;
}
inline MeshValue str(std::string s) { return MeshValue::of(std::move(s)); }
inline MeshValue i64(int64_t n) { return MeshValue::of(n); }

// The byte-buffer surface's result as a string, nothing for an empty result: `from` kNormalise
// calls value_normalise, any other value_transcode.
inline constexpr int kNormalise = -1;
inline std::optional<std::string> surface(std::string_view in, int from, int to) {
    uint32_t n = 99;
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    uint8_t* out = from == kNormalise ? value_normalise(p, uint32_t(in.size()), &n)
                                      : value_transcode(p, uint32_t(in.size()), uint32_t(from), uint32_t(to), &n);
    if (!out) {
        if (n != 0) return "(empty result with a non-zero length)";
        return std::nullopt;
    }
    std::string s(reinterpret_cast<const char*>(out), n);
    value_buffer_release(out);
    return s;
}

}  // namespace valuetest
}  // namespace tarn::value
