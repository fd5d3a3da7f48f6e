// Character counts of UTF-8 text agree with where utf8_prefix cuts, broken bytes included: a
// count that disagreed would clip a line that fits or let one through that does not.
#include <gtest/gtest.h>

#include "base/text.hpp"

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

}  // namespace
}  // namespace tarn
