// `feature merge`'s own decisions and texts: what a typed reference resolves to on this computer,
// whether the base is fresh enough to gate against, the cap-debt estimate over a real repository,
// and the narration and notices the merge prints and sends.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "crew/landing/capdebt.hpp"
#include "crew/gitfixture.hpp"
#include "crew/landing/merge.hpp"
#include "crew/landing/narration.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using area::fenceable::assembled_debt_lines;
using area::fenceable::assembled_debt_of;
using area::fenceable::parse_ledger;
using area::fenceable::raised_cap;

// Used where a test pins just a fragment of a long text, so the rest of the wording may change
// freely. An empty `part` would match everything.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ---- target resolution ----

struct TargetCase {
    const char* name;
    // Handed to the resolver untrimmed, so the blank case exercises two real spaces.
    std::string reference;
    std::string expect;  // "session", "live:<session>", "orphan:<path>|<branch>|<how>", "ambiguous:<n>"
};

// Flattens the variant to one string, so a table row compares the kind and its payload in a single
// check. A missing worktree prints as "-", while a detached one has an empty branch and leaves
// nothing between the bars. The last line assumes Ambiguous is the remaining alternative; std::get
// throws for a different one, so an alternative added later fails loudly here instead of being
// mislabelled.
std::string show(const MergeTarget& t) {
    if (std::holds_alternative<MergeTarget::Session>(t.v)) return "session";
    if (auto* l = std::get_if<MergeTarget::LiveLocal>(&t.v)) return "live:" + l->session;
    if (auto* o = std::get_if<MergeTarget::Orphan>(&t.v))
        return fmt::format("orphan:{}|{}|{}", o->worktree.value_or("-"), o->branch, o->how);
    return fmt::format("ambiguous:{}", std::get<MergeTarget::Ambiguous>(t.v).paths.size());
}

