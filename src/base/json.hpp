// JSON as the program writes it: members keep their insertion order. Readers look members up by
// name and treat a member of the wrong type as absent; these helpers do that in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarn {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects `json_parse` accepts. Everything that walks a value
// (copying, writing, comparing) recurses once per level, so a deeper text from the network or a
// file is refused here rather than allowed to exhaust the stack later.
inline constexpr size_t kJsonDepthLimit = 128;

// Parses text; a syntax error, or nesting deeper than kJsonDepthLimit, becomes an Error with the
// parser's message.
Result<Json> json_parse(std::string_view text);

// Two-space pretty JSON, the form of files on disk unless a record says compact.
std::string json_pretty(const Json& j);
// Compact JSON on one line.
std::string json_compact(const Json& j);
// Compact JSON that refuses text which is not UTF-8 (the serialiser's error) instead of
// replacing it: for values whose bytes must reach the other side unchanged.
Result<std::string> json_compact_strict(const Json& j);

// Member readers: nothing when `j` is not an object, the member is absent or has another type.
std::optional<std::string> json_str(const Json& j, std::string_view key);
std::optional<int64_t> json_i64(const Json& j, std::string_view key);
std::optional<uint64_t> json_u64(const Json& j, std::string_view key);
std::optional<double> json_f64(const Json& j, std::string_view key);
std::optional<bool> json_bool(const Json& j, std::string_view key);
// The member when present and an object / array, else nullptr.
const Json* json_obj(const Json& j, std::string_view key);
const Json* json_arr(const Json& j, std::string_view key);

}  // namespace tarn
