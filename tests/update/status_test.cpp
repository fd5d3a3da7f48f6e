// The upgrade status record: its members, the commit-like words of a detail, and the consistency
// check every write runs.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "update/policy/status.hpp"

namespace tarn::update {
namespace {

using namespace tarn::test;

TEST(UpgradeStatus, RecordsAndCommitWords) {
    Json r = upgrade_status_record("started", "0.2", std::string(), std::nullopt, 5);
    EXPECT_EQ(r, J(R"({"phase":"started","at":5,"from":"0.2"})"));
    r = upgrade_status_with_commits(r, "UNKNOWN", "abcdef");  // neither is a valid commit
    EXPECT_EQ(test::keys_of(r), (std::vector<std::string>{"phase", "at", "from"}));
    r = upgrade_status_with_commits(r, "abcdef1", std::nullopt);
    EXPECT_EQ(upgrade_status_commits(r).from, "abcdef1");
    EXPECT_FALSE(upgrade_status_commits(J(R"({"toCommit":7})")).to);

    EXPECT_EQ(commit_tokens("deadbeef deadbee1, ABCDEF0123-x 123456 a1b2c3d4e5z"),
              (std::vector<std::string>{"deadbee1", "ABCDEF0123"}));
    EXPECT_FALSE(upgrade_phase_terminal("downloading"));
    EXPECT_TRUE(upgrade_phase_terminal("failed"));
}

TEST(UpgradeStatus, DetailMustNameTheRecordsOwnCommits) {
    const std::string from = "1111111aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", to12 = "2222222bbbbb";
    auto rec = [&](const char* phase, std::string detail, bool with_from = true) {
        Json r = upgrade_status_record(phase, std::nullopt, std::nullopt, detail, 1);
        return upgrade_status_with_commits(r, with_from ? std::optional(from) : std::nullopt, to12);
    };
    // The full form of a commit recorded short matches it, whatever the letter case.
    EXPECT_FALSE(upgrade_status_inconsistency(rec("live", "live on 2222222BBBBBcccccccccccccccccccccccccccc")));
    EXPECT_EQ(*upgrade_status_inconsistency(rec("failed", "saw 3333333 instead", false)),
              "detail names commit 3333333, which is neither this record's fromCommit (absent) nor its toCommit "
              "(2222222bbbbb) — detail: saw 3333333 instead");
    EXPECT_EQ(*upgrade_status_inconsistency(rec("live", "back on 1111111aaaaa")),
              "a live record whose detail names 1111111aaaaa, the build it moved AWAY from, and never names its target "
              "2222222bbbbb — in this module's own reading that is rolled-back, not live — detail: back on "
              "1111111aaaaa");
    EXPECT_FALSE(upgrade_status_inconsistency(rec("rolled-back", "back on 1111111aaaaa")));
    // Without commits the detail is never read.
    EXPECT_FALSE(upgrade_status_inconsistency(upgrade_status_record("live", std::nullopt, std::nullopt, "9999999", 1)));

    TempDir home;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(record_upgrade_status(home.path(), rec("live", "back on 1111111aaaaa"), "the boot finalize"));
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
        "[tarnkit:upgrade] INCONSISTENT upgrade record (#0977): a live record"));
    EXPECT_EQ(read_upgrade_status(home.path()), rec("live", "back on 1111111aaaaa"));  // written anyway
}

}  // namespace
}  // namespace tarn::update
