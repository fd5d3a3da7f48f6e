// Small text helpers shared across the program. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Trims every Unicode white-space character (ASCII white space, NEL, NO-BREAK SPACE, the
// typographic spaces, the line and paragraph separators, IDEOGRAPHIC SPACE, ...) from both ends
// of UTF-8 text. Bytes that are not UTF-8 are not white space.
std::string_view trim_unicode(std::string_view s);
// The first `n` characters (Unicode scalar values) of UTF-8 text; a byte that is not part of a
// UTF-8 sequence counts as one character.
std::string_view utf8_prefix(std::string_view s, size_t n);
// The number of characters of UTF-8 text, counted the way utf8_prefix cuts: a byte that is not part
// of a UTF-8 sequence counts as one character.
size_t utf8_length(std::string_view s);
// An unsigned decimal number that fits 64 bits, with an optional leading '+' and nothing else (no
// white space, no '-'); nothing otherwise.
std::optional<uint64_t> parse_u64_decimal(std::string_view s);

bool is_valid_utf8(std::string_view s);
// The text of bytes as UTF-8, with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

std::string to_lower_ascii(std::string_view s);

// Splits on a single character; empty pieces are kept.
std::vector<std::string> split(std::string_view s, char sep);

// Writes `line` and a line feed to standard error in one write, so lines of threads running side
// by side do not interleave (the daemon's log is its standard error).
void log_line(std::string_view line);

}  // namespace tarn
