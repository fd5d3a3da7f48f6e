// The pieces of `feature assign` that decide and word things: the fence receipt and its
// read-back check, the collision refusal's narrower offer and remedies, the widening notice, the
// archived-child decision, the lead's "Branch:" line and the charge's opening, the rename that
// keeps the crew record whole, and a marker rewrite killed mid-write.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "crew/members/assign.hpp"
#include "crew/fence/charge.hpp"
#include "crew/fence/marker.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew {
namespace {

// Checks the texts and decisions behind giving a child its paths, comparing each result with a
// full expected string or with its opening and a few chosen fragments. Most cases fill plain
// values by hand and call one function, so they need neither a repository nor a running child, and
// none depends on another having run first. The last case works on real files instead: it sets up
// a repository fixture, forks a writer that rewrites one marker without pause, reads the same file
// from the parent, then kills the writer and checks what is left.
TEST(Assign, ChangeLineReceipt) {
    area::FenceChange c;
    c.kept = 1;
    c.added = {"a/*"};
    c.removed = {"b/*"};
    c.not_present = {"x"};
    // A path that was asked to go but was not in the fence gets its own `?` line and no place in
    // the header, so the counts stay at 1, +1 and -1 although four paths are involved.
    EXPECT_EQ(area::change_line(c),
              "1 kept, +1 added, -1 REMOVED\n      + a/*\n      - b/*   (this path is NO LONGER fenced to this child)\n"
              "      ? x   (asked to be removed, but it was not in the fence — nothing changed)");
    // With nothing removed, the header drops its REMOVED part. `was_unfenced` is what brings the
    // warning: a child that had no fence could commit anywhere, so its first glob takes room away
    // even though the receipt shows only an addition.
    area::FenceChange narrowed;
    narrowed.added = {"a/*"};
    narrowed.was_unfenced = true;
    EXPECT_TRUE(area::change_line(narrowed).starts_with("0 kept, +1 added\n      + a/*\n\n  ⚠ THIS NARROWED THE CHILD."));
}

TEST(Assign, WriteMismatchNamesMissingAndExtra) {
    EXPECT_FALSE(area::write_mismatch("c1", {"b/*", " a/* ", "a/*"}, {"a/*", "b/*"}));
    auto m = area::write_mismatch("c1", {"a/*", "x\ny"}, {"a/*", "z"});
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->starts_with("THE FENCE DID NOT LAND. c1's commit fence was written"));
    EXPECT_NE(m->find("      MISSING x\ny   (asked for, not in the store)\n"), std::string::npos);
    EXPECT_NE(m->find("      EXTRA   z   (in the store, not asked for)\n"), std::string::npos);
    EXPECT_NE(m->find("is DROPPED by the writer on purpose"), std::string::npos);
    EXPECT_TRUE(m->ends_with("  Child: c1"));
}

TEST(Assign, CollisionRefusalOffersTheRestAndOneRemedyPerHolder) {
    using area::Collision;
    // Three collisions but only two holders: s1 belongs to lead L and appears twice, s2 belongs to
    // L2. This is what lets the checks below tell a remedy per holder from a remedy per path.
    const std::vector<Collision> binding = {
        {"src/x.c", "s1", "via `src/x.c`", area::Dirt::Yes, "L", {}},
        {"src/y.c", "s2", "via `src/*`", area::Dirt::No, "L2", {}},
        {"src/z.c", "s1", "via `src/*`", area::Dirt::Unknown, "L", {}},
    };
    const std::string r = area::collision_refusal("L", {"src/x.c", "docs/*", "src/y.c", "src/z.c"}, binding, {});
    EXPECT_TRUE(r.starts_with("❌ REFUSING to assign this area — NOTHING was assigned: not the fence, not the issues.\n\n"
                              "  3 of the 4 path(s) you named fall inside a LIVE sibling's fence:\n      src/x.c\n        "
                              "held by s1 — via `src/x.c` and it has UNCOMMITTED CHANGES there right now\n"));
    EXPECT_NE(r.find("The other 1 would apply as named. To take just those, re-run with exactly:\n      --area \"docs/*\"\n"),
              std::string::npos);
    // Both of s1's paths, `src/x.c` and `src/z.c`, must be joined in one command, since narrowing
    // s1 off only one of them would leave the other collision standing.
    EXPECT_NE(r.find("      tarn feature assign s1 --area …   — your own child; narrow it off src/x.c, src/z.c (⚠"),
              std::string::npos);
    EXPECT_NE(r.find("      ⚠ s2 is lead L2's child, so `tarn feature assign s2` would REFUSE you. Ask its lead:\n"
                     "        tarn session send L2 \"narrow s2 off src/y.c\"\n"),
              std::string::npos);
    // With its single path taken there is no remainder to offer, so the text must say that every
    // path collides.
    const std::string all = area::collision_refusal("L", {"src/x.c"}, {binding[0]}, {});
    EXPECT_NE(all.find("EVERY path you named collides"), std::string::npos);
}

