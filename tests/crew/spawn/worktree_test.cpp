// Worktree creation and its dependency links against fixture repositories: the start point and
// notes for each base the computer can see, name collisions, the exclude file, and which
// packages get a `node_modules` link.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "crew/spawn/deps.hpp"
#include "crew/gitfixture.hpp"
#include "crew/spawn/worktree.hpp"

#include <regex>

namespace tarn::crew {
namespace {

using gitfix::Repo;
using gitfix::sh;
namespace fs = std::filesystem;

std::string line1(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(CrewWorktree, ExcludeEntries) {
    struct Case {
        const char* old;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"", ".tarnkit/\n.dev/\n.claude/settings.local.json\n.claude/crew/\n"},
        {"  .dev/  \n.claude/crew/\n", "  .dev/  \n.claude/crew/\n.tarnkit/\n.claude/settings.local.json\n"},
        {"*.o", "*.o\n.tarnkit/\n.dev/\n.claude/settings.local.json\n.claude/crew/\n"},  // a line break first
        {".tarnkit/\n.dev/\n.claude/settings.local.json\n.claude/crew/\n", std::nullopt},
        {".tarnkit/\n.dev/\n", ".tarnkit/\n.dev/\n.claude/settings.local.json\n.claude/crew/\n"},  // an older file
        {".dev/x\n", ".dev/x\n.tarnkit/\n.dev/\n.claude/settings.local.json\n.claude/crew/\n"},  // whole lines only
    };
    for (const Case& c : cases) EXPECT_EQ(exclude_with_entries(c.old), c.want) << c.old;
}

TEST(CrewWorktree, StartPointAndNotesForEachBase) {
    Repo repo;
    const std::string head = line1(sh(repo.lead, "git rev-parse HEAD"));
    auto made = gitmerge::create_worktree(repo.lead.string(), "  ");  // blank reads as main
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->base.start_point, "origin/main");
    EXPECT_EQ(made->base.sha, head);
    EXPECT_TRUE(made->base.notes.empty());
    EXPECT_EQ(made->path, (repo.lead / ".dev/worktree" / made->branch).string());

    // Three unpushed commits in the lead: note A with the count; the child is still on origin.
    for (int i = 0; i < 3; ++i) repo.commit(repo.lead, "l.txt", "local " + std::to_string(i));
    made = gitmerge::create_worktree(repo.lead.string(), "main");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->base.notes.size(), 1u);
    EXPECT_NE(made->base.notes[0].find("which is 3 commit(s) AHEAD of origin/main and NOT behind it"),
              std::string::npos);

    // A base only the lead has: based on it, with the two notes in order.
    sh(repo.lead, "git branch solo");
    made = gitmerge::create_worktree(repo.lead.string(), "solo");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->base.start_point, "solo");
    ASSERT_EQ(made->base.notes.size(), 3u);  // the failed fetch of a branch origin lacks, then the two
    EXPECT_TRUE(made->base.notes[0].starts_with("`git fetch origin solo` fatal: ")) << made->base.notes[0];
    EXPECT_EQ(made->base.notes[1],
              "origin/solo does not exist here, so this child is NOT based on the shared remote branch.");
    EXPECT_TRUE(made->base.notes[2].starts_with("This child is based on solo = " + line1(sh(repo.lead, "git rev-parse solo")).substr(0, 12) + ". "));

    made = gitmerge::create_worktree(repo.lead.string(), "nothing");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->base.start_point, "HEAD");
    ASSERT_EQ(made->base.notes.size(), 4u);
    EXPECT_EQ(made->base.notes[2], "Local branch `nothing` does not exist either — falling back to the lead checkout's HEAD.");
}

