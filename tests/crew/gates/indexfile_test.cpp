#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "crew/gates/indexfile.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew::indexfile {
namespace {
namespace fs = std::filesystem;
using gitfix::sh;

std::string names_of(const Snapshot& s) {
    std::string out;
    for (const Entry& e : s.entries) (out += s.name(e)).push_back('\0');
    return out;
}

// Each index format git writes is read to the names `git ls-files --cached -z` prints, with the
// marks git keeps and the stat data it recorded; what this reader cannot read whole reads as nothing.
TEST(IndexFile, ReadsWhatGitListsInEveryFormat) {
    struct Case {
        const char* name;
        const char* setup;
        bool readable;
    };
    const Case cases[] = {
        {"format 2", "git update-index --index-version 2", true},
        {"format 3 (intent to add, skip-worktree)",
         "echo i > intent.txt && git add -N intent.txt && git update-index --skip-worktree keep.txt", true},
        {"format 4 (prefix-compressed names)", "git update-index --index-version 4", true},
        {"a conflict's three sides",
         "git checkout -q -b other && echo o > keep.txt && git commit -qam o && git checkout -q main && "
         "echo m > keep.txt && git commit -qam m && ! git merge -q other >/dev/null 2>&1",
         true},
        {"a split index", "git update-index --split-index", false},
        {"a sparse index", "git sparse-checkout init --cone --sparse-index && git sparse-checkout set dir", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gitfix::Repo repo;
        sh(repo.lead,
           "mkdir -p dir/deep other && echo k > keep.txt && echo s > 'with space' && echo d > dir/deep/x && "
           "echo o > other/y && printf 'n' > \"$(printf 'line\\nbreak')\" && git add -A && git commit -qm base\n" +
               std::string(c.setup));
        const auto path = locate(repo.lead);
        ASSERT_TRUE(path);
        const auto s = read(*path);
        ASSERT_EQ(s.has_value(), c.readable);
        if (!s) continue;
        EXPECT_EQ(s->names, sh(repo.lead, "git ls-files --cached -z"));
        EXPECT_EQ(names_of(*s), s->names);
        EXPECT_TRUE(s->refreshable);
        for (const Entry& e : s->entries) {
            const std::string name(s->name(e));
            const bool marked = name == "intent.txt" || (name == "keep.txt" && std::string(c.name).find("skip") !=
                                                                                    std::string::npos) ||
                                (name == "keep.txt" && std::string(c.name).starts_with("a conflict"));
            EXPECT_EQ(e.marked, marked) << name;
            EXPECT_TRUE(e.regular_file()) << name;
            if (name == "dir/deep/x") {
                struct stat st {};
                ASSERT_EQ(::stat((repo.lead / name).c_str(), &st), 0);
                EXPECT_EQ(e.mtime_sec, uint32_t(st.st_mtim.tv_sec));
                EXPECT_EQ(e.mtime_nsec, uint32_t(st.st_mtim.tv_nsec));
            }
        }
    }
}

TEST(IndexFile, RefusesWhatItCannotTrust) {
    gitfix::Repo repo;
    const auto path = locate(repo.lead);
    ASSERT_TRUE(path);
    const std::string good = tarn::test::read_file(*path);
    ASSERT_TRUE(parse(good));
    // Any byte changed fails the trailing hash; a cut file has no trailer to check.
    std::string flipped = good;
    flipped[20] ^= 1;
    EXPECT_FALSE(parse(flipped));
    EXPECT_FALSE(parse(good.substr(0, good.size() - 1)));
    EXPECT_FALSE(parse(""));

    // A held lock means git could not have written what its status refreshed.
    tarn::test::write_file(fs::path(*path).concat(".lock"), "");
    EXPECT_FALSE(read(*path)->refreshable);
    fs::remove(fs::path(*path).concat(".lock"));
    {
        tarn::test::ScopedEnv off("GIT_OPTIONAL_LOCKS", "0");
        EXPECT_FALSE(read(*path)->refreshable);
    }
    {
        tarn::test::ScopedEnv elsewhere("GIT_INDEX_FILE", (repo.tmp / "other-index").string());
        EXPECT_FALSE(locate(repo.lead));
    }
    // A folder inside the worktree is not its top: git would list only what lies beneath it.
    sh(repo.lead, "mkdir -p sub");
    EXPECT_FALSE(locate(repo.lead / "sub"));
    // A FIFO where the index belongs is refused, not waited on.
    fs::remove(*path);
    ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0);
    EXPECT_FALSE(read(*path));
}

// An index read ahead of a status is kept only while the path still leads to that very file,
// unchanged: one git renamed over it and one written into in place are both read again, and the
// lock is looked at when asked again, not when first read.
TEST(IndexFile, ReadAgainKeepsOnlyTheFileStillThere) {
    struct Case {
        const char* name;
        const char* change;  // run after the early read
    };
    const Case cases[] = {
        {"untouched", "true"},
        {"replaced by git's refresh", "touch -d '1 hour ago' a.txt && git update-index -q --refresh"},
        {"written in place",
         "touch -d '1 hour ago' a.txt && cp .git/index .git/new && GIT_INDEX_FILE=.git/new git update-index -q "
         "--refresh && cat .git/new > .git/index"},
        {"locked since", "touch .git/index.lock"},
    };
    auto mtimes = [](const Snapshot& s) {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const Entry& e : s.entries) out.emplace_back(std::string(s.name(e)), e.mtime_sec);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gitfix::Repo repo;
        const auto path = locate(repo.lead);
        ASSERT_TRUE(path);
        auto early = read_pinned(*path);
        ASSERT_TRUE(early);
        sh(repo.lead, c.change);
        auto again = read_again(std::move(*early), *path);
        auto fresh = read(*path);
        ASSERT_TRUE(again);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(mtimes(*again), mtimes(*fresh));
        EXPECT_EQ(again->written_sec, fresh->written_sec);
        EXPECT_EQ(again->refreshable, fresh->refreshable);
    }
}

}  // namespace
}  // namespace tarn::crew::indexfile
