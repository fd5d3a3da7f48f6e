// JSON as the program writes it: members keep their insertion order. Readers look members up by
// name and treat a member of the wrong type as absent; these helpers do that in one place.
#pragma once

#include <cstddef>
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

// A JSON text whose only fault may be escapes of lone UTF-16 surrogates ("\ud800" with no low half
// after it, or a low half alone), which no UTF-8 text can hold: the text with each of them written
// as "\ufffd", or nothing when it holds none. A reader that refused the text can tell by this that
// the sender meant well-formed JSON and sent text that is not UTF-8, and answer so.
std::optional<std::string> json_lone_surrogates_replaced(std::string_view text);

// Two-space pretty JSON, the form of files on disk unless a record says compact.
std::string json_pretty(const Json& j);

// The kind of a value in words, for messages: "null", "a boolean", "a number", "a string",
// "an array" or "an object".
std::string_view json_kind_phrase(const Json& v);
// Compact JSON on one line.
std::string json_compact(const Json& j);
// Compact JSON that refuses text which is not UTF-8 (the serialiser's error) instead of
// replacing it: for values whose bytes must reach the other side unchanged.
Result<std::string> json_compact_strict(const Json& j);

// What json_escape_utf8 does with bytes that are not well-formed UTF-8.
enum class BadUtf8 {
    replace,  // each becomes U+FFFD, as utf8_lossy replaces them
    stop,     // the pass ends before them
};
struct JsonEscaped {
    size_t consumed = 0;  // bytes of the input taken
    size_t text = 0;      // bytes of text they stand for (U+FFFD counted as three), before escaping
    bool replaced = false;  // some of them were not UTF-8 and became U+FFFD
};
// Appends `bytes` to `out` as the inside of a JSON string, escaped exactly as json_compact escapes
// text (quote, backslash and control characters; everything else as it is), in one pass over the
// input. Whole characters only, while the text stays within `limit` bytes.
JsonEscaped json_escape_utf8(std::string& out, std::string_view bytes, BadUtf8 bad = BadUtf8::replace,
                             size_t limit = SIZE_MAX);

// Member readers: nothing when `j` is not an object, the member is absent or has another type.
std::optional<std::string> json_str(const Json& j, std::string_view key);
std::optional<int64_t> json_i64(const Json& j, std::string_view key);
std::optional<uint64_t> json_u64(const Json& j, std::string_view key);
std::optional<double> json_f64(const Json& j, std::string_view key);
std::optional<bool> json_bool(const Json& j, std::string_view key);
// The member when present and an object / array, else nullptr.
const Json* json_obj(const Json& j, std::string_view key);
const Json* json_arr(const Json& j, std::string_view key);

// The value as JSON, or null when there is none: the form of an optional member that is written
// even when unset.
template <class T>
Json json_or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Keyed objects whose order people read (a config's members, the principals of a grant table)
// change the way every writer of such records does: setting a member that is there replaces its
// value where it stands and a new one is appended (`obj[key] = value`); removing a member moves the
// object's last member into its place, so only one other member changes position. Removing a
// member that is not there, or from a value that is not an object, changes nothing.
void erase_moving_last(Json& obj, std::string_view key);

}  // namespace tarn
