// The pending classification and what it is built from: commit subject parsing, revert chains,
// registrations and deferrals written on issues, blocker phrases, holder liveness, where a branch
// fix stands against the remotes, the counts/headline/JSON, the report texts (with branch names
// quoted inside pasteable commands), and the history scan on small real repositories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/shellquote.hpp"
#include "issue/tracking/history.hpp"
#include "issue/tracking/pending.hpp"
#include "issue/tracking/pendingtext.hpp"
#include "session/agent/claims.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

// Works up from the parsers to the whole scan. The first tests feed text to the readers of
// subjects, reverts, markers, blocker phrases and verify clauses; the next ones fill facts by hand
// and check the judgement made from them, holder_liveness and branch_push; then come the counts,
// JSON and texts of a report made of rows from pending_row and branch_fix; the last ones run
// git_history_scan on repositories built through ScanRepo. No state passes between tests: each
// fills its own facts, folders or repositories.
TEST(PendingSubjects, ClaimsTypesAndMentions) {
    struct Case {
        const char* subject;
        std::vector<std::string> claimed;
        bool fix;
        std::vector<std::string> refs;
    };
    // The three answers are independent. Claims are ids inside the header's parentheses, refs are
    // ids anywhere in the subject. Being a fix depends on the type and needs the parentheses, but
    // no id in them: "fix(a:b)" counts, "fix: #0123" does not, and "docs(#0123)" claims an id
    // without being a fix.
    const Case cases[] = {
        {"fix(#0123): x", {"0123"}, true, {"0123"}},
        {"fix(#0123, #0124): x", {"0123", "0124"}, true, {"0123", "0124"}},
        {"docs(#0123): x", {"0123"}, false, {"0123"}},
        {"fix: #0123 and see #0124", {}, false, {"0123", "0124"}},
        {"fix(#0123)!: x", {"0123"}, true, {"0123"}},
        {"refactor (#0001): spaced type", {"0001"}, true, {"0001"}},
        // The colon inside the parentheses does not end the header, and a:b claims nothing.
        {"fix(a:b): c #0001", {}, true, {"0001"}},
        // Three or five digits are not an issue reference.
        {"fix(#123, #12345): x", {}, true, {}},
        {"no header #0042", {}, false, {"0042"}},
        {"fix)(#0001: x", {}, false, {"0001"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(claimed_issue_ids(c.subject), c.claimed) << c.subject;
        EXPECT_EQ(is_fix_claim(c.subject), c.fix) << c.subject;
        EXPECT_EQ(issue_refs_in(c.subject), c.refs) << c.subject;
    }
    // The header splits into type and parenthesis text. In the next line the type comes back
    // without its "!", although that mark stands before the parentheses.
    EXPECT_EQ(conventional_header("fix(a:b): c")->second, "a:b");
    EXPECT_EQ(conventional_header("feat!(#1)!: c")->first, "feat");
}

TEST(PendingSubjects, RevertsAndPredating) {
    const std::string sha = "aaaaaaa1111111111111111111111111111111111";
    // One record of the log text: id, subject and body, parted by tabs. Records are joined with a
    // NUL because a body holds newlines of its own.
    auto rec = [](std::string id, std::string subject, std::string body) { return id + "\t" + subject + "\t" + body; };
    // A body line names the reverted commit; the subject of that record is then not read.
    const std::string r1 = "bbbbbbb2222222222222222222222222222222222", r2 = "ccccccc3333333333333333333333333333333333";
    std::string once = rec(r1, "Revert \"fix(#0001): x\"", "This reverts commit aaaaaaa1.\n");
    RevertLog log = revert_log_parse(once);
    ASSERT_EQ(log.reverts.size(), 1u);
    EXPECT_TRUE(log.reverted_titles.empty());
    // The body gave only the first eight digits, "aaaaaaa1", which match the full id as a prefix.
    // The answer is the id of the reverting commit, not of the reverted one.
    EXPECT_EQ(revert_of(log, sha, "fix(#0001): x"), r1);

    // Reverted twice along the id chain (the second names the first by a prefix): in force again.
    log = revert_log_parse(once + '\0' + rec(r2, "Revert \"Revert \"fix(#0001): x\"\"", "This reverts commit bbbbbbb2\n"));
    ASSERT_EQ(log.reverts.size(), 2u);
    // r2 undoes r1, so r1 no longer counts against the fix.
    EXPECT_EQ(revert_of(log, sha, "fix(#0001): x"), std::nullopt);

    // By subject: reverted once and reapplied once is not reverted; reverted twice and reapplied
    // once is, and the last matching revert is the one in force. Short hex runs are ignored.
    log = revert_log_parse(rec("s1", "Revert \"fix(#0001): x\"", "This reverts commit abc12\n") + '\0' +
                           rec("p1", "Reapply \"fix(#0001): x\"", ""));
    // Five hex digits are too few to name a commit, so s1 is read by its subject, and the Reapply
    // of the same title cancels it.
    EXPECT_TRUE(log.reverts.empty());
    EXPECT_EQ(revert_of(log, sha, "fix(#0001): x"), std::nullopt);
    log.reverted_titles.emplace_back("fix(#0001): x", "s2");
    EXPECT_EQ(revert_of(log, sha, "fix(#0001): x"), "s2");

    EXPECT_TRUE(predates("2021-01-01T00:00:00Z", "2021-01-01T00:00:01.000Z"));
    EXPECT_FALSE(predates("2021-01-01T00:00:01Z", "2021-01-01T00:00:01.999Z"));  // same second
    // A date without a time is not a usable stamp, so the answer is false although 2021 lies
    // before 2022.
    EXPECT_FALSE(predates("2021-01-01", "2022-01-01T00:00:00Z"));
}

TEST(PendingRegistrations, CoordinatesAndDeferrals) {
    auto coords = [](const char* line) { return marker_coordinates(std::string(line), kRefutedMarker); };
    EXPECT_EQ(coords("✗ CLAIM REFUTED: abc1234 — wrong file"), std::vector<std::string>{"abc1234"});
    EXPECT_TRUE(coords("✗ CLAIM REFUTED: abc12 — too short").empty());
    // Without the colon the rest of the line is taken whole, words included. Such a coordinate is
    // kept here, and coordinate_match then finds no commit for it.
    EXPECT_EQ(coords("✗ CLAIM REFUTED abc1234 wrong file"), std::vector<std::string>{"abc1234 wrong file"});
    EXPECT_EQ(coords("  ✗ CLAIM REFUTED abc1234"), std::vector<std::string>{"abc1234"});
    EXPECT_TRUE(coords("⚠ CLAIM REVIEWED, NOTHING RUN: abc1234 — x").empty());
    EXPECT_TRUE(marker_coordinates(std::nullopt, kRefutedMarker).empty());

    // Either side may be the shorter one: the coordinate can abbreviate the commit, or the commit
    // the coordinate, as two lines below.
    EXPECT_EQ(coordinate_match({"abc1234"}, "abc1234ffff"), "abc1234");
    EXPECT_EQ(coordinate_match({"abc1234 wrong file"}, "abc1234ffff"), std::nullopt);
    EXPECT_EQ(coordinate_match({"abc1234ffff00"}, "abc1234ffff"), "abc1234ffff00");  // the commit is its prefix
    // Six characters do not match even an equal id, while the seven of "abc1234" above are enough.
    EXPECT_EQ(coordinate_match({"abc123"}, "abc123"), std::nullopt);

    const auto d = close_deferrals(std::string(
        "⏳ CLOSE DEFERRED: 0123abcd on main — the merge landed locally\n"
        "⏳ CLOSE DEFERRED: 0123abcd on my main — ref with a space\n"
        "⏳ CLOSE DEFERRED: 0123abxd on main — not hex\n"
        "⏳ CLOSE DEFERRED: 0123ABCDEF on release — upper case\n"));
    // The second line fails on the space in its ref and the third on the "x" in its id. Dropped
    // lines leave no gap, so d[1] comes from the fourth line, whose upper-case digits are
    // accepted.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ((std::pair{d[0].commit, d[0].ref}), (std::pair<std::string, std::string>{"0123abcd", "main"}));
    EXPECT_EQ(d[1].ref, "release");
}

TEST(PendingBlockers, PhrasesReferencesAndNegations) {
    using B = std::vector<std::pair<std::string, std::string>>;
    // want pairs an id with the stretch of text that names it as a blocker; ids found in one
    // phrase share that text.
    struct Case {
        const char* body;
        B want;
    };
    // A reference must follow the phrase directly, so "blocked on the parser rewrite (#0012)"
    // gives nothing. The text kept ends where the list does: without the full stop in the first
    // case, and before "but not" where a negation cuts it. Fenced, quoted and indented lines are
    // skipped.
    const Case cases[] = {
        {"Blocked on #0012 and #0013.", {{"0012", "Blocked on #0012 and #0013"}, {"0013", "Blocked on #0012 and #0013"}}},
        {"This is not blocked on #0012.", {}},
        {"```\nblocked on #0012\n```\n> blocked on #0013\n    blocked on #0014", {}},
        {"Depends on: `#0012` (the parser), or #0013",
         {{"0012", "Depends on: `#0012` (the parser), or #0013"}, {"0013", "Depends on: `#0012` (the parser), or #0013"}}},
        // The backtick closing the first reference must not swallow the words after it.
        {"blocked on `#0012` but not #0013", {{"0012", "blocked on `#0012"}}},
        {"waiting on #0012 (the parser) or #0013, plus #0014",
         {{"0012", "waiting on #0012 (the parser) or #0013, plus #0014"},
          {"0013", "waiting on #0012 (the parser) or #0013, plus #0014"},
          {"0014", "waiting on #0012 (the parser) or #0013, plus #0014"}}},
        {"blocked on #0099 itself, then blocked by #0012", {{"0012", "blocked by #0012"}}},
        {"blocked on the parser rewrite (#0012)", {}},
        {"blocked on #12345", {}},
        // Phrase order decides which because text an id keeps.
        {"BLOCKED BY #0012 then blocked on #0012 again", {{"0012", "blocked on #0012"}}},
    };
    // "0099" is the id of the issue the body belongs to. A reference to it is dropped, and the
    // phrase after it is still read.
    for (const auto& c : cases) EXPECT_EQ(blockers_in(c.body, "0099"), c.want) << c.body;
}

TEST(PendingSettle, VerifyClauses) {
    EXPECT_EQ(settle_text(test::J(R"({"type":"command","text":" make check "})")),
              "run its verify-cmd — `make check`");
    EXPECT_EQ(settle_text(test::J(R"({"type":"manual"})")),
              "check it by hand — its verify clause is `manual`, so there is nothing to run");
    // An agent criterion is shown by its first line that is not blank, trimmed, so the two leading
    // newlines and "second" vanish.
    EXPECT_EQ(settle_text(test::J(R"({"type":"agent","text":"\n\n  first line \nsecond"})")),
              "read its criterion and check it — nothing executes this one: \"first line\"");
    EXPECT_TRUE(settle_text(std::nullopt).starts_with("READ THE COMMIT"));
    // A command of blanks counts as no clause at all and gets the same advice as nullopt above.
    EXPECT_TRUE(settle_text(test::J(R"({"type":"command","text":"  "})")).starts_with("READ THE COMMIT"));
    const std::string long_line(170, 'x');
    // 170 characters are cut to 160, and the ellipsis comes on top of that limit.
    EXPECT_EQ(criterion_line(long_line), std::string(160, 'x') + "…");
}

TEST(PendingHolders, FenceRecordsAndAgentClaims) {
    test::TempDir state;
    // This record carries two signs of death, a tombstone time and a worktree that git no longer
    // answers for. Both reasons end up in one text, the tombstone first. The lookup uses " c1 "
    // and still finds the record.
    ArmedChild both{"c1", "/w/c1", true, {}, false, std::string("2024-05-01")};
    const Liveness dead = holder_liveness({both}, state.path(), " c1 ");
    ASSERT_EQ(dead.kind, Liveness::Dead);
    EXPECT_TRUE(dead.why.starts_with("its crew fence was TOMBSTONED at 2024-05-01 (#0594)")) << dead.why;
    EXPECT_NE(dead.why.find("; and git no longer answers for its recorded worktree `/w/c1`"), std::string::npos);
    ArmedChild unknown_time{"c2", "/w/c2", false, {}, false, std::string("unknown")};
    // A time of "unknown" is left out of the text, while the tombstone itself still proves the
    // holder dead.
    EXPECT_TRUE(holder_liveness({unknown_time}, state.path(), "c2").why.starts_with("its crew fence was TOMBSTONED (#0594)"));
    // A record with neither sign gives Fenced, and no claim file is needed for that.
    EXPECT_EQ(holder_liveness({ArmedChild{"c3", "/w", false, {}, false, {}}}, state.path(), "c3").kind, Liveness::Fenced);

    // No fence record: this machine's claim file decides, and only a pid the kernel no longer knows.
    fs::create_directories(state / "agent-claims");
    // Writes a claim file as an agent would leave it; the doubled braces are the fmt escape for
    // literal ones. The default start time "then" equals no real start time, so a claim on a live
    // pid made with it looks like a reused pid.
    auto claim = [&](const std::string& sid, long pid, const std::string& started = "then") {
        test::write_file(state / "agent-claims" / (sid + ".json"),
                         fmt::format(R"({{"sid":"{}","pid":{},"started_at":"{}","argv0":"claude","daemon_pid":1,"directory":"/p","at_ms":1}})",
                                     sid, pid, started));
    };
    const pid_t child = fork();
    // _exit ends the child at once, without running the exit handlers and stream flushes it
    // inherited from the test program.
    if (child == 0) _exit(0);
    int st = 0;
    // Until it is reaped the child stays a zombie and its pid still exists. Only after this wait
    // can the claim on it stand for a process the kernel no longer knows.
    waitpid(child, &st, 0);
    claim("gone", child);
    const auto started = session::process_start_time_blocking(uint32_t(getpid()));
    ASSERT_TRUE(started);
    claim("here", getpid(), *started);
    claim("reused", getpid());  // a live pid, but not the process the claim recorded
    const Liveness g = holder_liveness({}, state.path(), "gone");
    ASSERT_EQ(g.kind, Liveness::Dead);
    EXPECT_NE(g.why.find(fmt::format("(`agent-claims/gone.json`) records agent pid {}, started then, in `/p`", child)),
              std::string::npos);
    // Pid and start time both match, yet the answer is Unverified and not alive. A claim file can
    // show that a holder is dead, but not that it still works on the issue.
    EXPECT_EQ(holder_liveness({}, state.path(), "here").kind, Liveness::Unverified);
    const Liveness r = holder_liveness({}, state.path(), "reused");
    ASSERT_EQ(r.kind, Liveness::Dead);
    EXPECT_NE(r.why.find(fmt::format("but pid {} is now a process started {}, so the pid was reused", getpid(), *started)),
              std::string::npos)
        << r.why;
    // No fence record and no claim file is no evidence either way, so the holder is not called
    // dead.
    EXPECT_EQ(holder_liveness({}, state.path(), "nobody").kind, Liveness::Unverified);
}

TEST(PendingPush, WhereABranchFixStands) {
    // The facts are filled by hand, with no repository behind them. remote_refs_of and remote_tips
    // are the cached view, which refs hold a commit and where they point; remote_heads is what the
    // remote answered just now. branch_push weighs one against the other.
    HistoryFacts f;
    f.ran = f.remotes_log_ran = f.remote_refs_read = true;
    RemoteHeadsLive live;
    live.answered = {"origin"};
    live.heads = {{"origin/feature/x", "t1"}, {"origin/fresh", "t9"}};
    f.remote_heads = live;
    f.remote_refs_of["c1"] = {"origin/feature/x"};
    f.remote_refs_of["c2"] = {"origin/stale"};
    f.remote_refs_of["c3"] = {"origin/stale", "origin/feature/x"};
    f.remote_tips = {{"origin/feature/x", "t1"}, {"origin/stale", "t2"}, {"origin/div", "t3"}, {"origin/ok", "t4"}};
    f.tip_commits = {"t4"};
    live.heads["origin/div"] = "t3";
    live.heads["origin/ok"] = "t4";
    // f holds a copy of live, so the two heads added since the first assignment reach it only
    // through this one.
    f.remote_heads = live;

    struct Case {
        const char* commit;
        const char* branch;
        BranchPush::Kind kind;
        std::optional<std::string> ref;
    };
    // For c3 the cached origin/stale is gone from the live heads, so origin/feature/x is the ref
    // that counts, and the work is Elsewhere. origin/fresh is live but has no cached tip, hence
    // NotFetched. The tips of div and ok agree with the live heads; they differ in that t4 is
    // among tip_commits and t3 is not, which makes div BranchRefDiverged and ok LocalOnly.
    const Case cases[] = {
        {"c1", "feature/x", BranchPush::OnRemote, "origin/feature/x"},
        // The remote answered and no longer has `stale`: the cached ref proves nothing.
        {"c2", "stale", BranchPush::RemoteLacksRef, "origin/stale"},
        {"c3", "other", BranchPush::Elsewhere, "origin/feature/x"},
        {"c4", "fresh", BranchPush::NotFetched, "origin/fresh"},
        {"c4", "div", BranchPush::BranchRefDiverged, "origin/div"},
        {"c4", "ok", BranchPush::LocalOnly, std::nullopt},
        {"c4", "nowhere", BranchPush::LocalOnly, std::nullopt},
    };
    for (const auto& c : cases) {
        const BranchPush p = branch_push(f, c.commit, c.branch);
        EXPECT_EQ(p.kind, c.kind) << c.commit << " " << c.branch;
        EXPECT_EQ(p.ref, c.ref) << c.commit << " " << c.branch;
    }
    f.base_log_truncated = true;
    // With the log cut short, t3 may be missing merely because it was not read. Divergence can no
    // longer be concluded, and the same case becomes unchecked.
    EXPECT_EQ(branch_push(f, "c4", "div").kind, BranchPush::BranchRefUnchecked);

    f.remote_heads = RemoteHeadsOffline{"2024-01-01T00:00:00.000Z"};
    const BranchPush off = branch_push(f, "c4", "div");
    // Offline, the cached tip of div cannot be compared with the remote, so the ref is named but
    // no divergence is claimed.
    EXPECT_EQ(off.kind, BranchPush::RefsUnfetched);
    EXPECT_EQ(off.ref, "origin/div");
    EXPECT_EQ(branch_push(f, "c2", "stale").kind, BranchPush::OnRemote);  // offline, the cache is all there is
    f.remotes_log_ran = false;
    // c1 still has its cached ref, but without the remotes log that entry is not relied on.
    EXPECT_EQ(branch_push(f, "c1", "feature/x").kind, BranchPush::Unknown);
}

// Makes a row with just an id and a title. The title is built from i.id because the parameter has
// been moved from by then; a test below expects the resulting "t0001".
PendingRow pending_row(std::string id, PendingClass c) {
    Issue i;
    i.id = std::move(id);
    i.title = "t" + i.id;
    return {i, std::move(c)};
}

// Only the kind of the push state is set; its ref and the rest keep their defaults.
BranchFix branch_fix(std::string branch, std::string sha, BranchPush::Kind k) { return {std::move(branch), std::move(sha), {k}}; }

TEST(PendingReportDoc, CountsHeadlineAndJson) {
    PendingReport empty;
    const Json e = pending_json(empty);
    for (const auto& [k, v] : e["counts"].items()) EXPECT_EQ(v, 0) << k;
    EXPECT_EQ(e["headline"], "0 to do");
    EXPECT_EQ(e["looseScan"], test::J(R"({"ran":false})"));
    EXPECT_EQ(e["pending"], Json::array());

    // The ids are added out of order on purpose, to tell lists that are sorted from lists that
    // keep the order of the rows.
    PendingReport r;
    r.rows.push_back(pending_row("0009", {PendingClass::Delegated{"kid"}}));
    r.rows.push_back(pending_row("0003", {PendingClass::Delegated{"kid"}}));
    r.rows.push_back(pending_row("0005", {PendingClass::FixedOnUnlandedBranch{std::nullopt, branch_fix("b", "s5", BranchPush::Unknown)}}));
    r.rows.push_back(pending_row("0001", {PendingClass::BlockedOn{std::nullopt, "0009", "ready", "blocked on #0009"}}));
    r.rows.push_back(pending_row("0002", {PendingClass::CannotTell{"why"}}));
    r.rows.push_back(pending_row("0004", {PendingClass::FixedOnUnlandedBranch{"ok", branch_fix("c", "s4", BranchPush::LocalOnly)}}));
    const Json j = pending_json(r);
    EXPECT_EQ(j["counts"]["delegated"], 2);
    // Both delegated rows name "kid", so two issues make one child.
    EXPECT_EQ(j["counts"]["children"], 1);
    EXPECT_EQ(j["counts"]["fixedOnUnlandedBranch"], 2);
    // Only the LocalOnly row counts as not pushed. The one with an Unknown push state appears in
    // the headline under its own words, not as a failure to push.
    EXPECT_EQ(j["counts"]["fixedNotPushed"], 1);
    // Two delegated and two fixed on a branch make 4, the same four issues that "pending" lists.
    // The blocked row and the undecided one are left out of both.
    EXPECT_EQ(j["counts"]["outstanding"], 4);
    EXPECT_EQ(j["headline"],
              "0 to do · 1 blocked on unlanded issues (NOT counted) · 1 fixed but NOT PUSHED (nobody can land) · 1 fixed, "
              "push state UNREADABLE · 1 cannot tell · 2 delegated (1 child)");
    std::vector<std::string> ids;
    for (const auto& p : j["pending"]) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"0003", "0004", "0005", "0009"}));
    EXPECT_EQ(test::keys_of(j).front(), "counts");
    EXPECT_EQ(test::keys_of(j).back(), "pending");
    // Row 0005 was added before 0004 and comes first here, so this list follows the rows, while
    // "pending" above is sorted by id.
    EXPECT_EQ(j["fixedOnUnlandedBranch"][0]["pushState"], "unknown");
    EXPECT_EQ(j["delegated"][0]["child"], "kid");

    r.cut_from["s4"] = {"abcdef12", std::string("abcdef1234567890")};
    r.cut_from["s5"] = {"abcdef12", std::string("99999999")};
    // "abcdef12" abbreviates the second id, so the base has not moved. For s5 the two ids differ,
    // and a commit with no entry gives null.
    EXPECT_EQ(cut_from_json(r, "s4")["movedPast"], false);
    EXPECT_EQ(cut_from_json(r, "s5")["movedPast"], true);
    EXPECT_EQ(cut_from_json(r, "nope"), nullptr);
}

