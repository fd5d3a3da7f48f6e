// Ref-only questions answered from the repository's files: each answer (text and exit status) is
// the one git gives for the same question in the same tree, across attached, detached and linked
// trees, packed and loose refs, tags, names two refs share, symbolic refs and missing names; and
// the answers cost no git run beyond the one listing of refs and one count per pair of commits.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crew/git.hpp"
#include "crew/gitfixture.hpp"
#include "crew/members/gitask.hpp"
#include "crew/members/gitfiles.hpp"

namespace tarn::crew {
namespace {

using gitfix::Repo;
using gitfix::sh;
namespace fs = std::filesystem;

// The exit and the text git's answer reads as, through whichever runner is in force.
std::string told(const fs::path& dir, const GitArgs& args) {
    auto r = gitmerge::git(dir, args);
    return r ? "ok:" + *r : "failed:" + r.error().message;
}

struct RefsFixture {
    Repo repo;
    fs::path kid = repo.lead / ".dev/worktree/kid";
    fs::path loose = repo.lead / ".dev/worktree/loose";
    // `level`: the lead's main is brought level with origin's before the children branch off.
    explicit RefsFixture(bool level) {
        repo.advance_origin(1);
        sh(repo.lead, level ? "git fetch -q origin && git merge -q --ff-only origin/main" : "git fetch -q origin");
        sh(repo.lead,
           "git worktree add -q -b kid .dev/worktree/kid && "
           "git worktree add -q --detach .dev/worktree/loose && git tag -a -m t annotated && git tag both && "
           "git branch both && git branch packed && git pack-refs --all && git branch stray && "
           "git rev-parse HEAD > .git/stray && git symbolic-ref refs/heads/alias refs/heads/main && "
           "git update-ref refs/remotes/origin/treeish $(git rev-parse HEAD^{tree}) && git branch cafe && "
           "git update-ref refs/bisect/bad HEAD");
        repo.commit(kid, "k.txt", "the kid");
    }
};

// Every question, asked in each tree of the fixture without an ask and with one, reads the same.
void answers_match_git(bool level) {
    RefsFixture fx(level);
    std::vector<GitArgs> questions = {
        {"rev-parse", "--absolute-git-dir"},
        {"rev-parse", "--path-format=absolute", "--git-common-dir"},
        {"symbolic-ref", "-q", "--short", "HEAD"},
        {"symbolic-ref", "--quiet", "--short", "HEAD"},
        {"branch", "--show-current"},
        {"rev-parse", "HEAD"},
        {"rev-parse", "--end-of-options", "kid"},
        {"rev-parse", "--end-of-options", "nope"},
        {"rev-parse", "--verify", "--end-of-options", "kid"},
        {"rev-parse", "--verify", "--end-of-options", "nope"},
        {"rev-list", "--count", "--left-right", "refs/remotes/origin/main...refs/heads/main", "--"},
        {"rev-list", "--left-right", "--count", "--end-of-options", "kid...origin/main", "--"},
        {"rev-list", "--count", "--end-of-options", "HEAD", "^origin/main", "^main", "--"},
        {"rev-list", "--count", "--end-of-options", "origin/main", "main", "^HEAD", "--"},
        {"rev-list", "--count", "--end-of-options", "main", "^main", "--"},
    };
    // Plain, remote-tracking, linked, packed, an annotated tag, a tag and a branch of one name, a
    // name beside HEAD, a symbolic branch, a tree, hex-looking, a worktree's own ref, missing.
    const std::vector<std::string> names = {"main",  "origin/main", "kid",     "packed", "annotated", "both",
                                            "stray", "alias",       "treeish", "cafe",   "bisect/bad", "nope"};
    for (const std::string& n : names) {
        questions.push_back({"rev-parse", "--verify", "--quiet", "--end-of-options", n + "^{commit}"});
        questions.push_back({"rev-parse", "-q", "--verify", "--end-of-options", n});
        questions.push_back({"merge-base", "--is-ancestor", "--end-of-options", n, "kid"});
        questions.push_back({"merge-base", "--is-ancestor", "--end-of-options", "kid", n});
        questions.push_back({"for-each-ref", std::string(gitask::kBaseListingFormat), "--end-of-options",
                             "refs/heads/" + n, "refs/tags/" + n, "refs/remotes/" + n});
    }
    for (const fs::path& tree : {fx.repo.lead, fx.kid, fx.loose}) {
        std::vector<std::string> plain;
        for (const auto& q : questions) plain.push_back(told(tree, q));
        GitAsk ask;
        GitAsk::Use use(ask);
        for (size_t i = 0; i < questions.size(); ++i)
            EXPECT_EQ(told(tree, questions[i]), plain[i])
                << level << " " << tree << ": " << fmt::format("{}", fmt::join(questions[i], " "));
    }
}

TEST(CrewGitFiles, EveryAnswerReadsAsGitsOwn) {
    answers_match_git(false);  // the lead's main behind origin's: two bases, so counts of three commits
    answers_match_git(true);
}

TEST(CrewGitFiles, AnsweredWithoutGitBeyondOneListingAndOneCountAPair) {
    RefsFixture fx(true);
    GitAsk ask;
    GitAsk::Use use(ask);
    // Where the trees are and what their HEADs name: the files alone.
    for (const fs::path& tree : {fx.repo.lead, fx.kid}) {
        (void)told(tree, {"rev-parse", "--absolute-git-dir"});
        (void)told(tree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    }
    EXPECT_EQ(ask.runs(), 0u);
    EXPECT_EQ(gitmerge::current_branch(fx.kid), "kid");
    EXPECT_EQ(told(fx.loose, {"symbolic-ref", "-q", "--short", "HEAD"}), "failed:");
    EXPECT_EQ(ask.runs(), 1u);  // the listing of refs
    EXPECT_TRUE(commit_resolves(fx.kid, "origin/main"));
    EXPECT_FALSE(commit_resolves(fx.kid, "nope"));
    EXPECT_EQ(ask.runs(), 1u);
    // The counts and both ancestries of one pair of commits, however spelt: one count.
    EXPECT_EQ(rev_list_count(fx.repo.lead, {"kid"}, {"origin/main", "main"}), 1u);
    EXPECT_EQ(rev_list_count(fx.kid, {"origin/main", "main"}, {"HEAD"}), 0u);
    EXPECT_EQ(is_ancestor(fx.kid, "origin/main", "kid"), Ancestry::Yes);
    EXPECT_EQ(is_ancestor(fx.repo.lead, "kid", "origin/main"), Ancestry::No);
    EXPECT_EQ(left_right_counts(fx.repo.lead, "origin/main", "main"), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(ask.runs(), 2u);
}

TEST(CrewGitFiles, UnusualPlacesAreLeftToGit) {
    RefsFixture fx(true);
    // A HEAD that is a link, and git told where its repository is by the environment.
    sh(fx.repo.lead, "mv .git/worktrees/kid/HEAD .git/worktrees/kid/HEAD.real && ln -s HEAD.real .git/worktrees/kid/HEAD");
    auto place = gitfiles::place_of(fx.kid);
    ASSERT_TRUE(place);
    EXPECT_FALSE(gitfiles::head_of(place->gitdir));
    EXPECT_TRUE(gitfiles::head_of(fx.repo.lead / ".git"));
    tarn::test::ScopedEnv dir("GIT_DIR", (fx.repo.lead / ".git").string());
    EXPECT_FALSE(gitfiles::place_of(fx.kid));
}

}  // namespace
}  // namespace tarn::crew
