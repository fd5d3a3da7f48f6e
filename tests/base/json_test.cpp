// The one-pass escaper writes what the JSON writer writes for the same text, and cuts, counts and
// stops where its callers rely on it: a byte of difference would change a log line or a terminal
// frame that readers compare.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>

#include "base/json.hpp"
#include "base/jsonfast.hpp"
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
// still become \u00XX; runs of NULs, taken eight at a time, must stop where the limit or the run
// does.
TEST(JsonEscape, LongMixedRunsAgreeWithTheWriterAtAnyLimit) {
    using namespace std::string_view_literals;
    const std::string_view pieces[] = {"a", "yes", "\n", "\t", "\r", "\b", "\f", "\"", "\\", "\x01", "\x1B",
                                       "\x18", "\x1A", "\x1D", "\x7F", "\xC3\xA9", "\xFF", "\xE2\x82",
                                       "0123456789abcdef", "\0"sv, "\0\0\0\0\0\0\0\0\0"sv};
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
        if (done.consumed < bytes.size()) {  // the next character would not have fitted
            EXPECT_GT(utf8_lossy(bytes.substr(0, done.consumed + utf8_step(bytes.substr(done.consumed)).len)).size(),
                      limit) << bytes;
        }
    }
}

// Output dense with two-byte escapes (a command printing short lines), long enough for the widest
// blocks, with a character that ends them now and then at any place of a block.
TEST(JsonEscape, DenseEscapesAgreeWithTheWriterAcrossWideBlocks) {
    const std::string_view dense[] = {"y", "\n", "ok", "\t", "\r", "\b", "\f", "\"", "\\", "\x7F", "0123456789abcdef"};
    const std::string_view breaks[] = {"\x01", "\x1B", "\x18", "\xC3\xA9", "\xFF", "\xE2\x82"};
    uint32_t seed = 777;
    auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 8; };
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        const size_t count = 20 + next() % 300;
        for (size_t i = 0; i < count; ++i)
            bytes += next() % 50 == 0 ? breaks[next() % std::size(breaks)] : dense[next() % std::size(dense)];
        EXPECT_EQ(escaped(bytes), written(utf8_lossy(bytes))) << bytes;
        const size_t limit = next() % (bytes.size() + 2);
        JsonEscaped done;
        const std::string out = escaped(bytes, BadUtf8::replace, limit, &done);
        EXPECT_EQ(out, written(utf8_lossy(bytes.substr(0, done.consumed)))) << bytes;
    }
}

