// Area globs against both program matchers and the shell's own `case` matching the commit hook
// uses; holders of a path; fence changes; paths outside a fence; paths in flight in a worktree.
#include <gtest/gtest.h>

#include "crew/fence/area.hpp"
#include "crew/gitfixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;

// Asks `/bin/sh` itself. The words after the script become `$0`, `$1` and `$2`, so path and glob
// never need escaping inside the script text. `$2` has to stay unquoted in the `case`, since
// quoting it would make `*` and `[` literal. An exit code other than 0 reads as no match.
bool shell_matches(const std::string& glob, const std::string& path) {
    auto r = tarn::test::run_process(
        {"/bin/sh", "-c", "set -f; case \"$1\" in ($2) exit 0;; esac; exit 1", "sh", path, glob}, {});
    return r.exit_code == 0;
}

// Runs each glob through the area matcher, the holder matcher and the shell. The area matcher and
// the shell share one expected column because they must never differ.
TEST(CrewAreaGlobs, ProgramMatchersAgreeWithTheHookShell) {
    struct Case {
        const char* glob;
        const char* path;
        bool area;    // area::glob_match and the shell
        bool holder;  // the holder matcher
    };
    const Case cases[] = {
        {"connector/src/tarnkit/crew/*", "connector/src/tarnkit/crew/gate/tests.rs", true, true},
        {"crew/**", "crew/a/b", true, true},
        {"crew/*", "crew", false, false},
        {"a?c", "abc", true, true},
        {"a?c", "a/c", true, true},
        {"a[]]b", "a]b", true, true},
        {"a[!x]b", "ayb", true, true},
        {"a[!x]b", "axb", false, false},
        // `^` negates only in the holder matcher; the area matcher and the shell read a class of ^ and x.
        {"a[^x]b", "ayb", false, true},
        {"a[^x]b", "a^b", true, true},
        {"a[^x]b", "axb", true, false},
        {"a[b", "a[b", true, true},
        {"a[b", "ab", false, false},
        {"[a-c]x", "bx", true, true},
        {"[a-]x", "-x", true, true},
        {"Src/*", "src/a", false, false},
        {"*.rs", "x.rs.bak", false, false},
        {"*a*b*c", "xaybzc", true, true},
    };
    // POSIX leaves a leading `^` in a shell bracket unspecified, so the `[^x]` rows also depend on
    // how the `/bin/sh` in use reads it.
    for (const auto& c : cases) {
        EXPECT_EQ(area::glob_match(c.glob, c.path), c.area) << c.glob << " ~ " << c.path;
        EXPECT_EQ(guard::holder_glob_match(c.glob, c.path), c.holder) << c.glob << " ~ " << c.path;
        EXPECT_EQ(shell_matches(c.glob, c.path), c.area) << "sh: " << c.glob << " ~ " << c.path;
    }
    // `?` is one byte to the area matcher and one character to the holder matcher.
    EXPECT_FALSE(area::glob_match("?", "é"));
    // In UTF-8 é is two bytes, so a matcher that steps by bytes has one left over after `?`.
    EXPECT_TRUE(guard::holder_glob_match("?", "é"));
}

// Fills the struct by position, so a change in its field order must be followed here; two flags
// changing places would still compile.
guard::ArmedChild child(std::string id, std::vector<std::string> areas, bool gone = false,
                        std::optional<std::string> dead = {}) {
    return {std::move(id), "/w/" + std::string("t"), gone, std::move(areas), false, std::move(dead)};
}

TEST(CrewAreaGlobs, HoldersOfAPath) {
    // One child for each situation: a fence with a glob and a literal, no fence, gone, dead, and
    // an area padded with spaces. `c` names x and `d` has no fence, yet neither may turn up as a
    // holder below.
    const std::vector<guard::ArmedChild> roster = {
        child("a", {"src/*", "x"}), child("b", {}), child("c", {"x"}, true), child("d", {}, false, "t"),
        child("e", {" docs/x.md "})};
    // Flattens a holder to `id:via`. A missing `via` becomes `*`, which marks a child without a
    // fence.
    auto ids = [](const std::vector<guard::Holder>& hs) {
        std::vector<std::string> out;
        for (const auto& h : hs) out.push_back(h.session_id + ":" + h.via.value_or("*"));
        return out;
    };
    // Outer spaces and repeated `./` are stripped from the query before matching, so these
    // spellings give the same holders.
    for (const char* q : {"x", "./x", "././x", " x "})
        EXPECT_EQ(ids(guard::holders_of_path(roster, q)), (std::vector<std::string>{"a:x", "b:*"})) << q;
    EXPECT_EQ(ids(guard::holders_of_path(roster, "src/lib/y.rs")), (std::vector<std::string>{"a:src/*", "b:*"}));
    // The padding around the recorded area is trimmed as well, and the holders come back in roster
    // order.
    EXPECT_EQ(ids(guard::holders_of_path(roster, "docs/x.md")), (std::vector<std::string>{"b:*", "e:docs/x.md"}));
    // `./` strips to an empty path, which nobody holds, not even the unfenced `b`.
    EXPECT_TRUE(guard::holders_of_path(roster, "./").empty());

    auto hs = guard::holders_of_path(roster, "src/y");
    // Three wordings for three ways of holding a path: through a glob, through having no fence,
    // and through an entry equal to the path.
    EXPECT_EQ(hs[0].why("src/y"), "its fence `src/*` EXPANDS to cover src/y (`*` spans `/` — the same `case` "
                                  "semantics the pre-commit hook matches with)");
    EXPECT_EQ(hs[1].why("src/y"), "it is fenced to ANY PATH (no area recorded), which covers every path on the box");
    EXPECT_EQ(guard::holders_of_path(roster, "x")[0].why("x"), "its fence names x literally");
}

