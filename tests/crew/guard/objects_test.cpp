// The repository's objects as git gives them, read from its own store: loose, packed whole, and
// packed as deltas of either kind. Where the reader cannot be sure (objects borrowed or replaced,
// an object it cannot find or inflate), it must give nothing, so that git is asked instead.
#include <gtest/gtest.h>

#include "crew/gitfixture.hpp"
#include "crew/guard/objects.hpp"
#include "support/testing.hpp"

namespace tarn::crew::guard {
namespace {

namespace fs = std::filesystem;
using gitfix::sh;

// Every object of the repository, against git's own answer for each.
void expect_all_as_git(const fs::path& repo, const std::string& what) {
    ObjectStore store(repo / ".git");
    std::string_view answer;
    const std::string batch = sh(repo, "git rev-list --objects --all | cut -d' ' -f1 | git cat-file --batch");
    answer = batch;
    size_t seen = 0;
    while (!answer.empty()) {
        const size_t nl = answer.find('\n');
        ASSERT_NE(nl, std::string_view::npos);
        const auto head = split(answer.substr(0, nl), ' ');
        ASSERT_EQ(head.size(), 3u) << answer.substr(0, nl);
        const size_t size = std::stoul(head[2]);
        const std::string_view body = answer.substr(nl + 1, size);
        answer.remove_prefix(nl + 1 + size + 1);
        auto got = store.read(head[0]);
        ASSERT_TRUE(got) << what << ": " << head[1] << " " << head[0];
        EXPECT_EQ(got->type, head[1]) << what << ": " << head[0];
        EXPECT_EQ(got->body, body) << what << ": " << head[1] << " " << head[0];
        ++seen;
    }
    EXPECT_GT(seen, 40u) << what;
}

TEST(GuardObjects, LoosePackedAndDeltifiedObjectsReadAsGitReadsThem) {
    gitfix::Repo repo;
    // Trees that differ a little from commit to commit, so a repack stores most as deltas; one
    // large file so that a body spans several of the reader's pieces.
    sh(repo.lead,
       "mkdir -p src/deep/er docs\n"
       "i=0; while [ $i -lt 12 ]; do\n"
       "  for f in a b c d e f g h; do echo \"$f $i\" > src/deep/er/$f.txt; done\n"
       "  echo $i >> docs/log.md; touch src/n$i.rs\n"
       "  git add -A && git commit -qm \"step $i\"; i=$((i+1))\n"
       "done\n"
       "head -c 300000 /dev/urandom | od -An -tx1 > big.txt && git add big.txt && git commit -qm big\n");
    expect_all_as_git(repo.lead, "loose");

    sh(repo.lead, "git repack -qadf --depth=50 --window=50 && git prune-packed");
    const std::string chains = sh(repo.lead, "git verify-pack -v .git/objects/pack/*.idx | grep -c 'chain length' || true");
    EXPECT_NE(trim(chains), "0") << "the pack holds no delta, so deltas are not being read";
    expect_all_as_git(repo.lead, "packed, offset deltas");

    sh(repo.lead, "git -c repack.useDeltaBaseOffset=false -c pack.useDeltaBaseOffset=false repack -qadf --depth=50 --window=50");
    expect_all_as_git(repo.lead, "packed, deltas by id");
}

TEST(GuardObjects, WhatOnlyGitCanAnswerIsNotAnswered) {
    gitfix::Repo repo;
    const std::string head = std::string(trim(sh(repo.lead, "git rev-parse HEAD")));
    const std::string blob = std::string(trim(sh(repo.lead, "git rev-parse HEAD:a.txt")));
    const fs::path objects = repo.lead / ".git" / "objects";
    EXPECT_TRUE(ObjectStore(repo.lead / ".git").read(head));

    // Not there at all, or not an id.
    EXPECT_FALSE(ObjectStore(repo.lead / ".git").read(std::string(40, '0')));
    EXPECT_FALSE(ObjectStore(repo.lead / ".git").read("HEAD"));

    // Borrowed objects: this store cannot see what git would find elsewhere.
    test::write_file(objects / "info" / "alternates", (repo.origin / "objects").string() + "\n");
    EXPECT_FALSE(ObjectStore(repo.lead / ".git").read(head));
    fs::remove(objects / "info" / "alternates");

    // Replaced objects: git would give the replacement.
    sh(repo.lead, "git replace -f " + blob + " $(echo other | git hash-object -w --stdin)");
    EXPECT_FALSE(ObjectStore(repo.lead / ".git").read(blob));
    sh(repo.lead, "git pack-refs --all");
    EXPECT_FALSE(fs::exists(repo.lead / ".git" / "refs" / "replace" / blob));
    EXPECT_FALSE(ObjectStore(repo.lead / ".git").read(blob));
    sh(repo.lead, "git replace -d " + blob + " && rm -rf .git/refs/replace && git pack-refs --all");
    EXPECT_TRUE(ObjectStore(repo.lead / ".git").read(blob));

    // A damaged loose object.
    const fs::path loose = objects / blob.substr(0, 2) / blob.substr(2);
    fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write);
    test::write_file(loose, "not zlib at all");
    EXPECT_FALSE(ObjectStore(repo.lead / ".git").read(blob));
    fs::remove(loose);
    fs::create_symlink("/etc/passwd", loose);
    EXPECT_FALSE(ObjectStore(repo.lead / ".git").read(blob));
}

}  // namespace
}  // namespace tarn::crew::guard
