// Character counts of UTF-8 text agree with where utf8_prefix cuts, broken bytes included: a
// count that disagreed would clip a line that fits or let one through that does not.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/debugfmt.hpp"

namespace tarn {
namespace {

TEST(Utf8Length, CountsAsUtf8PrefixCuts) {
    struct Case {
        std::string_view text;
        size_t length;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"h\xC3\xA9llo", 5},            // é
        {"\xE6\x97\xA5\xF0\x9F\x98\x80", 2},  // 日 and an emoji
        {"\x80\x80", 2},                 // stray continuation bytes
        {"a\xC3", 2},                    // a sequence cut short
        {"\xE6\x97x", 3},                // a lead byte followed by too few continuations
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
        EXPECT_EQ(utf8_prefix(c.text, c.length), c.text) << c.text;
        if (c.length > 0) {
            EXPECT_LT(utf8_prefix(c.text, c.length - 1).size(), c.text.size()) << c.text;
        }
    }
}

// One clip for every shortened line: a clipped text never takes more room than a whole one would.
// The size of the lossy text, taken without making it, and how much of the bytes a limit lets in:
// against utf8_lossy character by character, over bytes of every kind (broken sequences every few
// bytes, as in binary output; each kind of lead byte cut at the end) and at every limit near the
// text's size.
TEST(Utf8Lossy, SizeAndPrefixAgreeWithTheText) {
    uint32_t x = 7;
    auto next = [&x] { return x = x * 1103515245 + 12345, uint8_t(x >> 16); };
    std::vector<std::string> cases = {"", "ascii only, longer than a word", "\xE0\x80", "\xED\xA0\x80", "\xF0\x8F",
                                      "\xF4\x90", "\xF0\x9F\x98", "\xC3", "a\xE2\x82", "\xC0\xAF\xF5\xFF"};
    for (int n = 0; n < 300; ++n) {
        std::string s;
        for (int i = 0, len = n % 97; i < len; ++i) {
            const uint8_t b = next();
            // Now and then a well-formed character among the noise.
            if (b % 5 == 0) s += "\xE6\x97\xA5";
            else s += char(b);
        }
        cases.push_back(s);
    }
    // ASCII is stepped over in wide steps first: its end at each place of a step, then a cut or
    // broken character.
    for (size_t ascii : {31u, 32u, 33u, 63u, 64u, 70u})
        for (const char* rest : {"\xF0\x9F\x98", "\xC3\xA9\xFF", "\xE6\x97\xA5z"})
            cases.push_back(std::string(ascii, 'a') + rest);
    // Long inputs are read in lanes that part after an ASCII byte or one that begins nothing: random
    // bytes, text without such a byte for a long way (one lane), and a part-point at each lane's edge.
    std::string noise, wide, edges;
    for (int i = 0; i < 70'000; ++i) noise += char(next());
    for (int i = 0; i < 20'000; ++i) wide += i == 9'000 ? "\xE6\x97" : "\xE6\x97\xA5";
    for (int i = 0; i < 40'000; ++i) edges += i % 10'000 == 0 ? "\xF0\x9F\x98!" : "\xC3\xA9";
    std::string late = std::string(30'001, 'a') + noise;  // lanes after a long ASCII start
    for (const std::string* big : {&noise, &wide, &edges, &late})
        EXPECT_EQ(utf8_lossy_size(*big), utf8_lossy(*big).size());
    for (const std::string& s : cases) {
        const std::string text = utf8_lossy(s);
        ASSERT_EQ(utf8_lossy_size(s), text.size()) << testing::PrintToString(s);
        for (size_t limit = text.size() > 8 ? text.size() - 8 : 0; limit <= text.size() * 3 + 3; ++limit) {
            const Utf8Taken got = utf8_lossy_prefix(s, limit);
            EXPECT_LE(got.text, limit);
            EXPECT_EQ(utf8_lossy(s.substr(0, got.consumed)).size(), got.text);
            // Whole characters only, and as many as fit: the next one does not.
            if (got.consumed < s.size()) {
                const Utf8Step step = utf8_step(std::string_view(s).substr(got.consumed));
                EXPECT_GT(got.text + (step.valid ? step.len : 3), limit) << testing::PrintToString(s) << " " << limit;
            }
        }
    }
}

TEST(Utf8Clip, FitsWithinTheRoomCountingTheMark) {
    struct Case {
        std::string_view text;
        size_t max;
        std::string_view mark;
        std::string_view want;
    };
    const Case cases[] = {
        {"abc", 3, "…", "abc"},
        {"abcd", 3, "…", "ab…"},
        {"éééé", 3, "…", "éé…"},
        {"", 0, "…", ""},
        {"abcdef", 3, "", "abc"},
        {"abcdef", 2, "[+]", "[+]"},
        // A stray continuation byte is a character of its own, as utf8_length counts it; a count of
        // lead bytes alone let this four-character text through a room of three.
        {"a\x80" "bc", 3, "…", "a\x80" "…"},
        // No room at all leaves the mark alone: the text itself with the mark behind it overflowed.
        {"ab", 0, "…", "…"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_clip(c.text, c.max, c.mark), c.want) << c.text << " " << c.max;
}

// Text from strangers printed on a terminal: nothing in it can start an escape sequence, move the
// cursor or retitle the window; ordinary text, newlines and tabs pass unchanged.
TEST(TerminalSafe, EscapesEveryControlAndStrayByteAndKeepsTheRest) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain text, é and 漢字", "plain text, é and 漢字"},
        {"two\nlines\tand a tab", "two\nlines\tand a tab"},
        {"\x1b]0;x\x07title", "\\x1b]0;x\\x07title"},
        {"\x1b[2J\rover", "\\x1b[2J\\x0dover"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "31m", "c1 \\u{9b}31m"},   // U+009B, the one-character CSI
        {"raw \x9b" "31m", "raw \\x9b31m"},           // the same byte alone, not UTF-8
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},              // U+00A0 is text, not a control
        {std::string_view("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(terminal_safe(in), want) << debug_quoted(in);
}

// A one-line message keeps the line feed that ends it; any other is the author's and is escaped.
TEST(TerminalSafe, ANoteKeepsOnlyItsOwnLineFeed) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[import] s: done\n", "[import] s: done\n"},
        {"[import] s\n[import] x: planted\n", "[import] s\\x0a[import] x: planted\n"},
        {"no end", "no end"},
        {"\n", "\n"},
        {"tab\there\x1b\n", "tab\\x09here\\x1b\n"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(terminal_safe_note(in), want) << debug_quoted(in);
}

}  // namespace
}  // namespace tarn