TEST(CrewAreaGlobs, FenceChanges) {
    // An empty fence means any path, so adding the first entry narrows the child to it.
    // `was_unfenced` lets the caller tell this apart from an ordinary addition.
    auto add = area::change({}, area::FenceOp::Add, {"x"});
    EXPECT_TRUE(add.was_unfenced);
    EXPECT_EQ(add.areas, (std::vector<std::string>{"x"}));
    EXPECT_FALSE(area::change({"y"}, area::FenceOp::AddNew, {"x", "y"}).was_unfenced);
    // `y` was already in the fence, so `added` holds just the real difference.
    EXPECT_EQ(area::change({"y"}, area::FenceOp::AddNew, {"x", "y"}).added, (std::vector<std::string>{"x"}));

    // Removing something that is not there leaves the fence as it was and reports the name once,
    // although it was given twice.
    auto rm = area::change({"a", "b"}, area::FenceOp::Remove, {"c", "c"});
    EXPECT_EQ(rm.areas, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rm.not_present, (std::vector<std::string>{"c"}));
    EXPECT_TRUE(rm.removed.empty());
    EXPECT_EQ(rm.kept, 2u);

    // From {a, b} to {b, c, c}: b is kept, a removed, and c added once, which gives `kept` = 1.
    auto rep = area::change({"a", "b"}, area::FenceOp::Replace, {"b", "c", "c"});
    EXPECT_EQ(rep.areas, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(rep.removed, (std::vector<std::string>{"a"}));
    EXPECT_EQ(rep.added, (std::vector<std::string>{"c"}));
    EXPECT_EQ(rep.kept, 1u);
    EXPECT_FALSE(rep.was_unfenced);

    EXPECT_TRUE(area::outside_fence({"src/*"}, {"docs/evidence/0001.md", "src/a"}).empty());
    // `lib/x` is reported once, `cli.rs` passes as a shared path, and the result keeps the order
    // of first appearance.
    EXPECT_EQ(area::outside_fence({"src/*"}, {"lib/x", "src/a", "lib/x", "connector/src/cli.rs", "a"}),
              (std::vector<std::string>{"lib/x", "a"}));
    EXPECT_TRUE(area::outside_fence({}, {"anything"}).empty());
    EXPECT_TRUE(area::member_of({"a", "src/*"}, "src/x/y"));
    EXPECT_EQ(area::rename_target("a -> b -> c"), "c");
    // Entries are trimmed, empties and duplicates dropped, and the rest sorted.
    EXPECT_EQ(area::normalized({" b", "", "a ", "b"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(area::same_name_paths({"a/mod.rs", "b/mod.rs", "mod.rs"}, "a/mod.rs"),
              (std::vector<std::string>{"b/mod.rs", "mod.rs"}));
}

TEST(CrewAreaGlobs, FenceRows) {
    auto c = child("a", {"src/*", "x"});
    c.strict = true;
    // The second claim belongs to another session and must not show up in this child's rows.
    const std::vector<guard::Claim> claims = {{"lib/y", "a", false}, {"lib/z", "b", false}};
    EXPECT_EQ(guard::fence_rows(c, claims),
              (std::vector<std::string>{
                  "area: src/*  x",
                  "shared: connector/src/cli.rs  connector/src/tarnkit/mod.rs  connector/src/tarnkit/crew/mod.rs  "
                  "docs/evidence/*  ← every FENCED child holds these; `assign --area` neither grants nor revokes them "
                  "(#0485)",
                  "STRICT (#0568) — any path outside that area is refused, even one no sibling holds.",
                  "claimed: lib/y"}));
    EXPECT_EQ(guard::fence_rows_declared_only({}),
              (std::vector<std::string>{"area: ANY PATH — not partitioned (never recorded)",
                                        "(marker only — `tarn feature guard` adds this child's auto-claimed paths and "
                                        "its STRICT flag)"}));
    // A child without a fence is given no shared paths, even when it has a claim: it may already
    // touch everything.
    EXPECT_TRUE(guard::fence_of(child("u", {}), {{"p", "u", false}}).shared.empty());
}

TEST(CrewAreaGlobs, InFlightPaths) {
    gitfix::Repo r;
    r.commit(r.lead, "docs/old.md", "old");
    // The push has to come before the worktree is added, because `c1` branches from `origin/main`.
    // That puts `docs/old.md` in the base and keeps it out of the committed paths.
    gitfix::sh(r.lead, "git push -q origin main && git worktree add -q -b c1 ../c1 origin/main");
    const fs::path wt = r.tmp / "c1";
    r.commit(wt, "src/done.rs", "one");
    // Leaves a staged rename, a new file with a space in its name and an appended file, none of
    // them committed.
    gitfix::sh(wt, "git mv docs/old.md docs/new.md && echo x > 'a b.txt' && echo y >> a.txt");
    auto f = area::in_flight_resolved(wt, "main");
    EXPECT_EQ(f.committed, (std::vector<std::string>{"src/done.rs"}));
    // The rename appears under its new name alone, and the name with a space arrives unquoted. `a
    // b.txt` sorts before `a.txt` because a space is a lower byte than a dot.
    EXPECT_EQ(f.dirty, (std::vector<std::string>{"a b.txt", "a.txt", "docs/new.md"}));
    // `paths` is the sorted union of the committed and the dirty lists.
    EXPECT_EQ(f.paths, (std::vector<std::string>{"a b.txt", "a.txt", "docs/new.md", "src/done.rs"}));
    EXPECT_FALSE(f.base.candidates.empty());
}

}  // namespace
}  // namespace tarn::crew
