// Landing a crew child through the merge gate, on stand-in crew repositories (a bare origin, the
// lead's shared checkout, children in linked worktrees, the stand-in gate script): the routes a
// landing takes, what the gate runs, reuses or refuses, the close-out that removes or recycles the
// worktree, and what survives a hanging remote or a merge somebody else left in progress.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/landing/closeout.hpp"
#include "crew/gitfixture.hpp"
#include "crew/landing/landedclose.hpp"
#include "crew/landing/mergeback.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using tarn::test::ScopedEnv;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What one landing gave back: the merge result with its verdict, and everything printed on the
// way, because several promises checked below exist only as text on stdout or stderr.
struct Landed {
    GatedMerge m;
    std::string out, err;
};

// A crew repository whose gate covers `connector` and `tools` only (so docs land ungated), with
// the box's gate registry, slots, HOME and the landing deferral kept inside the test.
struct Land : gitfix::CrewRepo {
    ScopedEnv covers{"FAKE_COVERS", "connector tools"};
    // Rescued transcripts are written under HOME, so without this override the first test would
    // leave files in the real home directory.
    ScopedEnv home{"HOME", (tmp / "home").string()};
    ScopedEnv defer{"TARN_LAND_DEFER_SECS", "0"};
    ScopedEnv registry_env{"TARN_GATE_REGISTRY_DIR", (tmp / "gates").string()};
    // The slots path in `dirs` is built under this same `t` directory; change the two together.
    ScopedEnv tmpdir{"TMPDIR", (tmp / "t").string()};
    fs::path origin = fx / "origin.git";
    GateDirs dirs{verdicts, tmp / "gates", tmp / "t" / "cargo-test-gate.slots"};
    Land() {
        fs::create_directories(tmp / "gates");
        // Creating the slots directory also creates its parent `t`, which TMPDIR already names by
        // this point.
        fs::create_directories(dirs.slots);
    }
    // The arguments go through a shell, so callers can pipe or chain commands. Only the first
    // command gets the `git ` prefix: after `&&` the caller must write `git` again, with `-C` if
    // another directory is meant.
    std::string git(const fs::path& dir, const std::string& args) { return std::string(trim(gitfix::sh(dir, "git " + args))); }
    // A child whose one commit touches docs only.
    fs::path docs_child(const std::string& name) {
        // Passes 0 where the gated children below pass 1, so that the docs commit is the only one
        // the branch carries.
        fs::path wt = child(name, 0);
        gitfix::put(wt / "docs" / (name + ".md"), "docs\n");
        git(wt, fmt::format("add docs && git commit -qm '{}: docs'", name));
        return wt;
    }
    // The last field is the session id, `s-` plus the name. It comes back in the `--force` hint,
    // the recycle message and the preservation ref, so tests look for `s-train` or `s-mess` there
    // and for the bare name in merge subjects.
    MergeBackInput input(const std::string& name, const fs::path& wt) {
        return MergeBackInput{lead.string(), name, wt.string(), "main", "s-" + name};
    }
    // Runs one landing with both streams captured. gtest allows a single capture per stream, so a
    // caller must not hold its own capture open around this call.
    Landed land(const std::optional<std::string>& oracle, const MergeBackInput& in,
                UnderGatePolicy policy = UnderGatePolicy::Refuse) {
        CaptureStdout();
        CaptureStderr();
        GatedMerge m = gated_merge_back_in(dirs, oracle, in, policy);
        std::string out = GetCapturedStdout();
        return {std::move(m), std::move(out), GetCapturedStderr()};
    }
    // Asks git's list of worktrees and not the disk: a deleted directory can stay registered, so a
    // removal is proved only by checking both.
    bool listed(const fs::path& wt) { return has(git(lead, "worktree list --porcelain"), wt.string()); }
};

