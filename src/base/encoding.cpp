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

std::string b64(std::span<const uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<Bytes> unb64(std::string_view text, const char* alphabet, bool padded) {
    int8_t table[256];
    std::fill(std::begin(table), std::end(table), int8_t(-1));
    for (int k = 0; k < 64; ++k) table[uint8_t(alphabet[k])] = int8_t(k);
    size_t pads = 0;
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        while (pads < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++pads;
        }
    }
    if (text.size() % 4 == 1) return std::nullopt;
    if (padded && (text.size() + pads) % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[uint8_t(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero in a canonical encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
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
std::optional<Bytes> base64_decode(std::string_view text) { return unb64(text, kB64, true); }
std::string base64url_nopad(std::span<const uint8_t> bytes) { return b64(bytes, kB64Url, false); }
std::optional<Bytes> base64url_decode(std::string_view text) { return unb64(text, kB64Url, false); }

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
