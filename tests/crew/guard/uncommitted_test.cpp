// Which asked paths the live siblings' worktrees hold as uncommitted work. For each state a sibling
// can be in, the answer read from its index and HEAD must hold exactly the paths the hook's reading
// of `git status` holds there, and it must come without git wherever the index settles it (else
// the one-pass answer would quietly be the slow one).
#include <gtest/gtest.h>

#include <tuple>

#include "crew/gitfixture.hpp"
#include "crew/guard/uncommitted.hpp"
#include "support/testing.hpp"

namespace tarn::crew::guard {
namespace {

namespace fs = std::filesystem;
using gitfix::sh;

// The asked paths in the hook's form; "with\001line" is a path with a line feed in it.
const std::vector<std::string> kAsked = {"a.txt",  "dir/b.txt", "new.txt", "sp ace.txt", "x -> y",
                                         "run.sh", "tab\there", "with\001line", "y\""};

struct Case {
    std::string name, script;
    bool settled;  // answered from the index, without git
};

std::vector<std::pair<size_t, size_t>> pairs(const std::vector<HeldRow>& rows) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const auto& r : rows) out.emplace_back(r.tree, r.path);
    return out;
}

TEST(GuardUncommitted, EachSiblingStateIsHeldExactlyAsGitStatusHoldsIt) {
    gitfix::Repo repo;
    sh(repo.lead,
       "mkdir dir && echo b > dir/b.txt && echo s > 'sp ace.txt' && echo x > 'x -> y' && echo r > run.sh\n"
       "printf t > \"$(printf 'tab\\there')\" && echo q > 'y\"'\n"
       "git add -A && git commit -qm files\n");
    const std::vector<Case> cases = {
        {"clean", "", true},
        {"staged change", "echo 2 >> a.txt && git add a.txt", true},
        {"staged new file", "echo n > new.txt && git add new.txt", true},
        {"removed", "git rm -q dir/b.txt", true},
        {"deleted, not staged", "rm a.txt", true},
        {"mode staged", "chmod +x run.sh && git add run.sh", true},
        {"quoted names", "echo 2 >> 'sp ace.txt' && echo 2 >> 'x -> y' && echo 2 >> 'y\"' && git add -A", true},
        {"control character", "echo 2 >> \"$(printf 'tab\\there')\" && git add -A", true},
        {"version 4 index", "git update-index --index-version 4 && echo 3 >> a.txt && git add a.txt", true},
        // The branch's commit is read from its ref files: packing moves every earlier case's branch into
        // packed-refs, and this branch's newer loose ref must win over its packed one (a stale commit
        // would hold a.txt as changed).
        {"branch tip newer than its packed ref",
         "git pack-refs --all && echo 2 >> a.txt && git commit -qam tip && touch -d '1 hour ago' a.txt && "
         "git update-index -q --refresh",
         true},
        {"modified, not staged", "echo 2 >> a.txt", false},
        {"untracked", "echo n > new.txt", false},
        {"ignored", "echo n > new.txt && echo new.txt > .gitignore", false},
        {"line feed in a name", "printf l > \"$(printf 'with\\nline')\"", false},
        // A new file beside a removed one: rename detection pairs them, so only git can say which.
        {"staged rename", "git mv a.txt new.txt", false},
        {"asked path is a directory here", "mkdir new.txt && echo f > new.txt/f", false},
        {"split index", "git update-index --split-index && echo 4 >> a.txt && git add a.txt", false},
        {"conflict", "git update-index --index-info <<EOF\n"
                     "100644 $(git rev-parse HEAD:a.txt) 1\ta.txt\n"
                     "100644 $(git rev-parse HEAD:a.txt) 2\ta.txt\nEOF", false},
    };
    std::vector<std::string> trees;
    for (size_t i = 0; i < cases.size(); ++i) {
        const fs::path w = repo.tmp / ("w" + std::to_string(i));
        sh(repo.lead, "git worktree add -q -b w" + std::to_string(i) + " " + w.string());
        // Files older than their index, as in any tree not checked out this second.
        sh(w, "find . -path ./.git -prune -o -exec touch -h -d '1 hour ago' {} + && git update-index -q --refresh\n" +
                  cases[i].script);
        trees.push_back(w.string());
    }
    const fs::path common = repo.lead / ".git";

    // HEAD's directories come from the repository's own store, loose or packed: git is asked for
    // no object, and only where a tree is not settled does `git status` run.
    const fs::path calls = repo.tmp / "git-calls";
    gitfix::FakeGit logged("echo \"$*\" >> '" + calls.string() + "'\nexec /usr/bin/git \"$@\"");
    const auto loose = tree_statuses(common, trees, kAsked);
    sh(repo.lead, "git repack -qad");
    const auto statuses = tree_statuses(common, trees, kAsked);
    const std::string asked = test::read_file(calls);
    EXPECT_EQ(asked.find("cat-file"), std::string::npos) << asked;
    ASSERT_EQ(loose.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(loose[i].lines, statuses[i].lines) << cases[i].name;
    ASSERT_EQ(statuses.size(), cases.size());
    std::vector<HeldRow> fast, slow;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(statuses[i].from_git, !cases[i].settled) << cases[i].name;
        std::vector<HeldRow> a, b;
        held_rows(i, statuses[i].lines, kAsked, a);
        held_rows(i, git_status_lines(trees[i], kAsked), kAsked, b);
        EXPECT_EQ(pairs(a), pairs(b)) << cases[i].name;
        fast.insert(fast.end(), a.begin(), a.end());
        slow.insert(slow.end(), b.begin(), b.end());
    }
    // Something is held at all, so the comparison above is not between two empty answers.
    EXPECT_GT(slow.size(), 8u);
    EXPECT_EQ(pairs(uncommitted(common, trees, kAsked)), pairs(fast));
}