TEST(MergeTarget, EachStoreAnswersInItsOwnWords) {
    // The entries are chosen so that a match tells which key was used: `feature-x` differs from
    // its branch `feature/x`, the two `twin` folders have different branches, and `loose` has an
    // empty branch as a detached tree does.
    const std::vector<Worktree> trees = {
        {"/r", "main"},
        {"/r/.dev/worktree/calm-otter", "calm-otter"},
        {"/r/.dev/worktree/held", "held"},
        {"/r/.dev/worktree/loose", ""},
        {"/r/.dev/worktree/feature-x", "feature/x"},
        {"/a/twin", "twin-a"},
        {"/b/twin", "twin-b"},
        {"/link/one", "one"},
        {"/link/two", "two"},
    };
    // The disk: paths that exist and what they canonicalise to (two links onto one tree).
    const std::map<std::string, std::string> disk = {{"/r/.dev/worktree/calm-otter", "/r/.dev/worktree/calm-otter"},
                                                     {"./calm-otter", "/r/.dev/worktree/calm-otter"},
                                                     {"/link/one", "/store/t"},
                                                     {"/link/two", "/store/t"}};
    // Stands in for the file system. A path outside the map gives nullopt, as one that does not
    // exist would, so a bare name such as `calm-otter` has to be found by name. `/link/one`
    // becomes `/store/t`, and so does the listed `/link/two`, hence two candidates for one typed
    // path.
    CanonFn canon = [&](std::string_view p) -> std::optional<std::string> {
        auto it = disk.find(std::string(p));
        if (it == disk.end()) return std::nullopt;
        return it->second;
    };
    // Keyed by the full worktree path, not by the name typed. The `held` case therefore passes
    // only if the reference is first resolved to its tree and the holder asked about that path.
    HolderFn holder = [](std::string_view p) -> std::optional<std::string> {
        if (p == "/r/.dev/worktree/held") return "sess-held";
        return std::nullopt;
    };
    // Says yes to `gone-tree` alone, so the branches in the worktree list must be found through
    // that list, and `abc123`, known to no store, falls through to a session.
    BranchExistsFn exists = [](std::string_view b) { return b == "gone-tree"; };
    // These three texts are the `how` of an orphan and also pin the precedence. `calm-otter` is
    // both a directory and a branch name, and the expected answer is the directory one.
    const std::string by_path = "a worktree path in `git worktree list`";
    const std::string by_dir = "a worktree directory in `git worktree list`";
    const std::string by_branch = "a branch checked out in a worktree of this repository";
    const TargetCase cases[] = {
        {"empty", "  ", "session"},
        {"unknown name", "abc123", "session"},
        {"path on disk", "./calm-otter", "orphan:/r/.dev/worktree/calm-otter|calm-otter|" + by_path},
        {"directory name", "calm-otter", "orphan:/r/.dev/worktree/calm-otter|calm-otter|" + by_dir},
        {"held by a live child", "held", "live:sess-held"},
        {"detached worktree", "loose", "orphan:/r/.dev/worktree/loose||" + by_dir},
        // A slash that names nothing on disk is matched by name, and reads as a branch.
        {"branch with a slash", "feature/x", "orphan:/r/.dev/worktree/feature-x|feature/x|" + by_branch},
        {"branch without a tree", "gone-tree", "orphan:-|gone-tree|a local branch with no worktree"},
        {"two directories share the name", "twin", "ambiguous:2"},
        {"two links onto one tree", "/link/one", "ambiguous:2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(decide_merge_target(trees, c.reference, canon, holder, exists)), c.expect) << c.name;
}

TEST(MergeTarget, NamesAndPaths) {
    EXPECT_EQ(dir_name_of("/r/.dev/worktree/x/"), "x");
    EXPECT_EQ(dir_name_of("x"), "x");
    // A slash, a leading dot or a tilde makes a reference a path. Spaces around a plain name do
    // not.
    for (auto [ref, path] : {std::pair{"a/b", true}, {".x", true}, {"~", true}, {" calm-otter ", false}})
        EXPECT_EQ(looks_like_a_path(ref), path) << ref;
    // The porcelain form of `git worktree list`: records are parted by a blank line, `refs/heads/`
    // is stripped from the branch, and a `detached` record yields an empty branch instead of being
    // dropped.
    const auto trees = parse_worktree_list("worktree /r\nHEAD 1\nbranch refs/heads/main\n\nworktree /r/w\nHEAD 2\ndetached\n");
    ASSERT_EQ(trees.size(), 2u);
    EXPECT_EQ(trees[0].branch, "main");
    EXPECT_EQ(trees[1].branch, "");
    EXPECT_EQ(trees[1].dir_name(), "w");
}

TEST(MergeTarget, CrossingsNameTheFirstSiblingThatHoldsThePath) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> siblings = {
        {"s1", {"docs/*"}}, {"s2", {"docs/a.md", "web/*"}}};
    // The first argument is the child's own area, so `connector/x.rs` is no crossing. `misc.txt`
    // lies in nobody's area yet is still reported, with no owner. The rows keep the order of the
    // paths passed in.
    const auto crossed = crossings({"connector/*"}, {"connector/x.rs", "docs/a.md", "web/i.ts", "misc.txt"}, siblings);
    ASSERT_EQ(crossed.size(), 3u);
    EXPECT_EQ(crossed[0].path, "docs/a.md");
    EXPECT_EQ(crossed[0].owner, "s1");  // first in owner order, though s2 names it exactly
    EXPECT_EQ(crossed[1].owner, "s2");
    EXPECT_EQ(crossed[2].path, "misc.txt");
    EXPECT_FALSE(crossed[2].owner);
}

// ---- base freshness ----

TEST(BaseFreshness, OnlyAStaleSharedVehicleStops) {
    const std::string sentence = "base `main` resolved to origin/main";
    // Drift is written as behind, then ahead: {0, 8} is 8 ahead and fresh, {251, 0} is 251 behind
    // and stale. The last argument names the ref an out-of-tree build starts from; empty means the
    // shared tree.
    auto facts = [](std::string landing, std::optional<Drift> drift, bool contained, std::optional<std::string> oot) {
        return BaseFacts{"main", std::move(landing), drift, contained, std::nullopt, std::move(oot)};
    };
    // Stopping takes a remote landing ref, a base that is behind and no out-of-tree build, all
    // together. Being contained already does not lift the stop; it adds one line of explanation,
    // which makes three lines instead of two.
    struct Case {
        const char* name;
        BaseFacts f;
        bool stop;
        size_t lines;
    } cases[] = {
        {"no remote ref, whatever the counts", facts("main", Drift{5, 0}, false, {}), false, 2},
        {"8 ahead, 0 behind is fresh and silent", facts("origin/main", Drift{0, 8}, false, {}), false, 0},
        {"counts git could not give", facts("origin/main", std::nullopt, false, {}), false, 2},
        {"stale, built out of tree", facts("origin/main", Drift{251, 0}, false, "origin/main"), false, 4},
        {"stale on the shared tree", facts("origin/main", Drift{251, 0}, false, {}), true, 2},
        {"stale and already contained", facts("origin/main", Drift{251, 0}, true, {}), true, 3},
    };
    for (const auto& c : cases) {
        // The verdict and the report must be given the same facts, since the report takes both.
        const auto r = base_freshness_report(c.f, base_freshness(c.f), "calm-otter", sentence);
        EXPECT_EQ(r.stop, c.stop) << c.name;
        EXPECT_EQ(r.lines.size(), c.lines) << c.name;
    }
    // With a drift of {0, 0} the base itself gives nothing to say, so the two expected lines come
    // from the failed fetch alone. The line feed inside git's message becomes a space and the one
    // at its end is dropped, which keeps the warning on one line.
    BaseFacts failed = facts("origin/main", Drift{0, 0}, false, {});
    failed.fetch_error = "fatal: could not read\nfrom remote\n";
    const auto r = base_freshness_report(failed, base_freshness(failed), "b", sentence);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"⚠ could not refresh `origin/main` — fatal: could not read from remote",
                                                 "   Comparing against the ref as it stands: " + sentence}));
    // Picks the "stale and already contained" row by position, so a row inserted before it in the
    // table must move this index too.
    const auto stale = base_freshness_report(cases[5].f, base_freshness(cases[5].f), "calm-otter", sentence);
    EXPECT_EQ(stale.lines[2], "   • `calm-otter` is ALREADY contained in `origin/main` — the child is not red: refresh "
                              "the base and this merge is a no-op.");
}

