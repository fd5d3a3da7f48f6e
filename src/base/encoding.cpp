#include "base/encoding.hpp"

#include <sys/random.h>

#include <cerrno>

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

namespace {

// The kernel's generator, which also seeds the crypto library's: asking it directly keeps the
// library's generator (and the provider tables it needs, megabytes of code) unloaded in a process
// that wants no more than keys and names.
void random_fill(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "fatal: system RNG\n");
            std::abort();
        }
    }
}

}  // namespace

Bytes random_bytes(size_t count) {
    Bytes out(count);
    random_fill(out);
    return out;
}

}  // namespace tarn
