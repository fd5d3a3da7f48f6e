// A folder's git directory, worktree link and repository, read from the files: plain checkouts,
// pointer files (absolute, relative, padded), and the ones that name nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/git.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;

TEST(Git, GitDirAndWorktreeLinkOfEachKindOfFolder) {
    test::TempDir top;
    const fs::path main = top / "main";
    fs::create_directories(main / ".git/worktrees/feat");
    const fs::path bare = top / "bare.git";
    fs::create_directories(bare / "worktrees/w2");

    auto pointer = [&](const std::string& name, const std::string& text) {
        fs::create_directories(top / name);
        test::write_file(top / name / ".git", text);
        return top / name;
    };
    const fs::path absolute = pointer("abs", "gitdir: " + (main / ".git/worktrees/feat").string() + "\n");
    const fs::path relative = pointer("rel", "\n  gitdir: ../main/.git/worktrees/feat/  \n");
    const fs::path of_bare = pointer("ofbare", "gitdir: ../bare.git/worktrees/w2\n");
    const fs::path submodule = pointer("sub", "gitdir: ../main/.git/modules/lib\n");
    const fs::path dangling = pointer("dangling", "gitdir: /nowhere/worktrees/x\n");
    const fs::path malformed = pointer("malformed", "not a pointer\n");
    const fs::path blank = pointer("blank", "gitdir:   \n");
    fs::create_directories(top / "none");

    struct Case {
        fs::path folder;
        std::optional<fs::path> gitdir;
        std::optional<std::string> name;  // the worktree's, when it is one
        fs::path repository;
    };
    const Case cases[] = {
        {main, main / ".git", std::nullopt, {}},
        {absolute, main / ".git/worktrees/feat", "feat", main},
        {relative, main / ".git/worktrees/feat", "feat", main},
        {of_bare, bare / "worktrees/w2", "w2", bare},
        {submodule, main / ".git/modules/lib", std::nullopt, {}},
        {dangling, fs::path("/nowhere/worktrees/x"), std::nullopt, {}},
        {malformed, std::nullopt, std::nullopt, {}},
        {blank, std::nullopt, std::nullopt, {}},
        {top / "none", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(git_dir_of(c.folder), c.gitdir) << c.folder;
        auto link = worktree_link_of(c.folder);
        ASSERT_EQ(link.has_value(), c.name.has_value()) << c.folder;
        if (!link) continue;
        EXPECT_EQ(link->name, *c.name) << c.folder;
        EXPECT_EQ(link->repository, c.repository) << c.folder;
        EXPECT_EQ(link->gitdir, *c.gitdir) << c.folder;
    }
}

TEST(Git, RepositoryRootIsTheNearestFolderWithGitOrTheMarker) {
    test::TempDir top;
    const fs::path repo = top / "repo";
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "a/b/c");
    fs::create_directories(repo / "a/.tarnkit");
    const fs::path tree = top / "tree";
    fs::create_directories(tree / "x");
    test::write_file(tree / ".git", "gitdir: ../repo/.git/worktrees/t\n");
    // A `.git` of another kind (here a dangling link) is no repository.
    const fs::path odd = top / "odd";
    fs::create_directories(odd);
    fs::create_symlink(top / "missing", odd / ".git");

    EXPECT_EQ(repository_root(repo / "a/b/c"), repo);
    EXPECT_EQ(repository_root(repo / "a/b/c", kRepositoryWalkLevels, ".tarnkit"), repo / "a");
    EXPECT_EQ(repository_root(repo / "a/b/c", 1), std::nullopt);  // c and b only
    EXPECT_EQ(repository_root(repo / "a/b/c", 3), repo);
    EXPECT_EQ(repository_root(tree / "x"), tree);
    EXPECT_EQ(repository_root(odd, 0), std::nullopt);
}

TEST(Git, ProjectRootOf) {
    test::TempDir top;
    const fs::path main = top / "main";
    fs::create_directories(main / ".git/worktrees/feat");
    fs::create_directories(main / "src/deep");
    EXPECT_EQ(project_root_of(main / "src/deep"), main);
    const fs::path wt = top / "wt";
    fs::create_directories(wt / "sub");
    test::write_file(wt / ".git", "gitdir: " + (main / ".git/worktrees/feat").string() + "\n");
    EXPECT_EQ(project_root_of(wt), main);
    // A folder below a linked worktree stands for the main checkout too.
    EXPECT_EQ(project_root_of(wt / "sub"), main);
    const fs::path lone = top / "lone";
    fs::create_directories(lone / ".tarnkit/x");
    EXPECT_EQ(project_root_of(lone / ".tarnkit/x"), lone);
    EXPECT_EQ(project_root_of("relative/none"), fs::path("relative/none"));
}

