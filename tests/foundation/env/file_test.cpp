// `.env` entries applied to its text: other lines kept in place, one line per written name, and
// no trailing blank lines.
#include <gtest/gtest.h>

#include "foundation/env/file.hpp"

namespace tarn {
namespace {

TEST(DotenvEntries, ReplaceRemoveAppendAndTidy) {
    struct Case {
        const char* old;
        std::vector<DotenvEntry> entries;
        const char* text;
    };
    const std::vector<Case> cases{
        {"", {{"A", "1"}, {"B", std::nullopt}}, "A=1\n"},
        {"# c\nX=1\n\n  A=old\nY=2\n", {{"A", "new"}, {"B", "b"}}, "# c\nX=1\n\nA=new\nY=2\nB=b\n"},
        // A name written twice by an older writer ends as one line; a removal drops every copy.
        {"A=1\nA=2\nB=1\nB=2\n", {{"A", "3"}, {"B", std::nullopt}}, "A=3\n"},
        {"X=1\nA=1\n\n \n", {{"A", std::nullopt}}, "X=1\n"},
        {"X=1\r\nA\r\n", {{"A", "v"}}, "X=1\nA=v\n"},
        {"AB=1\n# A=2\n", {{"A", "v"}}, "AB=1\n# A=2\nA=v\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(dotenv_entries_apply(c.old, c.entries), c.text) << c.old;
}

TEST(DotenvEntries, RefusesWhatWouldSplitALine) {
    EXPECT_FALSE(dotenv_set_entries({{"A", "x\ny"}}));
    EXPECT_FALSE(dotenv_set_entries({{"A=B", "x"}}));
    EXPECT_FALSE(dotenv_set_entries({{"", "x"}}));
}

}  // namespace
}  // namespace tarn
