/*
 * Checks how skill folders are read and shown: the front matter at the top of a SKILL.md, the rule
 * for skill names, and the table that lists what is installed. The parser tests work on literal
 * texts, and the listing test on folders laid out in a temporary directory. The listing builds on
 * the other parts, since a row takes its description and status from the parsed front matter and
 * its layout from the truncating and padding helpers. The expected outputs are exact, down to
 * blanks and line ends.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "skills/skills.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Writes a file, making its folders first.
void plant(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    test::write_file(p, bytes);
}

// The two marker texts keep failures apart: "<no map>" when the key is missing or holds a plain
// value, "<absent>" when the map lacks the entry. An entry that is present but empty gives "".
std::string nested(const SkillFrontMatter& fm, std::string_view key, std::string_view sub) {
    const FrontMatterValue* v = fm.find(key);
    if (!v || !std::holds_alternative<FrontMatterMap>(*v)) return "<no map>";
    for (const auto& [k, s] : std::get<FrontMatterMap>(*v))
        if (k == sub) return s;
    return "<absent>";
}

TEST(SkillsFrontMatter, OpeningAndClosingLines) {
    struct Case {
        const char* text;
        bool has;
    } cases[] = {
        {"---\nname: a\n---\nbody", true},
        {"--- \t\nname: a\n---\n", true},
        {"---\r\nname: a\r\n---\r\n", false},  // a carriage return on the opening line
        {"---\nname: a\r\n---x trailing\n", true},  // any line beginning "---" closes
        {"\xEF\xBB\xBF---\nname: a\n---\n", false},
        {"\n---\nname: a\n---\n", false},
        {"---\nname: a\n", false},
        // The search for the closing line starts after the opening line's own line feed.
        {"---\n---\n", false},
        {"---x\nname: a\n---\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(skill_frontmatter(c.text).has_value(), c.has) << c.text;
    // Carriage returns are tolerated after the opening line, which itself ends in a bare line feed
    // here: they are stripped from the values and do not hide the closing line.
    auto fm = skill_frontmatter("---\nname: a\r\ndescription: d\r\n---\n");
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->text("name"), "a");
    EXPECT_EQ(fm->text("description"), "d");
}

TEST(SkillsFrontMatter, ValuesMapsAndBlocks) {
    auto fm = skill_frontmatter(
        "---\n"
        "# a comment\n"
        "name: \"quoted'\n"
        "title: 'single'\n"
        "metadata:\n"
        "  family: tarnkit\n"
        "  siblings: [a, b]\n"
        "  empty:\n"
        "nothing:\n"
        "description: >\n"
        "  first\n"
        "  second\n"
        "\n"
        "  third\n"
        "literal: |-\n"
        "  one\n"
        "  two\n"
        "unindented: |\n"
        "next: value\n"
        "  stray: indented without a map\n"
        "name: last wins\n"
        "---\n");
    // Everything below dereferences the result, so the test must stop here if parsing failed.
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->text("name"), "last wins");
    EXPECT_EQ(fm->entries[0].first, "name");  // a repeated key keeps its first position
    EXPECT_EQ(fm->text("title"), "single");
    EXPECT_EQ(nested(*fm, "metadata", "family"), "tarnkit");
    // A bracketed list is not parsed. It stays the text that was written.
    EXPECT_EQ(nested(*fm, "metadata", "siblings"), "[a, b]");
    EXPECT_EQ(nested(*fm, "metadata", "empty"), "");
    // A key with nothing after it becomes an empty map, not an empty text, whereas the empty entry
    // inside `metadata` above is an empty text.
    ASSERT_NE(fm->find("nothing"), nullptr);
    EXPECT_TRUE(std::get<FrontMatterMap>(*fm->find("nothing")).empty());
    // The folded block joins its lines with a blank and turns the empty line into one line feed.
    // The literal block below keeps its own line break but has none at the end.
    EXPECT_EQ(fm->text("description"), "first second\nthird");
    EXPECT_EQ(fm->text("literal"), "one\ntwo");
    // A block whose next line is not indented is empty and takes no line.
    EXPECT_EQ(fm->text("unindented"), "");
    EXPECT_EQ(fm->text("next"), "value");
    // The key before it already has a value and so opened no map. The indented line is therefore
    // read as a top-level entry.
    EXPECT_EQ(fm->text("stray"), "indented without a map");
}

// Lowercase letters, digits and single inner hyphens are accepted. The length limit is tested from
// both sides: 64 characters pass and 65 fail.
TEST(SkillsNames, Rule) {
    for (const char* good : {"a", "a-b", "skill2", "tarnkit-share"}) EXPECT_TRUE(valid_skill_name(good)) << good;
    for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "a--b", "A", "a_b", "../x", "a/b", std::string(65, 'a')})
        EXPECT_FALSE(valid_skill_name(bad)) << bad;
    EXPECT_TRUE(valid_skill_name(std::string(64, 'a')));
}

TEST(SkillsTable, TruncatesAndPadsInCharacters) {
    // The dots count towards the limit, so 5 leaves two letters and "...". With a limit of 2 the
    // result is still the three dots, longer than asked. Text that fits exactly is left alone.
    EXPECT_EQ(truncate_ellipsis("abcdef", 5), "ab...");
    EXPECT_EQ(truncate_ellipsis("abcdef", 2), "...");
    EXPECT_EQ(truncate_ellipsis(std::string(45, 'x'), 45), std::string(45, 'x'));
    // Each é takes two bytes in UTF-8, so these are 10 bytes but 5 characters. Counting bytes
    // would cut the text.
    EXPECT_EQ(truncate_ellipsis("ééééé", 5), "ééééé");
    // The widths 3, 6 and 2 apply per column with one blank between. The é is padded by two
    // blanks, "long text" shrinks to "lon...", and blanks at the end of a row are dropped, so the
    // second row is just "ab".
    EXPECT_EQ(skills_table_render({{"é", "long text", "x"}, {"ab", "", ""}}, {3, 6, 2}), "é   lon... x\nab\n");
}

TEST(SkillsList, RowsPerDirectory) {
    TempDir t;
    const fs::path dir = t / "skills";
    // The directory does not exist yet, and this gives the hint to install something instead of an
    // error.
    EXPECT_EQ(skills_list_text(dir), "No skills installed.\nInstall one with: tarn skills install <name>\n");
    plant(dir / "b-ok" / "SKILL.md", "---\nname: b-ok\ndescription: " + std::string(50, 'd') + "\n---\n");
    // The carriage return on the opening line means no front matter is found, hence "invalid
    // frontmatter" in this row.
    plant(dir / "a-bad" / "SKILL.md", "---\r\nname: a-bad\r\n---\r\n");
    fs::create_directories(dir / "c-empty");
    // The description is a map and not a text, so it shows as "-", but the front matter itself is
    // valid and the status stays ok.
    plant(dir / "d-map" / "SKILL.md", "---\ndescription:\n  x: y\n---\n");
    // Neither this file nor the link made next gets a row, because only real directories are
    // listed.
    plant(dir / "plain-file", "not a skill");
    fs::create_directory_symlink(dir / "b-ok", dir / "e-link");
    // The escape character must reach the output as the visible text \x1b, or a description could
    // drive the terminal that prints the table.
    plant(dir / "f-esc" / "SKILL.md", "---\ndescription: \x1b[2Jwipe\n---\n");
    const std::string out = skills_list_text(dir);
    const std::string expected = std::string("NAME                      DESCRIPTION                                   STATUS\n") +
                                 "a-bad                     -                                             invalid frontmatter\n" +
                                 "b-ok                      " + std::string(42, 'd') + "... ok\n" +
                                 "c-empty                   -                                             missing SKILL.md\n" +
                                 "d-map                     -                                             ok\n" +
                                 "f-esc                     \\x1b[2Jwipe                                   ok\n";
    // The 50 letters of b-ok are cut to 42 plus three dots, which fills the 45-character column
    // exactly.
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace tarn::skills
