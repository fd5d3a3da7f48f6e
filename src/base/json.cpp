#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/jsonfast.hpp"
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

// The \u00XX escape of each control character, padded to eight bytes so that each is written with
// one store (the two bytes past it are overwritten by what follows, or lie in the spare room).
constexpr std::array<std::array<char, 8>, 32> kSixes = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 8>, 32> t{};
    for (size_t c = 0; c < 32; ++c) t[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0, 0};
    return t;
}();

// The text of eight NULs.
constexpr char kNulEight[] = "\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000";
static_assert(sizeof kNulEight == 49);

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

__attribute__((target("avx2"))) size_t plain_run_avx2(const char* p, const char* end) {
    const char* const from = p;
    const __m256i space = _mm256_set1_epi8(0x20), quote = _mm256_set1_epi8('"'), slash = _mm256_set1_epi8('\\');
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i care = _mm256_or_si256(_mm256_cmpgt_epi8(space, v),
                                             _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, slash)));
        if (const unsigned m = unsigned(_mm256_movemask_epi8(care))) return size_t(p - from) + size_t(__builtin_ctz(m));
        p += 32;
    }
    return size_t(p - from);
}

bool json_have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Eight bytes spread into place with their backslashes, as the table says for the mask `m`.
__attribute__((target("ssse3"), always_inline)) inline void spread_eight(char*& o, __m128i eight, unsigned m) {
    const Expand& e = kExpand[m];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_or_si128(_mm_shuffle_epi8(eight, _mm_loadu_si128(reinterpret_cast<const __m128i*>(e.from))),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(e.slash))));
    o += e.n;
}

// Escapes sixteen bytes at a time while a block is ASCII whose escapes are all two bytes long
// (quote, backslash, \b \t \n \f \r): each half of the block is spread into place with one
// shuffle. Returns where it stopped; every output store may write up to sixteen bytes.
__attribute__((target("ssse3"))) const char* escape_blocks(const char* p, const char* stop, char*& out) {
    // A local cursor: every store below may alias a char* kept in memory, which would make each
    // step wait for the cursor's own store to be read back.
    char* o = out;
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20), sixteen = _mm_set1_epi8(0x10);
    const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    while (stop - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Most blocks need nothing but copying: three compares say so before the full work.
        const __m128i care = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (_mm_movemask_epi8(care) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            o += 16;
            p += 16;
            continue;
        }
        if (_mm_movemask_epi8(v) != 0) break;  // a byte of a multi-byte sequence
        const __m128i control = _mm_cmplt_epi8(v, space);
        const __m128i letter = _mm_shuffle_epi8(letters, v);
        const __m128i short_control =
            _mm_andnot_si128(_mm_cmpeq_epi8(letter, _mm_setzero_si128()), _mm_cmplt_epi8(v, sixteen));
        if (_mm_movemask_epi8(_mm_andnot_si128(short_control, control)) != 0) break;  // a \u00XX one
        const unsigned m = unsigned(_mm_movemask_epi8(
            _mm_or_si128(short_control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
        const __m128i shown = _mm_or_si128(_mm_and_si128(short_control, letter), _mm_andnot_si128(short_control, v));
        spread_eight(o, shown, m & 0xFF);
        spread_eight(o, _mm_unpackhi_epi64(shown, shown), m >> 8);
        p += 16;
    }
    out = o;
    return p;
}

// UTF-8 checked thirty-two bytes a step. Each byte is classed by its high half together with the
// byte before it, by its high and its low half (three table look-ups, whose AND keeps an error bit
// only where the pair cannot stand in UTF-8: a stray or missing continuation, an overlong form, a
// surrogate, a code point past U+10FFFF); the third and fourth bytes of long sequences are the
// continuations after continuations the tables let through. `prev` is the block before, or zeros
// where the check starts at a character boundary (the bytes before it then ask nothing of it).
enum : uint8_t {
    kTooShort = 1 << 0,   // a first byte of a sequence not followed by a continuation
    kTooLong = 1 << 1,    // a continuation after ASCII
    kOverlong3 = 1 << 2,  // E0 80-9F
    kTooLarge = 1 << 3,   // F4 90-BF, F5-FF
    kSurrogate = 1 << 4,  // ED A0-BF
    kOverlong2 = 1 << 5,  // C0, C1
    kTooLarge1000 = 1 << 6,  // F5-FF 80-8F
    kOverlong4 = 1 << 6,  // F0 80-8F
    kTwoConts = 1 << 7,   // a continuation after a continuation
    kCarry = kTooShort | kTooLong | kTwoConts,
};

__attribute__((target("avx2"), always_inline)) inline __m256i utf8_block_errors(__m256i v, __m256i prev) {
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i joined = _mm256_permute2x128_si256(prev, v, 0x21);
    // The builtin itself: the intrinsic's shift is not an immediate once the test build's options
    // leave it a function call.
    const __m256i prev1 = __m256i(__builtin_ia32_palignr256(__v4di(v), __v4di(joined), 15 * 8));
    const __m256i prev2 = __m256i(__builtin_ia32_palignr256(__v4di(v), __v4di(joined), 14 * 8));
    const __m256i prev3 = __m256i(__builtin_ia32_palignr256(__v4di(v), __v4di(joined), 13 * 8));
    const __m256i first_high = _mm256_shuffle_epi8(
        _mm256_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                         kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                         kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
                         kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                         kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                         kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
        _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
    constexpr uint8_t kL0 = kCarry | kOverlong3 | kOverlong2 | kOverlong4, kL1 = kCarry | kOverlong2,
                      kL4 = kCarry | kTooLarge, kL5 = kCarry | kTooLarge | kTooLarge1000,
                      kLD = kCarry | kTooLarge | kTooLarge1000 | kSurrogate;
    const __m256i first_low = _mm256_shuffle_epi8(
        _mm256_setr_epi8(char(kL0), char(kL1), kCarry, kCarry, char(kL4), char(kL5), char(kL5), char(kL5), char(kL5),
                         char(kL5), char(kL5), char(kL5), char(kL5), char(kLD), char(kL5), char(kL5), char(kL0),
                         char(kL1), kCarry, kCarry, char(kL4), char(kL5), char(kL5), char(kL5), char(kL5), char(kL5),
                         char(kL5), char(kL5), char(kL5), char(kLD), char(kL5), char(kL5)),
        _mm256_and_si256(prev1, low_nibble));
    constexpr uint8_t k80 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                      k90 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                      kA0 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    const __m256i second_high = _mm256_shuffle_epi8(
        _mm256_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                         char(k80), char(k90), char(kA0), char(kA0), kTooShort, kTooShort, kTooShort, kTooShort,
                         kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                         char(k80), char(k90), char(kA0), char(kA0), kTooShort, kTooShort, kTooShort, kTooShort),
        _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble));
    const __m256i pairs = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
    // Where a byte two back begins a sequence of three or four, or three back one of four.
    const __m256i long_tail = _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(char(0xDF))),
                                              _mm256_subs_epu8(prev3, _mm256_set1_epi8(char(0xEF))));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_cmpgt_epi8(long_tail, _mm256_setzero_si256()), _mm256_set1_epi8(char(kTwoConts)));
    return _mm256_xor_si256(pairs, must_continue);
}

