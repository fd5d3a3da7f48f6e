/*
 * Checks what is reported about a machine's skills setup: the state of its login credential, and
 * how the installed skill files compare with the shipped ones. The credential test passes in the
 * key, the home folder and the clock, so neither the real environment nor the current time
 * matters. The file test walks one directory through being empty, synced, changed and synced
 * again, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.hpp"
#include "skills/command.hpp"
#include "skills/library/skillsync.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(SkillStatus, ClaudeCredential) {
    // Expiry times are in milliseconds against this clock. The valid case lies 259,200,000 ms
    // ahead, exactly 3 days. The expired one lies 200,000,000 ms back, about 2.3 days, and is
    // reported as 2d.
    const uint64_t now = 1'800'000'000'000;  // 2027
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::optional<std::string> api_key;
        const char* expected;
    } cases[] = {
        {"api key wins", R"({"claudeAiOauth":{"expiresAt":1}})", "sk-x", "api key (ANTHROPIC_API_KEY)"},
        {"empty api key counts as unset", std::nullopt, "", "none found (run `claude login` on that machine)"},
        {"not JSON", "{oops", std::nullopt, "credential present, no expiry to read"},
        {"expiry not a whole number", R"({"claudeAiOauth":{"expiresAt":"soon"}})", std::nullopt,
         "credential present, no expiry to read"},
        // Seconds, not milliseconds: unreadable rather than long expired.
        {"seconds", R"({"claudeAiOauth":{"expiresAt":1700000000}})", std::nullopt,
         "credential present, expiry UNREADABLE (expiresAt=1700000000) — not a date; sessions here cannot run"},
        {"valid", R"({"claudeAiOauth":{"expiresAt":1800259200000}})", std::nullopt, "oauth valid (3d left)"},
        {"expired", R"({"claudeAiOauth":{"expiresAt":1799800000000}})", std::nullopt,
         "OAUTH EXPIRED 2d ago — sessions here cannot run"},
    };
    for (const auto& c : cases) {
        TempDir home;
        // Without a file the .claude folder is not created either, so that case covers a home with
        // no login at all.
        if (c.file) {
            fs::create_directories(home / ".claude");
            test::write_file(home / ".claude/.credentials.json", *c.file);
        }
        EXPECT_EQ(claude_auth_text(c.api_key, home.path(), now), c.expected) << c.what;
    }
}

TEST(SkillStatus, ShippedFilesAgainstTheirRecord) {
    TempDir t;
    const fs::path dir = t / "skills";
    ShippedState empty = shipped_state(dir);
    EXPECT_EQ(empty.missing.size(), 20u);
    EXPECT_FALSE(empty.ok());

    ASSERT_TRUE(skills_sync(dir, false));
    ShippedState synced = shipped_state(dir);
    EXPECT_EQ(synced.current, 20u);
    EXPECT_TRUE(synced.ok());

    // An edit is reported but is no drift; a file equal to what its marker recorded is stale.
    test::write_file(dir / "tarnkit/references/tunnel.md", "mine\n");
    test::write_file(dir / "tarnkit-share/SKILL.md", "an older build's text\n");
    // The new marker records the hash of the text just written. The file thus looks untouched
    // since an earlier sync but differs from what is shipped, which makes it stale and not edited.
    test::write_file(dir / "tarnkit-share/.tarn-skill.json",
                     R"({"managed_by":"tarn","files":{"SKILL.md":")" +
                         sha256_lower_hex("an older build's text\n") + "\"}}");
    ShippedState drift = shipped_state(dir);
    EXPECT_EQ(drift.edited, std::vector<std::string>{"tarnkit/references/tunnel.md"});
    EXPECT_EQ(drift.stale, std::vector<std::string>{"tarnkit-share/SKILL.md"});
    // Of the 20 files one is edited and one stale, which leaves 18.
    EXPECT_EQ(drift.current, 18u);
    EXPECT_FALSE(drift.ok());
    // An unforced sync replaces the stale file and leaves the edited one alone, so the edit is
    // still listed below while the state as a whole is ok again.
    ASSERT_TRUE(skills_sync(dir, false));
    ShippedState edited_only = shipped_state(dir);
    EXPECT_EQ(edited_only.edited, std::vector<std::string>{"tarnkit/references/tunnel.md"});
    EXPECT_TRUE(edited_only.ok());
}

}  // namespace
}  // namespace tarn::skills
