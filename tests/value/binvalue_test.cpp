/*
 * Pins down the binary form of a value byte by byte, in both directions. Each encoding case is
 * also decoded and compared, and the fault cases fix the exact message for each kind of broken
 * input. Further tests cover unusual input the decoder still takes, the raw buffer functions that
 * convert between binary and tagged JSON, and the memory a false element count can claim. The
 * nesting limit ties these together: what decodes must also fit the JSON reader once written as
 * text.
 */
#include "value/binvalue.hpp"

#include <bit>
#include <limits>

#include <gtest/gtest.h>

#include "values.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator interface; g++ ships the runtime but not its header.
extern "C" {
// Declared by hand, so the signatures must agree with the runtime's: C linkage carries no
// parameter types, and a mismatch would still link.
size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace tarn::value {
namespace {

using namespace valuetest;

TEST(BinValue, EncodesEachTagWithShortestVarints) {
    struct Case {
        MeshValue value;
        std::string want;
    };
    // Integers are zigzag coded before the varint: 0, -1, 1 become 0, 1, 2, and 64 becomes 128,
    // which needs the two bytes 80 01. The smallest int64 becomes 2^64-1, hence nine FF and a
    // final 01. Doubles are stored lowest byte first. String lengths count bytes, so "hé" has
    // length 3. The map holds the key 1 twice, and both pairs must survive in order.
    const Case cases[] = {
        {MeshValue{}, bytes({0x00})},
        {MeshValue::of(false), bytes({0x01})},
        {MeshValue::of(true), bytes({0x02})},
        {i64(0), bytes({0x03, 0x00})},
        {i64(-1), bytes({0x03, 0x01})},
        {i64(1), bytes({0x03, 0x02})},
        {i64(64), bytes({0x03, 0x80, 0x01})},
        {i64(std::numeric_limits<int64_t>::min()), bytes({0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {MeshValue::of(1.0), bytes({0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
        {MeshValue::of(std::string("hé")), bytes({0x05, 0x03, 'h', 0xC3, 0xA9})},
        {MeshValue::of(ByteString{std::string("\xFF", 1)}), bytes({0x06, 0x01, 0xFF})},
        {MeshValue::of(List{MeshValue{}, MeshValue::of(true)}), bytes({0x07, 0x02, 0x00, 0x02})},
        {MeshValue::of(Map{{i64(1), MeshValue{}}, {i64(1), MeshValue::of(false)}}),
         bytes({0x08, 0x02, 0x03, 0x02, 0x00, 0x03, 0x02, 0x01})},
        {MeshValue::of(Method{"s", "m"}), bytes({0x09, 0x01, 's', 0x01, 'm'})},
        {MeshValue::of(ErrorValue{"e"}), bytes({0x0A, 0x01, 'e'})},
        {MeshValue::of(BigInt{true, std::string("\1\0", 2)}), bytes({0x0B, 0x01, 0x02, 0x01, 0x00})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_encode(c.value), c.want);
        auto back = value_decode(c.want);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.value);
    }
}

TEST(BinValue, DecodingNamesEveryFault) {
    // Nine varint bytes carry 63 bits, leaving one for the tenth. After nine 80 a tenth byte of 02
    // therefore overflows the varint itself. Nine FF and 01 are a valid varint, 2^64-1, which then
    // fails as a length.
    const std::string nine_80(9, '\x80');
    const std::string nine_ff(9, '\xFF');
    std::string deep;
    // Each 07 01 opens a list of one element, so this is exactly one level more than the decoder
    // takes, around a valid null.
    for (size_t i = 0; i < kMaxValueNesting + 1; ++i) deep += bytes({0x07, 0x01});
    deep += bytes({0x00});
    // Has no innermost value at all. The depth error must win over "unexpected end", which shows
    // that the decoder stops on the way down and does not recurse through 100000 levels.
    std::string very_deep;
    for (int i = 0; i < 100000; ++i) very_deep += bytes({0x07, 0x01});
    struct Case {
        std::string buf;
        const char* want;
    };
    const Case cases[] = {
        {"", "ir: unexpected end (tag)"},
        {bytes({0x0C}), "ir: unknown tag 0xc"},
        {bytes({0xFF}), "ir: unknown tag 0xff"},
        {bytes({0x00, 0x00}), "ir: 1 trailing byte(s)"},
        {bytes({0x03, 0x80}), "ir: unexpected end (varint)"},
        {"\x03" + nine_80 + "\x02", "ir: varint overflow"},
        {bytes({0x04, 1, 2, 3, 4, 5, 6, 7}), "ir: unexpected end (fixed)"},
        {bytes({0x05, 0x02, 'a'}), "ir: unexpected end (bytes)"},
        {"\x05" + nine_ff + "\x01", "ir: length overflow"},
        {bytes({0x05, 0x02, 0xC3, 0x28}), "ir: invalid utf8"},
        {bytes({0x09, 0x01, 'a', 0x01, 0x80}), "ir: invalid utf8"},
        {bytes({0x0A, 0x03, 0xED, 0xA0, 0x80}), "ir: invalid utf8"},  // a UTF-16 surrogate
        {bytes({0x0B}), "ir: unexpected end (bigint sign)"},
        {bytes({0x0B, 0x00, 0x01}), "ir: unexpected end (bytes)"},
        // A huge claimed count runs out of elements after one reservation.
        {bytes({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "ir: unexpected end (tag)"},
        {bytes({0x08, 0x01, 0x00}), "ir: unexpected end (tag)"},
        {bytes({0x07, 0x02, 0x00, 0x0C}), "ir: unknown tag 0xc"},
        {deep, "ir: nesting too deep"},
        {very_deep, "ir: nesting too deep"},
    };
    for (const auto& c : cases) {
        auto v = value_decode(c.buf);
        ASSERT_FALSE(v) << c.want;
        EXPECT_EQ(v.error().message, c.want);
    }
}

TEST(BinValue, AcceptsWhatTheReaderAllowsAtItsEdges) {
    // The tenth varint byte may be 1: the top bit of a 64-bit value.
    auto min = value_decode("\x03" + std::string(9, '\xFF') + "\x01");
    ASSERT_TRUE(min);
    EXPECT_EQ(*min, i64(std::numeric_limits<int64_t>::min()));
    // Zero spread over two bytes: longer than the encoder would write, yet accepted.
    auto padded = value_decode(bytes({0x03, 0x80, 0x00}));
    ASSERT_TRUE(padded);
    EXPECT_EQ(*padded, i64(0));
    // A sign byte of 07 reads as negative although the encoder writes 01, and a magnitude of no
    // bytes stays empty.
    auto sign = value_decode(bytes({0x0B, 0x07, 0x00}));
    ASSERT_TRUE(sign);
    EXPECT_EQ(*sign, MeshValue::of(BigInt{true, ""}));
    // A signalling NaN keeps its bits through the binary form.
    const std::string snan = bytes({0x04, 0x01, 0, 0, 0, 0, 0, 0xF0, 0xFF});
    auto nan = value_decode(snan);
    ASSERT_TRUE(nan);
    // Compared as bytes, since a NaN is not equal to itself as a double.
    EXPECT_EQ(value_encode(*nan), snan);

    std::string deepest;
    // Each level is a map with a null key and the next level as its value. A key that is not a
    // string forces the "$map" form, which spends three JSON levels on one value level: the
    // object, the list of pairs and the pair. The bigint at the bottom adds two more, which makes
    // this a demanding case for the JSON limit.
    for (size_t i = 0; i < kMaxValueNesting; ++i) deepest += bytes({0x08, 0x01, 0x00});
    deepest += bytes({0x0B, 0x01, 0x01, 0x07});
    auto v = value_decode(deepest);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(value_nesting(*v), kMaxValueNesting);
    // The deepest value the decoder takes still fits the JSON reader's limit as tagged text.
    auto text = json_parse(json_compact(value_to_tagged_json(*v)));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(tagged_json_to_value(*text), *v);
}

TEST(BinValue, ByteBufferSurface) {
    std::string nested(100, '[');
    nested += std::string(100, ']');
    std::string past_json_limit(kJsonDepthLimit + 1, '[');
    past_json_limit += std::string(kJsonDepthLimit + 1, ']');
    struct Case {
        std::string in;
        int from, to;
        std::string want;
    };
    // Format 0 is binary and 1 is tagged JSON, and `to` is ignored when normalising. An empty
    // `want` stands for a refusal. In "-5" the zigzag code is 9, which gives 03 09.
    const Case cases[] = {
        {bytes({0x03, 0x80, 0x00}), kNormalise, 0, bytes({0x03, 0x00})},
        {bytes({0x07, 0x01, 0x03, 0x80, 0x80, 0x00}), kNormalise, 0, bytes({0x07, 0x01, 0x03, 0x00})},
        {bytes({0x00, 0x00}), kNormalise, 0, ""},
        {R"({"$bin":"AAE"})", 1, 0, bytes({0x06, 0x02, 0x00, 0x01})},
        {bytes({0x06, 0x02, 0x00, 0x01}), 0, 1, R"({"$bin":"AAE="})"},
        {R"( {"$map": [[1, "a"]]} )", 1, 1, R"({"$map":[[1,"a"]]})"},
        {"-5", 1, 0, bytes({0x03, 0x09})},
        {"1 2", 1, 0, ""},
        {"\"\xC3\x28\"", 1, 0, ""},  // not UTF-8
        {"1", 2, 0, ""},
        {"1", 1, 2, ""},
        {bytes({0x0C}), 0, 1, ""},
        {past_json_limit, 1, 0, ""},
        // Within the JSON limit but deeper than the decoder takes: refused, so no binary is written
        // that would not decode again.
        {nested, 1, 0, ""},
        {nested, 1, 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(surface(c.in, c.from, c.to).value_or(""), c.want) << c.in;

    // Starts at a non-zero value so the check below proves that the length is set to 0 and not
    // merely left alone.
    uint32_t n = 7;
    EXPECT_EQ(value_normalise(nullptr, 0, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The largest number of bytes the heap held at once while `buf` was decoded.
size_t peak_while_decoding(const std::string& buf) {
    // These are static because the hooks must be plain function pointers, and a lambda converts to
    // one only if it captures nothing.
    static size_t peak = 0;
    static bool watching = false;
    static bool installed = false;
    // Installing adds hooks and does not replace earlier ones, so later calls reuse the first
    // pair.
    if (!installed) {
        __sanitizer_install_malloc_and_free_hooks(
            [](const volatile void*, size_t) {
                if (watching) peak = std::max(peak, __sanitizer_get_current_allocated_bytes());
            },
            [](const volatile void*) {});
        installed = true;
    }
    // The runtime counts the whole heap, so the level before decoding is subtracted at the end.
    // The input was allocated by the caller and falls under it.
    const size_t before = __sanitizer_get_current_allocated_bytes();
    peak = before;
    watching = true;
    { auto v = value_decode(buf); }
    watching = false;
    return peak - before;
}
#endif

TEST(BinValue, AClaimedCountReservesOneBlockAtMost) {
#if defined(__SANITIZE_ADDRESS__)
    const size_t list_short = peak_while_decoding(bytes({0x07, 0x01, 0x00}));
    // Claims 2^32-1 elements and supplies none. The honest one-element list gives the baseline,
    // and the false count may cost at most 4096 elements on top of it.
    const size_t list_lie = peak_while_decoding(bytes({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
    EXPECT_LE(list_lie, list_short + 4096 * sizeof(MeshValue));
    const size_t map_short = peak_while_decoding(bytes({0x08, 0x01, 0x00, 0x00}));
    // The trailing 00 is the first key, so decoding gets past the reservation and fails when it
    // looks for that key's value.
    const size_t map_lie = peak_while_decoding(bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}));
    EXPECT_LE(map_lie, map_short + 4096 * sizeof(MapPair));
#else
    GTEST_SKIP() << "needs the address sanitizer's allocator statistics";
#endif
}

}  // namespace
}  // namespace tarn::value