// How many of the last bytes of a checked block begin a character it does not finish (0 to 3).
inline size_t utf8_cut_at_end(const char* block_end) {
    const auto b = [&](int back) { return static_cast<unsigned char>(block_end[-back]); };
    return b(1) >= 0xC0 ? 1 : b(2) >= 0xE0 ? 2 : b(3) >= 0xF0 ? 3 : 0;
}

// Thirty-two bytes a step while a block is text: ASCII, escaped as it needs (blocks whose escapes
// are all two bytes long, quotes, backslashes and \b \t \n \f \r, spread into place at once), and
// whole UTF-8 characters, copied as they are (a character may cross from one block into the next).
// Stops before a block that holds bytes that are not UTF-8, at the start of the character that
// ends the block before it unfinished, so that what it wrote is whole characters. `p` is at a
// character boundary. Returns where it stopped; every output store may write up to thirty-two bytes.
__attribute__((target("avx2"))) const char* escape_text_avx2(const char* p, const char* stop, char*& out) {
    char* o = out;
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
    const __m256i below_space = _mm256_set1_epi8(0x1F), sixteen = _mm256_set1_epi8(0x10);
    const __m256i letters = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    __m256i prev = _mm256_setzero_si256();
    size_t cut = 0;
    while (stop - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const bool high = _mm256_movemask_epi8(v) != 0;
        if (high || cut != 0) {
            const __m256i errors = utf8_block_errors(v, prev);
            if (!_mm256_testz_si256(errors, errors)) break;
        }
        const __m256i marks = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash));
        const __m256i control = _mm256_cmpeq_epi8(_mm256_subs_epu8(v, below_space), _mm256_setzero_si256());
        if (_mm256_movemask_epi8(_mm256_or_si256(control, marks)) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
            o += 32;
        } else {
            // The shuffle gives 0 for every byte from 0x80 up, so none of those is taken for one of
            // the short controls; 0x18-0x1D share their low half with them and are not below 16.
            const __m256i letter = _mm256_shuffle_epi8(letters, v);
            const __m256i short_control = _mm256_andnot_si256(_mm256_cmpeq_epi8(letter, _mm256_setzero_si256()),
                                                              _mm256_cmpgt_epi8(sixteen, v));
            if (_mm256_movemask_epi8(_mm256_andnot_si256(short_control, control)) != 0) {
                // A control character of six bytes (a terminal's ESC) among them: the block is
                // written one byte that needs care at a time, the plain bytes between in one copy.
                unsigned m = unsigned(_mm256_movemask_epi8(_mm256_or_si256(control, marks)));
                size_t from = 0;
                while (m != 0) {
                    const size_t k = size_t(__builtin_ctz(m));
                    std::memcpy(o, p + from, k - from);
                    o += k - from;
                    const auto c = static_cast<unsigned char>(p[k]);
                    if (kEscape[c].n == 6) {
                        std::memcpy(o, kSixes[c].data(), 8);
                        o += 6;
                    } else {
                        o[0] = kEscape[c].s[0];
                        o[1] = kEscape[c].s[1];
                        o += 2;
                    }
                    from = k + 1;
                    m &= m - 1;
                }
                std::memcpy(o, p + from, 32 - from);
                o += 32 - from;
            } else {
                const unsigned m = unsigned(_mm256_movemask_epi8(_mm256_or_si256(short_control, marks)));
                const __m256i shown =
                    _mm256_or_si256(_mm256_and_si256(short_control, letter), _mm256_andnot_si256(short_control, v));
                const __m128i low = _mm256_castsi256_si128(shown), high = _mm256_extracti128_si256(shown, 1);
                spread_eight(o, low, m & 0xFF);
                spread_eight(o, _mm_unpackhi_epi64(low, low), (m >> 8) & 0xFF);
                spread_eight(o, high, (m >> 16) & 0xFF);
                spread_eight(o, _mm_unpackhi_epi64(high, high), m >> 24);
            }
        }
        prev = v;
        p += 32;
        cut = high ? utf8_cut_at_end(p) : 0;  // an ASCII block ends every character it holds
    }
    // The unfinished character's bytes were written as they are, one for one: taken back.
    out = o - cut;
    return p - cut;
}