// ---- cap debt ----

TEST(CapDebt, LedgerParseAndRounding) {
    // The rows in comments and the one after the closing `];` must not be counted, which leaves
    // two. `10_000` reads as 10000, escaped quotes are unescaped, and a backslash at a line's end
    // swallows the break and the indentation after it, so the second reason is "a b".
    const auto rows = parse_ledger(
        "// header\nconst GRANDFATHERED: &[(&str, u64, &str)] = &[\n"
        "    // (\"commented.rs\", 1, \"no\"),\n"
        "    /* (\"block.rs\", 1, \"no\") */\n"
        "    (\"commands.rs\", 10_000, \"grew \\\"big\\\"\"),\n"
        "    (\"area/fenceable.rs\", 2000, \"a \\\n      b\"),\n"
        "];\n(\"after.rs\", 1, \"x\")");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].path, "commands.rs");
    EXPECT_EQ((*rows)[0].cap, 10000u);
    EXPECT_EQ((*rows)[0].reason, "grew \"big\"");
    EXPECT_EQ((*rows)[1].reason, "a b");

    // A shape the parser does not know is an error, never a shorter ledger. Even an empty table is
    // refused, because reading it as "no caps" would let every later estimate pass.
    const std::pair<const char*, const char*> errors[] = {
        {"fn main() {}", "no `const GRANDFATHERED` table in the ledger source"},
        {"const GRANDFATHERED: X = [", "`const GRANDFATHERED` is not followed by `= &[`"},
        {"const GRANDFATHERED: X = &[ (\"a\", 1, \"b\"), r#\"c\"# ]", "the ledger uses a raw string literal, which this parser will not guess at"},
        {"const GRANDFATHERED: X = &[ (\"a\", , \"b\") ]", "ledger row \"a\" has no cap number"},
        {"const GRANDFATHERED: X = &[ (\"a, 1 ]", "a ledger row's string literal is never closed"},
        {"const GRANDFATHERED: X = &[ ]", "parsed the ledger and found NO rows — the table's shape changed"},
    };
    for (auto [text, want] : errors) {
        auto r = parse_ledger(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, want);
    }
    // The cap is the next multiple of 500 strictly above the estimate: 10050 / 500 is 20, and 21 *
    // 500 is 10500. An exact multiple still moves up a full step, 1000 to 1500, so the new cap
    // always leaves room.
    for (auto [est, cap] : {std::pair<uint64_t, uint64_t>{1000, 1500}, {1234, 1500}, {10050, 10500}, {0, 500}, {499, 500}})
        EXPECT_EQ(raised_cap(est), cap) << est;
    // The quote and the tab are escaped again, the reverse of what the parser undoes, so the row
    // can be pasted into the ledger as source.
    EXPECT_EQ(area::fenceable::replacement_row("a\"b.rs", 500, "tab\there"), "    (\"a\\\"b.rs\", 500, \"tab\\there\"),");
}

