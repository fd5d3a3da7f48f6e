/*
 * Checks the tagged JSON form of values and the base64 reader beneath it. Text is parsed and
 * turned into a value by one helper, and a value is turned into compact text by the other; the
 * round-trip test chains the two. The main rule is that an object counts as a tag only if its
 * shape is exactly right, and otherwise stays an ordinary map. The writer in turn must never
 * produce an ordinary map that would read back as a tag.
 */
#include "value/meshvalue.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "values.hpp"

namespace tarn::value {
namespace {

using namespace valuetest;

// Text that does not parse marks the test as failed and carries on with a null value, because a
// fatal assertion cannot be used in a function that returns something.
MeshValue read(std::string_view text) {
    auto j = json_parse(text);
    EXPECT_TRUE(j) << text;
    return tagged_json_to_value(j ? *j : Json());
}

std::string write(const MeshValue& v) { return json_compact(value_to_tagged_json(v)); }

TEST(MeshValueJson, ReadsEachTagAndFallsBackToAMapOnAWrongShape) {
    struct Case {
        const char* text;
        MeshValue want;
    };
    // What is extra decides differently by place. A second key beside the tag, as in the "$f" case
    // with "x", makes the object an ordinary map. Surplus inside the tag's own value is dropped:
    // the third item of "$method", the 9 in a "$map" pair and the "z" in "$bigint". Tag words are
    // case sensitive, so "NaN" is no float.
    const Case cases[] = {
        {"-5", i64(-5)},
        {"9223372036854775807", i64(std::numeric_limits<int64_t>::max())},
        // Above the signed range a number is a double, the nearest one.
        {"18446744073709551615", MeshValue::of(18446744073709551615.0)},
        {"1.5", MeshValue::of(1.5)},
        {R"({"$bin":"AAE"})", MeshValue::of(ByteString{std::string("\0\1", 2)})},
        {R"({"$bin":"A"})", MeshValue::of(ByteString{})},  // a text that does not decode is no bytes
        {R"({"$bin":1})", MeshValue::of(Map{{str("$bin"), i64(1)}})},
        {R"({"$error":"boom"})", MeshValue::of(ErrorValue{"boom"})},
        {R"({"$f":"inf"})", MeshValue::of(std::numeric_limits<double>::infinity())},
        {R"({"$f":"-inf"})", MeshValue::of(-std::numeric_limits<double>::infinity())},
        {R"({"$f":"NaN"})", MeshValue::of(Map{{str("$f"), str("NaN")}})},
        {R"({"$f":"nan","x":1})", MeshValue::of(Map{{str("$f"), str("nan")}, {str("x"), i64(1)}})},
        {R"({"$bigint":{"neg":true,"b":"AQA=","z":0}})", MeshValue::of(BigInt{true, std::string("\1\0", 2)})},
        {R"({"$bigint":{"neg":1,"b":"AQA="}})",
         MeshValue::of(Map{{str("$bigint"), MeshValue::of(Map{{str("neg"), i64(1)}, {str("b"), str("AQA=")}})}})},
        {R"({"$method":["svc","call",3]})", MeshValue::of(Method{"svc", "call"})},
        {R"({"$method":["svc"]})", MeshValue::of(Map{{str("$method"), MeshValue::of(List{str("svc")})}})},
        {R"({"$map":[[1,"a",9],[1,"b"]]})", MeshValue::of(Map{{i64(1), str("a")}, {i64(1), str("b")}})},
        // One malformed pair makes the whole object ordinary.
        {R"({"$map":[[1,"a"],[2]]})",
         MeshValue::of(Map{{str("$map"), MeshValue::of(List{MeshValue::of(List{i64(1), str("a")}),
                                                             MeshValue::of(List{i64(2)})})}})},
        {R"({"$other":null})", MeshValue::of(Map{{str("$other"), MeshValue{}}})},
        {"{}", MeshValue::of(Map{})},
        {R"([null,true,"t"])", MeshValue::of(List{MeshValue{}, MeshValue::of(true), str("t")})},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;

    // Kept out of the table because a NaN does not equal itself as a double; the bits are compared
    // instead, and the reader must yield the one canonical pattern.
    const MeshValue nan = read(R"({"$f":"nan"})");
    ASSERT_EQ(nan.kind(), Kind::Float);
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(nan.v)), kCanonicalNanBits);
}

TEST(MeshValueJson, WritesTheTaggedForms) {
    // A NaN with its sign bit set and a payload of 1. The text form has a single word for NaN, so
    // both are lost in writing.
    const double payload_nan = std::bit_cast<double>(0xFFF0000000000001ull);
    struct Case {
        MeshValue value;
        const char* want;
    };
    // Negative zero keeps its sign and its decimal part, since a bare 0 would read back as an
    // integer. The bigint keeps its leading zero bytes: 00 00 01 is written as "AAAB".
    const Case cases[] = {
        {i64(7), "7"},
        {MeshValue::of(-0.0), "-0.0"},
        {MeshValue::of(payload_nan), R"({"$f":"nan"})"},
        {MeshValue::of(-std::numeric_limits<double>::infinity()), R"({"$f":"-inf"})"},
        {MeshValue::of(BigInt{false, std::string("\0\0\1", 3)}), R"({"$bigint":{"neg":false,"b":"AAAB"}})"},
        {MeshValue::of(ByteString{"hi"}), R"({"$bin":"aGk="})"},
        {MeshValue::of(Method{"a", "b"}), R"({"$method":["a","b"]})"},
        {MeshValue::of(ErrorValue{"e"}), R"({"$error":"e"})"},
        {MeshValue::of(Map{}), "{}"},
        // A repeated plain key keeps its last value in its first place.
        {MeshValue::of(Map{{str("a"), i64(1)}, {str("b"), i64(2)}, {str("a"), i64(3)}}), R"({"a":3,"b":2})"},
        {MeshValue::of(Map{{i64(1), str("a")}}), R"({"$map":[[1,"a"]]})"},
        // A key that looks like a tag must not come back as the tag's value.
        {MeshValue::of(Map{{str("$bin"), i64(1)}}), R"({"$map":[["$bin",1]]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.value), c.want) << c.want;
}

TEST(MeshValueJson, ValuesThatNeedTheirTagsSurviveARoundTrip) {
    // The second map repeats "k", which a plain object would merge, but its key true forces the
    // "$map" form and both pairs remain. The last one uses a map as a key, and that inner map
    // itself looks like the tag for NaN.
    const MeshValue values[] = {
        MeshValue::of(Map{{str("$bin"), i64(1)}}),
        MeshValue::of(Map{{str("k"), i64(1)}, {MeshValue::of(true), str("v")}, {str("k"), i64(2)}}),
        MeshValue::of(List{MeshValue::of(BigInt{true, ""}), MeshValue::of(ByteString{}),
                           MeshValue::of(std::numeric_limits<double>::infinity()), MeshValue::of(1e300)}),
        MeshValue::of(Map{{MeshValue::of(Map{{str("$f"), str("nan")}}), MeshValue::of(Method{"x", "y"})}}),
    };
    for (const auto& v : values) EXPECT_EQ(read(write(v)), v) << write(v);
}

TEST(MeshValueBase64, DecodesLenientlyAndNamesWhatItRefuses) {
    struct Case {
        const char* text;
        std::expected<std::string, std::string> want;
    };
    // Whitespace and "=" are skipped wherever they stand. "AAF" holds 18 bits: the first 16 give
    // the bytes 00 01 and the last two are dropped. In "AAAAB" the fifth character brings only 6
    // bits, too few for a byte, so the text is truncated. The "-" and "_" of the URL alphabet are
    // refused.
    const Case cases[] = {
        {"AAE=", std::string("\0\1", 2)},
        {"AAE", std::string("\0\1", 2)},
        {" A\tA\r\nE =", std::string("\0\1", 2)},
        {"aGVs\nbG8=", "hello"},
        {"=A=A=E=", std::string("\0\1", 2)},
        {"AAF", std::string("\0\1", 2)},  // leftover bits of a short group are ignored
        {"", ""},
        {"AAAAB", std::unexpected("base64: truncated")},
        {"AA-A", std::unexpected("base64: bad char")},
        {"AA_A", std::unexpected("base64: bad char")},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarn::value
