// The lead's roster: crew membership from a fan-out, feature rows over real worktrees, the table
// and its footers, the JSON bodies of complete, partial and failed answers, the neighbours of
// other leads, and the order and text of `check --all`.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "crew/members/roster.hpp"
#include "crew/gitfixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

using test::J;
using test::keys_of;
namespace fs = std::filesystem;

// One hour in milliseconds. The membership tests put the present at 100 * H.
constexpr int64_t H = 3'600'000;

// Quiet time is counted back from 100 * H, so callers must pass that same value as now: six hours
// quiet gives a lastActivityAt of 94 * H. Without a quiet time the key is left out altogether. The
// archived value is parsed as JSON text, which lets a case supply the string "true" instead of the
// boolean.
Json archived_row(std::optional<int64_t> quiet_ms, bool active, const char* archived = "true") {
    Json row = J(R"({"sessionId":"s","metadata":{}})");
    row["active"] = active;
    row["metadata"]["archived"] = J(archived);
    if (quiet_ms) row["metadata"]["lastActivityAt"] = 100 * H - *quiet_ms;
    return row;
}

// A session has left when three things hold together: archived is the boolean true, it is not
// active, and it has been quiet for the whole window. The boundary belongs to the leavers, so
// exactly six hours is out while one minute less is still in.
TEST(CrewMembership, QuietWindowDecidesWhoLeft) {
    struct Case {
        std::optional<int64_t> quiet;
        bool active;
        const char* archived;
        bool member;
    } cases[] = {
        {6 * H - 60'000, false, "true", true},   // 5 h 59 min: still a member
        {6 * H, false, "true", false},
        {6 * H + 1, false, "true", false},
        {std::nullopt, false, "true", true},     // never active: no quiet time known
        {1000 * H, true, "true", true},          // active however old
        {1000 * H, false, "\"true\"", true},     // a string is not the boolean
        {1000 * H, false, "false", true},
    };
    for (const auto& c : cases) {
        auto row = archived_row(c.quiet, c.active, c.archived);
        EXPECT_EQ(ownership::is_member(signal_of(row, 100 * H), ownership::QUIET_WINDOW_MS), c.member) << row.dump();
    }
}

TEST(CrewMembership, AnIncompleteFanOutIsNeverAKnownCrew) {
    const int64_t now = 100 * H;
    // Both expected machines answered with no sessions. That is a known crew of nobody: the member
    // list is present and empty, which callers must keep apart from an absent list.
    auto two_silent = membership_at(2, {{"m-1", {}}, {"m-2", {}}}, {}, now);
    ASSERT_TRUE(two_silent.membership.members);
    EXPECT_TRUE(two_silent.membership.members->empty());

    // One silent machine out of two is enough to withhold the member list, because its sessions
    // could belong to the crew. The reason names the machine and, in brackets, what was recorded
    // for it.
    auto half = membership_at(2, {{"m-1", {}}}, {{"m-2", "offline"}}, now);
    EXPECT_FALSE(half.membership.members);
    EXPECT_EQ(half.incomplete, "1 of 2 machine(s) did not answer: m-2 (offline)");

    // With zero machines expected nothing failed, yet the answer still counts as incomplete: an
    // empty roster is no proof of an empty crew.
    auto none = membership_at(0, {}, {}, now);
    EXPECT_FALSE(none.membership.members);
    EXPECT_TRUE(none.incomplete->starts_with("the machine roster listed NO machines"));

    // The quiet archived session has left; the fresh one has not.
    Json gone = archived_row(7 * H, false);
    // The helper gives each row the id "s", so the two rows need their own ids to be told apart in
    // the result.
    gone["sessionId"] = "old";
    Json fresh = archived_row(H, false);
    fresh["sessionId"] = "new";
    auto known = membership_at(1, {{"m-1", {gone, fresh}}}, {}, now);
    EXPECT_EQ(known.membership.members, std::vector<std::string>{"new"});
}

TEST(CrewMembership, RowPredicates) {
    // Being a feature child takes both a matching parent and a crew object. An empty object is
    // enough, but null or a missing key marks an ordinary child session.
    EXPECT_TRUE(is_feature_child_of(J(R"({"metadata":{"parentSessionId":"L","crew":{}}})"), "L"));
    EXPECT_FALSE(is_feature_child_of(J(R"({"metadata":{"parentSessionId":"L","crew":null}})"), "L"));
    EXPECT_FALSE(is_feature_child_of(J(R"({"metadata":{"parentSessionId":"L"}})"), "L"));
    EXPECT_FALSE(is_feature_child_of(J(R"({"metadata":{"parentSessionId":"L2","crew":{}}})"), "L"));
    // A parent id made of blanks is treated as no parent, and parent_of returns an error rather
    // than an empty id.
    EXPECT_EQ(parent_of(J(R"({"parentSessionId":"  "})")).error().message,
              "This session has no parent (lead) to report to.");
    std::vector<std::pair<std::string, std::vector<Json>>> by = {
        {"m", {J(R"({"sessionId":"c","metadata":{"parentSessionId":" L "}})")}}};
    // The lead id comes back trimmed, " L " as "L". A session found on no machine gives nullopt.
    EXPECT_EQ(lead_of_session(by, "c"), "L");
    EXPECT_EQ(lead_of_session(by, "x"), std::nullopt);
}

TEST(CrewMembership, FolderComparisonIgnoresSeparatorForm) {
    test::TempDir tmp;
    fs::create_directories(tmp / "wt");
    guard::ArmedChild c;
    c.worktree = "C:/proj/wt/";
    // Slash direction, doubled separators and a trailing separator do not count, but the whole
    // path must match: wt2 is not accepted for wt.
    EXPECT_TRUE(recorded_for_folder(c, "C:\\proj\\\\wt", "/nowhere"));
    EXPECT_FALSE(recorded_for_folder(c, "C:\\proj\\wt2", "/nowhere"));
    // Through the canonical form: the same folder written through a link.
    fs::create_directory_symlink(tmp / "wt", tmp / "link");
    c.worktree = (tmp / "link").string();
    // The text "/elsewhere" cannot match, so the result rests on resolving the recorded link and
    // comparing it with the canonical path in the third argument.
    EXPECT_TRUE(recorded_for_folder(c, "/elsewhere", fs::canonical(tmp / "wt")));
    // A deleted worktree matches by text only.
    c.worktree = (tmp / "deleted").string();
    EXPECT_FALSE(recorded_for_folder(c, "/elsewhere", fs::canonical(tmp / "wt")));
}

TEST(CheckAllOrder, WaitingOnTheLeadFirstLongestIdleFirst) {
    const MergeState ok{MergeState::Kind::Mergeable, {}};
    // A smaller key sorts earlier. Ten minutes idle comes before ten seconds, and the band
    // outranks the time: a child working for fifteen minutes still follows one idle for ten
    // seconds.
    EXPECT_LT(check_sort_key("idle", 600'000, ok), check_sort_key("idle", 10'000, ok));
    EXPECT_LT(check_sort_key("idle", 10'000, ok), check_sort_key("working", 900'000, ok));
    // Mergeable but unread: band 1, not waiting on the lead.
    EXPECT_EQ(check_sort_key("unknown", std::nullopt, ok).first, 1);
    // Being idle is not enough; the branch must be mergeable too, and a default MergeState is not.
    // A child without a process counts as waiting just as an idle one does.
    EXPECT_FALSE(needs_the_lead("idle", MergeState{}));
    EXPECT_TRUE(needs_the_lead("no-process", ok));
}

TEST(FeatureLabel, FirstClauseAndClamp) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Crew roster: list and check", "Crew roster:"},
        {"Fix it. Then more", "Fix it. Then more"},  // the stop is within the first 8 bytes
        {"  add   the\nthing  ", "add the"},  // a line break ends the clause too
    };
    // The kept clause includes its closing mark, as in "Crew roster:", and runs of blanks shrink
    // to one.
    for (const auto& c : cases) EXPECT_EQ(first_clause(c.in), c.out) << c.in;
    std::string brief;
    for (int i = 0; i < 40; ++i) brief += "word" + std::to_string(i) + " ";
    // An empty first argument makes the brief supply the label. The words word0 to word8 with
    // their blanks fill 53 characters; word9 would pass the limit, so the cut falls back to the
    // last whole word and the ellipsis makes 54.
    const std::string label = label_for_row("", brief);
    EXPECT_LE(utf8_length(label), 56u);
    EXPECT_TRUE(label.ends_with(" word8…")) << label;
    // With no blank to fall back to, the text is cut hard: 55 characters plus the ellipsis reach
    // the limit of 56.
    EXPECT_EQ(label_for_row("", std::string(70, 'x')), std::string(55, 'x') + "…");
}