// The ledger names files relative to `connector/src/tarnkit/crew/`, so the file at `commands` is
// the one its row calls `commands.rs`.
struct DebtRepo : gitfix::Repo {
    const std::string ledger = "connector/src/tarnkit/crew/area/fenceable.rs";
    const std::string commands = "connector/src/tarnkit/crew/commands.rs";

    // Replaces the whole ledger with a single row, in the `= &[` form the parser insists on. It
    // only writes the work tree; the estimate reads commits, so the caller must commit afterwards.
    void put_ledger(uint64_t cap) {
        gitfix::put(lead / ledger, fmt::format("pub const GRANDFATHERED: &[(&str, u64, &str)] = &[\n    "
                                               "(\"commands.rs\", {}, \"reason\"),\n];\n",
                                               cap));
    }
    // Writes the lines numbered `from` up to but not including `to`. Each line's text is unique,
    // so raising `from` shows in a diff as pure deletions and raising `to` as pure additions,
    // which makes the stats exact.
    void put_lines(const std::string& file, size_t from, size_t to) {
        std::string text;
        for (size_t i = from; i < to; ++i) text += fmt::format("line {}\n", i);
        gitfix::put(lead / file, text);
    }
};

TEST(CapDebt, TheAssembledEstimateOverARepository) {
    DebtRepo r;
    r.put_ledger(10'000);
    r.put_lines(r.commands, 0, 9800);
    gitfix::sh(r.lead, "git add -A && git commit -qm base && git checkout -qb child");
    // +300 -50 over two picks, and a binary file that adds nothing.
    r.put_lines(r.commands, 50, 9900);
    gitfix::sh(r.lead, "git commit -qam grow && printf '\\000\\001' > connector/src/tarnkit/crew/blob.bin && git add -A "
                       "&& git commit -qm bin");
    r.put_lines(r.commands, 50, 10100);
    gitfix::sh(r.lead, "git commit -qam grow2");

    // The sum is 9800 + 100 - 50 + 0 + 200 = 10050, past the cap of 10000. The suggested row takes
    // the next step up, 10500, and keeps the old reason.
    auto debt = assembled_debt_of(r.lead, "main", "child");
    ASSERT_TRUE(debt) << debt.error().message;
    EXPECT_EQ(debt->picks, 3u);
    ASSERT_EQ(debt->crossings.size(), 1u);
    EXPECT_EQ(debt->crossings[0].estimate, 10050u);
    EXPECT_EQ(debt->crossings[0].row, "    (\"commands.rs\", 10500, \"reason\"),");
    const auto lines = assembled_debt_lines(debt);
    EXPECT_EQ(lines[0], "   ⚠ cap debt: 1 ledger row(s) the ASSEMBLED tree would cross — ESTIMATE over 3 pick(s), "
                        "summed from each pick's OWN stat. Not a refusal: land it, and put the row(s) below in the SAME "
                        "COMMIT as the growth.");
    EXPECT_EQ(lines[1], "     commands.rs would be 10050 lines, past its cap of 10000. Replace its row with:");
    EXPECT_EQ(lines[2], "       (\"commands.rs\", 10500, \"reason\"),");

    // The branch raises the cap: judged against the branch's row.
    r.put_ledger(10'500);
    // Raising the cap is a commit of its own, so the count goes from 3 picks to 4. `main` still
    // says 10000, and reading the cap there would leave the crossing in place.
    gitfix::sh(r.lead, "git commit -qam raise");
    debt = assembled_debt_of(r.lead, "main", "child");
    ASSERT_TRUE(debt) << debt.error().message;
    EXPECT_TRUE(debt->crossings.empty());
    EXPECT_EQ(assembled_debt_lines(debt)[0],
              "   ✓ cap debt: no ledger row crossed by the 4 pick(s) (ESTIMATE, from each pick's own stat).");

    // Nothing beyond the landing ref: zero picks, no ledger read at all.
    debt = assembled_debt_of(r.lead, "child", "child");
    ASSERT_TRUE(debt);
    EXPECT_EQ(debt->picks, 0u);
}

TEST(CapDebt, AMissingLedgerIsNotMeasured) {
    DebtRepo r;
    // The extra commit matters: without a pick the estimate would succeed before it ever looked
    // for the ledger.
    gitfix::sh(r.lead, "git checkout -qb child && echo x > x.txt && git add x.txt && git commit -qm x");
    auto debt = assembled_debt_of(r.lead, "main", "child");
    ASSERT_FALSE(debt);
    EXPECT_TRUE(debt.error().message.starts_with(
        "could not read the ledger from `main:connector/src/tarnkit/crew/area/fenceable.rs`: "))
        << debt.error().message;
    // The failed result goes to the same formatter as a good one and comes out as a warning line,
    // so an estimate that could not be made is not mistaken for one that found nothing.
    EXPECT_TRUE(assembled_debt_lines(debt)[0].starts_with("   ⚠ cap debt NOT measured (could not read the ledger from"));
}

// ---- narration and notices ----

TEST(Narration, PhaseLinesAndHeartbeat) {
    // An empty detail leaves no trailing space after the ellipsis, and a given one is trimmed, as
    // the next two lines show.
    EXPECT_EQ(enter_text(Phase::Resolve, ""), "feature merge: [1/6] resolving the child …");
    EXPECT_EQ(enter_text(Phase::Base, " git fetch "), "feature merge: [3/6] refreshing the base … git fetch");
    EXPECT_EQ(ok_text(Phase::Gate, "passed "), "feature merge: [5/6] gate, then land … ok (passed)");
    EXPECT_TRUE(banner_text("abc").starts_with("feature merge: abc — 6 phases; this routinely takes 10–25 minutes"));
    // Minutes appear from 60 seconds on, and the seconds are then padded to two digits: 605 is 10
    // * 60 + 5, "10m05s".
    for (auto [secs, text] : {std::pair<uint64_t, const char*>{59, "59s"}, {60, "1m00s"}, {605, "10m05s"}})
        EXPECT_EQ(short_elapsed(secs), text);

    ::tarn::gate::RosterRow row;
    row.pid = 42;
    // The slash at the end is deliberate: the row must still match the worktree asked for as
    // `/w/x`.
    row.worktree = "/w/x/";
    row.phase = "testing";
    row.ageSecs = 75;
    EXPECT_EQ(gate_tick({row}, "/w/x", 90),
              "feature merge: [5/6] gate, then land — still running, 1m30s elapsed; gate pid 42 testing holding no "
              "lease slot, 1m15s since it registered");
    auto other = row;
    other.slot = "slot-1";
    other.heldSecs = 5;
    other.phase = "";
    // Of several gates in one tree the first in the list is described and the others are only
    // counted. An empty phase is spelled out as unrecorded.
    EXPECT_TRUE(contains(gate_tick({other, row}, "/w/x", 1),
                         "gate pid 42 state unrecorded in slot-1, held 5s, 1m15s since it registered (+1 more gate(s) in "
                         "this same tree — they share one `target/`)"));
    EXPECT_TRUE(contains(gate_tick({row}, "/w/y", 1), "; no gate registration for this worktree yet"));
}

TEST(Narration, NoticesSayWhatHappened) {
    // A delivered notice needs no remark, so the answer is empty; the other outcomes each give a
    // text.
    EXPECT_FALSE(freeze_notice_note({FreezeOutcome::Delivered{}}, "c1"));
    EXPECT_TRUE(freeze_notice_note({FreezeOutcome::Refused{"boom"}}, "c1")->starts_with("⚠ c1 was NOT frozen: boom\n"));
    EXPECT_TRUE(freeze_notice_note({FreezeOutcome::TimedOut{}}, "c1")
                    ->starts_with("⚠ c1 did not take the freeze notice within 20s — which does NOT mean it is gone.\n"));
    EXPECT_TRUE(contains(*landed_notice_note({FreezeOutcome::TimedOut{}}, "c1", true),
                         "within 20s.\n  It is ALIVE and still holding"));

    const Delivery pushed{Delivery::OnRemote{}};
    const Delivery local{Delivery::NotPushed{1, false}};
    const std::string finished = landed_notice("b", "main", "abc123", pushed, false);
    const auto lines = split(finished, '\n');
    EXPECT_EQ(lines[0], "<crew-landed branch=\"b\" base=\"main\" published=\"yes\">");
    EXPECT_EQ(lines[5], "  push:      " + pushed.clause("main"));
    EXPECT_FALSE(contains(finished, "window:"));
    EXPECT_EQ(lines.back(), "</crew-landed>");

    // With no commit id the notice says that it could not be read, and names the command, instead
    // of leaving the field blank.
    const std::string recycled = landed_notice("b", "main", std::nullopt, local, true);
    EXPECT_TRUE(contains(recycled, "published=\"no\""));
    EXPECT_TRUE(contains(recycled, "  landed-as: COULD NOT READ — `git rev-parse main` did not answer"));
    EXPECT_TRUE(contains(recycled, "  worktree:  KEPT"));
    EXPECT_TRUE(contains(recycled, "  ⚠ window:  until the lead pushes"));
    // The base stands in all four places of the vacuous-cherry line.
    const std::string identity = split(recycled, '\n')[7];
    // Counts occurrences in the notice's eighth line, picked by position, so a line added above it
    // shifts the index. The branch is called `b` so that it adds no match of its own.
    size_t n = 0;
    for (size_t at = identity.find("main"); at != std::string::npos; at = identity.find("main", at + 1)) ++n;
    EXPECT_EQ(n, 4u) << identity;

    // Built from the stage, the step and the trimmed summary; the "out" and the 1 do not enter it.
    EXPECT_EQ(gate_fingerprint({GateVerdict::Fail{"gate.sh", " 2 tests failed \n", "out", 1}}), "gate:gate.sh:2 tests failed");
    EXPECT_EQ(gate_fingerprint({GateVerdict::NotGated{}}), "gate:unknown");
    // Only the first line of the message counts, trimmed, so git's longer output below it does not
    // change the fingerprint.
    EXPECT_EQ(refusal_fingerprint(MergeBackResult::fail(MergeStage::Merge, "  conflict in a\ngit said lots\n")),
              "merge:conflict in a");
}

TEST(Narration, VerifyAnnouncementNamesCommandVerifiesOfOpenCrewIssues) {
    auto row = [](std::string id, std::string owner, std::string disposition, std::string status) {
        IssueRow r;
        r.id = std::move(id);
        r.owner = std::move(owner);
        r.disposition = std::move(disposition);
        r.status = std::move(status);
        return r;
    };
    // Each rejected row differs from an accepted one in a single respect: 0002 by disposition,
    // 0003 by status, 0004 by owner. The spaces around the first owner check that it is trimmed
    // before comparing.
    const std::vector<IssueRow> rows{row("0001", " c1 ", "crew", "ready"), row("0002", "c1", "inline", "ready"),
                                     row("0003", "c1", "crew", "archived"), row("0004", "c2", "crew", "ready"),
                                     row("0005", "c1", "crew", "in_progress")};
    EXPECT_EQ(verify_candidates(rows, "c1"), (std::vector<std::string>{"0001", "0005"}));
    EXPECT_TRUE(verify_candidates(rows, " ").empty());
    EXPECT_EQ(command_verify_text(Json::parse(R"({"type":"command","text":" make test "})")), "make test");
    EXPECT_FALSE(command_verify_text(Json::parse(R"({"type":"prose","text":"looks right"})")));
    EXPECT_FALSE(command_verify_text(std::nullopt));
    const auto lines = verify_notice_lines({{"0001", "make test"}});
    // A header, one line for the issue and a closing line. The header begins with a line feed of
    // its own, so the count is of entries, not of printed lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("\n⏳ The merge has LANDED. Closing 1 issue(s) now"));
    EXPECT_EQ(lines[1], "     #0001: make test");
    EXPECT_TRUE(verify_notice_lines({}).empty());
}

}  // namespace
}  // namespace tarn::crew
