// Small pure helpers of the update plane's records and reports: UTC timestamps written and read in
// ISO 8601, commit identifiers shortened for messages, a text member of a JSON object, and one
// piece of a version number. No state, no input or output; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarn::update {

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ". The seconds are the floor of the
// milliseconds, so -1 ms is the last second of 1969 and 999 ms past a second is that second.
std::string iso_utc_from_ms(int64_t unix_ms);

// The timestamps the update plane reads (catalogs, directives, holds): the trimmed text must be at
// least 20 characters with "-" at positions 4 and 7, "T"/"t" at 10, ":" at 13 and 16 and end in
// "Z"/"z"; year, month, day, hour, minute and second are read from their fixed positions, and
// between the seconds and the "Z" there is nothing or a fraction ("." and digits, not read). Month 1-12, day 1-31 whatever the month,
// hour up to 23, minute up to 59, second up to 60; the instant is computed arithmetically, so 31
// February is early March and second 60 the first second of the next minute. Offsets other than
// "Z" are refused.
std::optional<int64_t> iso_utc_parse_ms(std::string_view text);

// A commit is known when, trimmed, it is non-empty and not "unknown".
bool commit_known(std::string_view commit);
// The trimmed commit; a known one longer than 12 characters is cut to its first 12.
std::string short_commit(std::string_view commit);

// The member's text when `obj` is an object and the member a string, else "".
std::string json_text_member(const Json& obj, std::string_view key);

// One dot-separated piece of a version text as a number: its leading ASCII digits ("3-rc1" is 3,
// "12beta" is 12); 0 when it begins with no digit or the digits overflow 64 bits. No sign is read.
uint64_t version_piece_number(std::string_view piece);

}  // namespace tarn::update