TEST(CrewLanding, DocsOnlyBranchLandsInTheSharedTreeAndItsTranscriptsAreCarriedOut) {
    Land c;
    const fs::path wt = c.docs_child("docs");
    // A session store the project ignores: `worktree remove --force` would delete it with the tree.
    c.crewrepo({"store", wt.string(), "s1", "--importable"});
    // In a linked worktree `.git` is a file, not a directory, so git itself is asked where the
    // exclude file lives.
    gitfix::sh(wt, "echo /.quarn/ >> \"$(git rev-parse --git-path info/exclude)\"");

    auto r = c.land(std::nullopt, c.input("docs", wt));
    ASSERT_TRUE(r.m.result) << r.err;
    EXPECT_TRUE(std::holds_alternative<GateVerdict::NotGated>(r.m.verdict.v));
    ASSERT_TRUE(r.m.result->ok) << r.m.result->detail << r.err;
    EXPECT_EQ(r.m.result->stage, MergeStage::Done);
    EXPECT_EQ(r.m.result->detail, "merged docs into main");
    EXPECT_EQ(c.git(c.lead, "log -1 --format=%s main"), "crew: merge docs into main");
    // `rev-list --parents` prints the commit followed by its parents: three words mean two
    // parents, a real merge commit. A fast-forward would leave the docs commit on top, with one
    // parent and a count of 2.
    EXPECT_EQ(c.git(c.lead, "rev-list --parents -n1 main | wc -w"), "3");
    EXPECT_FALSE(c.listed(wt));
    EXPECT_FALSE(fs::exists(wt));
    // Landed locally and pushed nowhere: said on a line of its own.
    const std::string clause = r.m.result->delivery.clause("main");
    // The two commits are the child's docs commit and the merge commit made on top of it.
    EXPECT_TRUE(clause.starts_with("⚠ NOT PUSHED — 2 commit(s) on local main")) << clause;
    // A warning clause goes on its own line after the headline; the delivered case in the last
    // test is joined with a space instead.
    EXPECT_EQ(merge_success_line("✅ Merged", "main", r.m.result->delivery), "✅ Merged\n" + clause);

    // The folder joins `docs` with the `s1` given to the store above, not with the input's session
    // id `s-docs`.
    const fs::path rescued = c.tmp / "home" / ".tarn" / "rescued-transcripts" / "docs-s1";
    EXPECT_TRUE(fs::exists(rescued / "session.json")) << r.err;
    EXPECT_TRUE(has(r.err, rescued.string())) << r.err;
}

TEST(CrewLanding, StaleLocalBaseUnderALeadEditLandsOutOfTreeAndPushes) {
    Land c;
    const fs::path wt = c.docs_child("oot");
    // The lead's uncommitted edit and the new origin commit touch the same file, so local `main`
    // cannot be fast-forwarded without overwriting the edit. That is what forces the landing out
    // of the shared tree.
    c.crewrepo({"lead-dirty", "docs/a.md"});
    c.crewrepo({"advance-origin", "1", "--path", "docs/a.md"});
    const std::string lead_edit = tarn::test::read_file(c.lead / "docs" / "a.md");
    // Both snapshots are taken after the setup and before the landing, so the last two checks show
    // that neither the edit nor local `main` moved.
    const std::string local_before = c.git(c.lead, "rev-parse main");

    auto r = c.land(std::nullopt, c.input("oot", wt));
    ASSERT_TRUE(r.m.result && r.m.result->ok) << (r.m.result ? r.m.result->detail : "") << r.err;
    EXPECT_TRUE(has(r.err, "⚠ could not refresh the shared local base — 1 uncommitted file(s) are among the ones the "
                           "fast-forward must overwrite"))
        << r.err;
    // Read from the bare origin, not from the lead's tracking ref, so the checks that use it prove
    // the push arrived.
    const std::string tip = c.git(c.origin, "rev-parse main");
    EXPECT_TRUE(has(r.out, fmt::format("  ↑ landed OUT OF TREE: merged oot into origin/main as {} and pushed it to "
                                       "origin/main.\n",
                                       tip.substr(0, 8))))
        << r.out;
    EXPECT_EQ(c.git(c.origin, "rev-list --parents -n1 main | wc -w"), "3");
    EXPECT_EQ(c.git(c.origin, "log -1 --format=%s main"), "crew: merge oot into main");
    EXPECT_EQ(tarn::test::read_file(c.lead / "docs" / "a.md"), lead_edit);
    EXPECT_EQ(c.git(c.lead, "rev-parse main"), local_before);
}

