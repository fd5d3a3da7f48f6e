// The tree census and the transcript carry-out helpers: links reported and never walked, stores
// told apart by whether an importer can read them, the rescue root's refusals, and copies that
// count only what they copied.
#include <gtest/gtest.h>

#include <unistd.h>

#include "crew/members/census.hpp"
#include "crew/gitfixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using gitfix::put;

// Builds small trees in a temporary directory and compares what the census, the session lookup and
// the copy helper report with hand-counted files and bytes. Symlinks run through several cases:
// the census lists them with a target and an inside or outside flag, but they add no files, bytes
// or stores, and a copy leaves them behind. The remaining cases set HOME for the length of a block
// or call path and size helpers on literal values. Each tree belongs to its own test, so the cases
// share no state.
TEST(CrewCensus, LinksAreReportedNeverWalked) {
    test::TempDir tmp;
    const fs::path lead = tmp / "lead", wt = tmp / "wt";
    put(lead / "node_modules/pkg/index.js", "module.exports = 1;\n");
    put(wt / "a/file.txt", "12345");
    put(wt / "c", "x");
    fs::create_directory_symlink(lead / "node_modules", wt / "node_modules");
    fs::create_symlink("../c", wt / "a/b");              // inside the root
    fs::create_symlink("../../x", wt / "a/up");           // climbs out
    fs::create_symlink("/nonexistent/thing", wt / "dangling");
    // A link whose lexical target looks inside but resolves outside is outside.
    fs::create_directory_symlink(lead, wt / "a/lead");
    fs::create_symlink("lead/node_modules", wt / "a/through");

    TreeCensus c = tree_census(wt);
    EXPECT_EQ(c.files, 2u);  // node_modules' file is never counted
    EXPECT_EQ(c.bytes, 6u);
    EXPECT_EQ(c.bytes_total, 6u);
    EXPECT_EQ(c.names, (std::vector<std::string>{"a", "c", "dangling", "node_modules"}));
    std::map<std::string, std::pair<fs::path, bool>> got;
    for (const auto& s : c.symlinks) got[s.link.lexically_relative(wt).string()] = {s.target, s.outside};
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got["node_modules"], std::make_pair(lead / "node_modules", true));
    EXPECT_EQ(got["a/b"], std::make_pair(wt / "c", false));
    EXPECT_EQ(got["a/up"], std::make_pair(tmp.path() / "x", true));
    EXPECT_TRUE(got["dangling"].second);
    EXPECT_TRUE(got["a/lead"].second);
    EXPECT_EQ(got["a/through"].first, wt / "a/lead/node_modules");
    EXPECT_TRUE(got["a/through"].second);
    EXPECT_EQ(c.outside_links(), 5u);

    // A root that is itself a link is that link alone: nothing behind it is measured.
    fs::create_directory_symlink(wt, tmp / "alias");
    TreeCensus a = tree_census(tmp / "alias");
    ASSERT_EQ(a.symlinks.size(), 1u);
    EXPECT_EQ(a.symlinks[0].target, wt);
    EXPECT_TRUE(a.symlinks[0].outside);
    EXPECT_EQ(a.files, 0u);
    EXPECT_TRUE(a.names.empty());
}

// Four folders and a link sit under `.quarn` directories, one of them nested below `sub`, and only
// three may come back as stores. What makes a store importable is a `session.json`, either
// directly inside it or under `sessions/<id>/`.
TEST(CrewCensus, TranscriptStores) {
    test::TempDir tmp;
    const fs::path wt = tmp / "wt";
    put(wt / ".quarn/s1/session.json", "{}");
    put(wt / ".quarn/s1/t.jsonl", "turn\n");
    put(wt / ".quarn/s2/deep/t.jsonl", "turn\n");
    fs::create_directories(wt / ".quarn/s3");  // empty: no store
    put(wt / "sub/.quarn/s4/sessions/a/session.json", "{}");
    fs::create_directory_symlink(wt / ".quarn/s1", wt / ".quarn/s5");  // a link is never a store

    TreeCensus c = tree_census(wt);
    ASSERT_EQ(c.stores.size(), 3u);
    EXPECT_EQ(c.stores[0].name, "s1");
    EXPECT_TRUE(c.stores[0].importable);
    EXPECT_EQ(c.stores[0].files, 2u);
    // Two bytes of `{}` and five of `turn` with its newline make 7.
    EXPECT_EQ(c.stores[0].bytes, 7u);
    EXPECT_EQ(c.stores[1].name, "s2");
    // s2 holds a transcript but no `session.json`. It must still be listed, since leaving it out
    // would hide a transcript that no importer can pick up.
    EXPECT_FALSE(c.stores[1].importable);
    EXPECT_EQ(c.stores[2].name, "s4");
    EXPECT_TRUE(c.stores[2].importable);
    // The stores' files are counted with everything else.
    EXPECT_EQ(c.files, 4u);
}

