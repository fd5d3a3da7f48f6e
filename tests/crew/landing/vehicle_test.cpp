// Base drift and the landing vehicle against fixture repositories (the drift cases that decide
// between the shared tree and an out-of-tree merge), and the untracked-entry reader.
#include <gtest/gtest.h>

#include "crew/gitfixture.hpp"
#include "crew/landing/vehicle.hpp"

namespace tarn::crew {
namespace {

using gitfix::FakeGit;
using gitfix::Repo;
using gitfix::sh;

std::optional<std::string> out_of_tree_rev(const Vehicle& v) {
    if (auto* o = std::get_if<Vehicle::OutOfTree>(&v.v)) return o->base_rev;
    return std::nullopt;
}

TEST(CrewVehicle, DriftDecidesTheVehicle) {
    struct Case {
        const char* name;
        int behind, ahead;
        bool local_commit_upstream;  // the local-only commit also reached origin by patch id
        std::optional<Drift> drift;
        bool out_of_tree;
    };
    const Case cases[] = {
        {"stale only", 3, 0, false, Drift{3, 0}, true},
        {"ahead only is not stale", 0, 5, false, Drift{0, 5}, false},
        {"diverged, local commit already upstream", 1, 1, true, Drift{2, 1}, true},
        {"diverged, local commit nowhere else", 2, 1, false, Drift{2, 1}, false},
    };
    for (const Case& c : cases) {
        Repo repo;
        for (int i = 0; i < c.ahead; ++i) repo.commit(repo.lead, "mine.txt", "local " + std::to_string(i));
        if (c.behind) repo.advance_origin(c.behind);
        if (c.local_commit_upstream) {
            // The same patch lands upstream from the peer: `git cherry` marks the local one "-".
            repo.commit(repo.tmp / "peer", "mine.txt", "local 0");
            sh(repo.tmp / "peer", "git push -q origin HEAD:main");
        }
        sh(repo.lead, "git fetch -q origin");
        EXPECT_EQ(base_drift(repo.lead, "main"), c.drift) << c.name;
        auto rev = out_of_tree_rev(vehicle::decide(repo.lead, "main"));
        EXPECT_EQ(rev.has_value(), c.out_of_tree) << c.name;
        if (rev) {
            EXPECT_EQ(*rev, "origin/main") << c.name;
        }
        if (c.ahead && c.behind) {
            CherryVouch v = cherry_vouch(repo.lead, "main");
            if (c.local_commit_upstream) {
                auto* all = std::get_if<CherryVouch::AllUpstream>(&v.v);
                ASSERT_NE(all, nullptr) << c.name;
                EXPECT_EQ(all->count, 1u);
            } else {
                auto* local = std::get_if<CherryVouch::LocalOnly>(&v.v);
                ASSERT_NE(local, nullptr) << c.name;
                ASSERT_EQ(local->commits.size(), 1u);
                EXPECT_TRUE(local->commits[0].ends_with(" local 0")) << local->commits[0];
            }
        }
    }
}

TEST(CrewVehicle, NoRemoteTrackingRefStaysInTheSharedTree) {
    Repo repo;
    sh(repo.lead, "git branch solo");
    EXPECT_FALSE(vehicle::decide(repo.lead, "solo").out_of_tree());
    EXPECT_EQ(base_drift(repo.lead, "solo"), std::nullopt);
}

TEST(CrewVehicle, UnreadableGitAnswersAreUnknownNeverLevel) {
    Repo repo;
    {
        FakeGit git("echo 7");  // one number where two are due
        EXPECT_EQ(base_drift(repo.lead, "main"), std::nullopt);
    }
    {
        FakeGit git("exit 0");  // cherry that names nothing
        CherryVouch v = cherry_vouch(repo.lead, "main");
        auto* u = std::get_if<CherryVouch::Unknown>(&v.v);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->reason, "`git cherry` named no commits, so nothing vouches for the local ref");
    }
    FakeGit git("echo 'fatal: bad revision' >&2; exit 128");
    CherryVouch v = cherry_vouch(repo.lead, "main");
    auto* u = std::get_if<CherryVouch::Unknown>(&v.v);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->reason, "`git cherry` failed: fatal: bad revision");
}

TEST(CrewVehicle, BaseFactsReadTheRefsAfterTheFetch) {
    Repo repo;
    sh(repo.lead, "git branch landed && git checkout -q main");
    repo.advance_origin(2);  // not fetched yet: the facts' own fetch brings it
    sh(repo.lead, "git checkout -q --detach");  // the refresh leaves a base it is not on alone
    auto [facts, describe] = base_facts(repo.lead, "main", "landed");
    EXPECT_EQ(facts.landing, "origin/main");
    EXPECT_EQ(facts.local_vs_remote, (Drift{2, 0}));
    EXPECT_TRUE(facts.contained_in_landing);
    EXPECT_EQ(facts.fetch_error, std::nullopt);
    EXPECT_EQ(facts.out_of_tree_base, "origin/main");
    EXPECT_NE(describe.find("(local, 2 behind / 0 ahead of origin)"), std::string::npos) << describe;
    EXPECT_FALSE(base_facts(repo.lead, "main", "no-such-branch").first.contained_in_landing);
}

// A remote that answers the refresh's fetch and then stops answering: the facts' own fetch gives
// up at the same bound instead of holding the merge forever.
TEST(CrewVehicle, BaseFactsFetchIsBounded) {
    Repo repo;
    const std::string real(trim(sh(repo.lead, "command -v git")));
    const auto once = repo.tmp / "fetched-once";
    FakeGit git("if [ \"$1\" = fetch ]; then\n"
                "  if [ -e '" + once.string() + "' ]; then exec sleep 90; fi\n"
                "  : > '" + once.string() + "'\n"
                "fi\n"
                "exec '" + real + "' \"$@\"");
    auto [facts, describe] = base_facts(repo.lead, "main", "main");
    ASSERT_TRUE(facts.fetch_error);
    EXPECT_EQ(*facts.fetch_error, "did not finish within 25s");
}

TEST(CrewVehicle, FirstUntrackedPathSteps) {
    using namespace std::string_view_literals;
    std::string_view z = " M tracked.txt\0?? a b.txt\0?? d/\0?? \0M  x\0"sv;
    std::vector<std::string> got;
    while (auto p = first_untracked_path(z)) got.push_back(*p);
    EXPECT_EQ(got, (std::vector<std::string>{"a b.txt", "d/"}));
}

}  // namespace
}  // namespace tarn::crew
