/*
 * Checks how the skill library settles its server, workspace and collection from the environment,
 * how it turns a raw item into a row or filters it out, and which file paths count as inside a
 * skill. The settings are read from environment variables at each call, so the first test changes
 * them in nested scopes that undo themselves. The other two tests pass plain values and need no
 * server.
 */
#include <gtest/gtest.h>

#include "skills/library/library.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

using test::ScopedEnv;

TEST(SkillLibrary, ResolutionFromTheEnvironment) {
    // Points at a directory that does not exist, so that settings saved on the machine cannot
    // answer in place of the variables.
    ScopedEnv no_home("TARN_HOME", "/nonexistent-tarn-home");
    {
        // Blanks around the value and all of its trailing slashes are dropped, so paths can be
        // appended with a single slash.
        ScopedEnv server("VEXIL_SKILLS_SERVER", " https://lib.example// ");
        ScopedEnv ws("VEXIL_SKILLS_WORKSPACE", "  ws-x  ");
        ScopedEnv coll("VEXIL_SKILLS_COLLECTION", " my lib ");
        EXPECT_EQ(skills_server_url().value(), "https://lib.example");
        EXPECT_EQ(skills_workspace().value(), "ws-x");
        // The alias is used exactly as set.
        EXPECT_EQ(skills_collection(), " my lib ");
    }
    {
        // A value of blanks alone counts as unset: the server falls back to VEXIL_SERVER_URL and
        // the collection to "library".
        ScopedEnv server("VEXIL_SKILLS_SERVER", "   ");
        ScopedEnv fallback("VEXIL_SERVER_URL", "http://v.example/");
        ScopedEnv coll("VEXIL_SKILLS_COLLECTION", "  ");
        ScopedEnv ws("VEXIL_SKILLS_WORKSPACE", "tarnkit");
        EXPECT_EQ(skills_server_url().value(), "http://v.example");
        EXPECT_EQ(skills_collection(), "library");
        auto refused = skills_workspace();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message.starts_with(
            "\"tarnkit\" cannot be a workspace: a workspace subdomain must start with \"ws-\""))
            << refused.error().message;
        // The server is resolved first, so its refusal wins over the workspace's.
        ScopedEnv none("VEXIL_SERVER_URL", std::nullopt);
        // With both variables gone no server can be found. The workspace is still the refused
        // "tarnkit", so there are two faults and the order decides which is told.
        ScopedEnv none2("VEXIL_SKILLS_SERVER", std::nullopt);
        EXPECT_EQ(library_artifacts_base().error().message,
                  "Cannot determine the skill library server. Run `tarn login` or set VEXIL_SKILLS_SERVER.");
    }
}

TEST(SkillLibrary, RowsAndSearch) {
    const Json item = Json::parse(R"({"id":"art-1","alias":"sharer","git_url":"g","manifest":{"name":"Sharer",
        "description":"Lets you SHARE things","author":"top","version":"1","tags":["a"],
        "metadata":{"author":"meta-author"}}})");
    // The query is trimmed and matched without regard to case.
    auto row = skill_library_item(item, "  share ");
    ASSERT_TRUE(row);
    // The author in the metadata wins over the manifest's own "top". Comparing the dumped text
    // also fixes the order of the members.
    EXPECT_EQ(row->dump(), R"({"alias":"sharer","name":"Sharer","description":"Lets you SHARE things",)"
                           R"("author":"meta-author","version":"1","tags":["a"],"git_url":"g"})");
    EXPECT_FALSE(skill_library_item(item, "nothing"));
    // An item that is not an object gives no row, even for the empty query, which otherwise
    // matches.
    EXPECT_FALSE(skill_library_item(Json("sharer"), ""));
    // The query runs across the alias and the description joined by one space.
    EXPECT_TRUE(skill_library_item(item, "sharer lets"));

    struct Case {
        const char* item;
        const char* alias;
    } cases[] = {
        {R"({"id":"art-2","manifest":{"name":"from-manifest"}})", "from-manifest"},
        {R"({"id":"art-3","manifest":"not an object"})", "art-3"},
        {R"({"alias":5})", "unknown"},
    };
    // The alias falls back to the manifest's name, then to the id, then to "unknown"; an alias
    // that is not a string is passed over. Missing members are null.
    for (const auto& c : cases) {
        auto r = skill_library_item(Json::parse(c.item), "");
        ASSERT_TRUE(r) << c.item;
        EXPECT_EQ((*r)["alias"], c.alias) << c.item;
        EXPECT_EQ((*r)["author"], nullptr) << c.item;
        EXPECT_EQ((*r)["tags"], nullptr) << c.item;
    }
}

TEST(SkillLibrary, PathsThatStayInsideTheSkill) {
    struct Case {
        std::string_view path;
        bool inside;
    } cases[] = {
        {"SKILL.md", true},        {"ref/a b.md", true},  {"..x/y", true}, {"a\\..\\b", true},
        {"../evil", false},        {"a/../../b", false},  {"/etc/passwd", false},
        {"", false},               {"a/..", false},
        // Control bytes, a NUL above all: the file system would read "..\0/x" as "..".
        {std::string_view("..\0/x", 5), false}, {"a\nb", false}, {"a\x7f", false}, {"a\tb", false},
    };
    // "..x" is an ordinary name and a backslash an ordinary character, so both pass. "a/.." never
    // leaves the skill but names its root, not a file in it, and is refused.
    for (const auto& c : cases) EXPECT_EQ(skill_path_inside(c.path), c.inside) << c.path;
}

}  // namespace
}  // namespace tarn::skills