TEST(CrewLanding, OracleChildBehindItsBaseIsRebasedThenJudgedReusedOrRefused) {
    Land c;
    const std::string oracle = "tools/cargo-test-gate.sh";
    const fs::path calls = c.tmp / "gate-calls";
    ScopedEnv calls_env{"FAKE_GATE_CALLS", calls.string()};
    auto calls_made = [&] { return fs::exists(calls) ? split(trim(tarn::test::read_file(calls)), '\n').size() : 0u; };
    // The child must be created before origin advances, or it would start on the new commits and
    // not be behind. Each call pulls the lead level again, so the next child starts from there and
    // is 3 behind, not 6 or 9.
    auto behind_child = [&](const std::string& name) {
        fs::path wt = c.child(name, 1);
        c.crewrepo({"advance-origin", "3"});
        c.git(c.lead, "pull -q --ff-only origin main");  // the merge verb's refresh of the shared base
        return wt;
    };

    {   // Judged red: refused, nothing merged.
        ScopedEnv red{"FAKE_GATE_EXIT", "1"};
        const fs::path wt = behind_child("red");
        const std::string main_before = c.git(c.lead, "rev-parse main");
        auto r = c.land(oracle, c.input("red", wt));
        EXPECT_TRUE(has(r.err, "Gate: ⟳ `main` is 3 commit(s) ahead of this branch, so a suite run")) << r.err;
        // Read after the landing on purpose: the rebase rewrites the child's commit, so an id
        // taken earlier would not match the one in the message.
        const std::string head = c.git(wt, "rev-parse HEAD");
        EXPECT_TRUE(has(r.err, fmt::format("Gate: ⟳ rebased onto `main` — gating {}, which IS the tree that lands.\n",
                                           head.substr(0, 12))))
            << r.err;
        EXPECT_TRUE(r.m.refused());
        ASSERT_TRUE(std::holds_alternative<GateVerdict::Fail>(r.m.verdict.v));
        EXPECT_TRUE(has(r.m.verdict.refusal(), "--- oracle output ---"));
        EXPECT_EQ(c.git(c.lead, "rev-parse main"), main_before);
        EXPECT_TRUE(fs::exists(wt));
    }
    {   // Killed before any verdict: the lead's to act on, declined in order.
        ScopedEnv killed{"FAKE_GATE_EXIT", "kill"};
        const fs::path wt = behind_child("killed");
        auto r = c.land(oracle, c.input("killed", wt));
        EXPECT_TRUE(has(r.err, "Gate: ⛔ NO VERDICT — ")) << r.err;
        ASSERT_TRUE(r.m.result);
        EXPECT_FALSE(r.m.result->ok);
        EXPECT_EQ(r.m.result->stage, MergeStage::Verify);
        // The gate never judged the code, so the child is not sent back to rework it; the red run
        // above ends as a refusal with a `Fail` verdict instead.
        EXPECT_FALSE(r.m.result->rework);
    }
    {   // Dirty and behind: not run at all.
        const fs::path wt = behind_child("dirty");
        // The uncommitted change stands in the way of a rebase, and the tree as it is would not be
        // the one that lands, so there is nothing worth gating.
        gitfix::put(wt / "connector" / "src" / "dirty.rs", "// changed\n");
        const auto before = calls_made();
        auto r = c.land(oracle, c.input("dirty", wt));
        EXPECT_TRUE(has(r.err, "Gate: ⛔ NOT RUN — refusing to gate: `main` is 3 commit(s) ahead")) << r.err;
        ASSERT_TRUE(std::holds_alternative<GateVerdict::RefusedStaleTree>(r.m.verdict.v));
        EXPECT_EQ(std::get<GateVerdict::RefusedStaleTree>(r.m.verdict.v).behind, 3u);
        EXPECT_EQ(calls_made(), before);
    }
    {   // A green record of the exact clean tip answers for it: the gate is not run again.
        const fs::path wt = c.child("green", 1);
        // The rebase has to come before the gate run: it changes the tip's id, and a verdict
        // recorded for the old id would not answer for the new tip.
        c.git(c.lead, "fetch -q origin && git -C " + wt.string() + " rebase -q origin/main");
        c.gate(wt, c.verdicts);
        // Counted after the fixture's own gate run, so that run is not charged to the landing.
        const auto before = calls_made();
        auto r = c.land(oracle, c.input("green", wt));
        EXPECT_TRUE(std::holds_alternative<GateVerdict::Reused>(r.m.verdict.v)) << r.err;
        EXPECT_EQ(calls_made(), before);
        ASSERT_TRUE(r.m.result && r.m.result->ok) << (r.m.result ? r.m.result->detail : "") << r.err;
    }
}

