// Base resolution and its sentence, the staged-path reading, and the shared-base refresh against
// fixture repositories: every reason it stops, and the fast-forward when nothing stands in the way.
#include <gtest/gtest.h>

#include "crew/spawn/base.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew {
namespace {

using gitfix::Repo;
using gitfix::sh;

// The output of `git rev-parse` ends in a newline, and the tests paste this hash into the middle
// of expected sentences, so it is cut there. Output without a newline would be kept whole, since
// `find` then gives npos.
std::string sha_short_of(const std::filesystem::path& d) {
    std::string s = sh(d, "git rev-parse --short HEAD");
    return s.substr(0, s.find('\n'));
}

// Runs the refresh on `main` and renders the result. The refresh fetches for itself, so callers
// only need to move origin first. An empty string means there is nothing to report.
std::string refresh_text(const std::filesystem::path& root) { return refresh_report(refresh_shared_base(root, "main")); }

TEST(CrewBase, DescribeSentences) {
    Repo repo;
    const auto& d = repo.lead;
    // Read before any commit is made: `main`, `origin/main` and the later `solo` all stand on this
    // commit, so one hash serves every sentence below.
    const std::string sha = sha_short_of(d);
    EXPECT_EQ(gitmerge::resolve_base(d, "main").describe(),
              "base `main` = origin/main @ " + sha + " (remote-tracking) + main @ " + sha + " (local, level with origin)");
    // Given as the remote name: one candidate, and the missing local is named as typed.
    EXPECT_EQ(gitmerge::resolve_base(d, "origin/main").describe(),
              "base `origin/main` = origin/main @ " + sha + " (remote-tracking) — no local `origin/main` in this repo");
    sh(d, "git branch solo");
    EXPECT_EQ(gitmerge::resolve_base(d, "solo").describe(),
              "base `solo` = solo @ " + sha + " (local) — no remote-tracking `origin/solo` in this repo, so staleness "
              "was not checked");
    EXPECT_EQ(gitmerge::resolve_base(d, "nope").describe(),
              "base `nope` UNRESOLVED — neither `origin/nope` nor `nope` exists in this repo, so nothing was compared");
    // One commit here and two on origin make the histories diverge. The pair reads behind first,
    // then ahead, so it must be {2, 1}, and the sentence keeps that order.
    repo.commit(d, "x.txt", "local");
    repo.advance_origin(2);
    sh(d, "git fetch -q origin");
    auto r = gitmerge::resolve_base(d, "main");
    EXPECT_EQ(r.local_vs_remote, (std::pair<uint32_t, uint32_t>{2, 1}));
    EXPECT_NE(r.describe().find("(local, 2 behind / 1 ahead of origin)"), std::string::npos) << r.describe();
    // A branch with a remote-tracking ref lands on that ref. `solo` has none, so its local name is
    // returned instead.
    EXPECT_EQ(gitmerge::landing_rev(d, "main"), "origin/main");
    EXPECT_EQ(gitmerge::landing_rev(d, "solo"), "solo");
}

TEST(CrewBase, StagedRenameCountsBothPaths) {
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the embedded NULs, where a plain C string would end at the first. The
    // five fields give four entries: a rename spends a second field on its old path, which has no
    // status columns and takes over the staged state of `R`. The last field, `ab`, is too short to
    // hold a status and a path, so it is dropped.
    auto e = porcelain_z_entries("R  new.txt\0old.txt\0 M work.txt\0?? u\0ab\0"sv);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].path, "new.txt");
    EXPECT_EQ(e[1].path, "old.txt");
    EXPECT_TRUE(e[1].staged);
    EXPECT_FALSE(e[2].staged);
    EXPECT_FALSE(e[3].staged);
}

