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
// `text` whole when it has at most `max` characters (counted as utf8_prefix counts them); else as
// many of its first characters as leave room for `mark` within `max`, then `mark`, so that a clipped
// text always fits where a whole one would. With no room beside the mark, the mark alone; with an
// empty mark, the first `max` characters.
std::string utf8_clip(std::string_view text, size_t max, std::string_view mark = "…");
// An unsigned decimal number that fits 64 bits, with an optional leading '+' and nothing else (no
// white space, no '-'); nothing otherwise.
std::optional<uint64_t> parse_u64_decimal(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Appends one code point as UTF-8 (four bytes at most; the value is not checked).
void append_utf8(std::string& out, uint32_t cp);
// The text of bytes as UTF-8, with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Text that came from another person, a server or a committed file, made safe to print on a
// terminal: every control character except line feed and tab (C0, DEL, the C1 range U+0080–U+009F)
// is written as `\xNN` / `\u{NN}` text, and each byte that is not UTF-8 as `\xNN`, so nothing in
// it can move the cursor, retitle the window or start an escape sequence. Other text is unchanged.
std::string terminal_safe(std::string_view s);
// The same with line feed and tab escaped too: for text that must stay on its one line, such as a
// cell of a table, where a line feed would start a row the text's author wrote.
std::string terminal_safe_line(std::string_view s);
// terminal_safe_line of a one-line message that ends with a line feed of its own, which is kept:
// any other line feed in it is the text's author's, and is escaped.
std::string terminal_safe_note(std::string_view s);
// The length in bytes of utf8_lossy(s), without building it.
size_t utf8_lossy_size(std::string_view s);
// How much of `s` utf8_lossy's text holds within `limit` bytes, whole characters only (U+FFFD counted
// as three): the bytes of `s` taken and the bytes of text they stand for.
struct Utf8Taken {
    size_t consumed = 0;
    size_t text = 0;
};
Utf8Taken utf8_lossy_prefix(std::string_view s, size_t limit);

// One step of reading UTF-8 at the front of non-empty `s`: the bytes of one character when `valid`;
// else the bytes one U+FFFD stands for in utf8_lossy (the longest well-formed beginning of a
// character, at least one byte), with `cut` when they run to the end of `s` (the character may
// still be complete once more bytes come).
struct Utf8Step {
    size_t len = 1;
    bool valid = false;
    bool cut = false;
};
inline Utf8Step utf8_step(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = p[0];
    if (c < 0x80) return {1, true, false};
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false, false};
    }
    size_t got = 0;
    while (got < need) {
        if (1 + got == s.size()) return {1 + got, false, true};
        const unsigned char b = p[1 + got];
        if (b < (got == 0 ? lo : 0x80) || b > (got == 0 ? hi : 0xBF)) return {1 + got, false, false};
        ++got;
    }
    return {1 + need, true, false};
}

std::string to_lower_ascii(std::string_view s);

// The first 8 characters of a commit id as given (a shorter id whole): the short id people read.
std::string sha8(std::string_view sha);

// Splits on a single character; empty pieces are kept.
std::vector<std::string> split(std::string_view s, char sep);
// The words of `s` between runs of ASCII white space; no empty words.
std::vector<std::string> split_whitespace(std::string_view s);

// Writes `line` and a line feed to standard error in one write, so lines of threads running side
// by side do not interleave (the daemon's log is its standard error).
void log_line(std::string_view line);

}  // namespace tarn