// Gives each test a real linked worktree on branch kid, holding one commit of its own and one
// untracked file. The row tests read their numbers from this state, one ahead, none behind and
// dirty, so a change here shifts their expectations.
struct RowFixture : ::testing::Test {
    gitfix::Repo repo;
    fs::path wt = repo.lead / ".dev" / "worktree" / "kid";
    void SetUp() override {
        gitfix::sh(repo.lead, "git worktree add -q .dev/worktree/kid -b kid");
        repo.commit(wt, "src/a.txt", "work");
        gitfix::put(wt / "loose.txt", "x");
    }
    // Builds a session row as the daemon would list it. The parent is fixed to L, and the crew
    // object is stored as given, so each test decides which crew fields exist.
    Json row(const std::string& id, const Json& crew) {
        Json r = J(R"({"metadata":{"parentSessionId":"L"}})");
        r["sessionId"] = id;
        r["metadata"]["crew"] = crew;
        return r;
    }
};

TEST_F(RowFixture, LiveWorktreeRowReadsGitAndStores) {
    Json crew = Json::object();
    crew["branch"] = "kid";
    crew["worktreePath"] = wt.string();
    crew["feature"] = "roster work: the rest";
    // The two wrong holders stand before the right one on purpose: a lookup by prefix, or one that
    // let an empty id match, would stop at slot-0 or slot-1.
    std::vector<GateHolder> holders = {{"", "slot-0", 7}, {"kid-1-longer", "slot-1", 8}, {"kid-1", "slot-2", 9}};
    guard::ArmedChild fenced{"kid-1", wt.string(), false, {}, false, std::nullopt};  // no area line
    FeatureRow r = compute_row_at(row("kid-1", crew), holders, {fenced}, 1'791'000'000'123);
    EXPECT_FALSE(r.gone);
    // One ahead is the commit made in SetUp. The branch started at the lead's own checkout and the
    // base has not moved since, hence zero behind.
    EXPECT_EQ((std::pair{r.ahead, r.behind}), (std::pair{1u, 0u}));
    EXPECT_EQ(dirt_marker(r.dirt), " ✗dirty");
    EXPECT_EQ(r.gate_slot, "slot-2");  // never the token of a longer id, never an empty session's
    EXPECT_EQ(r.gate_pid, 9);
    EXPECT_FALSE(r.area);
    EXPECT_EQ(r.landed, false);  // asked (something is ahead) and answered: not on origin/main
    EXPECT_EQ(r.feature, "roster work:");
    EXPECT_FALSE(r.base_sha.empty());
    // Neither the row nor the call supplied any activity, so the state admits that instead of
    // claiming idle.
    EXPECT_EQ(r.state(), "cannot tell");

    Json j = r.to_json();
    // The comparison covers the order of the keys as well as their names, so adding, renaming or
    // moving a field in to_json must be matched here.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                              "id",      "title",      "role",     "standalone", "dir",        "worktree",
                              "branch",  "base",       "ahead",    "behind",     "dirty",      "dirtyState",
                              "dirtyWhy", "gone",      "activity", "idleMs",     "feature",    "name",
                              "brief",   "area",       "shared",   "forceOverrides", "oracle", "gateSlot",
                              "gatePid", "baseSha",    "asOf",     "asOfMs",     "landed",     "aheadIsBySha"}));
    // Null and an empty list mean different things to a reader of the JSON: no area was recorded,
    // whereas the shared list is known and empty.
    EXPECT_TRUE(j["area"].is_null());
    EXPECT_EQ(j["shared"], Json::array());
    EXPECT_TRUE(j["forceOverrides"].is_null());
    EXPECT_EQ(j["landed"], false);
    // The time passed to compute_row_at appears here with its milliseconds, 1791000000123 ending
    // in .123Z, so one instant serves both asOf and asOfMs.
    EXPECT_EQ(j["asOf"], "2026-10-03T04:00:00.123Z");
    EXPECT_EQ(j["aheadIsBySha"], true);
    EXPECT_EQ(*r.detail_line(false), "      " + wt.string() + "  ·  area: ANY PATH — not partitioned (never recorded)");
}