TEST(CrewWorktree, RefusalsComeBeforeAnythingIsMade) {
    tarn::test::TempDir plain;
    EXPECT_EQ(gitmerge::create_worktree(plain.path().string(), "main").error().message,
              "Not a git repository: " + plain.path().string());
    Repo repo;
    EXPECT_FALSE(gitmerge::create_worktree(repo.lead.string(), "--upload-pack=touch x"));
    // A random source that fails gives no name at all, rather than the same foreseeable one.
    random_source_break(true);
    auto unnamed = gitmerge::create_worktree(repo.lead.string(), "main");
    random_source_break(false);
    ASSERT_FALSE(unnamed);
    EXPECT_TRUE(unnamed.error().message.starts_with(
        "Failed to create worktree: the system's secure random source failed"))
        << unnamed.error().message;
    EXPECT_FALSE(fs::exists(repo.lead / ".dev"));
    EXPECT_FALSE(fs::exists(repo.lead / "x"));
    EXPECT_EQ(sh(repo.lead, "git worktree list | wc -l"), "1\n");
}

TEST(CrewWorktree, TakenNamesMoveToTheNextCandidate) {
    Repo repo;
    // Every adjective-noun pair and its -2 .. -9 taken: the child gets the stamped name.
    std::string script = "h=$(git rev-parse HEAD); for a in";
    for (auto a : WORKTREE_ADJECTIVES) script += " " + std::string(a);
    script += "; do for n in";
    for (auto n : WORKTREE_NOUNS) script += " " + std::string(n);
    script += "; do for s in '' -2 -3 -4 -5 -6 -7 -8 -9; do echo \"create refs/heads/$a-$n$s $h\"; done; done; done "
              "| git update-ref --stdin";
    sh(repo.lead, script);
    auto made = gitmerge::create_worktree(repo.lead.string(), "main");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(std::regex_match(made->branch, std::regex("[a-z]+-[a-z]+-[0-9]{13,}"))) << made->branch;
}

TEST(CrewWorktree, FetchOutcomes) {
    Repo repo;
    EXPECT_EQ(fetch_with_deadline(repo.lead, "main", 10, false).kind, FetchOutcome::Kind::Succeeded);
    auto missing = fetch_with_deadline(repo.lead, "nope", 10, true);
    EXPECT_EQ(missing.kind, FetchOutcome::Kind::Failed);
    EXPECT_EQ(missing.reason, "fatal: couldn't find remote ref nope");
    sh(repo.lead, "git config remote.origin.uploadpack 'sleep 30; git-upload-pack'");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_with_deadline(repo.lead, "main", 1, false).kind, FetchOutcome::Kind::NotFinished);
    // Well short of the upload-pack's 30 s, which is what a missed deadline would cost.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(CrewDeps, PackagesFoundAndLinked) {
    tarn::test::TempDir main, wt;
    for (const char* p : {"node_modules", "web/node_modules", "tools/x/y/node_modules", "a/b/c/d/node_modules",
                          "dist/p/node_modules", ".hidden/node_modules", "target/node_modules"})
        fs::create_directories(main / p);
    fs::create_directory_symlink(main / "web", main.path() / "linked");  // a link is never entered
    EXPECT_EQ(deps::packages_with_node_modules(main.path()), (std::vector<std::string>{"", "tools/x/y", "web"}));

    fs::create_directories(wt / "web/node_modules");  // already there: left alone
    fs::create_directories(wt / "tools");             // no tools/x/y in the worktree
    auto outcomes = deps::link_deps(main.path(), wt.path());
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].label, "<root>");
    EXPECT_EQ(outcomes[0].kind, deps::LinkOutcome::Kind::Linked);
    EXPECT_EQ(fs::read_symlink(wt / "node_modules"), main / "node_modules");
    EXPECT_EQ(outcomes[1].kind, deps::LinkOutcome::Kind::NoDirectory);
    EXPECT_EQ(outcomes[2].kind, deps::LinkOutcome::Kind::AlreadyPresent);
    EXPECT_EQ(*deps::describe(outcomes),
              "deps: linked node_modules for 1 package(s) into the worktree (symlinks into the main checkout — `tarn "
              "feature reap` is the only safe way to remove them).");
    EXPECT_EQ(deps::describe({}), std::nullopt);
    auto failed = deps::describe({{"web", deps::LinkOutcome::Kind::Failed, "Permission denied"}});
    EXPECT_TRUE(failed->starts_with("\n⚠ deps: could NOT link web/node_modules (Permission denied). ")) << *failed;
}

}  // namespace
}  // namespace tarn::crew
