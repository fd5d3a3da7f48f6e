// The grant judgement over a tree read once: which fences are refused before anything exists, what
// they are told, and what passes with a warning.
#include <gtest/gtest.h>

#include "crew/fence/grant.hpp"

namespace tarn::crew {
namespace {

// Builds a tree reading in memory, so the judgement can be exercised without a repository. `dir`,
// `sha` and `drift` come back in the "Resolved against" text, where a drift of 0 reads as up to
// date.
area::TreeRead tree_of(std::vector<std::string> paths, std::vector<std::string> upstream = {}) {
    area::TreeRead t;
    t.dir = "/w/lead";
    t.paths = std::move(paths);
    t.sha = "abc1234";
    t.drift = 0;
    t.upstream_paths = std::move(upstream);
    return t;
}

// Adding a path here changes the "5 path(s)" expected in each refusal, and one under `src/` also
// changes the "2 file(s)" of the first case.
const std::vector<std::string> kTree = {"src/lib.rs", "src/a.rs", "connector/src/tarnkit/caller.rs",
                                        "app/[id]/page.tsx", "docs/a.md"};

// In this table an entry in `declared_new` is repeated in `areas`, since it is part of the fence
// as well as a promise to create the file.
struct Case {
    const char* what;
    std::vector<std::string> areas, declared_new, unborn;
    const char* refusal_start;  // nullptr: granted
    const char* also = "";      // a text the refusal (or the grant line) holds
};

TEST(AreaGrant, RefusesOnlyGrantsThatWouldFenceTheChildOut) {
    // `landed/x.rs` exists upstream but not in `kTree`, which separates the cases about work this
    // tree has not picked up yet.
    const auto t = tree_of(kTree, {"landed/x.rs"});
    // As a glob, `[id]` is one character, i or d, so `app/[id]/page.tsx` cannot match the folder
    // spelled that way; the hint offers `*` instead. A live entry does not excuse dead ones: two
    // of three still refuse the whole grant. For new files the missing directories are counted:
    // `src/new/file.rs` lacks one and passes, `src/a/b/file.rs` lacks two and is refused.
    const Case cases[] = {
        {"a glob that matches", {"src/*"}, {}, {}, nullptr, "src/* → 2 file(s)"},
        {"one-segment slip", {"connector/src/caller.rs"}, {}, {},
         "REFUSING this --area: 1 of its 1 entry match NOTHING IN THIS TREE, so the fence would be armed and fence "
         "the child out.\n\n      connector/src/caller.rs\n        did you mean  connector/src/tarnkit/caller.rs\n"},
        {"a route folder is a character class", {"app/[id]/page.tsx"}, {}, {}, "REFUSING this --area: 1 of its 1 entry",
         "did you mean  app/*/page.tsx"},
        {"a pattern under nothing names the deepest directory", {"src/gone/*"}, {}, {},
         "REFUSING this --area: 1 of its 1 entry", "deepest directory that does exist  src/"},
        {"landed upstream only", {"landed/x.rs"}, {}, {}, nullptr, "landed/x.rs → 0 file(s)"},
        {"recorded unborn, still absent", {"src/new.rs", "src/*"}, {}, {"src/new.rs"}, nullptr},
        {"two dead of three standing", {"nope.rs", "src/*", "nah/*"}, {}, {},
         "REFUSING this --area: 2 of its 3 entries match NOTHING"},
        {"new file one level down", {"src/new/file.rs"}, {"src/new/file.rs"}, {}, nullptr},
        {"new file two levels down", {"src/a/b/file.rs"}, {"src/a/b/file.rs"}, {},
         "REFUSING this --area-new: 1 of its 1 entry is not a file this child is about to create.",
         "2 directory levels of it do not exist in this tree. A new file brings its OWN\n        directory with it; "
         "it does not land 2 levels down a path nobody has.\n        deepest directory that does exist  src/"},
        {"new but it exists", {"src/lib.rs"}, {"src/lib.rs"}, {}, "REFUSING this --area-new", "ALREADY has 1 path(s)"},
        {"new but upstream has it", {"landed/x.rs"}, {"landed/x.rs"}, {}, "REFUSING this --area-new",
         "origin/main already has it"},
        {"new unanchored pattern", {"zzz/*"}, {"zzz/*"}, {}, "REFUSING this --area-new", "not anchored under any directory"},
        // Typed new AND recorded unborn: judged once, as new (and this one is a slip).
        {"new and unborn at once", {"connector/src/caller.rs"}, {"connector/src/caller.rs"}, {"connector/src/caller.rs"},
         "REFUSING this --area-new: 1 of its 1 entry is not", "this is the one-segment\n        slip"},
        // A new file beside existing ones is not a slip for its folder.
        {"two new, one refused", {"src/x.rs", "src/lib.rs"}, {"src/x.rs", "src/lib.rs"}, {},
         "REFUSING this --area-new: 1 of its 2 entries is not"},
    };
    for (const auto& c : cases) {
        auto r = check_area_grant_in(t, c.areas, c.declared_new, c.unborn);
        // A granted case ends here, as the checks below concern the refusal text.
        if (!c.refusal_start) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message;
            // `also` defaults to an empty string, which is found in any text, so cases that leave
            // it out check the grant and not its wording.
            EXPECT_NE(r->find(c.also), std::string::npos) << c.what << ": " << *r;
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        const std::string& m = r.error().message;
        EXPECT_TRUE(m.starts_with(c.refusal_start)) << c.what << ":\n" << m;
        EXPECT_NE(m.find(c.also), std::string::npos) << c.what << ":\n" << m;
        // Whatever the cause, a refusal must say that nothing was assigned and which tree it was
        // judged against.
        EXPECT_NE(m.find("Nothing was assigned."), std::string::npos) << c.what;
        EXPECT_NE(m.find("Resolved against  /w/lead @ abc1234 (up to date with origin/main), 5 path(s)"),
                  std::string::npos)
            << c.what << ":\n" << m;
    }
}

// With no paths listed, every entry would look dead. An empty reading therefore counts as unknown
// rather than as proof, and the grant goes through with a warning on stderr.
TEST(AreaGrant, AnUnreadTreeGrantsEverythingAndSaysSo) {
    const auto t = tree_of({});
    testing::internal::CaptureStderr();
    // The second list names a path that is not in `areas`. It adds nothing to the grant line, and
    // the warning still counts 1 entry.
    auto r = check_area_grant_in(t, {"typo/*"}, {"also/typo.rs"}, {});
    // The capture is closed before the first ASSERT: a failing ASSERT returns at once and would
    // leave stderr captured for whatever runs next.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "typo/* → 0 file(s)");
    EXPECT_NE(err.find("⚠ THE AREA WAS NOT CHECKED — /w/lead @ abc1234 (up to date with origin/main), 0 path(s) "
                       "listed 0 path(s), so the 1 entr(ies) below were"),
              std::string::npos)
        << err;

    // With no areas there is nothing to check, so even an unread tree stays silent and the grant
    // reads `unrestricted`.
    testing::internal::CaptureStderr();
    auto none = check_area_grant_in(t, {}, {}, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(none.value_or("?"), "unrestricted");
}

TEST(AreaGrant, ReadingAFolderThatIsNoRepositoryWarnsAndReadsNothing) {
    testing::internal::CaptureStderr();
    // A failed read returns a value with no paths instead of an error. Passed on to the grant
    // check, that is the case above where entries are accepted with a warning.
    const auto t = area::read_tree("/nonexistent/crew-grant-tree");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t.paths.empty());
    EXPECT_TRUE(err.starts_with("⚠ COULD NOT READ THE TREE at /nonexistent/crew-grant-tree — ")) << err;
    // A default reading prints a placeholder for each unknown part. Its drift is unknown, not 0,
    // so it cannot pass for up to date.
    EXPECT_EQ(area::tree_line(area::TreeRead{}), "<tree not named> @ <sha unknown> (drift vs origin/main unknown), 0 path(s)");
}

TEST(AreaGrant, LandedEntriesAreAcceptedAloud) {
    const auto t = tree_of(kTree, {"landed/x.rs", "landed/y.rs"});
    testing::internal::CaptureStderr();
    // The glob matches two upstream paths and none here, so it is granted, but not quietly.
    auto r = check_area_grant_in(t, {"landed/*"}, {}, {});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    // The count is of entries, not paths: one glob covering two files reads "1 --area entry is",
    // and the path count follows on its own line.
    EXPECT_TRUE(err.starts_with("⚠ 1 --area entry is not in the tree this was resolved against, but IS on origin/main."))
        << err;
    EXPECT_NE(err.find("      landed/*\n        2 path(s) on origin/main, 0 here\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarn::crew
