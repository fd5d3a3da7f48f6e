// The merge call over its inputs (which reading wins, and how each renders), the candidate-session
// lines under a lead-dirty blocker (with the ask quoted as one shell word), and the blocker texts
// whose shape depends on what was measured.
#include <gtest/gtest.h>

#include "crew/gitfixture.hpp"
#include "crew/landing/mergecall.hpp"

namespace tarn::crew {
namespace {

using gitfix::Repo;
using gitfix::sh;
using mergeability::Blocker;
using readiness::GateEvidence;
using readiness::Refusal;
using RK = Refusal::Kind;

// Each row gives decide() one combination and compares the whole rendered line. The rows fix the
// precedence: a blocker, then a firm refusal, then absent readings, then the gate evidence. A
// missing done record beside a green gate still yields MERGE NOW and only adds the `--force`
// advice.
TEST(CrewMergeCall, DecideTable) {
    const GateEvidence none{GateEvidence::None{}};
    // The last field counts inconclusive tests, which the line mentions at 2 and omits at 0. The
    // tip is shown by its first eight characters, `01234567`.
    const GateEvidence green{GateEvidence::GreenOnTip{"oracle", "0123456789abcdef", 0}};
    const GateEvidence green_inconclusive{GateEvidence::GreenOnTip{"oracle", "0123456789abcdef", 2}};
    const Blocker conflict{Blocker::WouldConflict{{"a.txt"}, 1}};
    const Refusal working{RK::AgentWorking};
    // The age is in milliseconds and is cut to whole seconds: 42'900 gives the `42s ago` expected
    // below, where rounding would give 43.
    const Refusal unknown_live{RK::LivenessUnknown, 42'900};
    const Refusal unverified_none{RK::Unverified, 0, {}, none};
    const Refusal not_done{RK::NotSaidDone, 0, {}, green, DoneState{DoneState::Absent{}}};
    const Refusal unreadable{RK::WorktreeUnreadable, 0, "fatal: bad"};
    // `gate` reaches decide() separately from any evidence held inside a refusal. With no refusals
    // and no verdict, `will_gate` settles the answer: false gives CANNOT TELL, true gives MERGE
    // NOW.
    struct Case {
        const char* name;
        std::optional<Blocker> blocker;
        std::vector<Refusal> refusals;
        GateEvidence gate;
        bool will_gate;
        std::string line;
    };
    // Shared by the three CANNOT TELL rows. Several reasons are joined by `; ` and this ending
    // follows once.
    const std::string absent_tail = ". This is NOT a refusal and NOT a red; it is an absent reading, and the thing to do is read it";
    const Case cases[] = {
        {"a blocker wins over every refusal", conflict, {working}, green, true, "NOT YET — would-conflict (child's move)"},
        {"a firm reading wins over an earlier absent one", std::nullopt, {unknown_live, working}, none, true,
         "NOT YET — the daemon says this child's agent is WORKING — merging would delete the worktree out from under "
         "it (child's move)"},
        {"two absent readings make one line", std::nullopt, {unknown_live, unreadable}, none, true,
         "CANNOT TELL — nothing establishes this either way: a tracked file was written 42s ago and nothing could say "
         "whether the agent is alive, so the writes are unattributed; git could not answer for the worktree (fatal: "
         "bad)" + absent_tail},
        {"green on the tip without done needs --force", std::nullopt, {not_done}, green, false,
         "MERGE NOW — gate `oracle` reported GREEN on 01234567, the commit this would merge. `tarn feature merge` will "
         "still refuse (the child never recorded `tarn feature done`), so this one needs `--force`, which records the "
         "override on the child's issue"},
        {"inconclusive tests are named", std::nullopt, {}, green_inconclusive, true,
         "MERGE NOW — gate `oracle` reported green on 01234567, the commit this would merge — BUT 2 test(s) "
         "INCONCLUSIVE, whose assertions did not run"},
        {"no oracle and nothing vouching is never MERGE NOW", std::nullopt, {}, none, false,
         "CANNOT TELL — nothing establishes this either way: " + readiness::readiness_gate_line(none) + absent_tail},
        {"an oracle will gate the merged tree", std::nullopt, {}, none, true,
         "MERGE NOW — nothing blocks, and `feature merge` runs its own gate on the merged tree"},
        // An unverified refusal carrying no verdict is absent, not a red.
        {"no verdict is absent", std::nullopt, {unverified_none}, none, false,
         "CANNOT TELL — nothing establishes this either way: no gate verdict could be tied to this tip — nothing "
         "anywhere says this code was checked, which is different from a check that failed and from a ledger that "
         "could not be read; both of those say so in their own words" + absent_tail},
    };
    for (const Case& c : cases) {
        MergeCall call = decide(c.blocker, c.refusals, c.gate, c.will_gate);
        EXPECT_EQ(call.line(), c.line) << c.name;
        // Ties verdict() to the start of line(), so the two cannot drift apart.
        EXPECT_TRUE(call.line().starts_with(std::string(call.verdict()) + " — ")) << c.name;
    }
}

SessionHere session(const std::string& id, const std::string& dir) { return {id, "n-" + id, dir, "idle", 60'000}; }

TEST(CrewMergeCall, SuspectsAimOnlyAtOneCandidate) {
    const std::vector<std::string> paths = {"a b.txt", "it's"};
    // "/repo/" is the project root "/repo"; the lead and the child are never candidates.
    auto one = lead_dirty_suspects("/repo", paths,
                                   {session("lead", "/repo"), session("p1", "/repo/"), session("x", "/elsewhere"),
                                    session("e", "")},
                                   {"lead", "child"});
    // The exclusion list drops lead and the directory drops x, which leaves p1. The four lines are
    // heading, candidate, note and command; ASSERT stops here because the indexing below would
    // overrun a shorter vector.
    ASSERT_EQ(one.size(), 4u);
    EXPECT_EQ(one[1], "  p1 (n-p1, idle 60s)");
    EXPECT_EQ(one[2], "  One candidate, so this one CAN be aimed:");
    // The message is one single-quoted shell word. The apostrophe in `it's` would end it, so it
    // becomes `'\''`: close the quote, escaped apostrophe, reopen.
    EXPECT_EQ(one[3], "    tarn session send p1 'commit or stash your edits to a b.txt, it'\\''s in /repo — a crew "
                      "merge-back is blocked on them'");

    std::vector<SessionHere> many;
    for (int i = 0; i < 21; ++i) many.push_back(session("s" + std::to_string(i), "/repo"));
    auto rows = lead_dirty_suspects("/repo", paths, many, {});
    // One heading, 20 listed sessions, one overflow row and two closing lines make 24, so the
    // overflow row sits at index 21. The heading still reports all 21.
    ASSERT_EQ(rows.size(), 1u + 20 + 1 + 2);
    EXPECT_TRUE(rows[0].starts_with("Sessions that report this checkout as their working directory (21 — ")) << rows[0];
    EXPECT_EQ(rows[21], "  … and 1 more");
    EXPECT_TRUE(rows[22].starts_with("  NOT aimed for you: 21 candidates")) << rows[22];
    EXPECT_TRUE(rows[23].starts_with("    tarn session send <session-id> 'commit or stash")) << rows[23];

    // Without dirty paths there is nothing to ask, so the result is empty even with 21 candidates.
    // Paths without a candidate are different: they give one line saying the owner is unknown.
    EXPECT_TRUE(lead_dirty_suspects("/repo", {}, many, {}).empty());
    auto nobody = lead_dirty_suspects("/repo", paths, {session("lead", "/repo")}, {"lead"});
    ASSERT_EQ(nobody.size(), 1u);
    EXPECT_TRUE(nobody[0].starts_with("Which session owns these edits: CANNOT TELL")) << nobody[0];
}

TEST(CrewMergeCall, BlockerTextsFollowWhatWasMeasured) {
    Repo repo;
    const MergeBackInput in{repo.lead.string(), "feat", (repo.lead / "wt").string(), "main", "", false, false, false};
    // A conflict in a file the branch never edited is a fact about the base.
    sh(repo.lead, "git checkout -q -b feat && echo b > b.txt && git add b.txt && git commit -qm b && git checkout -q main");
    // The 2 comes from the blocker, while the touched paths are measured in the repository, where
    // `feat` has committed b.txt and not a.txt.
    std::string zero = describe(Blocker{Blocker::WouldConflict{{"a.txt"}, 2}}, in);
    EXPECT_NE(zero.find("`feat` is 2 commit(s) behind `main`. Conflicts in 1 file(s):\n  a.txt\n\n⚠ ZERO of those 1 "
                        "path(s) are touched by `feat`'s own commits (measured against `origin/main`)."),
              std::string::npos)
        << zero;
    std::string touched = describe(Blocker{Blocker::WouldConflict{{"a.txt", "b.txt"}, 0}}, in);
    EXPECT_NE(touched.find("\n\n1 of those 2 path(s) are touched by `feat`'s own commits (against `origin/main`)."),
              std::string::npos)
        << touched;

    // Each pair holds the path the merge would create and the untracked entry covering it. The
    // directory is named only when the two differ, so `x` stands alone. The second list is empty,
    // hence no SEPARATELY section.
    std::string untracked = describe(Blocker{Blocker::LeadUntracked{{{"gen/out.txt", "gen/"}, {"x", "x"}}, {}}}, in);
    EXPECT_TRUE(untracked.starts_with("MERGE UNSAFE: lead tree " + repo.lead.string() +
                                      " holds 2 UNTRACKED file(s) THIS MERGE WOULD CREATE:\n  gen/out.txt (inside the "
                                      "untracked directory gen/)\n  x\n"))
        << untracked;
    EXPECT_EQ(untracked.find("SEPARATELY"), std::string::npos);
    EXPECT_NE(untracked.find("⚠ The two halves are NOT interchangeable."), std::string::npos);
    EXPECT_NE(untracked.find("The crew roster names no holder for these paths"), std::string::npos);

    // A path that differs only from the stale local base is named apart, with the refs' disagreement.
    repo.advance_origin(1, "a.txt");
    // The order matters. Fetching first makes `origin/main:a.txt` the advanced content, which is
    // left uncommitted in the lead tree. c.txt is edited after its commit, so it stays dirty. As a
    // result a.txt differs from local `main` but equals `origin/main`, while c.txt holds real
    // work.
    sh(repo.lead, "git fetch -q origin && git show origin/main:a.txt > a.txt && echo mine > c.txt && git add c.txt && "
                  "git commit -qm c && git push -q origin HEAD:refs/heads/side && echo edit >> c.txt");
    // The blocker lists c.txt alone; describe() has to find a.txt in the lead tree itself, and
    // that is the `1 more`.
    std::string dirty = describe(Blocker{Blocker::LeadDirty{gitmerge::LeadDirt{gitmerge::LeadDirt::Overlap{{"c.txt"}}}}}, in);
    EXPECT_NE(dirty.find("\n\n⚠ 1 path(s) hold uncommitted work; 1 more differ only from `main` and are byte-identical to "
                         "`origin/main`. Those 1 are named in no remedy above: there is nothing there to commit or stash."
                         "\n⚠ BASE REFS DISAGREE — `origin/main` @ "),
              std::string::npos)
        << dirty;
    // The 1 behind comes from advance_origin and the 1 ahead from the c.txt commit. Pushing that
    // commit to `side` leaves `origin/main` where it was.
    EXPECT_NE(dirty.find("(local is 1 behind / 1 ahead of it)"), std::string::npos) << dirty;

    // The remedy commands are pasted into a shell: every inserted name is one quoted word.
    std::string staged = describe(gitmerge::LeadDirt{gitmerge::LeadDirt::StagedOnBase{{{"it's", "0123456789"}}}}, "/r o");
    // The directory contains a space and the path an apostrophe, so leaving either one unquoted
    // would break the command.
    EXPECT_NE(staged.find("  git -C '/r o' restore --staged -- 'it'\\''s'"), std::string::npos) << staged;
    EXPECT_NE(staged.find("\n  git -C '/r o' cat-file -p 0123456789 > 'it'\\''s'"), std::string::npos) << staged;
}

}  // namespace
}  // namespace tarn::crew