TEST(CrewBase, RefreshFastForwardsACleanBehindBase) {
    Repo repo;
    repo.advance_origin(1);
    std::string text = refresh_text(repo.lead);
    EXPECT_TRUE(text.starts_with("base `main` fast-forwarded: ")) << text;
    EXPECT_NE(text.find("(1 file(s)).\n"), std::string::npos) << text;
    // The report alone would not prove that the branch moved, so both refs are compared. Each
    // output keeps its newline, which cancels out.
    EXPECT_EQ(sh(repo.lead, "git rev-parse main"), sh(repo.lead, "git rev-parse origin/main"));
    // Level now: nothing to say.
    EXPECT_EQ(refresh_text(repo.lead), "");
}

TEST(CrewBase, RefreshRefusesOverElevenStagedPaths) {
    Repo repo;
    // Origin touches a file that is not among the staged ones, so the refusal comes from the
    // staging itself and not from an overlap.
    repo.advance_origin(1, "other.txt");
    // The zero-padded names sort in numeric order, which fixes the paths that fall inside the
    // listed part.
    sh(repo.lead, "for i in 01 02 03 04 05 06 07 08 09 10 11; do echo $i > s$i.txt; done; git add s*.txt");
    std::string text = refresh_text(repo.lead);
    EXPECT_TRUE(text.starts_with("⚠ could not refresh the shared local base — 11 path(s) are STAGED in the shared "
                                 "index:\n       s01.txt\n"))
        << text;
    // Eight of the eleven paths are listed and the rest are counted: 11 - 8 = 3.
    EXPECT_NE(text.find("\n       s08.txt\n       … and 3 more\n   A fast-forward moves HEAD"), std::string::npos) << text;
    EXPECT_EQ(text.find("s09.txt"), std::string::npos);
    // The refusal must leave `main` where it was, still behind the fetched `origin/main`.
    EXPECT_NE(sh(repo.lead, "git rev-parse main"), sh(repo.lead, "git rev-parse origin/main"));
}

TEST(CrewBase, RefreshReasons) {
    struct Case {
        const char* setup;  // run in the lead after origin moved one commit touching a.txt
        const char* reason;
    };
    // The last case leaves `s.txt` staged as well as a merge open, and the merge is the reason
    // that must be named. The dirty case works because `a.txt` is also the file that origin's
    // commit changes.
    const Case cases[] = {
        {"echo l > l.txt && git add l.txt && git commit -qm local",
         "local `main` carries 1 commit(s) `origin/main` does not"},
        {"echo dirty >> a.txt", "1 uncommitted file(s) are among the ones the fast-forward must overwrite"},
        {"git checkout -q -b elsewhere", "`main` is not the branch checked out in "},
        {"git checkout -q -b side && echo s > s.txt && git add s.txt && git commit -qm s && git checkout -q main && "
         "git merge -q --no-ff --no-commit side",
         "a merge is already in progress in the shared checkout"},
    };
    for (const Case& c : cases) {
        // Each setup leaves the checkout on another branch, dirty or in mid-merge, so no two cases
        // can share a repository.
        Repo repo;
        repo.advance_origin(1, "a.txt");
        sh(repo.lead, c.setup);
        std::string text = refresh_text(repo.lead);
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.setup << "\n" << text;
        EXPECT_TRUE(text.starts_with("⚠ could not refresh the shared local base — ")) << text;
    }
}

TEST(CrewBase, RefreshOfADeadOrHostileRemote) {
    Repo repo;
    sh(repo.lead, "git remote set-url origin /nowhere/at/all");
    EXPECT_NE(refresh_text(repo.lead).find("the fetch failed ("), std::string::npos);
    // Git would read a base that begins with dashes as an option, and `--upload-pack` names a
    // program to run during a fetch. The name must therefore be refused before it reaches git, and
    // the absence of `x` at the end shows that `touch` did not run.
    auto r = refresh_shared_base(repo.lead, "--upload-pack=touch x");
    // `get_if` gives null when the result holds another alternative, so the assertion has to come
    // before `n` is read.
    auto* n = std::get_if<BaseRefresh::NotRefreshed>(&r.v);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->why.starts_with("REFUSING: base `--upload-pack=touch x`")) << n->why;
    EXPECT_FALSE(std::filesystem::exists(repo.lead / "x"));
}

}  // namespace
}  // namespace tarn::crew
