// One command's git questions asked once: every status view rebuilt from the one v2 status reads
// byte for byte as git prints it, the views it cannot rebuild are still asked of git, a base is
// resolved once for every worktree of a repository and reads as the long way does, and a question
// about a worktree's own HEAD is never shared with its siblings.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crew/git.hpp"
#include "crew/gitfixture.hpp"
#include "crew/members/gitask.hpp"

namespace tarn::crew {
namespace {

using gitfix::put;
using gitfix::Repo;
using gitfix::sh;
namespace fs = std::filesystem;

std::string asked(const fs::path& dir, const GitArgs& args) {
    auto r = gitmerge::git(dir, args);
    return r ? *r : "failed: " + r.error().message;
}

// Every porcelain view the crew asks for, each as git prints it without an ask and with one.
const std::vector<GitArgs> kViews = {
    kStatusArgs,
    status_args({"-z"}),
    {"status", "--porcelain", "-uno", "-z"},
    {"status", "--porcelain", "--untracked-files=no"},
    {"status", "--porcelain", "-uall"},
    {"status", "--porcelain", "--untracked-files=normal", "-z"},
    {"status", "--porcelain", "--untracked-files=normal"},
};

// Each view read with a fresh ask equals git's own; answers how many runs the ask made.
size_t views_match(const fs::path& tree) {
    std::vector<std::string> plain;
    for (const auto& v : kViews) plain.push_back(asked(tree, v));
    GitAsk ask;
    GitAsk::Use use(ask);
    for (size_t i = 0; i < kViews.size(); ++i)
        EXPECT_EQ(asked(tree, kViews[i]), plain[i]) << fmt::format("{}", fmt::join(kViews[i], " "));
    return ask.runs();
}

TEST(CrewGitAsk, EveryStatusViewFromOneStatus) {
    Repo repo;
    // A conflict between two modified files: v2 lists the unmerged entry last, v1 in path order.
    sh(repo.lead,
       "echo 1 > b.txt && echo c > c.txt && echo r > r.txt && echo d > d.txt && mkdir sub && echo t > sub/t.txt && "
       "git add . && git commit -qm base\n"
       "git checkout -q -b other && echo other > b.txt && git commit -qam other && git checkout -q main\n"
       "echo main > b.txt && git commit -qam main && (git merge -q other >/dev/null 2>&1 || true)\n"
       "echo changed >> a.txt && echo changed >> c.txt && git mv r.txt renamed.txt && git rm -q d.txt\n"
       "echo new > staged.txt && git add staged.txt && mkdir -p loose/deep new && echo u > loose/deep/u.txt && "
       "echo u > top.txt && echo u > sub/new.txt && echo u > new/n.txt && git add -N new/n.txt && echo u > new/m.txt");
    ASSERT_NE(asked(repo.lead, kStatusArgs).find("UU b.txt\n M c.txt"), std::string::npos);
    ASSERT_NE(asked(repo.lead, kViews[5]).find("?? loose/"), std::string::npos);
    // One status, and one listing of the folders above the untracked files for the collapsed view.
    EXPECT_EQ(views_match(repo.lead), 2u);
}

TEST(CrewGitAsk, WhatOneStatusCannotSayIsAskedOfGit) {
    Repo repo;
    // Names git quotes; a folder whose only file leaves the index while an untracked one stays.
    sh(repo.lead, "mkdir gone && echo g > gone/g.txt && git add gone && git commit -qm gone && git rm -q gone/g.txt && mkdir -p gone && "
                  "echo x > gone/x.txt && echo x > 'with space.txt' && printf y > \"$(printf 'caf\\303\\251.txt')\"");
    EXPECT_GT(views_match(repo.lead), 2u);
}

TEST(CrewGitAsk, BaseResolvedOnceAndAsTheLongWay) {
    Repo repo;
    repo.advance_origin(2);
    sh(repo.lead, "git fetch -q origin && git worktree add -q -b kid .dev/worktree/kid && git tag both && "
                  "git branch both && git tag -a -m t annotated && git update-ref refs/remotes/origin/treeish "
                  "$(git rev-parse HEAD^{tree})");
    const fs::path kid = repo.lead / ".dev/worktree/kid";
    // Plain, remote only, tag only (annotated), a tag and a branch, missing, not a commit, an object id.
    const std::vector<std::string> bases = {"main", "origin/main", "annotated", "both", "nope", "treeish",
                                            std::string(trim(sh(repo.lead, "git rev-parse --short HEAD")))};
    std::vector<std::string> plain;
    for (const auto& b : bases) {
        auto r = gitmerge::resolve_base(kid, b);
        plain.push_back(r.describe());
    }
    GitAsk ask;
    GitAsk::Use use(ask);
    for (size_t i = 0; i < bases.size(); ++i) EXPECT_EQ(gitmerge::resolve_base(kid, bases[i]).describe(), plain[i]);
    const size_t runs = ask.runs();
    // The lead and the child share the repository, so the second asks nothing.
    for (size_t i = 0; i < bases.size(); ++i) EXPECT_EQ(gitmerge::resolve_base(repo.lead, bases[i]).describe(), plain[i]);
    EXPECT_EQ(ask.runs(), runs);
    EXPECT_NE(plain[0].find("local, 2 behind / 0 ahead of origin"), std::string::npos) << plain[0];
}

TEST(CrewGitAsk, AWorktreesOwnHeadIsNotShared) {
    Repo repo;
    sh(repo.lead, "git worktree add -q -b kid .dev/worktree/kid");
    const fs::path kid = repo.lead / ".dev/worktree/kid";
    repo.commit(kid, "k.txt", "the kid");
    GitAsk ask;
    GitAsk::Use use(ask);
    const GitArgs head = {"rev-parse", "--verify", "--quiet", "--end-of-options", "HEAD^{commit}"};
    EXPECT_NE(asked(repo.lead, head), asked(kid, head));
    EXPECT_NE(asked(repo.lead, {"rev-list", "--count", "HEAD"}), asked(kid, {"rev-list", "--count", "HEAD"}));
    EXPECT_EQ(asked(repo.lead, {"rev-list", "--count", "kid"}), asked(kid, {"rev-list", "--count", "kid"}));
}

TEST(CrewGitAsk, WhatIsRememberedAndShared) {
    struct Case {
        GitArgs args;
        bool remembered, shared;
    };
    const Case cases[] = {
        {{"rev-parse", "--verify", "--quiet", "--short", "--end-of-options", "origin/main^{commit}"}, true, true},
        {{"merge-base", "--is-ancestor", "--end-of-options", "kid", "origin/main"}, true, true},
        {{"rev-list", "--count", "--end-of-options", "kid", "^main", "--"}, true, true},
        {{"cherry", "-v", "origin/main", "kid"}, true, true},
        {{"cherry", "-v", "origin/main"}, true, false},  // against HEAD
        {{"rev-parse", "--git-path", "MERGE_HEAD"}, true, false},
        {{"rev-parse", "--verify", "--quiet", "ORIG_HEAD"}, true, false},
        {{"rev-parse", "--verify", "AUTO_MERGE"}, true, false},
        {{"rev-parse", "--verify", "@{upstream}"}, true, false},
        {{"rev-parse", "--verify", ":a.txt"}, true, false},
        {{"diff", "--name-only", "-z", "--end-of-options", "origin/main", "--"}, true, false},
        {{"branch", "--show-current"}, true, false},
        {{"branch", "-D", "kid"}, false, false},
        {{"reflog", "show", "--date=unix", "-1", "HEAD"}, true, false},
        {{"reflog", "expire", "--all"}, false, false},
        {{"merge", "--ff-only", "origin/main"}, false, false},
        {{"fetch", "origin"}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gitask::remembered(c.args), c.remembered) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(gitask::refs_only(c.args), c.shared) << c.args[0] << " " << c.args.back();
    }
}

}  // namespace
}  // namespace tarn::crew
