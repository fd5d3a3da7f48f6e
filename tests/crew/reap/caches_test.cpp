// The build-cache census and reap: who owns each cache (link, name, cargo's recorded source
// directories), that nothing unread is concluded to be unused, that the removal re-checks and never
// follows a link, the bounded depfile reading and sizing, and the report's arithmetic.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>

#include "crew/gitfixture.hpp"
#include "crew/reap/cachereport.hpp"
#include "crew/reap/caches.hpp"
#include "support/testing.hpp"

namespace tarn::crew::reap {
namespace {

namespace fs = std::filesystem;
using gitfix::put;
using Clock = std::chrono::steady_clock;

// Dates every file and directory under `root` two hours back, so the activity window sees nothing.
void age_tree(const fs::path& root) {
    // The -h flag dates a symlink itself rather than what it points to, so a tree holding links,
    // even looping ones, can be aged without touching anything behind them. Two hours is well past
    // the 2700-second window the tests use.
    gitfix::sh(root, "find . -exec touch -h -d '2 hours ago' {} +");
}

// Plants the least a directory needs to pass for a cargo target: the .rustc_info.json marker, a
// depfile with one env-dep line per entry of manifest_dirs, and 100 bytes under incremental. Paths
// are written as given, so a caller can record trees that are gone, relative or unreachable.
void cargo_cache(const fs::path& dir, const std::vector<std::string>& manifest_dirs) {
    put(dir / ".rustc_info.json", "{}");
    std::string d = "out: src/lib.rs\n";
    for (const auto& m : manifest_dirs) d += "# env-dep:CARGO_MANIFEST_DIR=" + m + "\n";
    put(dir / "debug/deps/unit.d", d);
    put(dir / "debug/incremental/x/blob", std::string(100, 'x'));
}

// One cache root whose nine entries each aim at a particular verdict, beside a real repository
// with two linked worktrees. Members initialise in declaration order and each path builds on root,
// so root must stay after tmp and ahead of the rest. It is canonical because the tests compare
// whole paths with the ones git reports.
struct CacheFixture {
    test::TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    fs::path main = root / "main", wt1 = root / "wt1", other = root / "other";
    fs::path cache = root / "home/.cargo-local-target";
    fs::path deep_tree;
    CacheFixture() {
        fs::create_directories(main);
        gitfix::sh(main, "git init -q -b main . && git commit -q --allow-empty -m one && "
                         "git worktree add -q ../wt1 -b wt1 && git worktree add -q ../wt2 -b wt2");
        put(other / ".git/HEAD", "ref: x\n");  // a repository git does not list for this project
        fs::create_directories(other / "crate");
        // The recorded directory does not exist, yet the entry shares its name with a live
        // worktree, and the name match alone has to keep it.
        cargo_cache(cache / "wt1", {(root / "gone-dir").string()});
        cargo_cache(cache / "gone", {(root / "gone-dir/a").string(), (root / "gone-dir/b").string()});
        put(cache / "plain/file", "abc");
        // One recorded tree exists and the other is gone. The missing one must not outvote the
        // existing one, so this is no orphan.
        cargo_cache(cache / "foreign", {(other / "crate").string(), (root / "gone-dir").string()});
        cargo_cache(cache / "inside", {(wt1 / "crates/x").string()});
        fs::create_directories(wt1 / "crates/x");
        cargo_cache(cache / "silent", {"relative/path"});
        // Trees that cannot be looked at may be live: behind a link loop, and one whose `.git`
        // probe fails (its name would pass the longest path the system takes).
        fs::create_symlink("loop", root / "loop");
        // Probing through the self-referring link fails with an error that is not "does not
        // exist". If that failure were read as absence, both records would look gone and the entry
        // would become an orphan.
        cargo_cache(cache / "looped", {(root / "loop/tree").string(), (root / "gone-dir").string()});
        fs::path deep = root / "deep";
        while (deep.native().size() + 201 < 4090) deep /= std::string(200, 'd');
        // The loop stops with deep between 3889 and 4089 bytes, so this last name is 1 to 201
        // bytes long and brings the path to exactly 4091. Linux takes at most 4095 bytes before
        // the terminator: the directory itself can be created, but appending "/.git" makes 4096
        // and the probe fails.
        deep /= std::string(4091 - deep.native().size() - 1, 'e');
        fs::create_directories(deep);
        cargo_cache(cache / "deep", {deep.string()});
        deep_tree = deep;
        put(root / "precious/keep.txt", "keep");
        fs::create_directory_symlink(root / "precious", cache / "link");
        // Has to come last: anything written afterwards carries the current time and would count
        // as activity.
        age_tree(root);
    }
    std::vector<fs::path> worktrees() const { return cache_worktree_list(main); }
};

TEST(CacheCensus, ClassifiesEachCacheByWhatCouldBeRead) {
    CacheFixture f;
    const auto wts = f.worktrees();
    ASSERT_EQ(wts.size(), 3u);
    // The fixture's files are 7200 seconds old and the window is 2700, so recent writes mask no
    // verdict and "gone" can come out as an orphan.
    auto census = census_build_caches(f.root / "home", wts, std::chrono::seconds(2700), Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(census);
    ASSERT_EQ(census->size(), 1u);
    std::map<std::string, std::string> got;
    for (const auto& e : census->front().entries) got[e.name] = class_word(e.cls) + " | " + class_reason(e.cls);
    const std::map<std::string, std::string> want = {
        {"foreign", "UNKNOWN | the owning tree CANNOT be determined — " + f.other.string() +
                        " is not a worktree git lists; kept, not offered"},
        {"gone", "ORPHAN | cargo recorded " + (f.root / "gone-dir/a").string() +
                     " and that tree is gone; nothing written recently"},
        {"inside", "live | worktree " + f.wt1.string() + " is live"},
        {"link", "symlink | symlink -> " + (f.root / "precious").string()},
        {"plain", "not-a-cache | no .rustc_info.json or CACHEDIR.TAG — not shown to be a cargo target"},
        {"silent", "UNKNOWN | the owning tree CANNOT be determined — no cargo depfile here records a "
                   "CARGO_MANIFEST_DIR; kept, not offered"},
        {"looped", "UNKNOWN | the owning tree CANNOT be determined — " + (f.root / "loop/tree").string() +
                       " could not be examined: Too many levels of symbolic links; kept, not offered"},
        {"deep", "UNKNOWN | the owning tree CANNOT be determined — " + (f.deep_tree / ".git").string() +
                     " could not be examined: File name too long; kept, not offered"},
        {"wt1", "live | worktree " + f.wt1.string() + " is live"},  // by name, whatever cargo recorded
    };
    EXPECT_EQ(got, want);
    // Every entry is sized; the link counts nothing behind it.
    for (const auto& e : census->front().entries) EXPECT_TRUE(std::holds_alternative<uint64_t>(e.size)) << e.name;

    // A file written a minute ago makes the orphan active; no window skips the check.
    put(f.cache / "gone/debug/new.o", "x");
    const LiveSet live = live_set(wts);
    EXPECT_TRUE(std::holds_alternative<cachecls::Active>(
        classify_cache(f.cache / "gone", "gone", live, std::chrono::seconds(2700))));
    EXPECT_TRUE(std::holds_alternative<cachecls::Orphan>(classify_cache(f.cache / "gone", "gone", live, std::nullopt)));
}

TEST(CacheCensus, RootsComeFromHomeAndWorktreeLinksAndAnEmptyListConcludesNothing) {
    CacheFixture f;
    fs::create_directories(f.root / "shared/targets/wt1");
    fs::create_directories(f.wt1 / "connector");
    // The link text resolves from the link's own folder, wt1/connector. Two levels up is root, so
    // it leads to shared/targets/wt1, and the cache root expected below is the parent of that,
    // shared/targets.
    fs::create_symlink("../../shared/targets/wt1", f.wt1 / "connector/target");
    const auto wts = f.worktrees();
    auto roots = cache_roots(f.root / "home", wts);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].dir, f.cache);
    EXPECT_FALSE(roots[0].owner);
    EXPECT_EQ(roots[1].dir, f.root / "shared/targets");
    EXPECT_EQ(roots[1].owner, f.wt1);
    // The name "x" matches no worktree and the directory is empty, so the link from wt1 is all
    // that can make it owned.
    EXPECT_TRUE(std::holds_alternative<cachecls::Owned>(
        classify_cache(f.root / "shared/targets/wt1", "x", live_set(wts), std::nullopt)));

