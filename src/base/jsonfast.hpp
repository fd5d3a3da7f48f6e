// JSON read and written at the speed of a copy for texts that carry long strings, such as the
// mesh's frames with their base64 arguments and answers. The same as json_parse, json_compact and
// json_compact_strict (the same value for every text json_parse accepts, its refusal otherwise,
// the same bytes for every value), but a string's plain characters are read and written in runs
// rather than one at a time. Thread-safe: pure functions.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn {

Result<Json> json_parse_fast(std::string_view text);
// The same, for text another program wrote: a text whose only fault is escapes of lone UTF-16
// surrogates, which JSON's grammar allows and JavaScript's JSON.stringify writes, reads with each
// of them as U+FFFD. The repair is looked for only once the plain read has failed, so a text
// without such an escape costs no more than json_parse_fast.
Result<Json> json_parse_mended(std::string_view text);
// The reader json_parse_fast tries first: nothing when it leaves the text to the library (a text
// that is not JSON, nesting past the limit, a byte order mark).
std::optional<Json> json_read_runs(std::string_view text);
// Whether json_parse would read the text, checked in one pass without building the value: for a
// text passed on as it stands (a log line relayed whole). Refuses what json_read_runs leaves to the
// library (a byte order mark, a NUL byte), which json_parse may read.
bool json_valid(std::string_view text);
// One member of an object as json_read_members hands it over: a string value as text, any other
// as a value. The receiver may take (move) what it wants.
struct JsonMember {
    std::string key;
    bool is_string = false;
    std::string text;  // the string value
    Json value;        // any other value
};
// Reads a text that is one JSON object as json_read_runs does, handing each member over in text
// order (a repeated key comes twice), for a reader that keeps a few members as its own fields
// rather than the object. False where json_read_runs gives nothing or the text is not an object;
// the members handed over before that are not to be used.
bool json_read_members(std::string_view text, const std::function<void(JsonMember&)>& on_member);
// Reads a text that is one JSON object as json_read_runs does, keeping only the members named in
// `names` (the others are checked, not built): the object json_read_runs gives with every other
// member left out. Nothing where json_read_runs gives nothing or the text is not an object.
std::optional<Json> json_read_some(std::string_view text, std::span<const std::string_view> names);
// How many bytes at the start of `text` a JSON string carries as they stand: up to the first quote,
// backslash, control character or byte of a multi-byte sequence (all of `text` when there is none).
size_t json_plain_run(std::string_view text);
// How many bytes at the start of `text` a JSON string holds as they stand, whole UTF-8 characters
// included: up to the first quote, backslash, control character or sequence that is not UTF-8 (a
// sequence cut short by the end of `text` included), in wide steps on either kind of text.
size_t json_text_run(std::string_view text);

std::string json_compact_fast(const Json& j);
// The same bytes appended to `out`, for a text that carries the value inside more of its own.
void json_compact_append(std::string& out, const Json& j);
// A string value's compact text (quotes included) appended to `out`.
void json_string_append(std::string& out, std::string_view s);

Result<std::string> json_compact_strict_fast(const Json& j);

}  // namespace tarn
