#include "base/encoding.hpp"
#include "base/wsmask.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace tarn {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each byte's value in the alphabet, or -1.
struct B64Table {
    int8_t v[256];
    explicit constexpr B64Table(const char* alphabet) : v{} {
        for (int8_t& x : v) x = -1;
        for (int k = 0; k < 64; ++k) v[uint8_t(alphabet[k])] = int8_t(k);
    }
};
constexpr B64Table kB64Table(kB64), kB64UrlTable(kB64Url);

// Whole blocks of the standard alphabet with AVX2, where the processor has it: the build targets
// plain x86-64, so the wide code is compiled for AVX2 alone and chosen once at run time. Each
// block function takes as many whole blocks as it can read and write in bounds and returns how
// many input bytes it consumed; the scalar code does the rest, so output and strictness are the
// scalar code's own.
#if defined(__x86_64__)
bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// 24 bytes to 32 characters per step; reads 28 bytes of each 32 it may see, so it stops while at
// least 32 remain.
__attribute__((target("avx2"))) size_t b64_encode_blocks_avx2(const uint8_t* in, size_t n, char* out) {
    const uint8_t* const start = in;
    // Each 32-bit lane gathers one group of three bytes as [b1 b0 b2 b1].
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i mask_ac = _mm256_set1_epi32(0x0fc0fc00), mul_ac = _mm256_set1_epi32(0x04000040);
    const __m256i mask_bd = _mm256_set1_epi32(0x003f03f0), mul_bd = _mm256_set1_epi32(0x01000010);
    // Offsets from a 6-bit value to its character, by class: 0 for a-z, 1..10 digits, 11 '+',
    // 12 '/', 13 A-Z.
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (; n >= 32; n -= 24, in += 24, out += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        v = _mm256_shuffle_epi8(v, spread);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, mask_ac), mul_ac);
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, mask_bd), mul_bd);
        const __m256i idx = _mm256_or_si256(ac, bd);
        __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
        cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, cls));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return size_t(in - start);
}

// 32 characters to 24 bytes per step; false on a byte outside the alphabet ('=' included), with
// `*consumed` then unspecified.
__attribute__((target("avx2"))) bool b64_decode_blocks_avx2(const uint8_t* in, size_t n, uint8_t* out,
                                                             size_t* consumed) {
    const uint8_t* const start = in;
    // A byte is in the alphabet when no bit of its low nibble's row meets its high nibble's class.
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character to get its value, by high nibble ('/' moved to row 1).
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    for (; n >= 32; n -= 32, in += 32, out += 24) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
        const __m256i lo = _mm256_and_si256(v, nibble);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi))) return false;
        const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
        const __m256i vals = _mm256_add_epi8(v, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi)));
        const __m256i pairs = _mm256_maddubs_epi16(vals, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    *consumed = size_t(in - start);
    return true;
}
#endif

// Input bytes the wide encoder took from `in` (a multiple of 3), its characters written to `out`.
size_t b64_encode_blocks(const uint8_t* in, size_t n, char* out, const char* alphabet) {
#if defined(__x86_64__)
    if (alphabet == kB64 && have_avx2()) return b64_encode_blocks_avx2(in, n, out);
#endif
    (void)in, (void)n, (void)out, (void)alphabet;
    return 0;
}

