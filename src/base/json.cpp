#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/text.hpp"

namespace tarn {

namespace {

// True when brackets outside strings nest deeper than `limit`. Exact for valid JSON, which is all
// that matters: anything else fails to parse anyway.
bool nesting_exceeds(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// What each byte below 0x80 becomes inside a JSON string: itself (1 byte), a short escape
// (2 bytes) or \u00XX (6 bytes, written apart).
struct EscapeOut {
    char s[2];
    uint8_t n;
};
constexpr std::array<EscapeOut, 128> kEscape = [] {
    std::array<EscapeOut, 128> t{};
    for (int c = 0; c < 128; ++c) t[size_t(c)] = {{char(c), 0}, uint8_t(c < 0x20 ? 6 : 1)};
    for (auto [c, letter] : {std::pair{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}, {'"', '"'},
                             {'\\', '\\'}})
        t[size_t(c)] = {{'\\', letter}, 2};
    return t;
}();

// Whether any of the eight bytes needs more than copying: a control character, a quote, a
// backslash or a byte of a multi-byte sequence.
bool word_needs_care(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    return ((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
            has_zero(w ^ (kOnes * '\\'))) != 0;
}

#if defined(__x86_64__)
// For eight input bytes, those in the mask `m` taking a two-byte escape: where each of the sixteen
// output bytes comes from (0x80: nowhere, a backslash goes there) and how many are written.
struct Expand {
    uint8_t from[16];
    uint8_t slash[16];
    uint8_t n;
};
constexpr std::array<Expand, 256> kExpand = [] {
    std::array<Expand, 256> t{};
    for (size_t m = 0; m < 256; ++m) {
        size_t o = 0;
        for (uint8_t i = 0; i < 8; ++i) {
            if (m & (1u << i)) {
                t[m].from[o] = 0x80;
                t[m].slash[o++] = '\\';
            }
            t[m].from[o++] = i;
        }
        t[m].n = uint8_t(o);
        for (; o < 16; ++o) t[m].from[o] = 0x80;
    }
    return t;
}();

// Escapes sixteen bytes at a time while a block is ASCII whose escapes are all two bytes long
// (quote, backslash, \b \t \n \f \r): each half of the block is spread into place with one
// shuffle. Returns where it stopped; every output store may write up to sixteen bytes.
__attribute__((target("ssse3"))) const char* escape_blocks(const char* p, const char* stop, char*& o) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20), sixteen = _mm_set1_epi8(0x10);
    const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    while (stop - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(v) != 0) break;  // a byte of a multi-byte sequence
        const __m128i control = _mm_cmplt_epi8(v, space);
        const __m128i letter = _mm_shuffle_epi8(letters, v);
        const __m128i short_control =
            _mm_andnot_si128(_mm_cmpeq_epi8(letter, _mm_setzero_si128()), _mm_cmplt_epi8(v, sixteen));
        if (_mm_movemask_epi8(_mm_andnot_si128(short_control, control)) != 0) break;  // a \u00XX one
        const unsigned m = unsigned(_mm_movemask_epi8(
            _mm_or_si128(short_control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
        if (m == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            o += 16;
            p += 16;
            continue;
        }
        const __m128i shown = _mm_or_si128(_mm_and_si128(short_control, letter), _mm_andnot_si128(short_control, v));
        const Expand& lo = kExpand[m & 0xFF];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_or_si128(_mm_shuffle_epi8(shown, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo.from))),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo.slash))));
        o += lo.n;
        const Expand& hi = kExpand[m >> 8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_or_si128(_mm_shuffle_epi8(_mm_unpackhi_epi64(shown, shown),
                                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi.from))),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi.slash))));
        o += hi.n;
        p += 16;
    }
    return p;
}

bool have_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

}  // namespace

JsonEscaped json_escape_utf8(std::string& out, std::string_view bytes, BadUtf8 bad, size_t limit) {
    JsonEscaped done;
    const size_t start = out.size();
    // Six bytes out per byte in at the most (a control character as \u00XX); the two-byte stores
    // below may run one byte past what they keep, and the block stores up to sixteen (for at least
    // sixteen bytes still to come, with six times that room), which this room covers as well.
    out.resize_and_overwrite(start + bytes.size() * 6 + 1, [&](char* buf, size_t) {
        char* o = buf + start;
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        size_t text = 0;
        while (p < end && text < limit) {
            // A run of ASCII, as far as the limit allows: eight bytes at a time while they need
            // nothing but copying, else byte by byte through the table for the next eight.
            const char* const stop = p + std::min<size_t>(size_t(end - p), limit - text);
            const char* const run = p;
            while (p < stop) {
#if defined(__x86_64__)
                if (stop - p >= 16 && have_ssse3()) {
                    p = escape_blocks(p, stop, o);
                    if (p == stop) break;
                }
#endif
                if (stop - p >= 8) {
                    uint64_t w;
                    std::memcpy(&w, p, 8);
                    if (!word_needs_care(w)) {
                        std::memcpy(o, p, 8);
                        o += 8;
                        p += 8;
                        continue;
                    }
                }
                const char* const block = std::min(stop, p + 8);
                while (p < block) {
                    const auto c = static_cast<unsigned char>(*p);
                    if (c >= 0x80) break;
                    const EscapeOut& e = kEscape[c];
                    if (e.n == 6) [[unlikely]] {
                        static constexpr char kHex[] = "0123456789abcdef";
                        std::memcpy(o, "\\u00", 4);
                        o[4] = kHex[c >> 4];
                        o[5] = kHex[c & 0xF];
                    } else {
                        o[0] = e.s[0];
                        o[1] = e.s[1];
                    }
                    o += e.n;
                    ++p;
                }
                if (p < block) break;  // a byte of a multi-byte sequence
            }
            text += size_t(p - run);
            if (p == end || text == limit) break;
            if (static_cast<unsigned char>(*p) < 0x80) continue;
            const Utf8Step step = utf8_step(std::string_view(p, size_t(end - p)));
            if (!step.valid && bad == BadUtf8::stop) break;
            const size_t len = step.valid ? step.len : 3;
            if (limit - text < len) break;
            std::memcpy(o, step.valid ? p : "\xEF\xBF\xBD", len);
            o += len;
            text += len;
            p += step.len;
        }
        done.consumed = size_t(p - bytes.data());
        done.text = text;
        return size_t(o - buf);
    });
    return done;
}

Result<Json> json_parse(std::string_view text) {
    if (nesting_exceeds(text, kJsonDepthLimit))
        return failf("JSON nested deeper than {} levels", kJsonDepthLimit);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

std::string json_pretty(const Json& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_compact(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> json_compact_strict(const Json& j) {
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

namespace {
const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> json_str(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<int64_t> json_i64(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m) return std::nullopt;
    if (m->is_number_integer()) {
        if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return m->get<int64_t>();
    }
    return std::nullopt;
}

std::optional<uint64_t> json_u64(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    if (m->is_number_integer() && m->get<int64_t>() >= 0) return uint64_t(m->get<int64_t>());
    return std::nullopt;
}

std::optional<double> json_f64(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

std::optional<bool> json_bool(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

const Json* json_obj(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    return m && m->is_object() ? m : nullptr;
}

const Json* json_arr(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    return m && m->is_array() ? m : nullptr;
}

}  // namespace tarn