TEST(CrewLanding, RunningGateOverTheTipRefusesUnlessOverridden) {
    Land c;
    const fs::path wt = c.docs_child("train");
    const std::string tip = c.git(wt, "rev-parse HEAD");
    // `lane` gets one commit on top of the child's tip, so a gate on `lane` is also testing the
    // child's commit. The lead returns to `main` afterwards, the branch the landing merges into.
    c.git(c.lead, "branch lane " + tip + " && git -C " + c.lead.string() + " checkout -q lane && echo l > l.txt && git add l.txt && git commit -qm lane && git checkout -q main");
    const std::string lane = c.git(c.lead, "rev-parse lane");
    // The record needs the id of a running process; the test's parent is one, and it differs from
    // the test's own id.
    const int live = static_cast<int>(::getppid());
    // `head` is the lane's commit, not the child's tip, so the refusal has to come from ancestry
    // and not from two equal ids.
    Json reg{{"pid", live}, {"launcherPid", live}, {"started", 1000}, {"head", lane}, {"branch", "lane"},
             {"worktree", "/w/lane"}, {"session", "s-lane"}, {"phase", "running"}};
    tarn::test::write_file(c.dirs.registry / "r.json", reg.dump());
    const std::string main_before = c.git(c.lead, "rev-parse main");

    auto r = c.land(std::nullopt, c.input("train", wt));
    ASSERT_TRUE(r.m.refused());
    const auto* under = std::get_if<GateVerdict::RefusedUnderGate>(&r.m.verdict.v);
    ASSERT_TRUE(under);
    EXPECT_TRUE(under->why.starts_with("refusing to merge `train` into `main`: its tip is ALREADY CONTAINED in 1 ref(s) "
                                       "that a gate is running against RIGHT NOW. "))
        << under->why;
    EXPECT_TRUE(has(under->why, "tarn feature merge s-train --force   (it records the override")) << under->why;
    EXPECT_EQ(c.git(c.lead, "rev-parse main"), main_before);

    // The registry record is still in place, so the policy alone lets this second attempt through.
    // It also relies on the refusal having left the branch and worktree untouched.
    auto forced = c.land(std::nullopt, c.input("train", wt), UnderGatePolicy::Overridden);
    ASSERT_TRUE(forced.m.result && forced.m.result->ok) << forced.err;
    EXPECT_EQ(c.git(c.lead, "log -1 --format=%s main"), "crew: merge train into main");
}

