#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/wsmask.hpp"

namespace tarn {
namespace {

TEST(Encoding, Base64KnownVectors) {
    // RFC 4648 test vectors, both alphabets.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto [plain, enc] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), enc);
        auto back = base64_decode(enc);
        ASSERT_TRUE(back);
        EXPECT_EQ(as_text(*back), plain);
        std::string url(enc);
        while (!url.empty() && url.back() == '=') url.pop_back();
        EXPECT_EQ(base64url_nopad(as_bytes(plain)), url);
        EXPECT_EQ(as_text(*base64url_decode(url)), plain);
    }
    const uint8_t hi[] = {0xfb, 0xff};
    EXPECT_EQ(base64url_nopad(hi), "-_8");
    EXPECT_EQ(base64_encode(hi), "+/8=");
}

TEST(Encoding, MalformedInputIsRefused) {
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zh=="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
    EXPECT_FALSE(base64url_decode("Z"));
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
    EXPECT_EQ(hex_lower(*hex_decode("00FFa0")), "00ffa0");
    EXPECT_EQ(fmt_hex_byte(0x0a), "0a");
}

TEST(Encoding, Base64OfPiecesAndIntoAReusedBuffer) {
    std::string all;
    for (int i = 0; i < 40; ++i) all += char(i * 37);
    const auto bytes = as_bytes(all);
    // Every way of cutting the bytes into three pieces encodes as the whole does.
    for (size_t a = 0; a <= bytes.size(); a += 3)
        for (size_t b = a; b <= bytes.size(); b += 5) {
            const std::span<const uint8_t> pieces[] = {bytes.subspan(0, a), bytes.subspan(a, b - a), bytes.subspan(b)};
            std::string out = "x";
            base64_encode_append(out, pieces);
            ASSERT_EQ(out, "x" + base64_encode(bytes)) << a << " " << b;
        }
    Bytes reused(100, 0xAA);
    ASSERT_TRUE(base64_decode_into(base64_encode(bytes), reused));
    EXPECT_EQ(as_text(reused), all);
    ASSERT_TRUE(base64_decode_into("Zm8=", reused));
    EXPECT_EQ(as_text(reused), "fo");
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zh==", "Zm=v"})
        EXPECT_FALSE(base64_decode_into(bad, reused)) << bad;
}

// Long inputs take the wide path where the processor has one: every length and alignment must
// give what a plain bit-by-bit encoder gives, and every byte outside the alphabet, wherever it
// sits in a block, must refuse the whole text.
TEST(Encoding, Base64OfLongInputsMatchesBitByBitAndStaysStrict) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto plain = [&](std::span<const uint8_t> in) {
        std::string out;
        uint32_t acc = 0;
        int bits = 0;
        for (uint8_t b : in) {
            acc = acc << 8 | b, bits += 8;
            while (bits >= 6) out += alphabet[(acc >> (bits -= 6)) & 63];
        }
        if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
        while (out.size() % 4) out += '=';
        return out;
    };
    uint32_t x = 12345;
    std::string all(1100, '\0');
    for (char& c : all) c = char((x = x * 1103515245 + 12345) >> 16);
    // Every byte value, so every character of the alphabet sits at many positions of a block.
    for (int i = 0; i < 256; ++i) all[i] = char(i);
    const auto bytes = as_bytes(all);
    for (size_t off : {0, 1, 5})
        for (size_t len = 0; off + len <= bytes.size(); len += (len < 100 ? 1 : 97)) {
            const auto piece = bytes.subspan(off, len);
            const std::string enc = base64_encode(piece);
            ASSERT_EQ(enc, plain(piece)) << off << " " << len;
            auto back = base64_decode(enc);
            ASSERT_TRUE(back) << off << " " << len;
            ASSERT_TRUE(std::equal(back->begin(), back->end(), piece.begin(), piece.end())) << off << " " << len;
        }
    const std::string good = base64_encode(bytes.subspan(0, 300));
    for (size_t at = 0; at + 4 < good.size(); at += 7)
        for (char bad : {'=', '-', '_', '.', ':', '@', '[', '`', '{', ' ', '\0', '\x80', '\xff'}) {
            std::string text = good;
            text[at] = bad;
            ASSERT_FALSE(base64_decode(text)) << at << " " << int(uint8_t(bad));
        }
}