TEST(Assign, WidenNoticeListsTwentyAndOverlapCountsSiblingsOnce) {
    std::vector<std::string> held;
    // The entries run from h/0 to h/24. The notice prints the first twenty, so h/19 is the last
    // one shown, and the remaining five appear only as a number.
    for (int i = 0; i < 25; ++i) held.push_back("h/" + std::to_string(i));
    const std::string n = widen_notice(held, 1);
    EXPECT_TRUE(n.starts_with("Area: + 25 path(s) the child is already holding, added to your 1 glob(s)"));
    EXPECT_NE(n.find("    h/19\n    … and 5 more\n  Use --exact-area"), std::string::npos);
    EXPECT_EQ(n.find("h/20\n"), std::string::npos);
    EXPECT_EQ(area::widen({"a/*"}, {"a/x", "b/x.txt", "docs/evidence/e.md"}), std::vector<std::string>{"b/x.txt"});

    const auto clashes = area::overlaps({{"s1", {"src/x.c", "src/*"}}, {"s2", {"lib/*"}}}, {"src/*"});
    ASSERT_EQ(clashes.size(), 2u);
    EXPECT_TRUE(area::overlap_warning(clashes)->starts_with(
        "⚠ AREA OVERLAP — this fence is not disjoint from 1 sibling(s) still holding one:\n    s1 claims `src/x.c` vs "
        "your `src/*`\n    s1 claims `src/*` vs your `src/*`\n"));
}

TEST(Assign, ArchivedChildIsReadyRefusedOrResumed) {
    const AreaStanding fenced{AreaStanding::Fenced{{"a/*", "b/*"}}};
    const AreaStanding unknown{AreaStanding::Unknown{"no git"}};
    // A child that is not archived is ready at once; the blank worktree and the false existence
    // flag do not matter in that case.
    EXPECT_TRUE(std::holds_alternative<Reuse::Ready>(recycle::reuse(false, "", false, fenced).v));
    // Puts the outcome in front of the reason, so that one string comparison catches both a wrong
    // decision and a wrong wording.
    auto reason = [](const Reuse& r) {
        if (const auto* x = std::get_if<Reuse::Refuse>(&r.v)) return "refuse: " + x->reason;
        if (const auto* x = std::get_if<Reuse::Resume>(&r.v)) return "resume: " + x->reason;
        return std::string("ready");
    };
    // A worktree of blanks counts as none recorded. It must be told apart from the next case,
    // where a path is known but the folder is gone, because the two refusals give different
    // reasons.
    EXPECT_EQ(reason(recycle::reuse(true, " ", false, fenced)),
              "refuse: it is archived and recorded no worktree, so there is nothing for it to work in. Start a new child "
              "with `tarn feature start`.");
    EXPECT_EQ(reason(recycle::reuse(true, "/w", false, fenced)),
              "refuse: it is archived and its worktree /w no longer exists — `tarn feature merge` removed it, so this "
              "child is finished. Start a new one with `tarn feature start`.");
    EXPECT_EQ(reason(recycle::reuse(true, "/w", true, fenced)),
              "resume: it is archived, but its worktree /w is still there. It owns an area (a/*, b/*), so it was meant "
              "to be RECYCLED, not archived (#0508).");
    // Failing to read the area does not turn a resume into a refusal. The worktree's existence
    // decides that, and the unread standing only changes the closing sentence.
    EXPECT_EQ(reason(recycle::reuse(true, "/w", true, unknown)),
              "resume: it is archived, but its worktree /w is still there. (Whether it owns an area could not be read — "
              "no git)");
}

TEST(Assign, RenameKeepsEveryCrewKey) {
    const Json crew = {{"role", "feature"}, {"feature", "old"}, {"branch", "b"}, {"worktreePath", "/w"},
                       {"baseBranch", "dev"}, {"oracle", "make"}};
    const Json meta = renamed_metadata(crew, "new");
    EXPECT_EQ(meta["customTitle"], "new");
    // The whole crew object is compared, not just the changed name, so a rename that dropped
    // `worktreePath` or `baseBranch` would fail here.
    Json want = crew;
    want["feature"] = "new";
    EXPECT_EQ(meta["crew"], want);
}