// How many bytes from `p` are whole blocks of text a JSON string holds as it stands (no quote,
// backslash or control character; whole UTF-8 characters), ending at a character boundary; the
// block where that ends is left to the caller.
__attribute__((target("avx2"))) size_t text_run_avx2(const char* p, const char* end) {
    const char* const from = p;
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
    const __m256i below_space = _mm256_set1_epi8(0x1F);
    __m256i prev = _mm256_setzero_si256();
    size_t cut = 0;
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i care =
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(v, below_space), _mm256_setzero_si256()),
                            _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
        const unsigned cared = unsigned(_mm256_movemask_epi8(care));
        const bool high = _mm256_movemask_epi8(v) != 0;
        if (high || cut != 0) {
            // Only what comes before the first byte that needs care must be UTF-8; a fault found at
            // that byte itself is a character it cut short.
            const unsigned faults =
                ~unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(utf8_block_errors(v, prev), _mm256_setzero_si256())));
            const unsigned before = cared ? (2u << __builtin_ctz(cared)) - 1 : ~0u;
            if ((faults & before) != 0) break;
        }
        if (cared != 0) return size_t(p - from) + size_t(__builtin_ctz(cared));
        prev = v;
        p += 32;
        cut = high ? utf8_cut_at_end(p) : 0;  // an ASCII block ends every character it holds
    }
    return size_t(p - cut - from);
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
    // Six bytes out per byte in at the most (a control character as \u00XX); the stores below may
    // run two bytes past what they keep, and the block stores up to thirty-two (for at least as
    // many bytes still to come, with six times that room), which this room covers as well.
    out.resize_and_overwrite(start + bytes.size() * 6 + 2, [&](char* buf, size_t) {
        char* o = buf + start;
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        size_t text = 0;
        while (p < end && text < limit) {
            // A run of text, as far as the limit allows: in wide blocks while they hold whole UTF-8
            // characters and no six-byte escape, else eight bytes at a time while they need nothing
            // but copying, else byte by byte through the table for the next eight.
            const char* const stop = p + std::min<size_t>(size_t(end - p), limit - text);
            const char* const run = p;
            while (p < stop) {
#if defined(__x86_64__)
                if (stop - p >= 32 && json_have_avx2()) {
                    p = escape_text_avx2(p, stop, o);
                    if (p == stop) break;
                }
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
                        // A run of them (NUL padding, binary output) is written here to its end:
                        // the block paths above would each give up on it again every eight bytes.
                        unsigned char d = c;
                        do {
                            // NULs (padding, /dev/zero) eight at a time: their text is one fixed
                            // 48 bytes, six a byte, as the room above allows.
                            uint64_t w;
                            if (d == 0 && stop - p >= 8 && (std::memcpy(&w, p, 8), w == 0)) {
                                std::memcpy(o, kNulEight, 48);
                                o += 48;
                                p += 8;
                                continue;
                            }
                            std::memcpy(o, kSixes[d].data(), 8);
                            o += 6;
                            ++p;
                        } while (p < stop && (d = static_cast<unsigned char>(*p)) < 0x80 && kEscape[d].n == 6);
                        continue;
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
            done.replaced |= !step.valid;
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

std::optional<std::string> json_lone_surrogates_replaced(std::string_view text) {
    auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
        if (at + 4 > text.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    };
    auto escape_at = [&](size_t at) -> std::optional<uint32_t> {
        if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
        return hex4(at + 2);
    };
    std::string out;
    bool replaced = false;
    size_t copied = 0;
    // Backslashes appear only inside strings, and each escape is taken whole, so "\\u" is never
    // mistaken for the start of one.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        const auto cp = escape_at(i);
        if (!cp) {
            ++i;
            continue;
        }
        constexpr size_t len = 6;  // "\\u" and four hex digits
        const bool high = *cp >= 0xD800 && *cp <= 0xDBFF, low = *cp >= 0xDC00 && *cp <= 0xDFFF;
        if (high) {
            const auto next = escape_at(i + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                i += 11;
                continue;
            }
        }
        if (high || low) {
            out.append(text.substr(copied, i - copied));
            out += "\\ufffd";
            copied = i + len;
            replaced = true;
        }
        i += len - 1;
    }
    if (!replaced) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

std::string_view json_kind_phrase(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "an array";
    return "an object";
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

namespace tarn {

namespace {

// The value of each hexadecimal digit, 0xFF for every other byte.
constexpr auto kHexValue = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xFF);
    for (int c = 0; c < 10; ++c) t[size_t('0' + c)] = uint8_t(c);
    for (int c = 0; c < 6; ++c) t[size_t('a' + c)] = t[size_t('A' + c)] = uint8_t(10 + c);
    return t;
}();

// Four hexadecimal digits at `p`, as a number.
bool read_hex4(const char*& p, const char* end, uint32_t& v) {
    if (end - p < 4) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const uint32_t a = kHexValue[u[0]], b = kHexValue[u[1]], c = kHexValue[u[2]], d = kHexValue[u[3]];
    if ((a | b | c | d) > 0xF) return false;
    v = a << 12 | b << 8 | c << 4 | d;
    p += 4;
    return true;
}

// An escape of a string, read from just after its backslash: the code point it stands for. A
// UTF-16 surrogate counts only as a high half followed by the escape of a low half.
bool read_escape(const char*& p, const char* end, uint32_t& cp) {
    if (p == end) return false;
    switch (*p++) {
        case '"': cp = '"'; return true;
        case '\\': cp = '\\'; return true;
        case '/': cp = '/'; return true;
        case 'b': cp = '\b'; return true;
        case 'f': cp = '\f'; return true;
        case 'n': cp = '\n'; return true;
        case 'r': cp = '\r'; return true;
        case 't': cp = '\t'; return true;
        case 'u': break;
        default: return false;
    }
    if (!read_hex4(p, end, cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
        p += 2;
        if (!read_hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        return true;
    }
    return cp < 0xDC00 || cp > 0xDFFF;
}

// The text of a number at `p`, by the grammar; `integral` when it has no fraction or exponent.
bool read_number_text(const char*& p, const char* end, bool& integral) {
    auto digits = [&] {
        const char* const from = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        return p > from;
    };
    if (*p == '-') ++p;
    if (p == end) return false;
    if (*p == '0') ++p;
    else if (*p < '1' || *p > '9' || !digits()) return false;
    integral = true;
    if (p < end && *p == '.') {
        integral = false;
        ++p;
        if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return false;
    }
    return true;
}

// Where a reader of a text stands, and the steps both readers below take alike.
struct TextCursor {
    explicit TextCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
    const char* p_;
    const char* const end_;

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool word(std::string_view w) {
        if (size_t(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
        p_ += w.size();
        return true;
    }
};

// A recursive reader for the JSON grammar the library reads. It gives up (false) on anything it
// does not read exactly as the library does (a byte order mark, a text that is not JSON, nesting
// past the limit); json_parse_fast then asks the library, so refusals keep its message.
class FastReader : TextCursor {
public:
    explicit FastReader(std::string_view text) : TextCursor(text) {}

    bool document(Json& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

    // The same reading of a document that is an object, its members handed over one by one.
    bool members(const std::function<void(JsonMember&)>& on_member) {
        skip_space();
        if (p_ == end_ || *p_ != '{') return false;
        JsonMember m;
        const bool read = each_member([&](std::string key) {
            m.key = std::move(key);
            m.is_string = p_ < end_ && *p_ == '"';
            m.text.clear();
            m.value = nullptr;
            if (m.is_string ? !string(m.text) : !value(m.value, 1)) return false;
            on_member(m);
            return true;
        });
        if (!read) return false;
        skip_space();
        return p_ == end_;
    }

    // The same reading of a document that is an object, keeping only the members named in `names`;
    // the values of the others are checked where they stand, not built.
    bool some(std::span<const std::string_view> names, Json& out) {
        skip_space();
        if (p_ == end_ || *p_ != '{') return false;
        out = Json::object();
        const bool read = each_member([&](std::string key) {
            if (std::find(names.begin(), names.end(), key) == names.end()) return skip_value();
            Json member;
            if (!value(member, 1)) return false;
            // A repeated member keeps its first place and takes the later value, as in object().
            out[key] = std::move(member);
            return true;
        });
        if (!read) return false;
        skip_space();
        return p_ == end_;
    }

private:
    // Steps over one value of a member of the document, checked as Checker checks it.
    bool skip_value();

    // The members of the objects being read, innermost last.
    std::vector<std::pair<std::string, Json>> pending_;

    bool value(Json& out, size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': out = true; return word("true");
            case 'f': out = false; return word("false");
            case 'n': out = nullptr; return word("null");
            default: return number(out);
        }
    }

    // Reads an object's members from its opening brace to its closing one: each member's key,
    // then `take(key)` reads its value (false: the text is not what the library reads).
    template <class Take>
    bool each_member(Take&& take) {
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (!take(std::move(key))) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    bool object(Json& out, size_t depth) {
        if (depth > kJsonDepthLimit) return false;
        out = Json::object();
        // The members wait on the reader's stack until the object is whole, and then move into
        // an object sized for them: grown member by member, the object would copy every member
        // (key and value, deeply) each time it grows, its key being const.
        if (pending_.capacity() == 0) pending_.reserve(16);
        const size_t first = pending_.size();
        const bool read = each_member([&](std::string key) {
            Json member;
            if (!value(member, depth)) return false;
            // A repeated member keeps its first place and takes the later value, as the library's
            // reader leaves it.
            auto same = std::find_if(pending_.begin() + ptrdiff_t(first), pending_.end(),
                                     [&](const auto& m) { return m.first == key; });
            if (same != pending_.end()) same->second = std::move(member);
            else pending_.emplace_back(std::move(key), std::move(member));
            return true;
        });
        if (!read) return false;
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(pending_.size() - first);
        for (size_t i = first; i < pending_.size(); ++i)
            members.emplace_back(std::move(pending_[i].first), std::move(pending_[i].second));
        pending_.resize(first);
        return true;
    }

    bool array(Json& out, size_t depth) {
        if (depth > kJsonDepthLimit) return false;
        ++p_;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!value(items.emplace_back(), depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    bool string(std::string& s) {
        ++p_;
        for (;;) {
            const char* const run = p_;
            // A short run (between the escapes of text that has many) is stepped over here; a
            // longer one, or one of multi-byte characters, in wide steps.
            const char* const short_end = p_ + std::min<ptrdiff_t>(end_ - p_, 8);
            while (p_ < short_end && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
                   *p_ != '"' && *p_ != '\\')
                ++p_;
            if (p_ == short_end || static_cast<unsigned char>(*p_) >= 0x80)
                p_ += json_text_run(std::string_view(p_, size_t(end_ - p_)));
            s.append(run, size_t(p_ - run));
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!escape(s)) return false;
                continue;
            }
            if (c < 0x80) return false;  // a control character
            const Utf8Step step = utf8_step(std::string_view(p_, size_t(end_ - p_)));
            if (!step.valid) return false;
            s.append(p_, step.len);
            p_ += step.len;
        }
    }

    // The escapes from the backslash here on, with the few plain characters between them (text a
    // relay re-encoded as ASCII is escapes from end to end, words apart), decoded straight into the
    // string a few KiB at a time; a longer run, or any other character, is the caller's again.
    bool escape(std::string& s) {
        // What one step writes at the most, and past that what its last character may add (a run
        // of up to seven plain bytes, or a character of up to four).
        constexpr size_t kStep = 4096, kSpill = 16;
        auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
        bool ok = true, more = true;
        while (ok && more) {
            const size_t at = s.size();
            s.resize_and_overwrite(at + kStep + kSpill, [&](char* b, size_t) {
                char* o = b + at;
                char* const full = o + kStep;
                while (o < full) {
                    if (p_ == end_) {
                        more = false;
                        break;
                    }
                    if (*p_ != '\\') {
                        const char* q = p_;
                        const char* const most = p_ + std::min<ptrdiff_t>(end_ - p_, 8);
                        while (q < most && plain(static_cast<unsigned char>(*q))) ++q;
                        if (q == p_ || q == most || *q != '\\') {
                            more = false;
                            break;
                        }
                        std::memcpy(o, p_, size_t(q - p_));
                        o += q - p_;
                        p_ = q;
                        continue;
                    }
                    // \uXXXX outside the surrogates, the escape of most such text, and a surrogate
                    // pair (an emoji) are read in place; anything else by the full rule.
                    uint32_t cp = 0;
                    const auto* u = reinterpret_cast<const unsigned char*>(p_);
                    size_t took = 0;
                    if (end_ - p_ >= 6 && u[1] == 'u') {
                        const uint32_t h0 = kHexValue[u[2]], h1 = kHexValue[u[3]], h2 = kHexValue[u[4]],
                                       h3 = kHexValue[u[5]];
                        const uint32_t hi = h0 << 12 | h1 << 8 | h2 << 4 | h3;
                        if ((h0 | h1 | h2 | h3) <= 0xF) {
                            if (hi < 0xD800 || hi > 0xDFFF) {
                                cp = hi;
                                took = 6;
                            } else if (hi <= 0xDBFF && end_ - p_ >= 12 && u[6] == '\\' && u[7] == 'u') {
                                const uint32_t l0 = kHexValue[u[8]], l1 = kHexValue[u[9]], l2 = kHexValue[u[10]],
                                               l3 = kHexValue[u[11]];
                                const uint32_t lo = l0 << 12 | l1 << 8 | l2 << 4 | l3;
                                if ((l0 | l1 | l2 | l3) <= 0xF && lo >= 0xDC00 && lo <= 0xDFFF) {
                                    cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
                                    took = 12;
                                }
                            }
                        }
                    }
                    if (took != 0) {
                        p_ += took;
                    } else {
                        ++p_;
                        if (!read_escape(p_, end_, cp)) {
                            ok = false;
                            break;
                        }
                    }
                    // The code point as UTF-8: a lead byte carrying the length, then six bits a byte.
                    if (cp < 0x80) {
                        *o++ = char(cp);
                    } else if (cp < 0x800) {
                        o[0] = char(0xC0 | (cp >> 6));
                        o[1] = char(0x80 | (cp & 0x3F));
                        o += 2;
                    } else if (cp < 0x10000) {
                        o[0] = char(0xE0 | (cp >> 12));
                        o[1] = char(0x80 | ((cp >> 6) & 0x3F));
                        o[2] = char(0x80 | (cp & 0x3F));
                        o += 3;
                    } else {
                        o[0] = char(0xF0 | (cp >> 18));
                        o[1] = char(0x80 | ((cp >> 12) & 0x3F));
                        o[2] = char(0x80 | ((cp >> 6) & 0x3F));
                        o[3] = char(0x80 | (cp & 0x3F));
                        o += 4;
                    }
                }
                return size_t(o - b);
            });
        }
        return ok;
    }

    bool number(Json& out) {
        const char* const start = p_;
        const bool negative = *p_ == '-';
        bool integral;
        if (!read_number_text(p_, end_, integral)) return false;
        if (integral) {
            if (negative) {
                int64_t v;
                if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
                    out = v;
                    return true;
                }
            } else {
                uint64_t v;
                if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
                    out = v;
                    return true;
                }
            }
        }
        // Fractions, exponents and integers out of range: the library's own reading of the number.
        try {
            out = Json::parse(start, p_);
        } catch (const nlohmann::json::exception&) {
            return false;
        }
        return true;
    }
};

// The writer's state: with `strict`, the first text that is not UTF-8 ends the writing (`refused`).
struct CompactOut {
    std::string text;
    bool strict = false;
    bool refused = false;
};

// Strings this long (a call's base64 payload) get their room at once: the text then grows once
// rather than by doubling through the whole payload.
constexpr size_t kCompactReserveFrom = 4096;
// What usually follows such a string in a frame: the rest of the members and the closing brackets.
constexpr size_t kCompactTailRoom = 256;

void compact_string(CompactOut& o, std::string_view s) {
    std::string& out = o.text;
    const size_t mark = out.size();
    if (s.size() >= kCompactReserveFrom) out.reserve(mark + s.size() + kCompactTailRoom);
    out += '"';
    if (json_escape_utf8(out, s, BadUtf8::stop).consumed == s.size()) {
        out += '"';
        return;
    }
    out.resize(mark);
    if (o.strict) {
        o.refused = true;
        return;
    }
    // Not UTF-8: the library's replacement, whatever it makes of the broken sequences.
    out += Json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void compact_into(CompactOut& o, const Json& j) {
    if (o.refused) return;
    std::string& out = o.text;
    char digits[24];
    switch (j.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : j.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                compact_string(o, key);
                out += ':';
                compact_into(o, member);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : j.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                compact_into(o, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: compact_string(o, j.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::number_integer:
            out.append(digits, std::to_chars(digits, digits + sizeof digits, j.get<int64_t>()).ptr);
            return;
        case Json::value_t::number_unsigned:
            out.append(digits, std::to_chars(digits, digits + sizeof digits, j.get<uint64_t>()).ptr);
            return;
        default:  // floating point, binary: as the library writes them
            out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
    }
}

}  // namespace

size_t json_plain_run(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // Text with an escape every few bytes (`yes` output: a line break every two) ends most runs
    // within a few bytes: those end here, before the wide steps are set up.
    for (const char* const first = p + std::min<size_t>(text.size(), 8); p < first; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return size_t(p - text.data());
    }
#if defined(__x86_64__)
    if (json_have_avx2()) p += plain_run_avx2(p, end);
    // Sixteen bytes a step: a signed compare below 0x20 also catches every byte from 0x80 up.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i care =
            _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
        if (const int m = _mm_movemask_epi8(care)) return size_t(p - text.data()) + size_t(__builtin_ctz(unsigned(m)));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (word_needs_care(w)) break;
        p += 8;
    }
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p;
    }
    return size_t(p - text.data());
}

size_t json_text_run(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__x86_64__)
    if (end - p >= 32 && json_have_avx2()) p += text_run_avx2(p, end);
#endif
    // The rest, and the block where the wide steps stopped: a character at a time.
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') break;
            ++p;
            continue;
        }
        const Utf8Step step = utf8_step(std::string_view(p, size_t(end - p)));
        if (!step.valid) break;
        p += step.len;
    }
    return size_t(p - text.data());
}

namespace {

// The bytes a string holds as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[size_t(c)] = c != '"' && c != '\\';
    return t;
}();

// The characters that follow a backslash in an escape of two bytes.
constexpr auto kShortEscape = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\"\\/bfnrt")) t[c] = true;
    return t;
}();

// The grammar FastReader reads, checked without building anything: strings are scanned in runs and
// their escapes and multi-byte characters checked in place.
class Checker : TextCursor {
public:
    explicit Checker(std::string_view text) : TextCursor(text) {}

    // One value at the start of the text at `depth`, the text after it left to the caller: where
    // it ends, or nothing when it is not one the readers read.
    const char* value_end(size_t depth) { return value(depth) ? p_ : nullptr; }

    bool document() {
        skip_space();
        if (!value(0)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    bool value(size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    bool object(size_t depth) {
        if (depth > kJsonDepthLimit) return false;
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == '}') return ++p_, true;
        for (;;) {
            if (p_ == end_ || *p_ != '"' || !string()) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (!value(depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == '}') return ++p_, true;
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    bool array(size_t depth) {
        if (depth > kJsonDepthLimit) return false;
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == ']') return ++p_, true;
        for (;;) {
            if (!value(depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ']') return ++p_, true;
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    bool string() {
        ++p_;
        for (;;) {
            // A short run (between the escapes of text that has many) is stepped over here; a
            // longer one in wide steps.
            const char* const short_end = p_ + std::min<ptrdiff_t>(end_ - p_, 8);
            while (p_ < short_end && kPlainByte[static_cast<unsigned char>(*p_)]) ++p_;
            if (p_ == short_end || static_cast<unsigned char>(*p_) >= 0x80)
                p_ += json_text_run(std::string_view(p_, size_t(end_ - p_)));
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') return ++p_, true;
            if (c == '\\') {
                // The two-byte escapes (a line break, a tab, a quote) are most of those in text
                // that has many: taken here, the rest by the full rule.
                if (end_ - p_ >= 2 && kShortEscape[static_cast<unsigned char>(p_[1])]) {
                    p_ += 2;
                    continue;
                }
                // So are the \u00XX of control characters (a terminal's colours) and the escapes of
                // text written as ASCII: four digits outside the surrogates stand alone.
                const auto* u = reinterpret_cast<const unsigned char*>(p_);
                if (end_ - p_ >= 6 && u[1] == 'u' &&
                    (kHexValue[u[2]] | kHexValue[u[3]] | kHexValue[u[4]] | kHexValue[u[5]]) <= 0xF &&
                    (u[2] | 0x20) != 'd') {
                    p_ += 6;
                    continue;
                }
                if (!escape()) return false;
                continue;
            }
            if (c < 0x80) return false;  // a control character
            const Utf8Step step = utf8_step(std::string_view(p_, size_t(end_ - p_)));
            if (!step.valid) return false;
            p_ += step.len;
        }
    }

    bool escape() {
        ++p_;
        uint32_t cp;
        return read_escape(p_, end_, cp);
    }

    bool number() {
        const char* const start = p_;
        bool integral;
        if (!read_number_text(p_, end_, integral)) return false;
        if (integral && p_ - start <= 18) return true;
        // Fractions, exponents and long integers: whatever the library makes of them.
        try {
            const Json read = Json::parse(start, p_);
            return !read.is_discarded();
        } catch (const nlohmann::json::exception&) {
            return false;
        }
    }
};

bool FastReader::skip_value() {
    const char* const after = Checker(std::string_view(p_, size_t(end_ - p_))).value_end(1);
    if (!after) return false;
    p_ = after;
    return true;
}

}  // namespace

bool json_valid(std::string_view text) { return Checker(text).document(); }

std::optional<Json> json_read_some(std::string_view text, std::span<const std::string_view> names) {
    Json out;
    if (!FastReader(text).some(names, out)) return std::nullopt;
    return out;
}

std::optional<Json> json_read_runs(std::string_view text) {
    Json out;
    if (!FastReader(text).document(out)) return std::nullopt;
    return out;
}

bool json_read_members(std::string_view text, const std::function<void(JsonMember&)>& on_member) {
    return FastReader(text).members(on_member);
}

Result<Json> json_parse_fast(std::string_view text) {
    if (auto read = json_read_runs(text)) return std::move(*read);
    return json_parse(text);
}

Result<Json> json_parse_mended(std::string_view text) {
    auto read = json_parse_fast(text);
    if (read) return read;
    auto repaired = json_lone_surrogates_replaced(text);
    if (!repaired) return read;
    return json_parse_fast(*repaired);
}

std::string json_compact_fast(const Json& j) {
    CompactOut o;
    compact_into(o, j);
    return std::move(o.text);
}

void json_compact_append(std::string& out, const Json& j) {
    CompactOut o;
    o.text = std::move(out);
    compact_into(o, j);
    out = std::move(o.text);
}

void json_string_append(std::string& out, std::string_view s) {
    CompactOut o;
    o.text = std::move(out);
    compact_string(o, s);
    out = std::move(o.text);
}

Result<std::string> json_compact_strict_fast(const Json& j) {
    CompactOut o;
    o.strict = true;
    compact_into(o, j);
    if (o.refused) return json_compact_strict(j);  // the library's refusal, in its words
    return std::move(o.text);
}

void erase_moving_last(Json& obj, std::string_view key) {
    if (!obj.is_object()) return;
    auto found = obj.find(key);
    if (found == obj.end()) return;
    auto last = std::prev(obj.end());
    if (found == last) {
        obj.erase(found);
        return;
    }
    // The ordered map's keys are immutable in place, so the object is rebuilt once.
    const std::string last_key = last.key();
    Json last_value = std::move(last.value());
    Json out = Json::object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == last_key) continue;
        if (it.key() == key) out[last_key] = std::move(last_value);
        else out[it.key()] = std::move(it.value());
    }
    obj = std::move(out);
}

}  // namespace tarn
