// The texts of the read-only verbs and of the claim verbs that do not need a workspace: how `show`
// splits a retracted body and sums up revisions, which finding adds which warning to a `list`
// row, the orphaned report's sections and counts, and how a session row classifies the target of
// an `assign`.
#include <gtest/gtest.h>

#include "issue/tracking/claiming.hpp"
#include "issue/storage/listing.hpp"
#include "issue/tracking/orphaned.hpp"

namespace tarn::issue {
namespace {

// Id, title and creation time are fixed because the tests compare exact output. Status and scope
// stay at their defaults, which is where `scope: session` in the status line comes from.
Issue sample(std::string body) {
    Issue i;
    i.id = "0012";
    i.title = "Frob";
    i.created = "2026-01-01T00:00:00.000Z";
    i.body = std::move(body);
    return i;
}

// Finds the part anywhere, so a check with it says nothing about where a block stands unless the
// part itself includes its neighbours.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Each row pairs a body with the request as filed; `show_text` picks the heading by comparing the
// two: equal, starting with the request, or different.
TEST(IssueShow, RetractionAndDescriptionBlocks) {
    struct Case {
        std::string body;
        std::optional<std::string> original;
        // The views point at string literals, which live as long as the program, so the table may
        // hold them without copies.
        std::vector<std::string_view> present, absent;
    };
    const Case cases[] = {
        // A retraction without a superseded section is all retraction: no description block.
        {"⚠ RETRACTED · t\n\nnot true", std::nullopt, {"\n⚠ RETRACTED · t\n\nnot true\n\n⚠ The block above RETRACTS"},
         {"Description"}},
        // With one, the description follows it, leading newlines removed, compared with the request.
        {"⚠ RETRACTED · t\n\nnot true\n## Superseded\n\n\nOld cause", "Old cause",
         {"⚠ The block above RETRACTS", "\nDescription (unchanged since it was filed):\nOld cause\n"}, {}},
        {"Asked for this, and more", "Asked for this",
         {"\nDescription (the request as filed, verbatim, with text added since):\n"}, {"RETRACTS"}},
        {"Something else", "Asked for this",
         {"\nOriginal request:\nAsked for this\n\nDescription:\nSomething else\n\n⚠ The description has been EDITED"},
         {}},
        // Filed with no body: there is nothing to call edited.
        {"", "Frob", {}, {"EDITED", "Description", "Original request"}},
    };
    for (const auto& c : cases) {
        Issue i = sample(c.body);
        i.original = c.original;
        // The last argument is false, so superseded revisions are not printed in full.
        const std::string out = show_text(i, std::nullopt, false);
        for (auto p : c.present) EXPECT_TRUE(has(out, p)) << p << "\n---\n" << out;
        for (auto a : c.absent) EXPECT_FALSE(has(out, a)) << a << "\n---\n" << out;
    }
}

// One issue is changed step by step, and each check relies on the fields set before it, so the
// order of the blocks matters.
TEST(IssueShow, StatusLineCriterionAndRevisions) {
    Issue i = sample("Now");
    i.status = "archived";
    i.closed = "2026-02-02T00:00:00.000Z";
    // A close time without a closer is reported as not recorded instead of being left out. Setting
    // `closed_by` replaces that text.
    EXPECT_TRUE(has(show_text(i, std::nullopt, false),
                    "status: archived · scope: session · created: 2026-01-01T00:00:00.000Z · closed: "
                    "2026-02-02T00:00:00.000Z · by NOT RECORDED (closed before this was attributed)\n"));
    i.closed_by = "s1";
    EXPECT_TRUE(has(show_text(i, std::nullopt, false), " · by s1\n"));

    // A command criterion has no clauses to cite.
    i.verify = Json{{"type", "command"}, {"text", "make check; make lint"}};
    // The command contains a semicolon, which would make two clauses if it were read as prose.
    EXPECT_FALSE(has(show_text(i, std::nullopt, false), "── criterion"));
    // With no `type` the criterion is read as prose and split at the semicolon into two numbered
    // clauses.
    i.verify = Json{{"text", "the widget frobs; the gadget spins"}};
    EXPECT_TRUE(has(show_text(i, std::nullopt, false),
                    "── criterion · 2 clause(s), numbered as `--bears-on` reads them (#1054) ──\n  1. the widget "
                    "frobs\n  2. the gadget spins\n"));

    // The keys decide the kind of an entry: two have `body`, one has `criterion`. The empty
    // criterion still counts because the key is there, which gives 2 descriptions and 1 criterion.
    // The second entry has no `at`, to reach the wording for an unrecorded time.
    i.revisions = {Json{{"at", "t1"}, {"body", "first"}}, Json{{"body", "second"}},
                   Json{{"at", "t3"}, {"criterion", ""}, {"kind", "manual"}}};
    EXPECT_TRUE(has(show_text(i, std::nullopt, false),
                    "⚠ this issue was rewritten — 2 superseded descriptions AND 1 superseded acceptance criterion: "
                    "tarn issue show 0012 --revisions\n"));
    // Asking for revisions prints the entries themselves, where the short form only gives the
    // counts and the command to run.
    const std::string full = show_text(i, std::nullopt, true);
    // The number is the position in the whole list, with both kinds counted together: the
    // criterion is entry 3 of 3, not 1 of 1.
    EXPECT_TRUE(has(full, "\n── SUPERSEDED revision 2 of 3 · replaced at an unrecorded time ──\nsecond\n"));
    EXPECT_TRUE(has(full, "\n── SUPERSEDED acceptance criterion (manual) · entry 3 of 3 · replaced at t3 ──\n(this kind "
                          "of criterion carries no text)\n"));
    EXPECT_TRUE(has(full, "\n⚠ The 3 block(s) above are PREVIOUS text"));
    // When revisions are asked for and there are none, the output says so, so that silence can't
    // be taken for a missing section.
    i.revisions.clear();
    EXPECT_TRUE(has(show_text(i, std::nullopt, true), "\nNo superseded revisions: neither"));
}

// The line depends on who asks: the holder gets none, while another session is warned that the
// claim can't be verified.
TEST(IssueShow, NoClaimLineForTheAskingHolder) {
    Issue i = sample("x");
    i.owner = "s-1";
    EXPECT_FALSE(show_claim_line(i, std::string("s-1"), {}));
    auto line = show_claim_line(i, std::string("s-2"), {});
    // Guards the dereferences below, since the result is optional.
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("⚠ CLAIM UNVERIFIED — `s-1` holds this")) << *line;
    // On a closed issue the owner is still named, but as part of a closed record and not as a
    // warning, even when nobody is asking.
    i.status = "archived";
    EXPECT_TRUE(show_claim_line(i, std::nullopt, {})->starts_with("claim: `s-1` — CLOSED. No crew fence record"));
}

// One row for each finding tried, compared in full, since these short texts tell the reader
// whether the issue may be handed out.
TEST(IssueList, AnnotationByFinding) {
    using C = PendingClass;
    PendingReport report;
    // The base name appears in the text for an unlanded fix, as `not in main`.
    report.base = "main";
    const Issue issue = sample("");
    struct Case {
        PendingClass cls;
        std::string expected;
    };
    // Optional parts vanish when absent: with no claimer the brackets hold only the status.
    // Commits are cut to eight characters for reading, 0123456789abcdef to 01234567, but the `git
    // update-ref` command keeps the full hash so that it can be run as printed. The ref name takes
    // the issue's id, 0012.
    const Case cases[] = {
        {C{C::BlockedOn{"s-9", "0007", "in_progress", "b"}},
         "  ← BLOCKED on #0007 (in_progress, claimed by `s-9`) — not startable, NOT counted (#0616)"},
        {C{C::BlockedOn{std::nullopt, "0007", "ready", "b"}},
         "  ← BLOCKED on #0007 (ready) — not startable, NOT counted (#0616)"},
        {C{C::StaleClaims{"s-d", "why"}}, "  ← STALE CLAIM: `s-d` cannot act, so NOBODY is working this (#0597)"},
        {C{C::FixedOnUnreferencedCommit{std::nullopt, "0123456789abcdef"}},
         "  ← fixed at 01234567 and reachable from NO GIT REF — it EXISTS, nothing points at it, and a              "
         "`git gc` ends it; do not hand this out, PRESERVE it: `git update-ref refs/recovered/issue-0012 "
         "0123456789abcdef`"},
        {C{C::FixedOnUnlandedBranch{"abcdef12", BranchFix{"fixb", "0123456789", {BranchPush::LocalOnly}}}},
         "  ← fixed on `fixb` (01234567), not in main — do not hand this out; LOCAL ONLY — not pushed, so NOBODY can "
         "land it — CONFIRMED against abcdef12: somebody ran a check and it PASSED (#1112), so this row is STILL OPEN "
         "but owes a close, not work"},
        {C{C::Todo{}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list_row_annotation(issue, PendingRow{issue, c.cls}, report, std::nullopt), c.expected);

    // A row left to do carries its holder's standing beside it: another's unverifiable claim is
    // flagged, the listing session's own is not.
    report.holders[issue.id] = {"s-1", Liveness{Liveness::Unverified, ""}};
    const PendingRow todo{issue, C{C::Todo{}}};
    EXPECT_TRUE(list_row_annotation(issue, todo, report, std::nullopt)
                    .starts_with("  ← CLAIM UNVERIFIED: `s-1` holds this and nothing here can say"));
    EXPECT_EQ(list_row_annotation(issue, todo, report, std::string("s-1")), "");
}

// First the choice of owner for each open issue, then the report built from the lookup results.
TEST(IssueOrphaned, OwnersAndReport) {
    std::vector<Issue> open(3);
    open[0].id = "1", open[0].session = "  ", open[0].owner = "live";  // a blank session still wins
    // The session is taken before the owner field, so `other` is ignored. On the next issue there
    // is no session, and the owner is used with its spaces trimmed.
    open[1].id = "2", open[1].session = "s-a", open[1].owner = "other";
    open[2].id = "3", open[2].owner = " o-b ";
    const auto owned = owned_open_issues(open);
    // Three issues go in and two come out: the blank session of the first hides its owner `live`,
    // which leaves nobody to look up.
    ASSERT_EQ(owned.size(), 2u);
    EXPECT_EQ(owned[0].owner, "s-a");
    EXPECT_EQ(owned[1].owner, "o-b");

    // The scanned count is passed in by the caller, because the rows cannot tell how many issues
    // had no owner.
    EXPECT_EQ(orphaned_report({}, 4),
              "ORPHANED: none.\nScanned 4 open issue(s); 0 carry an owner, of which 0 resolve, 0 are orphaned, 0 could "
              "not be checked.\n");
    // One row for each verdict that needs reporting. A lookup that failed is kept apart from a
    // session known to be gone, so it is never listed for a new owner.
    const std::vector<OwnerCheckRow> rows = {
        {OwnerCheckRow::orphaned, "no session matching 'g'", "2", "T2", "ready", "g"},
        {OwnerCheckRow::unknown, "m did not answer", "3", "T3", "in_progress", "u"},
    };
    const std::string out = orphaned_report(rows, 5);
    EXPECT_TRUE(out.starts_with("ORPHANED — 1 open issue(s) owned by a session that NO LONGER EXISTS."));
    EXPECT_TRUE(has(out, "  #2 [ready] T2\n      owner g — no session matching 'g'\n  Re-home each one"));
    EXPECT_TRUE(has(out, "UNKNOWN — 1 open issue(s) whose owner COULD NOT BE LOOKED UP."));
    // The counts must add up: 2 owners are 0 resolved, 1 orphaned and 1 unchecked. A single
    // unknown is enough to mark the report incomplete.
    EXPECT_TRUE(has(out, "Scanned 5 open issue(s); 2 carry an owner, of which 0 resolve, 1 are orphaned, 1 could not "
                         "be checked.\nINCOMPLETE: "));
    EXPECT_TRUE(any_unknown(rows));
    // The exact string pins the key order as well as the values, and shows that the verdict itself
    // is not among the keys.
    EXPECT_EQ(json_compact(orphan_row_json(rows[0])),
              R"({"id":"2","title":"T2","status":"ready","owner":"g","why":"no session matching 'g'"})");
}

TEST(IssueAssign, CrewTargetOfRow) {
    // Builds the row of a crew session with the role `feature`; without a parent the key is left
    // out instead of being set to null.
    auto child = [](std::optional<std::string> parent) {
        Json meta = Json{{"crew", Json{{"role", "feature"}}}};
        if (parent) meta["parentSessionId"] = *parent;
        return Json{{"sessionId", "C"}, {"metadata", meta}};
    };
    struct Case {
        Json row;
        std::optional<std::string> current;
        CrewTarget::Kind kind;
    };
    // The order of the tests shows in these rows. The first is the asker itself, which wins over
    // its having parent L. Next, no crew data or the role `lead` gives plain, even with a parent.
    // Only then does the parent count: none recorded or equal to the asker means own child,
    // another means other lead.
    const Case cases[] = {
        {child("L"), std::string("C"), CrewTarget::self},
        {Json{{"sessionId", "B"}, {"metadata", Json::object()}}, std::string("A"), CrewTarget::plain},
        {Json{{"sessionId", "B"}, {"metadata", Json{{"crew", Json{{"role", "lead"}}}, {"parentSessionId", "L"}}}},
         std::string("A"), CrewTarget::plain},
        {child(std::nullopt), std::string("A"), CrewTarget::own_child},
        {child("A"), std::string("A"), CrewTarget::own_child},
        {child("L"), std::string("A"), CrewTarget::other_lead},
        // Nobody asking: any parent is another lead.
        {child("L"), std::nullopt, CrewTarget::other_lead},
    };
    for (const auto& c : cases) {
        const CrewTarget t = crew_target_of_row(c.row, "C", c.current);
        EXPECT_EQ(t.kind, c.kind) << c.row.dump();
        // `lead` is checked for this kind alone; here it must be the parent found in the row.
        if (t.kind == CrewTarget::other_lead) { EXPECT_EQ(t.lead, "L"); }
    }
    // This row has no `sessionId`, so the full id falls back to the one passed in.
    EXPECT_EQ(crew_target_of_row(Json{{"metadata", Json::object()}}, "X", std::nullopt).full_id, "X");
}

}  // namespace
}  // namespace tarn::issue
