#include "base/text.hpp"

#include <algorithm>
#include <cstddef>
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

namespace {

// utf8_lossy's text size as a machine over bytes: a state says how far into a sequence the bytes so
// far are, a step gives the next state and the text bytes settled by this byte (a whole sequence
// adds its length, a broken one three for its U+FFFD, and the byte that broke it is taken again as
// a first byte). One table look-up per byte and no branch on the bytes themselves: output that is
// not text breaks a sequence every few bytes, and a branch per character mispredicts at each.
namespace lossy {

// Byte classes.
enum : uint8_t { kAscii, kContLo /* 80-8F */, kContMid /* 90-9F */, kContHi /* A0-BF */, kBad, kLead2, kE0, kLead3,
                 kED, kF0, kLead4, kF4, kClasses };
// States: the sequence begun so far. k bytes of a sequence of length L are in.
enum : uint8_t { kStart, kTwo1, kE0_1, kThree1, kED_1, kThree2, kF0_1, kFour1, kF4_1, kFour2, kFour3, kStates };

struct Step {
    uint8_t next = kStart;
    uint8_t add = 0;
};

constexpr uint8_t class_of(unsigned c) {
    if (c < 0x80) return kAscii;
    if (c < 0x90) return kContLo;
    if (c < 0xA0) return kContMid;
    if (c < 0xC0) return kContHi;
    if (c < 0xC2) return kBad;
    if (c < 0xE0) return kLead2;
    if (c == 0xE0) return kE0;
    if (c == 0xED) return kED;
    if (c < 0xF0) return kLead3;
    if (c == 0xF0) return kF0;
    if (c < 0xF4) return kLead4;
    if (c == 0xF4) return kF4;
    return kBad;
}

constexpr Step from_start(uint8_t cls) {
    switch (cls) {
        case kAscii: return {kStart, 1};
        case kLead2: return {kTwo1, 0};
        case kE0: return {kE0_1, 0};
        case kLead3: return {kThree1, 0};
        case kED: return {kED_1, 0};
        case kF0: return {kF0_1, 0};
        case kLead4: return {kFour1, 0};
        case kF4: return {kF4_1, 0};
        default: return {kStart, 3};  // a lone continuation byte or one no character begins with
    }
}

constexpr Step step_of(uint8_t state, uint8_t cls) {
    if (state == kStart) return from_start(cls);
    const bool lo = cls == kContLo, mid = cls == kContMid, hi = cls == kContHi;
    const bool any = lo || mid || hi;
    bool fits = any;
    if (state == kE0_1) fits = hi;
    if (state == kED_1) fits = lo || mid;
    if (state == kF0_1) fits = mid || hi;
    if (state == kF4_1) fits = lo;
    if (fits) {
        switch (state) {
            case kTwo1: return {kStart, 2};
            case kE0_1: case kThree1: case kED_1: return {kThree2, 0};
            case kThree2: return {kStart, 3};
            case kF0_1: case kFour1: case kF4_1: return {kFour2, 0};
            case kFour2: return {kFour3, 0};
            default: return {kStart, 4};  // kFour3
        }
    }
    const Step again = from_start(cls);
    return {again.next, uint8_t(3 + again.add)};
}

struct Tables {
    uint8_t cls[256] = {};
    Step steps[kStates * 16] = {};
};

constexpr Tables make_tables() {
    Tables t;
    for (unsigned c = 0; c < 256; ++c) t.cls[c] = class_of(c);
    for (uint8_t st = 0; st < kStates; ++st)
        for (uint8_t c = 0; c < kClasses; ++c) t.steps[st * 16 + c] = step_of(st, c);
    return t;
}

constexpr Tables kTables = make_tables();

}  // namespace lossy

}  // namespace

namespace {

// The lossy text size of bytes [p, end) read from `state`, and the state after them.
size_t lossy_run(const unsigned char* p, const unsigned char* const end, uint8_t& state) {
    size_t n = 0;
    while (p < end) {
        // A run of ASCII eight bytes at a time, between characters: each byte stands for itself.
        if (state == lossy::kStart) {
            for (uint64_t w; end - p >= 8; p += 8, n += 8) {
                std::memcpy(&w, p, 8);
                if (w & 0x8080808080808080ull) break;
            }
        }
        for (const auto* const block = p + std::min<ptrdiff_t>(end - p, 64); p < block; ++p) {
            const lossy::Step st = lossy::kTables.steps[state * 16 + lossy::kTables.cls[*p]];
            state = st.next;
            n += st.add;
        }
    }
    return n;
}

}  // namespace