TEST_F(RowFixture, GoneAndStandaloneRowsRunNoGit) {
    // The worktree is reaped but a folder survives: gone, and git (which would answer for the
    // lead's checkout around it) is never asked.
    gitfix::sh(repo.lead, "git worktree remove --force .dev/worktree/kid && mkdir -p .dev/worktree/kid/left");
    Json crew = Json::object();
    crew["branch"] = "kid";
    crew["worktreePath"] = wt.string();
    FeatureRow r = compute_row(row("c", crew));
    EXPECT_TRUE(r.gone);
    EXPECT_EQ(r.state(), "worktree-gone");
    // Zero ahead and an empty base id are the untouched defaults of the row, not measurements.
    // Check gone before trusting either number.
    EXPECT_EQ((std::pair{r.ahead, r.base_sha}), (std::pair{0u, std::string()}));
    EXPECT_FALSE(r.landed);

    // A standalone child has its place in directory instead of worktreePath, and its missing
    // folder gets a state name of its own. The branch stays empty and dirty reads false, since
    // nothing was there to inspect.
    Json standalone = J(R"({"standalone":true,"directory":"/no/such/folder"})");
    FeatureRow s = compute_row(row("s", standalone));
    EXPECT_EQ(s.state(), "folder-gone");
    EXPECT_EQ(s.branch, "");
    EXPECT_EQ(s.to_json()["dirty"], false);
}