// HEAD from the files alone: a linked worktree whose branch is only in the main repository's
// packed-refs, the packed file's header and peeled lines, a detached HEAD and an unborn branch.
TEST(Git, HeadReadThroughCommonDirAndPackedRefs) {
    test::TempDir top;
    const fs::path main = top / "main", wt = top / "wt";
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    fs::create_directories(main / ".git/worktrees/wt");
    fs::create_directories(main / ".git/refs/heads");
    fs::create_directories(wt);
    test::write_file(main / ".git/HEAD", "ref: refs/heads/main\n");
    test::write_file(main / ".git/refs/heads/main", a + "\n");
    test::write_file(main / ".git/packed-refs", "# pack-refs with: peeled fully-peeled sorted\n" + b +
                                                    " refs/tags/v1\n^" + c + "\n" + c + " refs/heads/feat\n");
    test::write_file(main / ".git/worktrees/wt/HEAD", "ref: refs/heads/feat\n");
    test::write_file(main / ".git/worktrees/wt/commondir", "../..\n");
    test::write_file(wt / ".git", "gitdir: " + (main / ".git/worktrees/wt").string() + "\n");

    EXPECT_EQ(git_head_read(main), a);
    EXPECT_EQ(git_head_read(wt), c);
    EXPECT_EQ(git_common_dir_of(main / ".git/worktrees/wt"), main / ".git/worktrees/wt/../..");
    const auto packed = git_packed_refs(main / ".git");
    ASSERT_EQ(packed.size(), 2u);  // the header and the peeled line are not refs
    EXPECT_EQ(packed[0], (std::pair<std::string, std::string>{b, "refs/tags/v1"}));

    test::write_file(main / ".git/worktrees/wt/HEAD", "ref: refs/heads/unborn\n");
    EXPECT_EQ(git_head_read(wt), std::nullopt);
    test::write_file(main / ".git/worktrees/wt/HEAD", "  " + b + "\n");
    EXPECT_EQ(git_head_read(wt), b);
    EXPECT_EQ(git_head_read(top / "nowhere"), std::nullopt);
}

// A repository's files are the repository's to plant: whatever is at the name of a pointer file
// or of HEAD is neither waited on, followed nor read whole, and reads as nothing there.
TEST(Git, PlantedPointerAndHeadReadAsUnreadable) {
    test::TempDir top;
    const fs::path main = top / "main";
    const std::string a(40, 'a');
    fs::create_directories(main / ".git/worktrees/wt");
    const fs::path outside = top / "outside";
    for (test::Planted kind : test::kPlanted) {
        const fs::path wt = top / "wt";
        fs::remove_all(wt);
        fs::create_directories(wt);
        fs::remove_all(main / ".git/worktrees/wt/HEAD");
        // Outside the tree lies what a followed link would have read.
        test::write_file(outside, "gitdir: " + (main / ".git/worktrees/wt").string() + "\n");
        test::plant(wt / ".git", kind, outside, 1u << 20);
        std::optional<test::FifoRelease> release;
        if (kind == test::Planted::fifo) release.emplace(wt / ".git");
        // A folder there is a repository's own git directory, as git takes it.
        EXPECT_EQ(git_dir_of(wt), kind == test::Planted::directory ? std::optional(wt / ".git") : std::nullopt);
        EXPECT_FALSE(worktree_link_of(wt).has_value());
        release.reset();

        fs::remove_all(wt / ".git");
        test::write_file(wt / ".git", "gitdir: " + (main / ".git/worktrees/wt").string() + "\n");
        test::write_file(outside, a + "\n");
        test::plant(main / ".git/worktrees/wt/HEAD", kind, outside, 1u << 20);
        if (kind == test::Planted::fifo) release.emplace(main / ".git/worktrees/wt/HEAD");
        EXPECT_EQ(git_head_read(wt), std::nullopt);
    }
    // The same folder with ordinary files reads.
    fs::remove_all(main / ".git/worktrees/wt/HEAD");
    test::write_file(main / ".git/worktrees/wt/HEAD", a + "\n");
    EXPECT_EQ(git_head_read(top / "wt"), a);
}

}  // namespace
}  // namespace tarn
