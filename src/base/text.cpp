#include "base/text.hpp"

#include <cstring>

#include <cstdio>

#include <fmt/format.h>

#include <charconv>

namespace tarn {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

// The length of the UTF-8 sequence starting at s[i] (1 for a byte that starts none) and its value.
size_t utf8_char_at(std::string_view s, size_t i, uint32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) { cp = 0xFFFD; return 1; }
    cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) { cp = 0xFFFD; return 1; }
        cp = (cp << 6) | (cc & 0x3F);
    }
    return len;
}

bool is_unicode_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The start of the UTF-8 sequence that ends at s[end - 1].
size_t utf8_char_start_before(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    uint32_t cp = 0;
    while (!s.empty()) {
        size_t len = utf8_char_at(s, 0, cp);
        if (!is_unicode_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        size_t start = utf8_char_start_before(s, s.size());
        if (utf8_char_at(s, start, cp) != s.size() - start || !is_unicode_space(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::optional<uint64_t> parse_u64_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view utf8_prefix(std::string_view s, size_t n) {
    size_t i = 0;
    uint32_t cp = 0;
    for (size_t count = 0; count < n && i < s.size(); ++count) i += utf8_char_at(s, i, cp);
    return s.substr(0, i);
}

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    uint32_t cp = 0;
    for (size_t i = 0; i < s.size(); ++n) i += utf8_char_at(s, i, cp);
    return n;
}

std::string utf8_clip(std::string_view text, size_t max, std::string_view mark) {
    if (utf8_prefix(text, max).size() == text.size()) return std::string(text);
    const size_t mark_chars = utf8_length(mark);
    std::string out(utf8_prefix(text, max > mark_chars ? max - mark_chars : 0));
    out += mark;
    return out;
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && space(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !space(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::string sha8(std::string_view sha) { return std::string(sha.substr(0, 8)); }

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, at - pos));
        pos = at + 1;
    }
}

void log_line(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The maximal valid prefix of a broken sequence is replaced by one U+FFFD.
    while (!s.empty()) {
        const Utf8Step step = utf8_step(s);
        if (step.valid) out.append(s.substr(0, step.len));
        else out.append("\xEF\xBF\xBD");
        s.remove_prefix(step.len);
    }
    return out;
}

size_t utf8_lossy_size(std::string_view s) {
    size_t n = 0;
    while (!s.empty()) {
        // A run of ASCII eight bytes at a time: each byte stands for itself.
        size_t ascii = 0;
        for (uint64_t w; s.size() - ascii >= 8; ascii += 8) {
            std::memcpy(&w, s.data() + ascii, 8);
            if (w & 0x8080808080808080ull) break;
        }
        n += ascii;
        s.remove_prefix(ascii);
        if (s.empty()) break;
        const Utf8Step step = utf8_step(s);
        n += step.valid ? step.len : 3;
        s.remove_prefix(step.len);
    }
    return n;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

namespace {

std::string terminal_escaped(std::string_view s, bool keep_breaks) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        Utf8Step step = utf8_step(s);
        if (!step.valid) {
            for (size_t i = 0; i < step.len; ++i) out += fmt::format("\\x{:02x}", uint8_t(s[i]));
        } else if (step.len == 1) {
            auto c = uint8_t(s[0]);
            if ((c < 0x20 && !(keep_breaks && (c == '\n' || c == '\t'))) || c == 0x7f)
                out += fmt::format("\\x{:02x}", c);
            else
                out += char(c);
        } else if (step.len == 2 && uint8_t(s[0]) == 0xc2 && uint8_t(s[1]) < 0xa0) {
            out += fmt::format("\\u{{{:02x}}}", uint8_t(s[1]));
        } else {
            out.append(s.data(), step.len);
        }
        s.remove_prefix(step.len);
    }
    return out;
}

}  // namespace

std::string terminal_safe(std::string_view s) { return terminal_escaped(s, true); }

std::string terminal_safe_line(std::string_view s) { return terminal_escaped(s, false); }

}  // namespace tarn
