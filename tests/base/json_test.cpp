// The one-pass escaper writes what the JSON writer writes for the same text, and cuts, counts and
// stops where its callers rely on it: a byte of difference would change a log line or a terminal
// frame that readers compare.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarn {
namespace {

std::string escaped(std::string_view bytes, BadUtf8 bad = BadUtf8::replace, size_t limit = SIZE_MAX,
                    JsonEscaped* done = nullptr) {
    std::string out = "<";
    const JsonEscaped d = json_escape_utf8(out, bytes, bad, limit);
    if (done) *done = d;
    return out.substr(1);
}

// The inside of the string the JSON writer makes of the text.
std::string written(std::string_view text) {
    const std::string all = json_compact(Json(std::string(text)));
    return all.substr(1, all.size() - 2);
}

TEST(JsonEscape, WritesWhatTheJsonWriterWritesForTheLossyText) {
    const std::string_view cases[] = {
        "",
        "plain text / with slashes ~",
        "quote \" backslash \\ del \x7F",
        std::string_view("\0\x01\x08\x09\x0A\x0B\x0C\x0D\x1B\x1F", 10),
        "h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80",
        "\x80 stray \xBF",
        "cut \xE2\x82 then ok",       // a broken three-byte sequence: one U+FFFD
        "\xF0\x9F\x98",                // cut at the end
        "\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xF5",  // overlong, surrogate, beyond U+10FFFF
    };
    for (std::string_view bytes : cases) {
        const std::string text = utf8_lossy(bytes);
        JsonEscaped done;
        EXPECT_EQ(escaped(bytes, BadUtf8::replace, SIZE_MAX, &done), written(text)) << bytes;
        EXPECT_EQ(done.consumed, bytes.size());
        EXPECT_EQ(done.text, text.size());
        EXPECT_EQ(utf8_lossy_size(bytes), text.size());
    }
    std::string every;
    for (int c = 0; c < 256; ++c) every += char(c);
    EXPECT_EQ(escaped(every), written(utf8_lossy(every)));
}

// Long mixed runs, with and without a limit: the block-wise path must agree with the writer at
// every length and alignment. 0x18-0x1D share their low four bits with \b \t \n \f \r and must
// still become \u00XX.
TEST(JsonEscape, LongMixedRunsAgreeWithTheWriterAtAnyLimit) {
    const std::string_view pieces[] = {"a", "yes", "\n", "\t", "\r", "\b", "\f", "\"", "\\", "\x01", "\x1B",
                                       "\x18", "\x1A", "\x1D", "\x7F", "\xC3\xA9", "\xFF", "\xE2\x82",
                                       "0123456789abcdef"};
    uint32_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 8; };
    for (int round = 0; round < 400; ++round) {
        std::string bytes;
        const size_t count = next() % 120;
        for (size_t i = 0; i < count; ++i) bytes += pieces[next() % std::size(pieces)];
        EXPECT_EQ(escaped(bytes), written(utf8_lossy(bytes))) << bytes;
        const size_t limit = next() % (bytes.size() + 2);
        JsonEscaped done;
        const std::string out = escaped(bytes, BadUtf8::replace, limit, &done);
        const std::string took = utf8_lossy(bytes.substr(0, done.consumed));
        EXPECT_EQ(out, written(took)) << bytes;
        EXPECT_EQ(done.text, took.size());
        EXPECT_LE(done.text, limit);
        if (done.consumed < bytes.size())  // the next character would not have fitted
            EXPECT_GT(utf8_lossy(bytes.substr(0, done.consumed + utf8_step(bytes.substr(done.consumed)).len)).size(),
                      limit) << bytes;
    }
}

TEST(JsonEscape, TakesWholeCharactersUpToTheLimit) {
    JsonEscaped done;
    EXPECT_EQ(escaped("ab\xC3\xA9z", BadUtf8::replace, 3, &done), "ab");  // é would pass 3 bytes
    EXPECT_EQ(done.consumed, 2u);
    EXPECT_EQ(done.text, 2u);
    EXPECT_EQ(escaped("a\nb", BadUtf8::replace, 2, &done), "a\\n");  // the limit counts text, not escapes
    EXPECT_EQ(done.text, 2u);
    EXPECT_EQ(escaped("\xFF" "a", BadUtf8::replace, 2, &done), "");  // U+FFFD is three bytes of text
    EXPECT_EQ(done.consumed, 0u);
}

TEST(JsonEscape, StopEndsBeforeTheFirstBrokenSequence) {
    JsonEscaped done;
    EXPECT_EQ(escaped("ok\n\xE2\x82", BadUtf8::stop, SIZE_MAX, &done), "ok\\n");
    EXPECT_EQ(done.consumed, 3u);
    EXPECT_TRUE(utf8_step(std::string_view("\xE2\x82")).cut);
    EXPECT_EQ(escaped("a\xFF" "b", BadUtf8::stop, SIZE_MAX, &done), "a");
    EXPECT_EQ(done.consumed, 1u);
    EXPECT_FALSE(utf8_step(std::string_view("\xFF" "b")).cut);
    EXPECT_FALSE(utf8_step(std::string_view("\xE2\x41")).cut);  // broken, not merely cut
}

}  // namespace
}  // namespace tarn