TEST(CrewLanding, RecycleResetsACleanTreeAndPreservesADirtyOne) {
    Land c;
    const fs::path clean = c.docs_child("keep");
    // Both `recycle` and `delete_branch` are set, to show that recycling wins and the branch
    // survives.
    auto r = c.land(std::nullopt, [&] { auto in = c.input("keep", clean); in.recycle = true; in.delete_branch = true; return in; }());
    ASSERT_TRUE(r.m.result && r.m.result->ok) << r.err;
    EXPECT_TRUE(has(r.out, fmt::format("♻ Recycled child s-keep — worktree kept at {}, branch keep reset onto main.\n",
                                       clean.string())))
        << r.out << r.err;
    EXPECT_EQ(c.git(clean, "rev-parse HEAD"), c.git(c.lead, "rev-parse main"));
    // git marks a branch with `+` when it is checked out in another worktree, so this shows both
    // that `keep` exists and that the child still sits on it.
    EXPECT_EQ(c.git(c.lead, "branch --list keep"), "+ keep");

    // After its landing, a recycled child found dirty is left as it is, its changes kept on a ref.
    const fs::path dirty = c.child("mess", 1);
    gitfix::put(dirty / "connector" / "src" / "mess.rs", "// unfinished\n");
    MergeBackInput in = c.input("mess", dirty);
    in.recycle = true;
    CaptureStdout();
    CaptureStderr();
    // The close-out is called directly, with no landing before it, so the capture is done by hand
    // here. False means that the tree was not recycled.
    EXPECT_FALSE(close_out(in));
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    // The output is used whole as a ref name below, which works because a single ref is expected.
    // The quotes keep the shell from reading the parentheses in the format.
    const std::string refs = c.git(c.lead, "for-each-ref --format='%(refname)' refs/crew-preserved/");
    ASSERT_TRUE(refs.starts_with("refs/crew-preserved/s-mess/")) << refs << err;
    EXPECT_TRUE(has(err, "PRESERVED at " + refs)) << err;
    EXPECT_TRUE(fs::exists(dirty / ".tarnkit" / "PRESERVED-BY-RECYCLE.md"));
    // Puts the committed content back first, so the final read can find the unfinished text only
    // if it came from the ref.
    c.git(dirty, "checkout -q -- connector");
    // The preserved ref has to point at a commit in the form git's stash uses, or `stash apply`
    // would reject it.
    c.git(dirty, "stash apply -q " + refs);
    EXPECT_EQ(tarn::test::read_file(dirty / "connector" / "src" / "mess.rs"), "// unfinished\n");
}

TEST(CrewLanding, PreservationRefNamesTheChildSafely) {
    const std::string sha = "0123456789abcdef0123";
    // Slashes and dots become dashes, and dashes or underscores at either end are dropped: `a/b.c`
    // gives `a-b-c`, `_x_-` gives `x`. `..//` leaves nothing, so it falls back to `child`, as the
    // empty name does.
    struct Case { std::string child, want; } cases[] = {
        {"s-1", "refs/crew-preserved/s-1/0123456789ab"},
        {"a/b.c", "refs/crew-preserved/a-b-c/0123456789ab"},
        {"..//", "refs/crew-preserved/child/0123456789ab"},
        {"", "refs/crew-preserved/child/0123456789ab"},
        {"_x_-", "refs/crew-preserved/x/0123456789ab"},
    };
    for (const auto& k : cases) EXPECT_EQ(preservation_ref(k.child, sha), k.want) << k.child;
    // The ref ends in the first 12 characters of the id; a shorter id is used whole.
    EXPECT_EQ(preservation_ref("s", "abc"), "refs/crew-preserved/s/abc");
}

TEST(CrewLanding, HangingRemoteIsWaitedOutAndTheMergeLandsAsLastFetched) {
    Land c;
    const fs::path wt = c.docs_child("slow");
    c.crewrepo({"hang-remote", "120"});
    auto r = c.land(std::nullopt, c.input("slow", wt));
    // Only the refresh gives up, with a warning; the landing goes on. The limit is part of the
    // expected text, so a change to it must be made here too.
    EXPECT_TRUE(has(r.err, "⚠ could not refresh the base: did not finish within 25s\n")) << r.err;
    ASSERT_TRUE(r.m.result && r.m.result->ok) << r.err;
    EXPECT_EQ(c.git(c.lead, "log -1 --format=%s main"), "crew: merge slow into main");
}

