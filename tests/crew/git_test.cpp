// The crew's git runner: what a failure says for each runner, the network environment, the time
// limit of the timed run, the filtered status, the refusal of option-like names, and the probes
// against a small real repository.
#include <gtest/gtest.h>

#include <chrono>

#include "crew/git.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew {
namespace {

using gitfix::FakeGit;
using gitfix::Repo;
using gitfix::sh;
namespace fs = std::filesystem;

TEST(CrewGit, FailureTextOfEachRunner) {
    struct Case {
        const char* body;
        const char* git, *both, *plain;
    };
    const Case cases[] = {
        // Complaint on standard output only: `git` falls back to it, `git_plain` does not.
        {"echo '  out only  '; exit 1", "out only", "out only", ""},
        // Both streams: `git` reports standard error alone, `git_both` both with stdout first.
        {"echo out; echo err >&2; exit 3", "err", "out\nerr", "err"},
        {"echo err >&2; exit 1", "err", "err", "err"},
    };
    tarn::test::TempDir cwd;
    for (const Case& c : cases) {
        FakeGit fake(c.body);
        EXPECT_EQ(gitmerge::git(cwd.path(), {"x"}).error().message, c.git) << c.body;
        EXPECT_EQ(gitmerge::git_both(cwd.path(), {"x"}).error().message, c.both) << c.body;
        EXPECT_EQ(git_plain(cwd.path(), {"x"}).error().message, c.plain) << c.body;
        EXPECT_EQ(git_quiet(cwd.path(), {"x"}), std::nullopt);
        EXPECT_FALSE(git_start_failure(git_plain(cwd.path(), {"x"}).error().message)) << c.body;
    }
    FakeGit ok("printf 'line\\n\\n'");
    EXPECT_EQ(*gitmerge::git(cwd.path(), {"x"}), "line\n\n");  // untrimmed
    EXPECT_EQ(git_quiet(cwd.path(), {"x"}), "line");
    // A git that cannot start is a failure text, never an empty success.
    tarn::test::ScopedEnv no_path("PATH", cwd.path().string());
    auto r = gitmerge::git(cwd.path(), {"status"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("failed to run git: ")) << r.error().message;
    // A caller words a git that could not start apart from one that refused, and drops the runner's
    // own lead words from its text.
    auto merged = merge_tree_write_tree(cwd.path(), "a", "b");
    ASSERT_FALSE(merged);
    EXPECT_TRUE(merged.error().message.starts_with("could not run `git merge-tree` in ")) << merged.error().message;
    EXPECT_EQ(merged.error().message.find("failed to run git"), std::string::npos) << merged.error().message;
    EXPECT_FALSE(git_timed(cwd.path(), {"x"}, 1));
}

TEST(CrewGit, NetworkRunsAreNonInteractive) {
    FakeGit fake("echo \"[$GIT_TERMINAL_PROMPT][$GIT_SSH_COMMAND][$TZ]\"");
    tarn::test::TempDir cwd;
    tarn::test::ScopedEnv tz("TZ", std::nullopt);
    tarn::test::ScopedEnv prompt("GIT_TERMINAL_PROMPT", std::nullopt);
    const std::string quiet = "[0][ssh -o BatchMode=yes -o ConnectTimeout=4]";
    EXPECT_EQ(*gitmerge::git(cwd.path(), {"fetch", "origin"}), quiet + "[]\n");
    EXPECT_EQ(*gitmerge::git_both(cwd.path(), {"push", "origin"}), quiet + "[]\n");
    EXPECT_EQ(*gitmerge::git(cwd.path(), {"status"}), "[][][]\n");
    EXPECT_EQ(*git_utc(cwd.path(), {"log"}), "[][][UTC]\n");
    EXPECT_EQ(*git_timed(cwd.path(), {"log"}, 5), quiet + "[UTC]\n");
}

TEST(CrewGit, TimedRunKillsAtTheLimit) {
    tarn::test::TempDir cwd;
    {
        // The sleeping grandchild holds the output pipe too: the kill of the group frees it.
        FakeGit fake("echo started; sleep 30; echo late");
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(git_timed(cwd.path(), {"fetch"}, 1), std::nullopt);
        // Well short of the grandchild's 30 s, which is what a missed kill would cost.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        auto b = git_bounded(cwd.path(), {"fetch"}, 1);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message, "did not finish within 1s");
    }
    FakeGit fails("echo partial; exit 2");
    EXPECT_EQ(git_timed(cwd.path(), {"x"}, 5), std::nullopt);
}

TEST(CrewGit, StatusLeavesOutTheProgramsOwnTrees) {
    Repo repo;
    sh(repo.lead, "mkdir -p .tarnkit .dev/worktree/x && touch .tarnkit/s .dev/worktree/x/f");
    EXPECT_EQ(*gitmerge::worktree_status(repo.lead), "");
    // What tarn writes into every child is not the child's work; a file beside it is.
    sh(repo.lead, "mkdir -p .claude/crew && touch .claude/settings.local.json .claude/crew/brief.md");
    EXPECT_EQ(*gitmerge::worktree_status(repo.lead), "");
    sh(repo.lead, "echo b >> a.txt && touch new.txt .claude/notes.md");
    // The whole text is trimmed, the first line's blank index column with it.
    EXPECT_EQ(*gitmerge::worktree_status(repo.lead), "M a.txt\n?? .claude/notes.md\n?? new.txt");
    // A user who hides untracked files or submodule changes from their own status hides nothing here.
    sh(repo.lead, "rm .claude/notes.md && git config status.showUntrackedFiles no && "
                  "git config diff.ignoreSubmodules all && mkdir -p fresh/deep && touch fresh/deep/f");
    EXPECT_EQ(*gitmerge::worktree_status(repo.lead), "M a.txt\n?? fresh/deep/f\n?? new.txt");
    tarn::test::TempDir plain;
    EXPECT_FALSE(gitmerge::worktree_status(plain.path()));
}

TEST(CrewGit, OptionLikeAndMalformedNamesAreRefused) {
    for (const char* bad : {"-x", "--upload-pack=touch /tmp/x", "a..b", "x y", "main.lock", "", "@", "@{-1}",
                            "main@{u}", "HEAD", "FETCH_HEAD", "ORIG_HEAD"})
        EXPECT_FALSE(usable_ref_name("base", bad)) << bad;
    for (const char* good : {"main", "origin/main", "feat/x-2"}) EXPECT_TRUE(usable_ref_name("base", good)) << good;
    EXPECT_EQ(usable_ref_name("base", "--upload-pack=x").error().message,
              "REFUSING: base `--upload-pack=x` begins with `-`, so git would read it as an option. Nothing was run.");
}

TEST(CrewGit, BranchNamesAreJudgedAsGitJudgesThem) {
    // Each name is asked of the real `git check-ref-format --branch` too: the two must agree.
    const std::string names[] = {
        "main", "feat/x-2", "a.b", "a@b", "ü/名", "x}", "a{b", "dir/sub/leaf", "trail.lock/x", "a_b+c=d",
        "a..b", "a/.b", ".a", "a/", "/a", "a//b", "a.", "a/b.", "x.lock", "a/b.lock", "a@{b", "a b", "a~1",
        "a^", "a:b", "a?", "a*", "a[b", "a\\b", "a\tb", std::string("a\x01") + "b", "a\x7f", "refs/heads/-x",
        "-x", "@", "HEAD", "",
    };
    tarn::test::TempDir cwd;
    for (const std::string& name : names) {
        const bool git_says =
            tarn::test::run_process({"/bin/sh", "-c", "exec git check-ref-format --branch \"$1\"", "sh", name}, {},
                                    cwd.path())
                .exit_code == 0;
        EXPECT_EQ(branch_name_valid(name), git_says) << "`" << name << "`";
    }
}

TEST(CrewGit, ProbesOnARealRepository) {
    Repo repo;
    const fs::path d = repo.lead;
    repo.commit(d, "b.txt", "second");
    EXPECT_TRUE(commit_resolves(d, "HEAD"));
    EXPECT_FALSE(commit_resolves(d, "nope"));
    EXPECT_FALSE(commit_resolves(d, "--all"));  // an option-like revision is a revision
    EXPECT_EQ(is_ancestor(d, "origin/main", "HEAD"), Ancestry::Yes);
    EXPECT_EQ(is_ancestor(d, "HEAD", "origin/main"), Ancestry::No);
    EXPECT_EQ(is_ancestor(d, "nope", "HEAD"), Ancestry::Unknown);
    EXPECT_EQ(rev_list_count(d, {"HEAD"}, {"origin/main"}), 1u);
    EXPECT_EQ(rev_list_count(d, {"nope"}, {}), 0u);
    EXPECT_EQ(left_right_counts(d, "origin/main", "HEAD"), (std::pair<uint32_t, uint32_t>{0, 1}));
    EXPECT_EQ(left_right_counts(d, "nope", "HEAD"), std::nullopt);
    EXPECT_EQ(sha_short(d, "nope"), "?");
    EXPECT_EQ(gitmerge::current_branch(d), "main");
    EXPECT_EQ(guard::common_dir(d), fs::canonical(d / ".git"));
    EXPECT_EQ(in_progress_operation(d), std::nullopt);

    // A conflicting pair: no landing tree, and the text names both sides.
    sh(d, "git checkout -q -b side origin/main && echo x > b.txt && git add b.txt && git commit -qm side");
    auto mt = merge_tree_write_tree(d, "main", "side");
    ASSERT_FALSE(mt);
    EXPECT_TRUE(mt.error().message.starts_with("`git merge-tree --write-tree main side` exited 1 — the merge CONFLICTS"))
        << mt.error().message;
    EXPECT_TRUE(merge_tree_write_tree(d, "main", "origin/main"));
    sh(d, "git merge -q main >/dev/null 2>&1 || true");
    EXPECT_EQ(in_progress_operation(d), "a merge");
}

TEST(CrewGit, AnOperationInProgressIsToldByItsMarkInTheTreesOwnGitDir) {
    Repo repo;
    sh(repo.lead, "git worktree add -q -b op ../op");
    const fs::path tree = repo.tmp / "op", own = repo.lead / ".git" / "worktrees" / "op";
    struct Mark {
        std::string name;
        bool folder;
        std::optional<std::string> told;
    };
    const std::vector<Mark> marks = {{"MERGE_HEAD", false, "a merge"},
                                     {"CHERRY_PICK_HEAD", false, "a cherry-pick"},
                                     {"REVERT_HEAD", false, "a revert"},
                                     {"rebase-merge", true, "a rebase"},
                                     {"rebase-apply", true, "a rebase"}};
    EXPECT_EQ(in_progress_operation(tree), std::nullopt);
    for (const Mark& m : marks) {
        const fs::path at = own / m.name;
        if (m.folder) fs::create_directory(at);
        else sh(tree, "git rev-parse HEAD > '" + at.string() + "'");
        EXPECT_EQ(in_progress_operation(tree), m.told) << m.name;
        fs::remove_all(at);
    }
    // Another tree's operation is its own: the lead's merge is not this worktree's.
    sh(repo.lead, "git rev-parse HEAD > .git/MERGE_HEAD");
    EXPECT_EQ(in_progress_operation(tree), std::nullopt);
    EXPECT_EQ(in_progress_operation(repo.lead), "a merge");
}

TEST(CrewGit, MergeTreeWithoutATreeId) {
    tarn::test::TempDir cwd;
    FakeGit fake("echo abc");
    EXPECT_EQ(merge_tree_write_tree(cwd.path(), "a", "b").error().message, "`git merge-tree` printed no tree oid for a+b");
}

TEST(CrewGit, ProjectRootOfAWorktree) {
    Repo repo;
    sh(repo.lead, "git worktree add -q -b wt .dev/worktree/wt && mkdir -p .dev/worktree/wt/sub");
    const std::string lead = repo.lead.string();
    EXPECT_EQ(gitmerge::project_root_from_worktree(repo.lead / ".dev/worktree/wt/sub"), lead);
    EXPECT_EQ(gitmerge::project_root_from_worktree(repo.lead), std::nullopt);  // a main checkout
    EXPECT_EQ(gitmerge::project_root_from_worktree("/gone/x/.dev/worktree/y"), "/gone/x");
    EXPECT_EQ(gitmerge::project_root_from_worktree("/gone/x/y"), std::nullopt);
}

}  // namespace
}  // namespace tarn::crew
