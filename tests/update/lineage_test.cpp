// The lineage of a published commit against the running one, asked of git in a checkout, and the
// refusal and the caveat that come from it.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "update/policy/lineage.hpp"

namespace tarn::update {
namespace {

using namespace tarn::test;

// Runs one git command in `dir` and returns the first line it printed; with no newline in the
// output, `find` gives npos and the whole text comes back. The identity goes in by `-c`, so a
// commit works on a machine that has no git user set up. A failed command is recorded with its
// error text, but the test goes on with whatever was printed.
std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(r.out.substr(0, r.out.find('\n')));
}

// Answers are kept between calls, so the order of the checks matters: a pair asked early fixes
// what the same pair gets later.
TEST(BuildLineage, AskedOfGitOnceAndKept) {
    TempDir repo;
    git(repo.path(), {"init", "-q"});
    git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "one"});
    const std::string older = git(repo.path(), {"rev-parse", "HEAD"});
    git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "two"});
    const std::string middle = git(repo.path(), {"rev-parse", "HEAD"});
    git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "three"});
    const std::string newer = git(repo.path(), {"rev-parse", "HEAD"});

    // The second argument is the commit on offer and the third the one running: `older` is an
    // ancestor of `newer`, hence `behind`. Swapping them gives `not_behind`.
    EXPECT_EQ(commit_lineage_in(repo.path(), older, newer), TargetLineage::behind);
    EXPECT_EQ(commit_lineage_in(repo.path(), newer, older), TargetLineage::not_behind);
    EXPECT_EQ(commit_lineage_in(repo.path(), newer, newer), TargetLineage::not_behind);  // same: no git
    EXPECT_EQ(commit_lineage_in(repo.path(), "unknown", newer), TargetLineage::not_behind);
    // Blanks reach git as given, so it cannot answer, and that answer is kept for the trimmed pair;
    // an option-like commit never reaches git.
    EXPECT_EQ(commit_lineage_in(repo.path(), " " + middle, newer), TargetLineage::unknowable);
    // Asked afresh this pair would be `behind`, since `middle` is an ancestor of `newer`. Getting
    // `unknowable` is what shows that the answer to the blank-led call was kept.
    EXPECT_EQ(commit_lineage_in(repo.path(), middle, newer), TargetLineage::unknowable);
    EXPECT_EQ(commit_lineage_in(repo.path(), "--output=x", newer), TargetLineage::unknowable);
    EXPECT_EQ(commit_lineage_in(repo / "missing", "aaaaaaa", "bbbbbbb"), TargetLineage::unknowable);

    // Kept: with the checkout gone, the answers already given stand.
    std::filesystem::remove_all(repo / ".git");
    // Git can no longer answer here, so `behind` must come from the answer kept above.
    EXPECT_EQ(commit_lineage_in(repo.path(), older, newer), TargetLineage::behind);
    EXPECT_EQ(commit_lineage_in(repo.path(), older, newer + " "), TargetLineage::behind);  // the trimmed pair
}

TEST(BuildLineage, RefusalAndCaveat) {
    // Both commits have 40 digits and the messages show the first 12, so this one appears as
    // 0123456789ab.
    const std::string build = "0123456789abcdef0123456789abcdef01234567";
    const std::string target = "fedcba9876543210fedcba9876543210fedcba98";
    auto refusal = backwards_refusal(build, "0.3.0", target, TargetLineage::behind, false);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->starts_with("refusing to install 0.3.0 at fedcba987654 — that commit is an ANCESTOR of the "
                                     "build running here (0123456789ab), so installing"))
        << *refusal;
    EXPECT_FALSE(backwards_refusal(build, "0.3.0", target, TargetLineage::behind, true));  // deliberate
    // A target commit of "unknown" gives no refusal, even when the lineage passed in says
    // `behind`.
    EXPECT_FALSE(backwards_refusal(build, "0.3.0", "unknown", TargetLineage::behind, false));

    // The caveat needs equal version strings, an `unknowable` lineage and a last argument of
    // false. The three calls at the end of this test change one of these at a time, and each gets
    // no caveat.
    auto caveat = direction_caveat(build, "0.3.0", target, "0.3.0", TargetLineage::unknowable, false);
    ASSERT_TRUE(caveat);
    // The message holds runs of ten blanks in the middle of its sentences; the exact comparison
    // depends on them.
    const std::string gap(10, ' ');
    EXPECT_TRUE(caveat->starts_with("DIRECTION UNVERIFIED: 0.3.0 is published at fedcba987654 and this machine runs "
                                    "0123456789ab — the" + gap + "same version string"));
    EXPECT_TRUE(caveat->ends_with("does not" + gap + "have yet, cut a release from it, or hold it with `tarn update "
                                  "--pin`."));
    EXPECT_FALSE(direction_caveat(build, "0.2.0", target, "0.3.0", TargetLineage::unknowable, false));
    EXPECT_FALSE(direction_caveat(build, "0.3.0", target, "0.3.0", TargetLineage::unknowable, true));
    EXPECT_FALSE(direction_caveat(build, "0.3.0", target, "0.3.0", TargetLineage::not_behind, false));
}

}  // namespace
}  // namespace tarn::update
