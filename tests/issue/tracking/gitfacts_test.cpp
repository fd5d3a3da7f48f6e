// The git facts readers on real repositories: where a local branch stands against `origin` and the
// line that says so, with branch names quoted inside the commands it offers; a name that git would
// read as an option is never handed to it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "issue/tracking/gitfacts.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

// Builds throwaway repositories with the real git binary and asks the readers about them. A
// PushRepo owns one temporary directory, where git() runs unless told otherwise. The push test
// walks main through its states in order: no origin, pushed, one commit ahead, diverged. Each step
// rests on what the earlier ones left in the repositories, so the steps cannot be reordered. The
// second test starts from a plain directory and turns it into a repository halfway through.
struct PushRepo {
    test::TempDir dir;
    // The identity comes from the environment and the global configuration is /dev/null, so
    // commits do not depend on the account that runs the tests. ASSERT_EQ returns from this helper
    // alone: after a failed command the calling test goes on.
    void git(std::vector<std::string> args, const fs::path& at = {}) {
        args.insert(args.begin(), "/usr/bin/git");
        auto r = test::run_process(args,
                                   {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                                    {"GIT_COMMITTER_EMAIL", "t@t"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                                   at.empty() ? dir.path() : at);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Writing the subject into the file gives the commit something to record. The same subject
    // twice in a row would leave nothing to commit, and git would exit with an error.
    void commit(const std::string& subject) {
        test::write_file(dir / "f.txt", subject);
        git({"add", "-A"});
        git({"commit", "-q", "-m", subject});
    }
};

TEST(GitFacts, PushStateOfALocalBranch) {
    PushRepo origin;
    // Being bare, it accepts pushes to main, and -b main makes its HEAD name the branch that the
    // later clone checks out.
    origin.git({"init", "-q", "--bare", "-b", "main"});
    PushRepo r;
    r.git({"init", "-q", "-b", "main"});
    r.commit("one");
    EXPECT_TRUE(std::holds_alternative<PushState::NoOrigin>(base_remote_divergence(r.dir.path(), "main").v));

    r.git({"remote", "add", "origin", origin.dir.path().string()});
    // git accepts this name because it holds no space, but in a shell the semicolon would end the
    // command and ${IFS} would act as the blank. The expected line shows it bare in the prose and
    // quoted in the command.
    const std::string odd = "a;touch${IFS}y";
    r.git({"branch", odd});
    const PushState missing = base_remote_divergence(r.dir.path(), odd);
    ASSERT_TRUE(std::holds_alternative<PushState::NotPushed>(missing.v));
    EXPECT_TRUE(std::get<PushState::NotPushed>(missing.v).remote_ref_missing);
    EXPECT_EQ(push_state_line(missing, odd),
              "⚠ NOT PUSHED — there is no origin/a;touch${IFS}y at all, so NONE of a;touch${IFS}y is on the remote and "
              "this work reaches nobody. Run: git push -u origin 'a;touch${IFS}y'");

    r.git({"push", "-q", "origin", "main"});
    r.git({"fetch", "-q", "origin"});
    EXPECT_TRUE(std::holds_alternative<PushState::OnRemote>(base_remote_divergence(r.dir.path(), "main").v));
    r.commit("two");
    const PushState ahead = base_remote_divergence(r.dir.path(), "main");
    ASSERT_TRUE(std::holds_alternative<PushState::NotPushed>(ahead.v));
    EXPECT_EQ(std::get<PushState::NotPushed>(ahead.v).ahead, 1u);
    EXPECT_TRUE(push_state_line(ahead, "main").ends_with("Run: git push origin main"));

    // The remote moves too: diverged, and no push is offered.
    PushRepo other;
    // The clone starts from "one", since "two" was not pushed. After "elsewhere" is pushed and
    // fetched into r, both sides share "one" and hold one commit more, which gives the 1 and 1
    // below.
    other.git({"clone", "-q", origin.dir.path().string(), "."});
    other.commit("elsewhere");
    other.git({"push", "-q", "origin", "main"});
    r.git({"fetch", "-q", "origin"});
    const PushState div = base_remote_divergence(r.dir.path(), "main");
    ASSERT_TRUE(std::holds_alternative<PushState::Diverged>(div.v));
    EXPECT_TRUE(push_state_line(div, "main")
                    .starts_with("⚠ NOT PUSHED, and local main has DIVERGED from origin/main — local holds 1 commit(s) "
                                 "the remote has never seen while the remote holds 1 that local does not."));
    EXPECT_TRUE(push_state_line(div, "main").ends_with("git log --oneline --left-right origin/main...main"));

    const PushState hostile = base_remote_divergence(r.dir.path(), "--output=/tmp/nope");
    ASSERT_TRUE(std::holds_alternative<PushState::Unknown>(hostile.v));
    EXPECT_NE(std::get<PushState::Unknown>(hostile.v).reason.find("resolves to no ref in this repo — neither "
                                                                   "`origin/--output=/tmp/nope` nor `--output=/tmp/nope`"),
              std::string::npos);
    EXPECT_EQ(push_state_line(PushState{PushState::OnRemote{}}, "origin/x"), "On the remote: origin/x holds this work.");
    // A name that already starts with origin/ is itself the remote ref, so a missing one is
    // reported as undecidable and not as unpushed.
    EXPECT_TRUE(push_state_line(PushState{PushState::NotPushed{0, true}}, "origin/x").starts_with("⚠ CANNOT TELL"));
}

TEST(GitFacts, TreeLineAndHeadReaders) {
    PushRepo r;
    // This has to come before init, while the directory is still no worktree.
    EXPECT_EQ(tree_state_line(r.dir.path()), fmt::format("{} @ unknown (not a git worktree)", r.dir.path().string()));
    r.git({"init", "-q", "-b", "main"});
    r.commit("one");
    test::write_file(r.dir / "new.txt", "x");
    const auto hd = git_head_dirty(r.dir.path());
    ASSERT_TRUE(hd);
    // The untracked new.txt is the one dirty entry; f.txt was committed.
    EXPECT_EQ(hd->dirty, 1u);
    EXPECT_EQ(tree_state_line(r.dir.path()), fmt::format("{} @ {} (1 dirty)", r.dir.path().string(), hd->head));
    EXPECT_EQ(branch_merged_into_head(r.dir.path(), "main"), MergeAnswer::Merged);
    EXPECT_EQ(branch_merged_into_head(r.dir.path(), "-main"), MergeAnswer::CannotTell);
    EXPECT_EQ(short_sha(" "), "(no HEAD)");
    EXPECT_EQ(short_sha("abc"), "abc");
}

}  // namespace
}  // namespace tarn::issue
