// The branch sweep against a fixture repository: which branches are landed, unlanded or
// protected (subjects alone are not enough: a recurring "wip" subject must not retire a branch
// whose patch never landed), the report's texts and limits, and retiring with restore lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crew/gitfixture.hpp"
#include "crew/reap/branches.hpp"

namespace tarn::crew::branches {
namespace {

using gitfix::Repo;
using gitfix::sh;
namespace fs = std::filesystem;

// A lead with one branch of each kind against origin/main.
struct Sweep {
    Repo repo;
    // The steps depend on their order. The amended message gives the picked commit a new id even
    // though patch and parent are the same, and its single blanks differ from the branch's
    // subject. wipper starts at HEAD~1, just before main's own "wip" commit, so its history lacks
    // that commit. held is created from landed, so the two differ in nothing but the worktree.
    Sweep() {
        const auto& d = repo.lead;
        // Landed under a new id: the same patch and subject cherry-picked onto main.
        sh(d, "git checkout -q -b landed && echo l > l.txt && git add l.txt && git commit -qm 'add  the   l file'\n"
              "git checkout -q main && git cherry-pick -x landed >/dev/null && git commit -q --amend -m 'add the l file'\n"
              "git push -q origin main");
        // A "wip" subject that also occurs on main, but with a patch main never saw.
        sh(d, "echo base > w.txt && git add w.txt && git commit -qm wip && git push -q origin main\n"
              "git checkout -q -b wipper HEAD~1 && echo mine > mine.txt && git add mine.txt && git commit -qm wip\n"
              "git checkout -q main");
        // Plain new work, five commits.
        sh(d, "git checkout -q -b fresh origin/main\n"
              "for i in 1 2 3 4 5; do echo $i >> f.txt && git add f.txt && git commit -qm \"fresh $i\"; done\n"
              "git checkout -q main");
        // Landed, but checked out in a worktree.
        sh(d, "git branch held landed && git worktree add -q ../held-wt held");
    }
    // The returned reference points into the vector passed in and is valid as long as that vector
    // is. An unknown name records a failure and yields the first entry, so the test goes on; the
    // vector must therefore not be empty.
    const JudgedBranch& find(const std::vector<JudgedBranch>& all, const std::string& name) {
        for (const auto& j : all)
            if (j.branch.name == name) return j;
        ADD_FAILURE() << "no branch " << name;
        return all.front();
    }
};

TEST(BranchSweep, JudgesLandedUnlandedAndProtectedBranches) {
    Sweep s;
    auto all = git::judge(s.repo.lead, "origin/main", kSubjectLimit);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    // The five are landed, wipper, fresh, held and main. Stopping here on a wrong count also
    // protects the lookups below from an empty list.
    ASSERT_EQ(all->size(), 5u);

    EXPECT_TRUE(s.find(*all, "landed").is_landed());  // new id, subject differs only in blanks

    const auto& wip = s.find(*all, "wipper");
    ASSERT_TRUE(std::holds_alternative<Unlanded>(wip.state));
    // Main has a commit with this very subject, yet the branch stays unlanded because its patch
    // differs.
    EXPECT_EQ(std::get<Unlanded>(wip.state).subjects, std::vector<std::string>{"wip"});

    const auto& fresh = s.find(*all, "fresh");
    ASSERT_TRUE(std::holds_alternative<Unlanded>(fresh.state));
    // Subjects come newest first, the reverse of the order in which the loop made the commits.
    EXPECT_EQ(std::get<Unlanded>(fresh.state).subjects,
              (std::vector<std::string>{"fresh 5", "fresh 4", "fresh 3", "fresh 2", "fresh 1"}));
    EXPECT_GT(fresh.branch.date, 0);
    // The full commit id is kept; shortening it is left to the printed report.
    EXPECT_EQ(fresh.branch.sha.size(), 40u);

    const auto& held = s.find(*all, "held");
    ASSERT_TRUE(std::holds_alternative<Protected>(held.state));
    // held sits on the same commit as landed, so protection outranks having landed. The reason
    // names the worktree that holds the branch.
    EXPECT_NE(std::get<Protected>(held.state).reason.find("held-wt"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<Protected>(s.find(*all, "main").state));
}

TEST(BranchSweep, RefusesAMissingBaseAndDeletesNothing) {
    Sweep s;
    auto missing = git::judge(s.repo.lead, "nope", kSubjectLimit);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "the base ref nope does not exist here");
    // The last argument asks for real deletion, so the missing base must stop the sweep before any
    // branch is touched.
    auto r = sweep(s.repo.lead, "nope", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              fmt::format("surveying branches of {}: the base ref nope does not exist here", s.repo.lead.string()));
    EXPECT_EQ(sh(s.repo.lead, "git branch --list landed"), "  landed\n");  // nothing deleted
}

TEST(BranchSweep, YesRetiresOnlyLandedBranchesWithRestoreLines) {
    Sweep s;
    // The tip has to be read before the sweep, because the name no longer resolves afterwards.
    // Twelve characters match the length printed in the restore line.
    const std::string tip = sh(s.repo.lead, "git rev-parse landed").substr(0, 12);
    testing::internal::CaptureStdout();
    auto r = sweep(s.repo.lead, "origin/main", true);
    // Capturing ends before the first assertion, since a failed ASSERT returns at once and would
    // leave stdout captured.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // One retirable is landed, two unlanded are wipper and fresh, and two protected are held and
    // main.
    EXPECT_NE(out.find("Branches — 5 total · 1 retirable · 2 holding unlanded work · 2 protected (vs origin/main)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(fmt::format("  ✅ retired landed (was {}) — restore with: git branch landed {}\n", tip, tip)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Retired 1 branch(es). Restore any of them with the `git branch` line above it.\n"),
              std::string::npos);
    // Sorting makes the result independent of git's listing order, and tr turns each line end into
    // a blank, hence the one at the end. held survives although its commit is the one just
    // retired.
    EXPECT_EQ(sh(s.repo.lead, "git branch --format='%(refname:short)' | sort | tr '\\n' ' '"),
              "fresh held main wipper ");
}

// Each made-up branch shares one id, which is why 01234567 appears throughout the expected report.
JudgedBranch jb(std::string name, int64_t date, std::variant<Protected, Landed, Unlanded> st) {
    return {{std::move(name), "0123456789abcdef0123456789abcdef01234567", date, {}}, std::move(st)};
}

TEST(BranchSweep, RenderListsOldestUnlandedFirstAndCapsItsLists) {
    // The present is day 100, so a date of 0 reads as 100d old.
    const int64_t now = 100 * 86400;
    std::vector<JudgedBranch> all;
    all.push_back(jb("young", now - 2 * 86400, Unlanded{{"a"}}));
    // A commit date ahead of the clock gives an age of 0d rather than a negative one.
    all.push_back(jb("future", now + 5000, Unlanded{{"b"}}));
    // Added last among the unlanded but expected first, as the oldest. Three of its five subjects
    // are shown and the other two are counted.
    all.push_back(jb("old", 0, Unlanded{{"s5", "s4", "s3", "s2", "s1"}}));
    // Ten landed branches exceed the eight that are listed, so the report ends with "and 2 more".
    for (int i = 0; i < 10; ++i) all.push_back(jb(fmt::format("l{}", i), now, Landed{}));
    all.push_back(jb("main", now, Protected{"checked out here"}));
    const std::string out = render(all, "origin/main", now, false);
    EXPECT_EQ(out,
              "\nBranches — 14 total · 10 retirable · 3 holding unlanded work · 1 protected (vs origin/main)\n"
              "  ⚠ NEVER deleted by this command — each one holds a commit subject `main` has never\n"
              "     seen. Land it, or delete it by hand once you have decided it is scaffolding:\n"
              "     old (01234567, 100d old, 5 unlanded)\n"
              "        · s5\n        · s4\n        · s3\n        · … and 2 more\n"
              "     young (01234567, 2d old, 1 unlanded)\n        · a\n"
              "     future (01234567, 0d old, 1 unlanded)\n        · b\n"
              "  10 branch(es) carry nothing `main` lacks. Retire them with:\n"
              "     tarn feature reap --branches --yes\n"
              "     l0 (01234567)\n     l1 (01234567)\n     l2 (01234567)\n     l3 (01234567)\n"
              "     l4 (01234567)\n     l5 (01234567)\n     l6 (01234567)\n     l7 (01234567)\n"
              "     … and 2 more\n");
    // With nothing unlanded and nothing to retire, both sections shrink to one line each, even
    // when deletion was asked for.
    EXPECT_EQ(render({jb("main", now, Protected{"x"})}, "origin/main", now, true),
              "\nBranches — 1 total · 0 retirable · 0 holding unlanded work · 1 protected (vs origin/main)\n"
              "  ✅ nothing is sitting unlanded on a branch.\n"
              "  Nothing to retire — every other branch is protected or unlanded.\n");
}

TEST(BranchSweep, SubjectFolding) {
    // Tabs count as blanks, runs shrink to one and the ends are trimmed, so subjects that differ
    // just in spacing compare equal.
    EXPECT_EQ(normalised_subject("  fix \t the   thing "), "fix the thing");
}

}  // namespace
}  // namespace tarn::crew::branches