// Appends the encoding of the bytes of `pieces` one after another, as if they were one run.
void b64_append(std::string& out, std::span<const std::span<const uint8_t>> pieces, const char* alphabet, bool pad) {
    size_t total = 0;
    for (auto p : pieces) total += p.size();
    const size_t start = out.size();
    out.resize_and_overwrite(start + (total + 2) / 3 * 4, [&](char* buf, size_t) {
        char* o = buf + start;
        auto put = [&](uint32_t v) {
            o[0] = alphabet[v >> 18];
            o[1] = alphabet[(v >> 12) & 63];
            o[2] = alphabet[(v >> 6) & 63];
            o[3] = alphabet[v & 63];
            o += 4;
        };
        uint8_t carry[3];
        size_t held = 0;  // bytes of a group begun at the end of an earlier piece
        for (auto piece : pieces) {
            const uint8_t* in = piece.data();
            size_t n = piece.size();
            while (held != 0 && n != 0) {
                carry[held++] = *in++;
                --n;
                if (held == 3) {
                    put((uint32_t(carry[0]) << 16) | (uint32_t(carry[1]) << 8) | carry[2]);
                    held = 0;
                }
            }
            const size_t wide = b64_encode_blocks(in, n, o, alphabet);
            in += wide, n -= wide, o += wide / 3 * 4;
            for (; n >= 3; in += 3, n -= 3) put((uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2]);
            while (n != 0) {
                carry[held++] = *in++;
                --n;
            }
        }
        if (held == 1) {
            const uint32_t v = uint32_t(carry[0]) << 16;
            *o++ = alphabet[v >> 18];
            *o++ = alphabet[(v >> 12) & 63];
            if (pad) *o++ = '=', *o++ = '=';
        } else if (held == 2) {
            const uint32_t v = (uint32_t(carry[0]) << 16) | (uint32_t(carry[1]) << 8);
            *o++ = alphabet[v >> 18];
            *o++ = alphabet[(v >> 12) & 63];
            *o++ = alphabet[(v >> 6) & 63];
            if (pad) *o++ = '=';
        }
        return size_t(o - buf);
    });
}

std::string b64(std::span<const uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    b64_append(out, std::span(&in, 1), alphabet, pad);
    return out;
}

// Decodes into `out` (replacing what it held); false, with `out` unspecified, on any input that is
// not the canonical encoding.
bool unb64_into(std::string_view text, const B64Table& table, bool padded, Bytes& out) {
    size_t pads = 0;
    if (padded) {
        if (text.size() % 4 != 0) return false;
        while (pads < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++pads;
        }
    }
    const size_t rest = text.size() % 4;
    if (rest == 1) return false;
    if (padded && (text.size() + pads) % 4 != 0) return false;
    out.resize(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t* o = out.data();
    auto val = [&table](uint8_t c) { return int32_t(table.v[c]); };
#if defined(__x86_64__)
    if (&table == &kB64Table && have_avx2()) {
        size_t wide = 0;
        if (!b64_decode_blocks_avx2(in, text.size() - text.size() % 4, o, &wide)) return false;
        in += wide, o += wide / 4 * 3;
        text.remove_prefix(wide);
    }
#endif
    for (size_t g = text.size() / 4; g != 0; --g, in += 4, o += 3) {
        const int32_t a = val(in[0]), b = val(in[1]), c = val(in[2]), d = val(in[3]);
        if ((a | b | c | d) < 0) return false;
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = uint8_t(v >> 16);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v);
    }
    // Leftover bits must be zero in a canonical encoding.
    if (rest == 2) {
        const int32_t a = val(in[0]), b = val(in[1]);
        if ((a | b) < 0 || (b & 0xF) != 0) return false;
        o[0] = uint8_t((a << 2) | (b >> 4));
    } else if (rest == 3) {
        const int32_t a = val(in[0]), b = val(in[1]), c = val(in[2]);
        if ((a | b | c) < 0 || (c & 0x3) != 0) return false;
        const uint32_t v = (uint32_t(a) << 12) | (uint32_t(b) << 6) | uint32_t(c);
        o[0] = uint8_t(v >> 10);
        o[1] = uint8_t(v >> 2);
    }
    return true;
}

std::optional<Bytes> unb64(std::string_view text, const B64Table& table, bool padded) {
    Bytes out;
    if (!unb64_into(text, table, padded, out)) return std::nullopt;
    return out;
}
}  // namespace

std::string fmt_hex_byte(uint8_t b) { return {kHex[b >> 4], kHex[b & 15]}; }