size_t utf8_lossy_size(std::string_view s) {
    // Text that is ASCII (all of most output, and all that comes before its first other character)
    // stands for itself: found in wide steps, four words at a time, before the table is read.
    size_t ascii = 0;
    for (uint64_t w[4]; s.size() - ascii >= sizeof w; ascii += sizeof w) {
        std::memcpy(w, s.data() + ascii, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
    }
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii == s.size()) return ascii;
    s.remove_prefix(ascii);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    // Each step waits for the state the last one gave, so a long input is cut into four lanes that
    // are read side by side. A lane ends just after an ASCII byte or one that begins no character:
    // whatever came before, the next byte is read from the start state, as the next lane reads it.
    constexpr size_t kLanes = 4, kLaneLeast = 4096, kSeekMost = 64;
    const unsigned char* cut[kLanes + 1] = {p};
    size_t lanes = 1;
    for (size_t k = 1; k < kLanes && s.size() >= kLanes * kLaneLeast; ++k) {
        const unsigned char* q = std::max(cut[lanes - 1], p + s.size() * k / kLanes);
        const unsigned char* const seek_end = std::min(end, q + kSeekMost);
        while (q < seek_end && lossy::kTables.cls[*q] != lossy::kAscii && lossy::kTables.cls[*q] != lossy::kBad) ++q;
        if (q < seek_end) cut[lanes++] = q + 1;
    }
    cut[lanes] = end;
    size_t n = 0;
    uint8_t state[kLanes] = {};
    if (lanes == kLanes) {
        const unsigned char* at[kLanes] = {cut[0], cut[1], cut[2], cut[3]};
        size_t shortest = SIZE_MAX;
        for (size_t k = 0; k < kLanes; ++k) shortest = std::min(shortest, size_t(cut[k + 1] - cut[k]));
        // Each lane's state in a register of its own: kept in an array, every step would wait for
        // the last one's store as well.
        const auto& steps = lossy::kTables.steps;
        const auto& cls = lossy::kTables.cls;
        unsigned s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        size_t n0 = 0, n1 = 0, n2 = 0, n3 = 0;
        for (size_t i = 0; i < shortest; ++i) {
            const lossy::Step a = steps[s0 * 16 + cls[at[0][i]]], b = steps[s1 * 16 + cls[at[1][i]]],
                              c = steps[s2 * 16 + cls[at[2][i]]], d = steps[s3 * 16 + cls[at[3][i]]];
            s0 = a.next, s1 = b.next, s2 = c.next, s3 = d.next;
            n0 += a.add, n1 += b.add, n2 += c.add, n3 += d.add;
        }
        state[0] = uint8_t(s0), state[1] = uint8_t(s1), state[2] = uint8_t(s2), state[3] = uint8_t(s3);
        n = n0 + n1 + n2 + n3;
        for (size_t k = 0; k < kLanes; ++k) n += lossy_run(at[k] + shortest, cut[k + 1], state[k]);
    } else {
        for (size_t k = 0; k < lanes; ++k) n += lossy_run(cut[k], cut[k + 1], state[k]);
    }
    // A sequence cut by the end is one U+FFFD; every other lane ended between characters.
    return ascii + n + (state[lanes - 1] == lossy::kStart ? 0 : 3);
}

Utf8Taken utf8_lossy_prefix(std::string_view s, size_t limit) {
    // Far from the limit (every byte a U+FFFD would still fit) the text is all of it.
    if (s.size() <= limit / 3) return {s.size(), utf8_lossy_size(s)};
    Utf8Taken out;
    const size_t size = s.size();
    while (out.consumed < size && out.text < limit) {
        // A run of ASCII eight bytes at a time, as far as the limit allows.
        for (uint64_t w; size - out.consumed >= 8 && limit - out.text >= 8; out.consumed += 8, out.text += 8) {
            std::memcpy(&w, s.data() + out.consumed, 8);
            if (w & 0x8080808080808080ull) break;
        }
        if (out.consumed == size || out.text == limit) break;
        const Utf8Step step = utf8_step(s.substr(out.consumed));
        const size_t len = step.valid ? step.len : 3;
        if (limit - out.text < len) break;
        out.consumed += step.len;
        out.text += len;
    }
    return out;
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

std::string terminal_safe_note(std::string_view s) {
    const bool ended = s.ends_with('\n');
    if (ended) s.remove_suffix(1);
    std::string out = terminal_safe_line(s);
    if (ended) out += '\n';
    return out;
}

}  // namespace tarn
