// The fleet's pure pieces: which published builds may reach git, the remote command lines of the
// fan-out verbs (every value one quoted shell word), and `roll`'s one-machine rule.
#include <gtest/gtest.h>

#include "cli/fleet/fleet.hpp"

namespace tarn::cli {
namespace {

using Words = std::vector<std::string>;

TEST(Fleet, OnlyCommitIdsReachGit) {
    EXPECT_TRUE(commit_id_plausible("0123456"));
    EXPECT_TRUE(commit_id_plausible(std::string(40, 'F')));
    for (const char* bad : {"012345", "--output=x", "0123456g", "", " 0123456"})
        EXPECT_FALSE(commit_id_plausible(bad)) << bad;
    EXPECT_FALSE(commit_id_plausible(std::string(41, 'a')));
}

TEST(Fleet, FanoutCommandsQuoteTheirValues) {
    const std::pair<Words, std::string> cases[] = {
        {{"upgrade-claude"}, "claude install 'latest' 2>&1 || claude update 2>&1"},
        {{"upgrade-claude", "-v"}, "claude install 'latest' 2>&1 || claude update 2>&1"},
        {{"upgrade-claude", "-v", "1; touch $HOME/p"}, "claude install '1; touch $HOME/p' 2>&1 || claude update 2>&1"},
        {{"push-skill", "it's"}, "tarn skills install 'it'\\''s' --force 2>&1"},
        {{"sync-skills", "-m", "a", "--force"}, "tarn skills sync --force 2>&1 | tail -3"},
        {{"daemon-restart", "--cleanup"}, "tarn machine stop --cleanup 2>&1 && tarn machine start --daemon 2>&1"},
        {{"daemon-restart"}, "tarn machine restart 2>&1"},
    };
    for (const auto& [args, want] : cases) {
        auto got = fleet_fanout_command(args);
        ASSERT_TRUE(got && *got) << args.front();
        EXPECT_EQ(**got, want);
    }
    auto usage = fleet_fanout_command({"push-skill", "--force"});
    ASSERT_TRUE(usage);
    EXPECT_FALSE(*usage);
    EXPECT_FALSE(fleet_fanout_command({"status"}));
}

TEST(Fleet, RollNamesAtMostOneMachine) {
    EXPECT_EQ(fleet_roll_target({"--json", "a"}, std::nullopt).value(), "a");
    EXPECT_EQ(fleet_roll_target({"-m", "x", "--force"}, std::string("x")).value(), "x");
    EXPECT_EQ(fleet_roll_target({}, std::nullopt).value(), std::nullopt);
    auto two = fleet_roll_target({"a", "b"}, std::nullopt);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message,
              "tarn fleet roll: name at most one machine — got 'a', 'b'.\nusage: tarn fleet roll [-m <machine>] "
              "[--force] [--json]");
}

}  // namespace
}  // namespace tarn::cli