std::string hex_lower(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_val(text[2 * i]), lo = hex_val(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) { return b64(bytes, kB64, true); }
std::optional<Bytes> base64_decode(std::string_view text) { return unb64(text, kB64Table, true); }
bool base64_decode_into(std::string_view text, Bytes& out) { return unb64_into(text, kB64Table, true, out); }
void base64_encode_append(std::string& out, std::span<const std::span<const uint8_t>> pieces) {
    b64_append(out, pieces, kB64, true);
}
std::string base64url_nopad(std::span<const uint8_t> bytes) { return b64(bytes, kB64Url, false); }
std::optional<Bytes> base64url_decode(std::string_view text) { return unb64(text, kB64UrlTable, false); }

#if defined(__x86_64__)
namespace {

// Sixty-four bytes a step with AVX2 (every step a multiple of four, so the key stays in phase);
// returns how many bytes it masked, the scalar code does the rest.
__attribute__((target("avx2"))) size_t ws_mask_blocks_avx2(uint8_t* p, size_t n, uint32_t k4) {
    const __m256i k = _mm256_set1_epi32(int(k4));
    size_t done = 0;
    for (; n - done >= 64; done += 64) {
        auto* at = reinterpret_cast<__m256i*>(p + done);
        _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_loadu_si256(at), k));
        _mm256_storeu_si256(at + 1, _mm256_xor_si256(_mm256_loadu_si256(at + 1), k));
    }
    return done;
}

// How many bytes from `p` on are ASCII, in whole steps of sixty-four with AVX2; the narrower
// steps after it find where the run ends.
__attribute__((target("avx2"))) size_t ascii_blocks_avx2(const char* p, const char* end) {
    const char* const from = p;
    while (end - p >= 64) {
        const __m256i any = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
        if (_mm256_movemask_epi8(any) != 0) break;
        p += 64;
    }
    return size_t(p - from);
}

}  // namespace
#endif

void ws_mask_inplace(std::span<uint8_t> bytes, std::array<uint8_t, 4>& key) {
    uint8_t* p = bytes.data();
    size_t n = bytes.size();
    uint32_t k4;
    std::memcpy(&k4, key.data(), 4);
#if defined(__x86_64__)
    // Every byte a client sends passes here: the wide steps take most of a large message.
    if (n >= 64 && have_avx2()) {
        const size_t done = ws_mask_blocks_avx2(p, n, k4);
        p += done;
        n -= done;
    }
#endif
    const uint64_t k8 = uint64_t(k4) | (uint64_t(k4) << 32);
    auto word = [k8](uint8_t* at) {
        uint64_t w;
        std::memcpy(&w, at, 8);
        w ^= k8;
        std::memcpy(at, &w, 8);
    };
    for (; n >= 32; n -= 32, p += 32) {
        word(p);
        word(p + 8);
        word(p + 16);
        word(p + 24);
    }
    for (; n >= 8; n -= 8, p += 8) word(p);
    for (size_t i = 0; i < n; ++i) p[i] ^= key[i & 3];
    const size_t turn = bytes.size() % 4;
    std::rotate(key.begin(), key.begin() + ptrdiff_t(turn), key.end());
}

size_t ascii_run(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
#if defined(__x86_64__)
    if (end - p >= 64 && have_avx2()) p += ascii_blocks_avx2(p, end);
    // SSE2 is part of every x86-64: the high bits of four loads, or-ed, say whether 64 bytes are ASCII.
    auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    while (end - p >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(load(p), load(p + 16)), _mm_or_si128(load(p + 32), load(p + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
#endif
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) break;
        p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    return size_t(p - s.data());
}

namespace {
std::atomic<bool> g_random_broken{false};
}  // namespace

// The kernel's generator, which also seeds the crypto library's: asking it directly keeps the
// library's generator (and the provider tables it needs, megabytes of code) unloaded in a process
// that wants no more than keys and names, and leaves no pool of bytes in the process that a fork
// would hand to two processes alike.
bool random_fill_checked(std::span<uint8_t> out) {
    if (g_random_broken.load(std::memory_order_relaxed)) return false;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0 || errno != EINTR) {
            // Nothing read and no reason given would otherwise loop for ever.
            return false;
        }
    }
    return true;
}

void random_source_break(bool broken) { g_random_broken.store(broken, std::memory_order_relaxed); }

Bytes random_bytes(size_t count) {
    Bytes out(count);
    if (!random_fill_checked(out)) {
        std::fprintf(stderr, "fatal: system RNG\n");
        std::abort();
    }
    return out;
}

}  // namespace tarn