// The masking goes sixty-four bytes and a word at a time: every length and start, past several wide
// steps, must give what a byte at a time gives, and a message masked in pieces must come out as one
// masked whole (the key carries on across).
TEST(Encoding, WsMaskMatchesByteByByteAcrossPieces) {
    const std::array<uint8_t, 4> start{0x12, 0x9A, 0x00, 0xFF};
    std::string all(300, '\0');
    for (size_t i = 0; i < all.size(); ++i) all[i] = char(i * 31 + 7);
    auto bytewise = [&](size_t off, size_t len) {
        std::string out = all.substr(off, len);
        for (size_t i = 0; i < len; ++i) out[i] = char(uint8_t(out[i]) ^ start[i % 4]);
        return out;
    };
    for (size_t off : {0, 1, 3})
        for (size_t len = 0; off + len <= 200; ++len) {
            std::string buf = all.substr(off, len);
            auto key = start;
            ws_mask_inplace({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, key);
            ASSERT_EQ(buf, bytewise(off, len)) << off << " " << len;
        }
    // Cut at every pair of points: the pieces, masked one after another with one key, give the whole.
    const std::string whole = bytewise(0, 70);
    for (size_t a = 0; a <= 70; a += 1)
        for (size_t b = a; b <= 70; b += 3) {
            std::string buf = all.substr(0, 70);
            auto key = start;
            auto* p = reinterpret_cast<uint8_t*>(buf.data());
            ws_mask_inplace({p, a}, key);
            ws_mask_inplace({p + a, b - a}, key);
            ws_mask_inplace({p + b, 70 - b}, key);
            ASSERT_EQ(buf, whole) << a << " " << b;
        }
}

// The WebSocket reader's UTF-8 check passes over ASCII runs by itself: a text given whole and the
// same text given in two pieces, cut at every place (inside a character too), must be judged alike,
// and an ASCII run may be passed over only between characters.
TEST(Encoding, WsUtf8CheckJudgesEveryCutAlike) {
    const std::string run(70, 'x');
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {run, true},
        {run + "\xC3\xA9" + run + "\xE2\x82\xAC\xF0\x9F\x98\x80" + run, true},
        {"\xC3" + run, false},                  // a character cut short by ASCII
        {run + "\xE2\x82" + run, false},       // the same, after a run
        {run + "\xC0\xAF" + run, false},       // overlong
        {run + "\xED\xA0\x80" + run, false},  // a surrogate
        {run + "\xF5\x80\x80\x80", false},   // beyond U+10FFFF
        {run + "\xE2\x82", false},             // ends inside a character
    };
    using boost::beast::websocket::detail::utf8_checker;
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            utf8_checker check;
            const bool valid = check.write(p, cut) && check.write(p + cut, c.text.size() - cut) && check.finish();
            ASSERT_EQ(valid, c.valid) << cut << " of " << c.text.size();
        }
    }
}

// The run is found 64 and 8 bytes a step: a byte from 0x80 up at any place in any step must end it
// there, whatever the text's length.
TEST(Encoding, AsciiRunEndsAtTheFirstByteFromHexEightyAtAnyPlace) {
    for (size_t len = 0; len <= 150; ++len) {
        const std::string plain(len, 'a');
        ASSERT_EQ(ascii_run(plain), len);
        for (size_t at = 0; at < len; ++at)
            for (char high : {'\x80', '\xFF'}) {
                std::string text = plain;
                text[at] = high;
                ASSERT_EQ(ascii_run(text), at) << len << " " << at;
            }
    }
}

TEST(Encoding, Sha256LowerHex) {
    EXPECT_EQ(sha256_lower_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_lower_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Encoding, RandomBytesAreFreshEachCall) {
    EXPECT_EQ(random_bytes(32).size(), 32u);
    EXPECT_NE(random_bytes(16), random_bytes(16));
}

}  // namespace
}  // namespace tarn