TEST(GuardUncommitted, ATreeOfAnotherRepositoryOrAnUnreadableOneIsAskedOfGit) {
    gitfix::Repo repo, other;
    sh(repo.lead, "git worktree add -q -b mine ../mine");
    sh(other.lead, "git worktree add -q -b theirs ../theirs && cd ../theirs && echo 2 >> a.txt && git add a.txt");
    // A tree named through a link is still this repository's, and is answered without git.
    sh(repo.tmp / "mine", "find . -path ./.git -prune -o -exec touch -h -d '1 hour ago' {} + && git update-index -q --refresh");
    fs::create_directory_symlink(repo.tmp / "mine", repo.tmp / "linked");
    const std::vector<std::string> trees = {(repo.tmp / "mine").string(), (other.tmp / "theirs").string(),
                                            (repo.tmp / "nowhere").string(), (repo.tmp / "linked").string()};
    const auto statuses = tree_statuses(repo.lead / ".git", trees, {"a.txt"});
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_TRUE(statuses[1].from_git);
    EXPECT_TRUE(statuses[2].from_git);
    EXPECT_TRUE(statuses[2].lines.empty());
    EXPECT_FALSE(statuses[0].from_git);
    EXPECT_FALSE(statuses[3].from_git);
    EXPECT_EQ(pairs(uncommitted(repo.lead / ".git", trees, {"a.txt"})), (std::vector<std::pair<size_t, size_t>>{{1, 0}}));
}

TEST(GuardUncommitted, StatusLinesAreReadAsTheHookReadsThem) {
    const std::vector<std::string> asked = {"a", "b c", "d\"", "e"};
    std::vector<HeldRow> rows;
    held_rows(4, {" M a", "?? \"b c\"", "R  x -> e", "?? \"c -> d\"", "A  \"q\\tr\"", "ab"}, asked, rows);
    EXPECT_EQ(pairs(rows), (std::vector<std::pair<size_t, size_t>>{{4, 0}, {4, 1}, {4, 3}, {4, 2}}));
}

// The hook's three questions answered at once, as the hook asks them path by path: a sibling's area
// first, then a claim (either link name) naming a live sibling, and a worktree's uncommitted work
// only when nothing above holds any path. A claim of this child's own, or of one not live, holds
// nothing; the own claim under the written name is reported as this child's.
TEST(GuardHeld, AreasThenLiveClaimsThenWorktrees) {
    gitfix::Repo repo;
    const fs::path w = repo.tmp / "w";
    sh(repo.lead, "git worktree add -q -b w " + w.string());
    sh(w, "echo 2 >> a.txt && git add a.txt");
    const fs::path common = repo.lead / ".git";
    const fs::path claims = common / "tarnkit-crew-claims";
    fs::create_directories(claims);
    fs::create_symlink("B", claims / "docs%claimed.md");  // the older name form, still read
    fs::create_symlink("me", claims / "%=docs%-mine.md");
    fs::create_symlink("gone", claims / "%=a.txt");
    HeldInput in{common, "me", {{"B", w.string(), {"src/b/*"}}}, {"docs/mine.md", "docs/claimed.md", "src/b/x", "a.txt"}};

    HeldAnswer a = held(in);
    ASSERT_EQ(a.rows.size(), 2u);
    EXPECT_EQ((std::tuple{a.rows[0].path, a.rows[0].sibling, a.rows[0].why}), (std::tuple{size_t(1), size_t(0), HeldWhy::Claim}));
    EXPECT_EQ((std::tuple{a.rows[1].path, a.rows[1].why, a.rows[1].glob}), (std::tuple{size_t(2), HeldWhy::Area, std::string("src/b/*")}));
    EXPECT_EQ(a.mine, std::vector<size_t>{0});

    // Nothing held by area or claim: the worktree's staged a.txt is, and only it.
    in.listed = {"docs/mine.md", "a.txt"};
    a = held(in);
    ASSERT_EQ(a.rows.size(), 1u);
    EXPECT_EQ((std::tuple{a.rows[0].path, a.rows[0].sibling, a.rows[0].why}), (std::tuple{size_t(1), size_t(0), HeldWhy::Uncommitted}));
}

}  // namespace
}  // namespace tarn::crew::guard
