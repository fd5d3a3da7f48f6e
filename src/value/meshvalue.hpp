// MeshValue, the dynamic value that is richer than JSON (64-bit and big integers, any double bit
// pattern, byte strings, maps whose keys are values of any kind, methods and errors), and its
// mapping to and from ordinary JSON through one-member objects whose name begins with "$" (tagged
// JSON). The binary form of the same value is in value/binvalue.hpp. Plain value types and pure
// functions; thread-compatible.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace tarn::value {

struct MeshValue;
struct MapPair;

// The magnitude is kept exactly as given: leading zero bytes are not trimmed.
struct BigInt {
    bool neg = false;
    std::string magnitude;
};
struct ByteString {
    std::string bytes;
};
using List = std::vector<MeshValue>;
// Pairs in order; a repeated key stays a pair of its own.
using Map = std::vector<MapPair>;
struct Method {
    std::string first;
    std::string second;
};
struct ErrorValue {
    std::string text;
};

// The variants in their declaration order; `MeshValue::kind()` gives one of these.
enum class Kind : uint8_t { Null, Bool, Int, BigInt, Float, String, Bytes, List, Map, Method, Error };

struct MeshValue {
    // A double keeps its exact bit pattern, NaN payloads included; equality compares bits.
    std::variant<std::monostate, bool, int64_t, BigInt, double, std::string, ByteString, List, Map, Method, ErrorValue> v;

    Kind kind() const { return Kind(v.index()); }

    // The value holding exactly this payload type (no conversion between bool, int64_t and double).
    template <class T>
    static MeshValue of(T payload) {
        MeshValue m;
        m.v.template emplace<T>(std::move(payload));
        return m;
    }
};

struct MapPair {
    MeshValue key;
    MeshValue value;
};

// Deep equality; doubles compare by their bits, so NaN equals the same NaN and 0.0 differs from -0.0.
bool operator==(const MeshValue& a, const MeshValue& b);
bool operator==(const MapPair& a, const MapPair& b);

// The quiet NaN "$f": "nan" reads as: sign clear, every exponent bit and only the top fraction bit set.
inline constexpr uint64_t kCanonicalNanBits = 0x7FF8000000000000ull;

// Never fails: every JSON value has a reading, and a tag object of the wrong shape reads as an
// ordinary object. It recurses once per level and relies on the JSON reader's own depth bound.
MeshValue tagged_json_to_value(const Json& j);
// Never fails. A Map whose keys are all texts not beginning with "$" becomes an object (a repeated
// key keeps its last value in its first place); any other Map takes the "$map" form.
Json value_to_tagged_json(const MeshValue& v);

// Lenient base64 for the tagged forms: blanks and "=" are dropped wherever they stand and a last
// group of two or three characters is accepted. Fails with "base64: truncated" (a last group of
// one character) or "base64: bad char". The strict reader in base/encoding.hpp stays the one for
// everything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace tarn::value