TEST(CrewCensus, LegacySessionDirs) {
    test::TempDir tmp;
    // `b` is written before `a`, so the expected order shows that the result is sorted. `c` has no
    // `session.json` and is left out.
    put(tmp / "many/sessions/b/session.json", "{}");
    put(tmp / "many/sessions/a/session.json", "{}");
    fs::create_directories(tmp / "many/sessions/c");
    put(tmp / "one/session.json", "{}");
    auto many = legacy_session_dirs(tmp / "many");
    ASSERT_TRUE(many);
    EXPECT_EQ(*many, (std::vector<fs::path>{tmp / "many/sessions/a", tmp / "many/sessions/b"}));
    auto one = legacy_session_dirs(tmp / "one");
    ASSERT_TRUE(one);
    // A `session.json` directly in the folder makes the folder itself the one session.
    EXPECT_EQ(*one, std::vector<fs::path>{tmp / "one"});
    auto missing = legacy_session_dirs(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with((tmp / "missing").string() + ": ")) << missing.error().message;
}

TEST(CrewCensus, RescueRootAndNames) {
    {
        test::ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(rescue_root().error().message,
                  "HOME is not set, so there is no durable directory to carry a transcript to");
    }
    {
        // A relative HOME would make the rescue folder depend on the directory the command was
        // started in, so it is refused and not resolved.
        test::ScopedEnv home("HOME", "rel/home");
        EXPECT_EQ(rescue_root().error().message, "HOME is not an absolute path: rel/home");
    }
    {
        test::ScopedEnv home("HOME", "/h");
        EXPECT_EQ(*rescue_root(), fs::path("/h/.tarn/rescued-transcripts"));
    }
    // The first attempt uses the plain name; a number is added only from a later attempt on, as in
    // `wt-s2-3`.
    EXPECT_EQ(rescue_dir_name("wt", "s2", 1), "wt-s2");
    EXPECT_EQ(rescue_dir_name("wt", "s2", 3), "wt-s2-3");
}

TEST(CrewCensus, CopyTreeCountsWhatItCopiedAndSkipsLinks) {
    test::TempDir tmp;
    put(tmp / "src/a", "aaa");
    put(tmp / "src/d/b", "bb");
    put(tmp / "outside/secret", "never copied");
    fs::create_directory_symlink(tmp / "outside", tmp / "src/link");
    // `dst` does not exist yet, so the copy has to create the parent folders as well.
    auto n = copy_tree(tmp / "src", tmp / "dst/nested");
    ASSERT_TRUE(n) << n.error().message;
    // Two files of 3 and 2 bytes. The next check counts the copied tree again from disk, so the
    // returned totals cannot merely echo the source.
    EXPECT_EQ(*n, (FileTotals{2, 5}));
    EXPECT_EQ(dir_file_totals(tmp / "dst/nested"), (FileTotals{2, 5}));
    // `symlink_status` looks at the entry itself, so even a copied link with a missing target
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst/nested/link")));

    // An unreadable file ends the copy with an error (root reads anything, so only as a user).
    if (::geteuid() != 0) {
        fs::permissions(tmp / "src/d/b", fs::perms::none);
        auto bad = copy_tree(tmp / "src", tmp / "dst2");
        EXPECT_FALSE(bad);
    }
    discard_dir(tmp / "dst");
    EXPECT_FALSE(fs::exists(tmp / "dst"));
    EXPECT_TRUE(fs::exists(tmp / "outside/secret"));
}

TEST(CrewCensus, SizesAndPaths) {
    // The unit is chosen from the byte count before rounding. 1048575 is one byte short of a
    // megabyte, so it stays in KB and rounds up to 1024 KB; 1073741823 becomes 1024.0 MB in the
    // same way. KB has no decimals, MB one and GB two.
    const std::pair<uint64_t, std::string> sizes[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1 KB"},
        {1048575, "1024 KB"}, {1048576, "1.0 MB"},       {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"}, {5368709120ULL, "5.00 GB"},
    };
    for (const auto& [n, text] : sizes) EXPECT_EQ(human_size(n), text) << n;

    EXPECT_EQ(lexical_normal("/r/a/../c"), fs::path("/r/c"));
    EXPECT_EQ(lexical_normal("/../../x"), fs::path("/x"));  // never above the root
    EXPECT_EQ(lexical_normal("/r/./a//b/"), fs::path("/r/a/b"));
    EXPECT_TRUE(path_within("/r/a/b", "/r/a"));
    EXPECT_TRUE(path_within("/r/a", "/r/a"));
    // A plain prefix test would accept this pair, because `/r/ab` begins with the text `/r/a`.
    EXPECT_FALSE(path_within("/r/ab", "/r/a"));  // whole components only
    EXPECT_TRUE(volume_free_bytes("/").has_value());
    EXPECT_FALSE(volume_free_bytes("/no/such/volume/path").has_value());
}

}  // namespace
}  // namespace tarn::crew