TEST(PendingTexts, RenderersAndQuoting) {
    // The limit of 96 does not include the ellipsis, so the result is 97 characters long.
    EXPECT_EQ(one_line_title(std::string(97, 'a'), 96), std::string(96, 'a') + "…");
    // Runs of blanks become one space, and so does C2 85, the UTF-8 form of the control character
    // U+0085. The literal is split before "d" because d is a hex digit and would otherwise be read
    // as part of the escape.
    EXPECT_EQ(one_line_title("a\tb\n\n c\xC2\x85" "d", 96), "a b c d");
    EXPECT_EQ(short_sha("  "), "(no HEAD)");
    EXPECT_EQ(short_sha("abc"), "abc");
    EXPECT_EQ(worktree_name("/a/b/wt/"), "wt");

    PendingReport r;
    r.base = "main";
    const Issue i = pending_row("0001", {}).issue;
    // The class text is padded to the given width: "to do" has 5 characters, and 13 blanks bring
    // it to 18 before the title.
    EXPECT_EQ(listing_line(i, {PendingClass::Todo{}}, r, 18), "  #0001  to do" + std::string(13, ' ') + "  t0001");
    r.cut_from["s"] = {"tip1", std::string("tip1")};
    // Cut from the tip that the base still has, there is nothing to note. A commit with no entry
    // gets a sentence instead, so an unknown origin is not passed over in silence.
    EXPECT_EQ(base_note(r, "s"), "");
    EXPECT_EQ(base_note(r, "x"), " — what it was cut from could not be derived — compare it with main by hand");
    r.commit_lists["0001"] = {"aaaaaaaa11", "bbbbbbbb22"};
    EXPECT_EQ(commit_list(r, "0001", "x"), "2 commits, in this order: aaaaaaaa → bbbbbbbb");

    // A holder name made of blanks is treated as no name, so the advice is to look for the
    // worktree.
    EXPECT_EQ(not_pushed_remedy({BranchPush::LocalOnly}, std::string("  ")),
              "find the worktree that holds it and PUSH — nothing remote has this work");

    // Branch names that a shell would read are quoted inside the commands to paste.
    const std::string hostile = "a;touch${IFS}y";
    EXPECT_NE(not_pushed_detail({BranchPush::LocalOnly}, hostile, "main").find("`git push -u origin 'a;touch${IFS}y'`"),
              std::string::npos);
    // A name of plain characters stays unquoted, so ordinary commands remain easy to read.
    EXPECT_NE(not_pushed_detail({BranchPush::LocalOnly}, "feature/x", "main").find("`git push -u origin feature/x`"),
              std::string::npos);
    const std::string div =
        not_pushed_detail({BranchPush::BranchRefDiverged, std::string("origin/a;b"), std::string("f00d")}, "a;b", "main");
    EXPECT_NE(div.find("git cherry -v 'refs/heads/a;b' 'origin/a;b'"), std::string::npos) << div;
    // The lease names the tip that was seen, f00d: git then replaces the remote branch only if it
    // still stands there. The whole word, colon and id included, sits inside one pair of quotes.
    EXPECT_NE(div.find("git push --force-with-lease='refs/heads/a;b:f00d' origin 'a;b'"), std::string::npos) << div;
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote is added and the word is opened again.
    EXPECT_EQ(shell_word("it's"), "'it'\\''s'");

    // The cap is set but the scan is not marked as run, and the section then says that it did not
    // run instead of warning about a cut.
    PendingReport noscan;
    noscan.loose_scan_capped = true;
    const auto blocks = unreferenced_section(noscan);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].starts_with("⚠ THE UNREFERENCED-COMMIT SCAN DID NOT RUN HERE"));
    noscan.rows.push_back(pending_row("0005", {PendingClass::FixedOnUnreferencedCommit{std::nullopt, "f00d"}}));
    const auto with_row = unreferenced_section(noscan);
    ASSERT_EQ(with_row.size(), 3u);  // not run, heading, row: the CUT warning needs a scan that ran
    // Giving the commit a ref of its own keeps it from being pruned as unreachable; the issue id
    // goes into the ref name.
    EXPECT_NE(with_row[2].find("git update-ref refs/recovered/issue-0005 f00d\n"), std::string::npos);
}

