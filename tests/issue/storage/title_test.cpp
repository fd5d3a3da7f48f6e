// Title rules: what passes as a title, what each refusal names, derivation from a body and clipping.
#include <gtest/gtest.h>

#include "issue/storage/title.hpp"

namespace tarn::issue {
namespace {

// Covers the title rules at three levels. title_shape_problem judges one line and returns a reason
// or nothing; title_refusal takes a title somebody gave, trims it and checks line count and
// length; derive_title picks a line out of a body and refuses it with the same kind of reason.
// Refusals quote the offending line, clipped to the length that clip_title_line allows.
TEST(IssueTitle, ShapeOfOneLine) {
    struct Case {
        const char* line;
        const char* reason;  // the start of the reason; "" when the line can be a title
    };
    // Near pairs mark where a rule stops: "3/14" is a date but "123/4" is not, and "10)" opens a
    // list but "1000." does not. "Decided 3 things" is taken for a date, while "March madness",
    // with no number after the month, passes.
    const Case cases[] = {
        {"Note: the build fails", "it opens with `note:`"},
        {"I noticed X", "it opens with `i noticed`"},
        {"Notes on X", ""},
        {"2026-01-05 deploy broke", "it opens with a date"},
        {"2026/01/05 deploy broke", "it opens with a date"},
        {"2026 roadmap", ""},
        {"3/14 outage", "it opens with a date"},
        {"123/4", ""},
        {"Sept. 12 release", "it opens with a date"},
        {"Decided 3 things", "it opens with a date"},
        {"March madness", ""},
        {"## Plan", "it is Markdown structure"},
        {"- item", "it is Markdown structure"},
        {"  > quoted", "it is Markdown structure"},
        {">", "it is Markdown structure"},
        {"| a | b |", "it is Markdown structure"},
        {"```cpp", "it is Markdown structure"},
        {"#123 crashes", ""},
        {"-x flag ignored", ""},
        {"1. First", "it is Markdown structure"},
        {"10) step", "it is Markdown structure"},
        {"1.5 release", ""},
        {"1000. big", ""},
    };
    for (const Case& c : cases) {
        auto r = title_shape_problem(c.line);
        // The streamed text is evaluated only when the check fails, which is when r holds a value,
        // so the dereference is valid.
        if (std::string(c.reason).empty())
            EXPECT_FALSE(r) << c.line << ": " << *r;
        else
            EXPECT_TRUE(r && r->starts_with(c.reason)) << c.line << ": " << r.value_or("(none)");
    }
}

TEST(IssueTitle, GivenTitles) {
    EXPECT_EQ(*title_refusal("  Fix the login  "), "Fix the login");
    auto two = title_refusal("one\ntwo");
    ASSERT_FALSE(two);
    EXPECT_TRUE(two.error().message.starts_with(
        "Refusing to file this as a title: it is 2 lines, and a title is one line.\n  the line it would have used: one\n"));
    EXPECT_TRUE(title_refusal(std::string(400, 'a')));
    // One character past the limit. The message quotes 199 letters and an ellipsis, 200 characters
    // together.
    auto long_one = title_refusal(std::string(401, 'a'));
    ASSERT_FALSE(long_one);
    EXPECT_NE(long_one.error().message.find("it is 401 characters, over the 400 allowed"), std::string::npos);
    EXPECT_NE(long_one.error().message.find("the line it would have used: " + std::string(199, 'a') + "…\n"),
              std::string::npos);
}

TEST(IssueTitle, DerivedTitlesAndClipping) {
    // A level-one heading wins over earlier plain text, and its closing hashes are dropped.
    EXPECT_EQ(*derive_title("intro\n\nmore\n# The Title ##\n"), "The Title");
    // "##", "#word" and an empty heading are not the heading looked for.
    EXPECT_EQ(*derive_title("Plain first\n## sub\n#tag\n#  \n#  Real  #"), "Real");
    EXPECT_EQ(*derive_title("Parser drops the last token\nmore"), "Parser drops the last token");
    auto quoted = derive_title("> quoted\nrest");
    ASSERT_FALSE(quoted);
    EXPECT_TRUE(quoted.error().message.starts_with("Refusing to derive a title from this body: it is Markdown"));
    EXPECT_NE(quoted.error().message.find("the line it would have used: > quoted\n"), std::string::npos);
    std::string words;
    while (words.size() < 300) words += "word ";
    const std::string clipped = clip_title_line(words);
    // The ellipsis takes three bytes in UTF-8, hence the 3 on top of 200. With five bytes to "word
    // ", 199 bytes end exactly on a word: 39 * 5 + 4.
    EXPECT_LE(clipped.size(), 200u + 3);
    EXPECT_TRUE(clipped.ends_with("word…"));
    EXPECT_EQ(clip_title_line(std::string(200, 'x')), std::string(200, 'x'));
}

}  // namespace
}  // namespace tarn::issue