// Makes a row without touching git or disk. Its fixed values show up in the rendered texts:
// 120'000 ms idle prints as "2m", and the as-of time of 3 h 4 min 5 s prints as 03:04:05.
FeatureRow listed(std::string id, std::string activity = "idle") {
    FeatureRow r;
    r.id = std::move(id);
    r.branch = "b-" + r.id;
    r.dir = "/w/" + r.id;
    r.activity = std::move(activity);
    r.idle_ms = 120'000;
    r.as_of_ms = 3 * H + 4 * 60'000 + 5'000;
    r.base_sha = "abc1234";
    r.feature = "label";
    return r;
}

TEST(FeatureListRender, TableAndFooters) {
    // With no rows the answer is a single sentence, without table header or footers.
    EXPECT_EQ(render_feature_list_on("L", {}, BoxGates{}, false), "No feature children for lead L.");

    FeatureRow a = listed("a");
    a.gate_slot = "slot-1";
    a.gate_pid = 42;
    a.area = std::vector<std::string>{"src/a/**"};
    // The table cuts an 80-character label to 56 characters and adds no ellipsis.
    a.feature = std::string(80, 'x');
    FeatureRow b = listed("b", "unknown");
    // Row b is both unread and gone. Its table line shows worktree-gone, the more useful fact,
    // while the footer further down still counts it among the rows that could not be read.
    b.gone = true;
    const std::string out = render_feature_list_on("L", {a, b}, BoxGates{}, false);
    EXPECT_TRUE(out.starts_with("Features under lead L:\n\n  a                           idle 2m          b-a       "
                                "                   +0/-0          " +
                                std::string(56, 'x') + "   ⏳ GATING (slot-1, pid 42)\n"))
        << out;
    EXPECT_NE(out.find("      /w/a  ·  fence: 1 path(s) + 4 shared — `tarn feature guard a` for the globs"), std::string::npos);
    EXPECT_NE(out.find("  b                           worktree-gone    b-b                                         "
                       "label\n      worktree GONE (was /w/b)"),
              std::string::npos)
        << out;
    // The box gates passed in are empty, so the count of one comes from the gate slot set on row
    // a.
    EXPECT_NE(out.find("\n\n  1 of 2 holding a gate token on THIS machine (a child on another box holds its own "
                       "lease).\n  "),
              std::string::npos);
    EXPECT_NE(out.find("\n  as of 03:04:05 UTC, base main @ abc1234\n  ⚠ 1 of 2 could NOT be read — `cannot tell`"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("no-process?"), std::string::npos);  // no such row, no such caveat
    EXPECT_TRUE(out.ends_with("\n  Review a finished feature with: tarn feature merge <id>"));
}

TEST(FeatureListRender, StampNamesEveryBaseOrNone) {
    // The stamp takes the latest time of all rows, 9000 ms, not the first. Bases are listed in
    // sorted order, aaa before bbb, and the row with an empty id adds no base.
    EXPECT_EQ(stamp_line({{5000, "main", "bbb"}, {9000, "main", "aaa"}, {1, "main", ""}}),
              "  as of 00:00:09 UTC, 2 DIFFERENT bases: main @ aaa; main @ bbb");
    // Milliseconds are dropped, so H + 1 prints as a full hour. When no row has a base id the line
    // says so instead of printing an empty one.
    EXPECT_EQ(stamp_line({{H + 1, "main", ""}}), "  as of 01:00:00 UTC, base UNRESOLVED — no row could be counted against it");
    EXPECT_EQ(stamp_line({}), "  as of 00:00:00 UTC, base UNRESOLVED — no row could be counted against it");
}

TEST(RosterJson, EnvelopesAreObjectsWithTheirKeys) {
    // The byte \xff is not valid UTF-8. Parsing the envelope again is part of the check: a failure
    // text with broken bytes must still give readable JSON.
    Json env = J(json_error_envelope("failed", "bad \xff bytes").c_str());
    EXPECT_EQ(keys_of(env), (std::vector<std::string>{"ok", "reason", "error", "note"}));
    EXPECT_EQ(env["reason"], "failed");

    // A partial answer keeps the children it did find and lists two kinds of gap separately:
    // machines that were asked and failed, and machines that did not reply within the time budget.
    // Merging the lists would lose that difference.
    Json part = json_partial_list({J(R"({"id":"a"})")}, {{"m-2", "online"}}, {{"m-3", "asleep"}});
    EXPECT_EQ(keys_of(part), (std::vector<std::string>{"ok", "reason", "error", "note", "children", "unreachable",
                                                       "notMeasured"}));
    EXPECT_EQ(part["error"],
              "1 machine(s) did not answer listSessions: m-2 (online). Children on them are MISSING from this answer. "
              "1 remote machine(s) NOT MEASURED (the 3s first-answer budget elapsed): m-3 (asleep). Children there are "
              "UNMEASURED, which is NOT the same as absent.");
    EXPECT_EQ(part["unreachable"], J(R"([{"machine":"m-2","presence":"online"}])"));
    EXPECT_EQ(part["notMeasured"], J(R"([{"machine":"m-3","presence":"asleep"}])"));
    // Without unmeasured machines there is no note at all. The 3 is the budget in seconds that the
    // text repeats.
    EXPECT_FALSE(not_measured_note({}, 3));
    EXPECT_TRUE(not_measured_note({{"m", "p"}}, 3)->starts_with("⚠ 1 remote machine(s) NOT MEASURED after 3s: m (p) —"));
}

// The values are given by position, so they must follow the field order of guard::ArmedChild. The
// two false flags would swap places without a compile error.
guard::ArmedChild armed(std::string id, std::string wt, std::vector<std::string> areas) {
    return {std::move(id), std::move(wt), false, std::move(areas), false, std::nullopt};
}

TEST(RosterNeighbours, OtherLeadsChildrenOnOurGround) {
    // Child b has no fence of its own, and this draws in no neighbour: n5 stays out although its
    // fence touches nothing of a's.
    const std::vector<cohabit::Mine> mine = {{"a", "/w/a", {"src/a/b.rs", "docs/x.md"}}, {"b", "/w/b", {}}};
    auto gone = armed("z-gone", "/w/a", {});
    gone.gone = true;
    auto dead = armed("z-dead", "/w/a", {});
    dead.disarmed = "2026-01-01T00:00:00Z";
    const std::vector<guard::ArmedChild> store = {
        armed("n5", "/w/n5", {"src/b/**"}),        // no overlap
        armed("n4", "/w/a/", {"elsewhere/*"}),     // same tree, fences apart
        armed("n3", "/w/n3", {}),                  // ANY PATH
        armed("n2", "/w/n2", {"src/a/**"}),        // glob vs literal
        armed("n1", "/w/n1", {"docs/x.md"}),       // two literals, equal
        armed("a", "/w/a", {}),                    // one of ours
        gone, dead,
    };
    // Eight stored children shrink to four. n5 overlaps nothing, a is ours, and z-gone and z-dead
    // are skipped although both record our folder. The store is listed from n5 down to n1, so the
    // order checked below is not simply the input order.
    auto n = cohabit::neighbours_of(store, mine);
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[0].child.session_id, "n1");
    EXPECT_EQ(n[0].why, "shares fence ground: docs/x.md (your a) vs docs/x.md");
    EXPECT_EQ(n[1].why, "shares fence ground: src/a/b.rs (your a) vs src/a/**");
    EXPECT_EQ(n[2].why, "is fenced to ANY PATH, so it overlaps every fence you gave your children");
    // The trailing slash did not hinder the match, but the path is printed as it was recorded.
    EXPECT_EQ(n[3].why, "stands in /w/a/ — the SAME worktree as your a");

    // Five overlapping pairs: three shown and the rest counted.
    auto many = cohabit::neighbours_of({armed("m", "/w/m", {"s/*"})}, {{"a", "/w/a", {"s/1", "s/2", "s/3", "s/4", "s/5"}}});
    EXPECT_EQ(many[0].why, "shares fence ground: s/1 (your a) vs s/*; s/2 (your a) vs s/*; s/3 (your a) vs s/* (+2 more)");
    EXPECT_TRUE(neighbours_block(n).starts_with("\n  ⚠ 4 crew child(ren) NOT yours share ground"));
}