// A repository built with real git, dates pinned so that the issue index can predate or follow them.
struct ScanRepo {
    test::TempDir dir;
    // The minute given to what git records next. It fills the minutes field of the stamp, so it
    // has to stay below 60.
    int n = 0;
    void git(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/git");
        const auto when = fmt::format("2021-01-01T00:{:02}:00Z", n);
        auto r = test::run_process(args,
                                   {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                                    {"GIT_COMMITTER_EMAIL", "t@t"}, {"GIT_AUTHOR_DATE", when},
                                    {"GIT_COMMITTER_DATE", when}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                                   dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // n goes up before git runs, so commits are one minute apart and their order does not hang on
    // the speed of the machine.
    void commit(const std::string& subject) {
        ++n;
        test::write_file(dir / "f.txt", subject);
        git({"add", "-A"});
        git({"commit", "-q", "-m", subject});
    }
    std::string head() {
        auto r = test::run_process({"/usr/bin/git", "rev-parse", "HEAD"}, {}, dir.path());
        // Keeps the 40 digits of the id and drops the newline that git prints after them.
        return std::string(r.out.substr(0, 40));
    }
};

TEST(PendingScan, HistoryOfASmallRepository) {
    ScanRepo repo;
    repo.git({"init", "-q", "-b", "main"});
    repo.commit("fix(#0001): older");
    const std::string old_sha = repo.head();
    repo.commit("fix(#0002): before the issue existed");
    repo.commit("fix(#0001): newer");
    const std::string new_sha = repo.head();
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit("fix(#0003): on a branch");
    repo.git({"checkout", "-q", "main"});
    // Issue 0002 is dated 00:05, but its commit is the second one, at 00:02. The claim is older
    // than the issue, so it must land in stale. The other two issues date from a year before.
    const std::unordered_map<std::string, std::string> index = {
        {"0001", "2020-01-01T00:00:00.000Z"}, {"0002", "2021-01-01T00:05:00.000Z"}, {"0003", "2020-01-01T00:00:00.000Z"}};

    // With no base, or with one that names no branch, the scan reports that it did not run; an
    // empty result would look like a clean history.
    EXPECT_FALSE(git_history_scan(repo.dir.path(), std::nullopt, index, {}).ran);
    EXPECT_FALSE(git_history_scan(repo.dir.path(), "trunk", index, {}).ran);

    const HistoryFacts f = git_history_scan(repo.dir.path(), "main", index, {});
    ASSERT_TRUE(f.ran);
    // Two commits on main claim 0001, and the newer one is kept.
    EXPECT_EQ(f.landed.at("0001").sha, new_sha);
    EXPECT_NE(new_sha, old_sha);
    EXPECT_FALSE(f.landed.contains("0002"));
    EXPECT_TRUE(f.stale.contains("0002"));
    EXPECT_EQ(f.on_branch.at("0003").branch, "side");
    // No remotes at all and a branch claim: the live look answers, with nothing in it.
    ASSERT_TRUE(std::holds_alternative<RemoteHeadsLive>(f.remote_heads));
    EXPECT_TRUE(std::get<RemoteHeadsLive>(f.remote_heads).heads.empty());
}

// The reverts and the commits no ref carries are read off the same logs as the claims; each case
// below is one the separate revert log and `git fsck` answer differently from a careless reading.
TEST(PendingScan, RevertsAndLooseCommitsAsTheRefsShowThem) {
    ScanRepo repo;
    // The second worktree lives outside the repository, so "git add -A" there does not pick it up.
    test::TempDir elsewhere;
    const std::string wt = (elsewhere / "wt").string();
    // One file per commit, so each revert applies cleanly.
    auto commit = [&](const std::string& subject, const std::string& file) {
        // These commits do not go through ScanRepo::commit, so the clock has to be moved here, and
        // again by hand before each revert below.
        ++repo.n;
        test::write_file(repo.dir / file, subject);
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "-m", subject});
        return repo.head();
    };
    repo.git({"init", "-q", "-b", "main"});
    const std::string one = commit("fix(#0001): one", "1");
    const std::string two = commit("fix(#0002): two", "2");
    const std::string three = commit("fix(#0003): three", "3");
    // A squash message quoting a revert, indented, reverts nothing.
    repo.git({"commit", "-q", "--allow-empty", "-m", "chore: squash", "-m",
              "    Revert \"fix(#0003): three\"\n\n    This reverts commit " + three + "."});
    // Reverted on a branch only: still reverted.
    repo.git({"checkout", "-q", "-b", "side"});
    ++repo.n;
    repo.git({"revert", "--no-edit", one});
    const std::string side_revert = repo.head();
    // Reverted only on a detached worktree HEAD, which no branch carries: not reverted.
    repo.git({"worktree", "add", "-q", "--detach", wt, "main"});
    ++repo.n;
    repo.git({"-C", wt, "revert", "--no-edit", two});
    // A claim only a tag reaches is carried by a ref; one whose branch was deleted is carried by none.
    repo.git({"checkout", "-q", "-b", "tagged", "main"});
    commit("fix(#0005): tagged", "5");
    repo.git({"tag", "t5"});
    repo.git({"checkout", "-q", "-b", "gone", "main"});
    const std::string gone = commit("fix(#0004): gone", "4");
    // git refuses to delete a branch that is checked out, so main comes first. The deletion needs
    // -D because neither branch is merged.
    repo.git({"checkout", "-q", "main"});
    repo.git({"branch", "-q", "-D", "gone", "tagged"});

    std::unordered_map<std::string, std::string> index;
    // These dates lie before the commits, so no claim is set aside as stale and the reverts and
    // refs alone decide.
    for (const char* id : {"0001", "0002", "0003", "0004", "0005"}) index[id] = "2020-01-01T00:00:00.000Z";
    const HistoryFacts f = git_history_scan(repo.dir.path(), "main", index, {});
    ASSERT_TRUE(f.ran);
    // The revert is on side alone, yet it takes 0001 out of landed, although its fix is still in
    // the history of main.
    EXPECT_EQ(f.reverted.at("0001").reverting, side_revert);
    EXPECT_FALSE(f.landed.contains("0001"));
    EXPECT_EQ(f.landed.at("0002").sha, two);
    EXPECT_EQ(f.landed.at("0003").sha, three);
    EXPECT_TRUE(f.unreachable_scanned);
    // The deleted branch accounts for the one commit. The revert made on the detached worktree
    // HEAD is not counted, nor is the tagged commit.
    EXPECT_EQ(f.unreachable_count, 1u);
    EXPECT_EQ(f.unreachable.at("0004").sha, gone);
    EXPECT_FALSE(f.unreachable.contains("0005"));
}

TEST(PendingScan, OneUnknownDeferralDoesNotBlindTheOthers) {
    ScanRepo origin;
    origin.git({"init", "-q", "--bare", "-b", "main"});
    ScanRepo repo;
    repo.git({"init", "-q", "-b", "main"});
    repo.commit("fix(#0001): landed");
    const std::string pushed = repo.head();
    repo.git({"remote", "add", "origin", origin.dir.path().string()});
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"fetch", "-q", "origin"});
    // Made after the push and the fetch, so origin/main stays one commit behind.
    repo.commit("fix(#0002): local only");
    const std::string local = repo.head();

    const HistoryFacts f = git_history_scan(repo.dir.path(), "main", {},
                                            {pushed, "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef", local.substr(0, 10)});
    // false means the commit was found on origin. The answers are filed under the ids as they were
    // passed in, which is why the shortened one is looked up in its short form.
    EXPECT_EQ(f.not_on_origin.at(pushed), false);
    EXPECT_EQ(f.not_on_origin.at(local.substr(0, 10)), true);  // an abbreviated id is matched as the commit it names
    // An id that names no commit gets no entry, which differs from false: a reader must not take
    // it as pushed, and the answers for the other two are unharmed.
    EXPECT_FALSE(f.not_on_origin.contains("deadbeefdeadbeefdeadbeefdeadbeefdeadbeef"));
}

}  // namespace
}  // namespace tarn::issue
