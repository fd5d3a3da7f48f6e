// The trees a check walks before its child is resolved: only a linked worktree the repository's
// own files prove is one of its own, named by the marker of exactly the reference given, and the
// main worktree it belongs to. Every other marker, however close, proves nothing.
#include <gtest/gtest.h>

#include <functional>

#include "crew/gitfixture.hpp"
#include "crew/members/earlytrees.hpp"

namespace tarn::crew {
namespace {

using gitfix::Repo;
using gitfix::sh;
namespace fs = std::filesystem;

constexpr const char* kChild = "kid-0001";

struct Trees {
    Repo repo;
    fs::path kid = repo.lead / ".dev/worktree/kid";
    Trees() {
        sh(repo.lead, "git worktree add -q -b kid .dev/worktree/kid");
        mark(kid.string());
    }
    // The lead's marker for kChild, naming `worktree`.
    void mark(const std::string& worktree) const {
        gitfix::put(repo.lead / ".git/tarnkit-crew" / kChild, worktree + "\narea docs/*\n");
    }
};

TEST(CrewEarlyTrees, AProvenChildAndItsLead) {
    Trees t;
    for (const fs::path& here : {t.repo.lead, t.repo.lead / ".dev", t.kid}) {
        auto trees = early_trees(here, kChild);
        ASSERT_TRUE(trees) << here;
        EXPECT_EQ(trees->child, t.kid.string());
        EXPECT_EQ(trees->lead, t.repo.lead.string());
    }
}

TEST(CrewEarlyTrees, NothingUnprovenIsWalked) {
    struct Case {
        const char* name;
        std::function<void(Trees&)> make;
        std::string ref = kChild;
    };
    const std::vector<Case> cases = {
        {"a name, not the marker's id", [](Trees&) {}, "kid"},
        {"an id no file store would take", [](Trees&) {}, "../kid-0001"},
        {"a relative worktree", [](Trees& t) { t.mark(".dev/worktree/kid"); }},
        {"a separate repository",
         [](Trees& t) {
             sh(t.repo.tmp.path(), "git init -q other");
             t.mark((t.repo.tmp / "other").string());
         }},
        {"a linked worktree of another repository",
         [](Trees& t) {
             sh(t.repo.tmp.path(), "git clone -q origin.git second 2>/dev/null && cd second && git worktree add -q ../far");
             t.mark((t.repo.tmp / "far").string());
         }},
        {"a pointer copied from this repository's worktree",
         [](Trees& t) {
             // Its `.git` names the kid's folder, but that folder names the kid back, not it.
             sh(t.repo.tmp.path(), "mkdir copy && cp '" + (t.kid / ".git").string() + "' copy/.git");
             t.mark((t.repo.tmp / "copy").string());
         }},
        {"a pointer that is a link", [](Trees& t) { sh(t.kid, "mv .git real-git && ln -s real-git .git"); }},
        {"the admin folder's way back is a link",
         [](Trees& t) { sh(t.repo.lead / ".git/worktrees/kid", "mv gitdir real && ln -s real gitdir"); }},
        {"the admin folder names another common directory",
         [](Trees& t) {
             sh(t.repo.tmp.path(), "git init -q --bare elsewhere.git");
             gitfix::put(t.repo.lead / ".git/worktrees/kid/commondir", (t.repo.tmp / "elsewhere.git").string() + "\n");
         }},
        {"an admin folder outside the repository's worktrees",
         [](Trees& t) {
             sh(t.repo.lead, "mkdir -p .git/stray && cp -r .git/worktrees/kid .git/stray/kid");
             gitfix::put(t.kid / ".git", "gitdir: " + (t.repo.lead / ".git/stray/kid").string() + "\n");
         }},
        {"a lead whose .git is a link",
         [](Trees& t) {
             sh(t.repo.tmp.path(), "mv lead/.git lead-git && ln -s ../lead-git lead/.git");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trees t;
        c.make(t);
        EXPECT_FALSE(early_trees(t.repo.lead, c.ref));
    }
    // Outside any repository there is no repository's own marker to read.
    Trees t;
    EXPECT_FALSE(early_trees(t.repo.tmp.path(), kChild));
}

}  // namespace
}  // namespace tarn::crew