TEST(CrewLanding, AMergeLeftInProgressIsReportedAndNeverAborted) {
    Land c;
    // The child adds only `docs/late.md`, so it has no part in the conflict set up next, where
    // `side` and `main` both rewrite `docs/a.md` and the merge stops halfway.
    const fs::path wt = c.docs_child("late");
    // What a landing killed mid-merge (or a peer's merge) leaves behind in the shared checkout.
    gitfix::sh(c.lead, "git checkout -q -b side && echo side > docs/a.md && git commit -qam side\n"
                       "git checkout -q main && echo main > docs/a.md && git commit -qam main\n"
                       "git merge -q side >/dev/null 2>&1 || true; test -f .git/MERGE_HEAD");
    // Taken after the setup, which itself commits to `main`.
    const std::string main_before = c.git(c.lead, "rev-parse main");

    auto r = c.land(std::nullopt, c.input("late", wt));
    ASSERT_TRUE(r.m.result);
    EXPECT_FALSE(r.m.result->ok);
    EXPECT_EQ(r.m.result->stage, MergeStage::Verify);
    ASSERT_TRUE(r.m.result->blocker);
    EXPECT_EQ(r.m.result->blocker->kind(), "lead-busy");
    EXPECT_TRUE(has(r.m.result->detail, "a merge")) << r.m.result->detail;
    // Aborting the merge would remove MERGE_HEAD, so its presence shows that the other party's
    // work was left alone.
    EXPECT_TRUE(fs::exists(c.lead / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(c.git(c.lead, "rev-parse main"), main_before);
    EXPECT_TRUE(fs::exists(wt));
}

TEST(CrewLanding, TextsOfTheLandingOutcome) {
    // A detail made only of spaces counts as missing and is replaced by a stock phrase.
    EXPECT_EQ(render_merge_detail("Could not merge", "  "), "Could not merge: (the stage reported a failure and no detail)");
    // Later lines are set off with a bar and trailing spaces are cut; the empty middle line keeps
    // its bar, so the paragraph break stays visible.
    EXPECT_EQ(render_merge_detail("H", "one  \n\ntwo"), "H: one\n  |\n  | two");
    EXPECT_EQ(merge_success_line("✅ Merged", "main", Delivery{Delivery::OnRemote{}}),
              "✅ Merged On the remote: origin/main holds this work.");
    // A failed result reports its delivery as unknown, not as unpushed, since nothing established
    // where the commits ended up.
    EXPECT_EQ(MergeBackResult::fail(MergeStage::RemoveWorktree, "x").delivery.clause("main"),
              "⚠ REMOTE STATE UNKNOWN (the merge did not complete) — this work may be on this machine only. Check: git "
              "log origin/main..main");

    LandedClose none;
    EXPECT_TRUE(none.is_empty());
    // One issue in each state but two closed, so the report has to join all three parts with
    // semicolons; the open issue has no reason, which must be said and not left blank.
    LandedClose mixed{.closed = {"0001", "0002"}, .still_open = {{"0003", std::nullopt}}, .undelivered = {"0004"}};
    EXPECT_FALSE(mixed.is_empty());
    const std::string report = mixed.report();
    EXPECT_TRUE(report.starts_with("closed #0001, #0002; #0003 STILL OPEN — ")) << report;
    EXPECT_TRUE(has(report, "\n     #0003: no reason was recorded")) << report;
    EXPECT_TRUE(has(report, "; #0004 stayed OPEN — delivery could not be established. The work is merged LOCALLY"))
        << report;

    // Until the issue commands install their close, a landed merge is warned about, never failed.
    CaptureStderr();
    // Nothing in this test installs a closer, so the call gives an empty result and a warning, and
    // the paths and names passed are mere placeholders.
    EXPECT_TRUE(close_issues_landed_by_merge("/nowhere", "c", "b", "main").is_empty());
    EXPECT_EQ(GetCapturedStderr(), "⚠ closing the issues a merge lands is not available in this build\n");
}

}  // namespace
}  // namespace tarn::crew