TEST(Assign, LeadLineAndChargeOpening) {
    using W = WorkOnBase;
    EXPECT_EQ(recycle::lead_line("", W{W::Landed{}}, "main"),
              "(unknown branch) is landed on main — the child was told its work is merged");
    // The pair is commits ahead, then commits unmerged, and the sentence uses them the other way
    // round: `{2, 1}` reads as 1 unmerged of 2 ahead.
    EXPECT_EQ(recycle::lead_line("b", W{W::Unmerged{2, 1}}, "main"),
              "⚠ b still carries 1 UNMERGED commit(s) of 2 ahead of main — the child was told NOT to reset it. Merge it "
              "before you treat this branch as empty.");
    // The flag after the branch state picks the opening: true gives NEXT ASSIGNMENT, false gives
    // AREA UPDATE with its statement that no new issue comes along.
    const std::string unmerged = recycle::recycle_note("L", W{W::Unmerged{2, 1}}, true, "main");
    EXPECT_TRUE(unmerged.starts_with("NEXT ASSIGNMENT from your lead L.\n\n⚠ YOUR BRANCH STILL CARRIES UNMERGED WORK — 1 "
                                     "of the 2 commit(s)"));
    EXPECT_EQ(unmerged.find("THAT CHECK COUNTED COMMITS"), std::string::npos);  // no caveats
    const std::string landed = recycle::recycle_note("  ", W{W::Landed{}}, false, "main");
    EXPECT_TRUE(landed.starts_with("AREA UPDATE from your lead (unnamed) — this message carries NO NEW issue"));
    const auto first = landed.find("⚠ THAT CHECK COUNTED COMMITS, AND NOTHING ELSE.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, landed.find("⚠ THAT COUNT WAS TAKEN WHEN THIS MESSAGE WAS WRITTEN"));
    // An empty issue list leaves nothing to hand back, so the place of the commands is taken by a
    // note saying so.
    EXPECT_EQ(recycle::untold_refusal("boom", {}),
              "issue/area were updated but the child could NOT be told: boom\nRe-send it, or hand the issues back "
              "with:\n  (no issue was delegated — only the area changed)");
}

// A rewrite killed at any instant leaves the old marker or the new one, never a torn or empty one,
// and a reader racing the writer never sees anything else either.
TEST(Assign, MarkerRewriteKilledMidWriteLeavesOldOrNew) {
    gitfix::Repo r;
    const auto dir = guard::marker_dir(r.lead);
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    const auto path = *dir / "c1";
    std::vector<std::string> wide;
    // 400 globs make the second marker far longer than the first, so a write cut short would match
    // neither text.
    for (int i = 0; i < 400; ++i) wide.push_back("docs/area-" + std::to_string(i) + "/*");
    const std::string a = guard::compose_marker("c1", "/w", {"docs/*"}, false, {});
    const std::string b = guard::compose_marker("c1", "/w", wide, true, {});
    // The file has to hold one complete marker before the first poll, otherwise an early read
    // could find nothing and look like a torn one.
    ASSERT_TRUE(guard::replace_marker(path, a));
    for (int round = 0; round < 3; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop, so it cannot run on into the test's own checks. It
            // starts with the wide marker because the file begins with the narrow one.
            for (unsigned i = 0;; ++i) (void)guard::replace_marker(path, i % 2 ? a : b);
        }
        bool saw_a = false, saw_b = false;
        // Polling goes on until both versions were seen, which shows that the reads really
        // overlapped the rewrites. The limit keeps a stalled writer from hanging the test.
        for (int polls = 0; polls < 200000 && !(saw_a && saw_b); ++polls) {
            const std::string now = tarn::test::read_file(path);
            ASSERT_TRUE(now == a || now == b) << "torn read of " << now.size() << " bytes";
            saw_a |= now == a;
            saw_b |= now == b;
        }
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting until the child is gone makes the next read final: no writer is left to change
        // the file after it.
        waitpid(pid, &status, 0);
        const std::string left = tarn::test::read_file(path);
        EXPECT_TRUE(left == a || left == b) << left.size();
        // Reading through the roster adds two checks: the surviving marker must still parse into
        // one full glob list, and anything a killed rewrite leaves beside it must not count as a
        // second child.
        const auto roster = guard::armed(r.lead);
        ASSERT_EQ(roster.size(), 1u);
        EXPECT_TRUE(roster[0].areas == std::vector<std::string>{"docs/*"} || roster[0].areas == wide);
    }
}

}  // namespace
}  // namespace tarn::crew
