// What a recycled branch carried, read from a real repository: the branch, its reflog and an
// origin that the local base may run ahead of.
#include <gtest/gtest.h>

#include "crew/spawn/carryover.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew {
namespace {

using W = WorkOnBase;

struct Recycled : gitfix::Repo {
    std::filesystem::path wt = tmp / "wt";
    Recycled() { gitfix::sh(lead, "git worktree add -q -b c ../wt main"); }
    // One recycle: the child commits `msgs`, the base moves on, the child is reset onto it.
    void round(const std::vector<std::string>& msgs, bool landed) {
        for (const auto& m : msgs) commit(wt, "w.txt", m);
        if (landed) gitfix::sh(lead, "git merge -q --ff-only c");
        commit(lead, "m.txt", "base moves");
        gitfix::sh(lead, "git push -q origin main");
        gitfix::sh(wt, "git reset -q --hard origin/main");
    }
    W carry() { return recycle::carry_over(wt, "main"); }
};

std::string unknown(const W& w) {
    const auto* u = std::get_if<W::Unknown>(&w.v);
    return u ? u->reason : "(not unknown)";
}

TEST(CarryOver, FreshBranchNeverCarriedAndBlankPathIsNotRecorded) {
    Recycled r;
    EXPECT_TRUE(std::holds_alternative<W::NeverCarried>(r.carry().v));
    EXPECT_EQ(unknown(recycle::carry_over("   ", "main")),
              "the child's worktree path is not recorded in its session metadata");
}

TEST(CarryOver, HeadReadingAndTheCherryMend) {
    {  // two ahead, one of them on the base by subject
        Recycled r;
        r.commit(r.wt, "w.txt", "same subject");
        r.commit(r.wt, "w.txt", "only here");
        r.commit(r.lead, "m.txt", "same subject");
        gitfix::sh(r.lead, "git push -q origin main");
        const W w = r.carry();
        const auto* u = std::get_if<W::Unmerged>(&w.v);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->ahead, 2u);
        EXPECT_EQ(u->not_on_base, 1u);
    }
    {  // the same subject on the base with another change: not proof of landing
        Recycled r;
        r.commit(r.wt, "w.txt", "fix(#0001): x");
        r.commit(r.lead, "m.txt", "fix(#0001): x");
        gitfix::sh(r.lead, "git push -q origin main");
        EXPECT_NE(unknown(r.carry()).find("`git cherry` finds 1 whose change is on no commit there"), std::string::npos)
            << unknown(r.carry());
    }
    {  // the same change picked onto the base: rebased
        Recycled r;
        r.commit(r.wt, "w.txt", "feat: y");
        // The base moves first, so the pick cannot come out as the very same commit.
        r.commit(r.lead, "m.txt", "base moves");
        gitfix::sh(r.lead, "git cherry-pick c >/dev/null && git push -q origin main");
        const W w = r.carry();
        const auto* b = std::get_if<W::Rebased>(&w.v);
        ASSERT_NE(b, nullptr) << unknown(w);
        EXPECT_EQ(b->count, 1u);
    }
}

TEST(CarryOver, OnlyTheNewestEightPreResetTipsAreExamined) {
    Recycled r;
    r.round({"lost 1"}, false);
    r.round({"lost 2"}, false);
    for (int i = 3; i <= 10; ++i) r.round({"landed " + std::to_string(i)}, true);
    // The two oldest tips carry work the base never saw, but they are the ninth and tenth.
    EXPECT_TRUE(std::holds_alternative<W::Landed>(r.carry().v)) << unknown(r.carry());
    r.round({"lost 11"}, false);
    EXPECT_NE(unknown(r.carry()).find("carried 1 commit(s), 1 of which `origin/main` has never seen"), std::string::npos);
}

TEST(CarryOver, PreResetTipListsThreeAndSaysWhereTheLocalBaseStands) {
    Recycled r;
    r.round({"c1", "c2", "c3", "c4", "c5"}, false);
    const std::string why = unknown(r.carry());
    EXPECT_TRUE(why.starts_with("your branch was `git reset --hard` onto main when it was recycled, so counting what "
                                "it carries NOW answers nothing about what it carried THEN — and its reflog's pre-reset "
                                "tip "))
        << why;
    EXPECT_NE(why.find("carried 5 commit(s), 5 of which `origin/main` has never seen: "), std::string::npos) << why;
    EXPECT_NE(why.find(" c5; "), std::string::npos);
    EXPECT_NE(why.find(" c3 (and 2 more). Local `main` has not seen them either"), std::string::npos) << why;

    Recycled p;  // merged into the local base, never pushed
    p.commit(p.wt, "w.txt", "d1");
    gitfix::sh(p.lead, "git merge -q --ff-only c");
    gitfix::sh(p.wt, "git reset -q --hard origin/main");
    const std::string np = unknown(p.carry());
    EXPECT_NE(np.find(" Local `main` DOES hold them all, so this work is merged but NOT PUSHED — the only copy is on "
                      "this machine, and it reaches no other until someone runs `git push origin main`."),
              std::string::npos)
        << np;
}

TEST(CarryOver, ResetAsTheOldestEntryCannotBeRecovered) {
    Recycled r;
    r.commit(r.wt, "w.txt", "x");
    gitfix::sh(r.wt, "git reset -q --hard main && git reflog expire --expire-unreachable=now --expire=now refs/heads/c "
                     "&& git reset -q --hard HEAD");
    const std::string why = unknown(r.carry());
    // An expired reflog holds the reset alone, or nothing at all; either way nothing reads as landed.
    EXPECT_TRUE(why.find("records a reset as the OLDEST entry") != std::string::npos ||
                why.find("holds no entries at all") != std::string::npos)
        << why;
}

}  // namespace
}  // namespace tarn::crew
