#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/encoding.hpp"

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