// A long plain run (what a base64 answer is) with one byte that needs care at every position of
// the wide blocks: the copy stops exactly there, whatever the block size, and the run scan reports
// that position. 0x7F needs nothing and must not stop either.
TEST(JsonEscape, PlainRunsStopAtTheFirstByteThatNeedsCare) {
    const std::string_view specials[] = {"\"", "\\", "\n", "\x1F", "\x01", "\xC3\xA9", "\xFF", "\x7F"};
    for (const std::string_view special : specials) {
        const bool plain = special == "\x7F";
        for (size_t at = 0; at < 100; ++at) {
            std::string bytes(at, 'Q');
            bytes += special;
            bytes.append(130 - at, 'z');
            EXPECT_EQ(escaped(bytes), written(utf8_lossy(bytes))) << at;
            EXPECT_EQ(json_plain_run(bytes), plain ? bytes.size() : at) << at;
        }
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

// What a string holds as it stands, a character at a time: the slow reading the wide one must match.
size_t slow_text_run(std::string_view s) {
    size_t at = 0;
    while (at < s.size()) {
        const auto c = static_cast<unsigned char>(s[at]);
        if (c < 0x20 || c == '"' || c == '\\') break;
        const Utf8Step step = utf8_step(s.substr(at));
        if (!step.valid) break;
        at += step.len;
    }
    return at;
}

// Valid text of exactly `n` bytes, of characters of every width.
std::string mixed_text(size_t n) {
    static constexpr std::string_view kChars[] = {"\xE6\xBC\xA2", "a", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xE2\x82\xAC", "~"};
    std::string out;
    for (size_t i = 0; out.size() < n; ++i) {
        const std::string_view c = kChars[i % std::size(kChars)];
        out += c.size() <= n - out.size() ? c : std::string_view("z");
    }
    return out;
}

// Multi-byte text is copied, checked and read in wide blocks: every kind of sequence, whole or
// broken, at every place of a block and across the edge of two, agrees with the character-at-a-time
// reading (utf8_step), the JSON writer's escaping of the lossy text and the library's reading.
TEST(JsonEscape, MultiByteTextAgreesWithTheSlowReadingAtEveryBlockEdge) {
    const std::string_view pieces[] = {
        "\xC3\xA9", "\xE2\x82\xAC", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",  // valid, U+10FFFF last
        "\xEF\xBF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xF0\x90\x80\x80",                    // edges of the ranges
        "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF",  // overlong
        "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xAF\xBF\xED\xB0\x80",  // surrogates, a pair among them
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFF", "\xFE",  // past U+10FFFF, never UTF-8
        "\x80", "\xBF", "\xC3\xA9\xA9", "\xE2\x82\xAC\x80",       // a continuation too many
        "\xE2\x28\xA1", "\xC3\x41", "\xF0\x9F\x41\x80", "\xE2\x82", "\xF0\x9F\x98",  // broken or cut short
        std::string_view("\0", 1), "\x1B[31m", "\x1F", "\n", "\t\"\\", "\x7F",  // ASCII that needs care, and DEL that needs none
    };
    for (const std::string_view piece : pieces) {
        for (size_t at = 0; at < 70; ++at) {
            const std::string head = mixed_text(at);
            // The piece inside text, and the piece cutting off the end of the input.
            for (const std::string& bytes : {head + std::string(piece) + mixed_text(67), head + std::string(piece)}) {
                const std::string label = testing::PrintToString(bytes);
                EXPECT_EQ(json_text_run(bytes), slow_text_run(bytes)) << label;
                EXPECT_EQ(escaped(bytes), written(utf8_lossy(bytes))) << label;
                JsonEscaped done;
                const std::string kept = escaped(bytes, BadUtf8::stop, SIZE_MAX, &done);
                size_t whole = 0;  // where the slow reading meets the first sequence that is not UTF-8
                while (whole < bytes.size() && utf8_step(std::string_view(bytes).substr(whole)).valid)
                    whole += utf8_step(std::string_view(bytes).substr(whole)).len;
                EXPECT_EQ(done.consumed, whole) << label;
                EXPECT_EQ(kept, written(bytes.substr(0, whole))) << label;
                const std::string doc = "[\"" + bytes + "\"]";
                EXPECT_EQ(json_valid(doc), json_parse(doc).has_value()) << label;
                const auto fast = json_read_runs(doc);
                if (fast) {
                    EXPECT_EQ((*fast)[0].get<std::string>(), bytes) << label;
                }
            }
        }
    }
}

// Equal values of equal types all the way down: the library calls 1 and 1u equal, a reader of a
// member's type does not.
bool same(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        auto i = a.begin();
        for (auto j = b.begin(); j != b.end(); ++i, ++j)
            if (i.key() != j.key() || !same(*i, *j)) return false;
        return true;
    }
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// The same answer as the library's; and for what the library reads, the fast reader's own, not the
// library's through the fallback. The two texts it leaves to the library: one after a byte order
// mark, which the library skips, and one holding a NUL byte, where the library's reading ends.
void expect_reads_as_library(std::string_view text) {
    const auto fast = json_parse_fast(text);
    const auto lib = json_parse(text);
    ASSERT_EQ(fast.has_value(), lib.has_value()) << text;
    if (lib && !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos) {
        const auto own = json_read_runs(text);
        ASSERT_TRUE(own.has_value()) << text;
        EXPECT_TRUE(same(*own, *lib)) << text;
    }
    // The checker agrees with the library, but for the two texts left to it.
    if (json_valid(text)) {
        EXPECT_TRUE(lib.has_value()) << text;
    } else if (lib) {
        EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) << text;
    }
    if (lib) {
        EXPECT_TRUE(same(*fast, *lib)) << text;
    } else {
        EXPECT_EQ(fast.error().message, lib.error().message) << text;
    }
}

TEST(JsonFast, ReadsWhatTheLibraryReadsAndRefusesWhatItRefuses) {
    const std::string_view cases[] = {
        " {\"a\" : [1, 2.5, -3, true, false, null, \"x\"],\n\t\"b\":{}} \r\n",
        R"({"a":1,"b":2,"a":3})",  // a repeated member: first place, last value
        "0", "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1.5", "1e3", "-1E-2", "1e400", "01", "1.", ".5", "-", "+1", "1.5x",
        R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", R"("\ud83d")", R"("\udc00")", R"("\ud83d\u0041")",
        R"("\x")", R"("\u12g4")", R"("\u0000")", "\"raw \x01 control\"", "\"raw \x7F del\"",
        "\"h\xC3\xA9llo \xF0\x9F\x98\x80\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        "\"cut \xE2\x82\"", "\"unterminated", "\xEF\xBB\xBF{}",  // a byte order mark, which the library skips
        "", "   ", "1 2", "[1,]", "[,1]", "{,}", R"({"a"})", R"({"a":})", R"({1:2})", "tru", "nul", "falsey",
        "[1,2", std::string_view("[\"a\0b\"]", 7),
        // Escapes every few bytes, as in `yes` output, and runs just short of and past eight bytes.
        R"("y\ny\ny\n")", R"(["1234567\n","12345678\t","123456789\"x"])", R"("y\n\q")", R"("y\")", "\"y\\n\x01\"",
        R"("\n\n\u00e9\n")",
    };
    for (std::string_view text : cases) expect_reads_as_library(text);
    // Text a relay re-encoded as ASCII: escapes from end to end, decoded a few KiB at a time, and one
    // bad escape deep in such a run.
    std::string escapes = "\"";
    for (int i = 0; i < 2000; ++i) escapes += i % 3 ? R"(\u20ac\n)" : R"(\ud83d\ude00\u001b)";
    expect_reads_as_library(escapes + "\"");
    expect_reads_as_library(escapes + R"(\u00g0")");
    expect_reads_as_library(escapes + R"(\ud83d")");
    // Nesting up to the limit is read; one level more is refused, inside strings not counted.
    const std::string deepest = std::string(kJsonDepthLimit, '[') + "\"[[[{\"" + std::string(kJsonDepthLimit, ']');
    const std::string deeper = "{\"a\":" + deepest + "}";
    expect_reads_as_library(deepest);
    expect_reads_as_library(deeper);
    EXPECT_TRUE(json_parse_fast(deepest).has_value());
    EXPECT_FALSE(json_parse_fast(deeper).has_value());
}

// The members named are read as the whole reader reads them; the others are left out but must
// still be what the reader reads: a fault in a member left out refuses the text as the whole
// reading does.
TEST(JsonFast, ReadsSomeMembersAsTheWholeReadingLessTheRest) {
    constexpr std::array<std::string_view, 2> names = {"e2ee", "sharing"};
    const std::string deep = std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']');
    const std::string cases[] = {
        R"({"path":"/x","models":[{"code":"a\/b","value":"\u00e9"},{}],"e2ee":{"v":2,"dek":"QQ=="},"n":-1.5e3})",
        R"( {"sharing":{"enabled":true},"e2ee":null} )",
        R"({"e2ee":1,"x":2,"e2ee":{"v":3}})",  // a repeated member: first place, last value
        R"({"models":[1,2],"models":{"a":[]}})",
        "{}",
        "{\"other\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}",
        // Faults in members left out, and texts that are no object.
        R"({"e2ee":{},"models":[1,]})",
        R"({"models":"\ud83d","e2ee":{}})",
        "{\"models\":\"cut \xE2\x82\",\"e2ee\":{}}",
        "{\"models\":\"raw \x01\"}",
        R"({"models":01})",
        R"({"e2ee":{}} x)",
        R"({"e2ee":{})",
        "{\"models\":" + deep + "}",
        "{\"models\":[" + deep + "]}",
        R"([{"e2ee":1}])",
        R"("e2ee")",
        "",
    };
    for (const std::string& text : cases) {
        const auto whole = json_read_runs(text);
        const auto some = json_read_some(text, names);
        if (!whole || !whole->is_object()) {
            EXPECT_FALSE(some.has_value()) << text;
            continue;
        }
        ASSERT_TRUE(some.has_value()) << text;
        Json kept = Json::object();
        for (auto it = whole->begin(); it != whole->end(); ++it)
            if (std::find(names.begin(), names.end(), it.key()) != names.end()) kept[it.key()] = *it;
        EXPECT_TRUE(same(*some, kept)) << text;
    }
}