    // With no worktrees to compare against, live caches would look ownerless too, so the census
    // returns an error instead of a list of orphans.
    auto none = census_build_caches(f.root / "home", {}, std::nullopt, Clock::now() + std::chrono::seconds(20));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, empty_worktrees_error());
    // The reap applies the same guard itself: given an empty worktree list it reports the message
    // as a single kept entry, and "gone" stays on disk.
    auto outcome = reap_orphans({}, {}, std::nullopt, roots);
    ASSERT_EQ(outcome.kept.size(), 1u);
    EXPECT_EQ(kept_text(outcome.kept[0]), empty_worktrees_error());
    EXPECT_TRUE(fs::exists(f.cache / "gone"));
}

// A true census is taken and then padded with false orphans, so the outcome shows whether the reap
// classifies what it is offered again or believes the class it was handed.
TEST(CacheReap, RemovesOnlyWhatIsStillAnOrphanAndNeverThroughALink) {
    CacheFixture f;
    const auto wts = f.worktrees();
    const auto roots = cache_roots(f.root / "home", wts);
    auto census = census_build_caches(f.root / "home", wts, std::chrono::seconds(2700), Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(census);
    // Hand the reap orphans that are no longer orphans, or no longer there, as a stale census would.
    auto& entries = (*census)[0].entries;
    auto orphan_named = [&](const std::string& name) {
        CacheEntry e{uint64_t(0), f.cache / name, name, cachecls::Orphan{f.root / "gone-dir"}};
        entries.push_back(e);
    };
    orphan_named("link");     // a symlink: nothing removed through it
    orphan_named("wt1");      // live by name now
    orphan_named("missing");  // vanished
    // This path was never created and also lies outside the cache root. The expected text names
    // the root problem, so that check comes before the one for existence.
    entries.push_back({uint64_t(0), f.root / "elsewhere", "elsewhere", cachecls::Orphan{f.root}});

    ReapOutcome out = reap_orphans(*census, wts, std::chrono::seconds(2700), roots);
    ASSERT_EQ(out.reclaimed.size(), 1u);
    EXPECT_EQ(out.reclaimed[0].path, f.cache / "gone");
    EXPECT_GT(out.reclaimed[0].census.files, 0u);
    EXPECT_FALSE(fs::exists(f.cache / "gone"));
    // Apart from wt1, none of these was offered as an orphan, so the reap passes over them without
    // a line in kept. That is why the list expected below holds just the four planted entries.
    for (const char* kept_dir : {"wt1", "plain", "foreign", "silent", "looped", "deep"}) EXPECT_TRUE(fs::exists(f.cache / kept_dir)) << kept_dir;
    EXPECT_TRUE(fs::is_symlink(f.cache / "link"));
    EXPECT_TRUE(fs::exists(f.root / "precious/keep.txt"));

    std::vector<std::string> kept;
    for (const auto& k : out.kept) kept.push_back(kept_text(k));
    const std::vector<std::string> want = {
        (f.cache / "link").string() + " is a symlink -> " + (f.root / "precious").string() +
            " — a symlink holds nothing",
        "keeping " + (f.cache / "wt1").string() + ": worktree " + f.wt1.string() + " is live",
        (f.cache / "missing").string() + " is not there",
        (f.root / "elsewhere").string() + " is not a direct child of any cache root (" + f.cache.string() + ")",
    };
    EXPECT_EQ(kept, want);
}

TEST(CacheWalks, DepfileReadingIsBoundedAndSizingNeverFollowsLinks) {
    test::TempDir tmp;
    const fs::path c = fs::canonical(tmp.path()) / "c";
    // A record past the first 256 KiB of a depfile is not seen; relative records are not records.
    put(c / "debug/deps/big.d", std::string(256 * 1024, '#') + "\nenv-dep:CARGO_MANIFEST_DIR=/late\n");
    put(c / "debug/deps/rel.d", "env-dep:CARGO_MANIFEST_DIR=rel/dir\n");
    // Surrounding blanks are trimmed and the dots resolved, so /a/./b/../c comes back as /a/c
    // although no such directory exists.
    put(c / "release/deps/ok.d", "x env-dep:CARGO_MANIFEST_DIR=  /a/./b/../c  \n");
    put(c / "release/deps/notdep.txt", "env-dep:CARGO_MANIFEST_DIR=/ignored\n");
    auto dirs = read_manifest_dirs(c);
    ASSERT_TRUE(dirs);
    EXPECT_EQ(*dirs, (std::vector<fs::path>{"/a/c"}));
    // A directory that does not list is an error, not an empty result, which a caller could
    // mistake for "cargo recorded nothing".
    EXPECT_EQ(read_manifest_dirs(c / "absent").error().message, "the cache directory did not list");

    // incremental at any depth; a link to a large directory adds nothing.
    put(c / "release/incremental/a/b", std::string(10, 'x'));
    put(c / "debug/incremental/c", std::string(5, 'x'));
    put(tmp / "big/file", std::string(1000, 'x'));
    // The 1000-byte file can be reached through this link alone, so following it would raise the
    // byte total below by 1000.
    fs::create_directory_symlink(tmp / "big", c / "debug/biglink");
    auto t = size_tree({c / "release", c / "debug"}, Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->incremental_bytes, 15u);
    const uint64_t depfiles = fs::file_size(c / "debug/deps/big.d") + fs::file_size(c / "debug/deps/rel.d") +
                              fs::file_size(c / "release/deps/ok.d") + fs::file_size(c / "release/deps/notdep.txt");
    EXPECT_EQ(t->bytes, 15u + depfiles);
    // A deadline already in the past gives no result at all, not a partial sum that could pass for
    // the size.
    EXPECT_FALSE(size_tree({c}, Clock::now() - std::chrono::seconds(1)));
}

TEST(CacheReport, UnansweredRootsAndUnknownFreeSpaceAreNeverAnAllClear) {
    std::vector<RootCensus> census(2);
    census[0].dir = "/h/.cargo-local-target";
    // A size is either a byte count or a string saying why there is none. With the string, the
    // orphan is still counted but adds 0 B to the reclaimable total.
    census[0].entries.push_back({std::string("the volume did not answer"), "/h/.cargo-local-target/a", "a",
                                 cachecls::Orphan{"/gone"}});
    census[1].dir = "/t";
    census[1].owner = fs::path("/wt");
    census[1].unanswered = true;
    const std::string s = outside_caches_section(census, std::nullopt, InCheckoutSummary{});
    EXPECT_NE(s.find("  /t  [linked from /wt]\n    ⚠ did not answer in 6s — NOT MEASURED and nothing here is offered\n"),
              std::string::npos) << s;
    EXPECT_NE(s.find("  size NOT KNOWN in 1 cache director(ies), 1 NOT measured\n"), std::string::npos) << s;
    EXPECT_NE(s.find("  ⚠ 1 root(s) above did not answer, so this total is INCOMPLETE"), std::string::npos) << s;
    EXPECT_NE(s.find("  0 B reclaimable in 1 orphan(s) (1 of them NOT measured)\n"), std::string::npos) << s;
    EXPECT_NE(s.find("were NOT surveyed by this run"), std::string::npos) << s;

    // With no entries left and one root still unread, the section must say it could not answer; an
    // empty list would read as nothing to reclaim.
    census[0].entries.clear();
    EXPECT_NE(outside_caches_section(census, 1, InCheckoutSummary{}).find("  COULD NOT ANSWER — 1 root(s) went unread"),
              std::string::npos);
    EXPECT_NE(build_caches_block(std::nullopt, {}).find("  HEADROOM  UNKNOWN\n"), std::string::npos);
}

TEST(CacheReport, HeadroomBillsEachUnbuiltTreeAtTheLargestAndOffersOnlyIdleTrees) {
    InCheckoutCensus c;
    // The last two numbers of a row are its total and its incremental bytes. /a is idle, /b has a
    // holder, and /c has both flags set, which keeps it out of the offers.
    c.rows = {{"/a", std::nullopt, false, false, 3 << 20, 1 << 20},
              {"/b", std::string("a LIVE gate"), false, false, 5 << 20, 2 << 20},
              {"/c", std::nullopt, true, true, 1 << 20, 1 << 20}};
    c.no_build = {"/d", "/e"};
    // total 9 MiB, per tree 5, committed 19; capacity 9 + 4 = 13 → 6 MiB over.
    const std::string over = build_caches_block(uint64_t(4) << 20, c);
    EXPECT_NE(over.find("  COMMITTED 19.0 MB (2 unbuilt tree(s) × 5.0 MB each)\n"), std::string::npos) << over;
    EXPECT_NE(over.find("  HEADROOM  -6.0 MB  ⚠ OVER COMMITTED\n"), std::string::npos) << over;
    // /a and /b offer their incremental layers, 1 + 2 MiB. A holder does not block that layer, but
    // /c's flags do.
    EXPECT_NE(over.find("  NOW           3.0 MB at incremental/ — 2 of 3 tree(s) offer it"), std::string::npos) << over;
    // For the whole target the holder of /b does count, leaving the 3 MiB of /a.
    EXPECT_NE(over.find("  NOW           3.0 MB at the whole target/ — 1 of 3 tree(s) offer it"), std::string::npos) << over;
    EXPECT_NE(over.find("  0 more tree(s) would fit"), std::string::npos) << over;
    EXPECT_NE(over.find("  OVER COMMITTED by 6.0 MB: 3 build cache(s) hold 9.0 MB;"), std::string::npos) << over;
    const std::string fine = build_caches_block(uint64_t(100) << 20, c);
    EXPECT_NE(fine.find("  within budget with 90.0 MB spare: "), std::string::npos) << fine;

    MainCheckoutCache m{"/m", "/m/connector/target", MainCheckoutCache::Measured{std::string("walk deadline"),
                                                                                 std::string("walk deadline")}};
    const InCheckoutSummary s = in_checkout_summary(c, m);
    EXPECT_EQ(s.caches, 3u);
    // The failed walk of the main checkout shows up here and not in the cache count, which stays
    // at the three rows.
    EXPECT_EQ(s.unmeasured, 1u);
    EXPECT_EQ(s.incremental_now, uint64_t(3) << 20);
    EXPECT_NE(main_checkout_section(m).find("could not measure (walk deadline)  debug/incremental "), std::string::npos);
}

TEST(CacheReport, InCheckoutRowsNameTheirHolderAndEmptyTargetsAreUnbuilt) {
    CacheFixture f;
    put(f.wt1 / "target/debug/incremental/a", std::string(10, 'x'));
    put(f.wt1 / "target/debug/lib.rlib", std::string(30, 'x'));
    put(f.root / "wt2/crates/c/target/empty", "");  // only empty files: not built
    put(f.wt1 / ".hidden/target/x", std::string(1000, 'x'));  // hidden folders are not searched
    age_tree(f.root);
    Occupancy occ;
    occ.claims.push_back({"s1", f.wt1, "", 4242, ClaimKind::Session});

    const InCheckoutCensus c = in_checkout_census(f.main, occ);
    ASSERT_EQ(c.rows.size(), 1u);
    EXPECT_EQ(c.rows[0].tree, f.wt1);
    // 10 incremental bytes plus 30 for lib.rlib. The 1000 bytes under .hidden would appear here if
    // that folder were searched.
    EXPECT_EQ(c.rows[0].bytes, 40u);
    EXPECT_EQ(c.rows[0].incremental_bytes, 10u);
    EXPECT_FALSE(c.rows[0].written_45m);
    EXPECT_EQ(c.rows[0].claimant, claimant_description(occ.claims[0]));
    EXPECT_EQ(c.no_build, (std::vector<fs::path>{f.main, f.root / "wt2"}));
    // A held tree still offers its incremental layer, never its whole target.
    EXPECT_EQ(in_checkout_offer(c.rows[0], OfferUnit::Incremental), 10u);
    EXPECT_EQ(in_checkout_offer(c.rows[0], OfferUnit::WholeTarget), 0u);

    // Registries that could not be read are not "nobody": the row carries why.
    Occupancy unread;
    unread.error = "the registry could not be read";
    const InCheckoutCensus u = in_checkout_census(f.main, unread);
    ASSERT_EQ(u.rows.size(), 1u);
    ASSERT_TRUE(u.rows[0].claimant);
    EXPECT_EQ(in_checkout_offer(u.rows[0], OfferUnit::WholeTarget), 0u);
    // The same sizes without a claimant offer all 40 bytes, which ties the zero above to the
    // claimant field alone.
    EXPECT_EQ(in_checkout_offer(InCheckoutRow{f.wt1, std::nullopt, false, false, 40, 10}, OfferUnit::WholeTarget), 40u);
}

}  // namespace
}  // namespace tarn::crew::reap
