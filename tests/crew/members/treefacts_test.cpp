// Worktree facts against fixture repositories: presence of a linked worktree in each of its
// states, the head state and counts of a child mid-rebase, the landing probe of a squashed branch,
// and the cherry reading.
#include <gtest/gtest.h>

#include "crew/gitfixture.hpp"
#include "crew/members/treefacts.hpp"

namespace tarn::crew {
namespace {

using gitfix::Repo;
using gitfix::sh;
namespace fs = std::filesystem;
using presence::HuskWhy;
using K = presence::Presence::Kind;

template <class T, class W>
std::optional<T> held_as(const W& w) {
    if (auto* p = std::get_if<T>(&w.v)) return *p;
    return std::nullopt;
}

TEST(CrewTreeFacts, PresenceOfAWorktree) {
    Repo repo;
    sh(repo.lead, "git worktree add -q -b live .dev/worktree/live && git worktree add -q -b gone .dev/worktree/gone && "
                  "git worktree add -q -b empty .dev/worktree/empty && mkdir plain");
    const fs::path wt = repo.lead / ".dev/worktree";
    // Removed from git's registry, the folder left behind with its pointer.
    sh(repo.lead, "cp .dev/worktree/gone/.git /tmp/.crewgit-pointer.$$ && git worktree remove --force .dev/worktree/gone "
                  "&& mkdir .dev/worktree/gone && mv /tmp/.crewgit-pointer.$$ .dev/worktree/gone/.git");
    sh(wt / "empty", "find . -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} +");
    struct Case {
        fs::path dir;
        K kind;
        HuskWhy why;
    };
    const Case cases[] = {
        {wt / "live", K::Live, {}},
        {wt / "gone", K::Husk, HuskWhy::Unregistered},
        {wt / "empty", K::Husk, HuskWhy::Emptied},
        {repo.lead / "plain", K::Husk, HuskWhy::NoPointer},
        {repo.lead / "missing", K::Absent, {}},
        {"  ", K::Absent, {}},
    };
    for (const Case& c : cases) {
        auto p = presence::presence_of(c.dir.string());
        EXPECT_EQ(p.kind, c.kind) << c.dir;
        if (c.kind == K::Husk) { EXPECT_EQ(p.why, c.why) << c.dir; }
    }
}

TEST(CrewTreeFacts, MidRebaseCountsFromThePreRebaseTip) {
    Repo repo;
    sh(repo.lead, "git checkout -q -b feat");
    repo.commit(repo.lead, "a.txt", "mine");
    repo.advance_origin(1, "a.txt");  // touches the same line: the rebase stops
    sh(repo.lead, "git fetch -q origin && (git rebase -q origin/main >/dev/null 2>&1 || true)");
    auto st = gitmerge::ahead_behind_stated(repo.lead, "main");
    auto r = held_as<headstate::HeadState::Rebasing>(st.state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head_name, "feat");
    EXPECT_EQ(st.state.operation(), "rebase");
    EXPECT_EQ(st.counts.ahead, 1u);  // HEAD itself sits on origin/main and would read 0
    sh(repo.lead, "git rebase --abort");
    EXPECT_EQ(std::get<headstate::HeadState::Attached>(headstate::HeadState::read(repo.lead).v).branch, "feat");
}

TEST(CrewTreeFacts, LandingProbe) {
    Repo repo;
    const fs::path d = repo.lead;
    sh(d, "git checkout -q -b squashed && echo s > s.txt && git add s.txt && git commit -qm s1 && echo t >> s.txt && "
          "git commit -qam s2 && git checkout -q main && git merge -q --squash squashed && git commit -qm squash && "
          "git commit -q --allow-empty -m after && git push -q origin main && git checkout -q -b ahead && "
          "echo n > n.txt && git add n.txt && git commit -qm n");
    auto by_content = held_as<landing::Landing::AlreadyLanded>(landing::probe(d, "squashed", "main"));
    ASSERT_TRUE(by_content);
    EXPECT_TRUE(by_content->by_content);
    auto behind = held_as<landing::Landing::AlreadyLanded>(landing::probe(d, "main~1", "main"));
    ASSERT_TRUE(behind);
    EXPECT_FALSE(behind->by_content);
    EXPECT_TRUE(std::holds_alternative<landing::Landing::FastForward>(landing::probe(d, "ahead", "main").v));
    auto unknown = held_as<landing::Landing::Unknown>(landing::probe(d, "ahead", "nope"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->why, "`origin/nope` does not resolve in " + d.string());

    // The squashed branch's commits are upstream by patch id only as a whole, so cherry sees code.
    auto code = held_as<LandingContent::WouldLandCode>(cherry_reading(d, "main", "squashed"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->not_upstream, 2u);
    // An option-like head is asked about as HEAD (the `ahead` branch, one commit).
    auto head = held_as<LandingContent::WouldLandCode>(cherry_reading(d, "main", "--all"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->total, 1u);
    sh(d, "git checkout -q main");
    EXPECT_TRUE(std::holds_alternative<LandingContent::NothingAhead>(cherry_reading(d, "main", "HEAD").v));
}

TEST(CrewTreeFacts, DirtIsThreeStates) {
    Repo repo;
    EXPECT_TRUE(TreeDirt::of(repo.lead).clean());
    sh(repo.lead, "touch n.txt");
    EXPECT_TRUE(std::holds_alternative<TreeDirt::Dirty>(TreeDirt::of(repo.lead).v));
    tarn::test::TempDir plain;
    EXPECT_TRUE(std::holds_alternative<TreeDirt::Unreadable>(TreeDirt::of(plain.path()).v));
}

}  // namespace
}  // namespace tarn::crew