TEST(JsonLoneSurrogates, OnlyUnpairedHalvesAreReplaced) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        {R"(["\ud800"])", R"(["\ufffd"])"},
        {R"(["a\udc00b","\ud83dx"])", R"(["a\ufffdb","\ufffdx"])"},
        {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},  // the second high half has its pair
        {R"(["\ud83d\ude00 \u00e9"])", std::nullopt},
        {R"(["\\ud800"])", std::nullopt},  // an escaped backslash, then plain text
        {R"(["\ud80"])", std::nullopt},     // not an escape at all: left to the reader's refusal
    };
    for (const Case& c : cases) {
        const auto got = json_lone_surrogates_replaced(c.text);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt) << c.text;
        if (got) {
            EXPECT_TRUE(json_parse(*got).has_value()) << *got;
        }
    }
}

// Random values, with long strings of random bytes (not always UTF-8), small and huge numbers and
// repeated keys, written by both writers, then read back whole and cut or damaged at random.
TEST(JsonFast, WritesAndReadsRandomValuesAsTheLibraryDoes) {
    std::mt19937_64 rng(7);
    auto pick = [&](uint64_t n) { return rng() % n; };
    auto text = [&](size_t len) {
        static constexpr std::string_view kPool = "ab\"\\/\n\x01\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xED\xA0";
        std::string s;
        const bool plain = pick(3) != 0;
        for (size_t i = 0; i < len; ++i)
            s += plain ? char('A' + pick(26)) : kPool[pick(kPool.size())];
        return s;
    };
    std::function<Json(int)> value = [&](int depth) -> Json {
        switch (depth > 3 ? pick(5) : pick(7)) {
            case 0: return Json(text(pick(4) == 0 ? 5000 : pick(12)));
            case 1: return Json(int64_t(rng()));
            case 2: return Json(uint64_t(rng()));
            case 3: return Json(double(int64_t(rng())) / double(1 + pick(1000)));
            case 4: return pick(2) ? Json(bool(pick(2))) : Json(nullptr);
            case 5: {
                Json a = Json::array();
                for (size_t n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                for (size_t n = pick(5); n > 0; --n) o[text(pick(3))] = value(depth + 1);
                return o;
            }
        }
    };
    for (int round = 0; round < 300; ++round) {
        const Json v = value(0);
        const std::string written = json_compact(v);
        ASSERT_EQ(json_compact_fast(v), written);
        std::string appended = "[0,";
        json_compact_append(appended, v);
        ASSERT_EQ(appended, "[0," + written);
        if (v.is_string()) {
            appended.clear();
            json_string_append(appended, v.get_ref<const std::string&>());
            ASSERT_EQ(appended, written);
        }
        const auto strict = json_compact_strict_fast(v), strict_lib = json_compact_strict(v);
        ASSERT_EQ(strict.has_value(), strict_lib.has_value());
        if (strict_lib) {
            EXPECT_EQ(*strict, *strict_lib);
        } else {
            EXPECT_EQ(strict.error().message, strict_lib.error().message);
        }
        expect_reads_as_library(written);
        std::string damaged = written;
        if (!damaged.empty()) {
            damaged[pick(damaged.size())] = "\",:[]{}\\ 0e-\x80"[pick(14)];
            expect_reads_as_library(damaged);
            expect_reads_as_library(std::string_view(written).substr(0, pick(written.size())));
        }
    }
}

// The order of a grant table is what people read: removing an entry moves only the last one.
TEST(JsonEraseMovingLast, TheLastMemberTakesTheRemovedOnesPlace) {
    struct Case {
        const char* before;
        const char* key;
        const char* after;
    };
    const Case cases[] = {
        {R"({"p1":"r","p2":"rw","p3":"*"})", "p1", R"({"p3":"*","p2":"rw"})"},
        {R"({"p1":"r","p2":"rw","p3":"*"})", "p2", R"({"p1":"r","p3":"*"})"},
        {R"({"p1":"r","p2":"rw","p3":"*"})", "p3", R"({"p1":"r","p2":"rw"})"},
        {R"({"p1":"r"})", "p1", R"({})"},
        {R"({"p1":"r"})", "nobody", R"({"p1":"r"})"},
        {R"(["p1"])", "p1", R"(["p1"])"},
    };
    for (const Case& c : cases) {
        Json j = Json::parse(c.before);
        erase_moving_last(j, c.key);
        EXPECT_EQ(json_compact(j), c.after) << c.before << " without " << c.key;
    }
}

}  // namespace
}  // namespace tarn