TEST(CheckAll, OrderTextAndJson) {
    // An empty MergeState means mergeability was not established, which differs from Blocked and
    // shows up as null in the JSON check at the end.
    CheckRow busy{listed("w", "working"), {}};
    CheckRow ready_short{listed("i1"), {MergeState::Kind::Mergeable, {}}};
    CheckRow ready_long{listed("i2"), {MergeState::Kind::Mergeable, {}}};
    ready_long.row.idle_ms = 600'000;
    CheckRow blocked{listed("c"), {MergeState::Kind::Blocked, "would-conflict (child) and a much longer tail of text"}};
    // The input order is deliberately wrong, so the expected order can come from sorting alone:
    // the two mergeable idle children by idle time, then the blocked one, then the working one.
    std::vector<CheckRow> rows = {busy, blocked, ready_short, ready_long};
    sort_check_rows(rows);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.row.id);
    EXPECT_EQ(order, (std::vector<std::string>{"i2", "i1", "c", "w"}));

    const std::string out = render_check_all("L", rows);
    EXPECT_TRUE(out.starts_with("4 child(ren) of lead L — working/idle from the daemon's own activity answer, not from "
                                "\"a process exists\":\n\n  i2                          idle 10m       +0/-0        "
                                "MERGEABLE                  label\n"))
        << out;
    // The blocker text is cut after 38 characters, in the middle of "longer", so the label can
    // follow on the same line.
    EXPECT_NE(out.find("blocked: would-conflict (child) and a much long label"), std::string::npos) << out;
    // Three children are not working, but the blocked one is not counted as waiting on the lead,
    // which leaves i1 and i2.
    EXPECT_NE(out.find("  1 working, 3 not working, 2 waiting on YOU (idle AND mergeable).\n"), std::string::npos);
    EXPECT_NE(out.find("  ⚠ 1 read `working?`"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\n  Merge one with: tarn feature merge <id>\n  (nothing was merged, nothing was written, "
                              "and no child was woken)"));
    EXPECT_EQ(render_check_all("L", {}), "No feature children for lead L.");

    // Index 2 is the blocked child and index 3 the working one, which holds after the sort above.
    Json j = rows[2].to_json();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                              "id",       "branch",  "base",    "standalone", "worktreeGone", "ahead",
                              "behind",   "dirty",   "dirtyState", "dirtyWhy", "feature",     "activity",
                              "idleMs",   "mergeable", "blocker", "dir",       "worktree",    "gone",
                              "name",     "brief",   "area",    "shared",     "forceOverrides", "landed",
                              "aheadIsBySha", "oracle", "baseSha", "asOf",    "asOfMs"}));
    EXPECT_EQ(j["mergeable"], false);
    // Null keeps an undecided merge state apart from the plain false of a blocked branch.
    EXPECT_TRUE(rows[3].to_json()["mergeable"].is_null());
}

}  // namespace
}  // namespace tarn::crew
