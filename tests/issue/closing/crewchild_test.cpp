// The crew child of a closed issue: the decision's order as a table, the facts read from a real
// worktree (dirty, landed or not, markers that cannot be told apart), the pending-issue check, the
// outcome record, the remedy's quoting of hostile file names, the owner's hand-offs, and the loop
// pass's throttle and backlog standing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "issue/closing/crewcheck.hpp"
#include "issue/closing/crewchild.hpp"
#include "issue/storage/store.hpp"
#include "loop/crewcheck.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

// The baseline for the decision tests: a crew child that is found, is not running, has a clean
// worktree and has nothing left to land. Left as it is, it is archived, so each test needs to set
// only the facts that should change the outcome.
CrewChildFacts finished(std::string child = "c1") {
    CrewChildFacts f;
    f.child = std::move(child);
    f.found = f.crew_role = true;
    f.worktree = "/w";
    f.branch = "b1";
    f.merge.kind = MergeState::Kind::NothingToLand;
    return f;
}

// Several rules can apply to one child, so most of the value lies in rows where two facts compete.
// A child that is archived and running gives AlreadyArchived, and one that is dirty and unmerged
// gives DirtyWorktree; swapping two rules in the decision shows up as a changed row.
TEST(CrewChild, DecisionTakesTheFirstRuleThatMatches) {
    struct Case {
        const char* name;
        std::function<void(CrewChildFacts&)> set;
        // The first part lists the areas the child owns, the second holds the reason when the
        // lookup failed. With both empty the child owns no area and can be archived.
        AreaLookup area;
        ChildOutcome want;
    };
    const std::vector<Case> cases = {
        {"no child", [](auto& f) { f.child.clear(); }, {}, ChildOutcome::NoChild},
        {"not listed", [](auto& f) { f.found = false; }, {}, ChildOutcome::NotFound},
        {"no crew role", [](auto& f) { f.crew_role = false; f.running = true; }, {}, ChildOutcome::CrewMetadataMissing},
        {"archived and running", [](auto& f) { f.archived = f.running = true; }, {}, ChildOutcome::AlreadyArchived},
        // The closer is never archived mid-command, even while it runs.
        {"running and self", [](auto& f) { f.running = f.self = true; }, {}, ChildOutcome::SelfClose},
        {"running", [](auto& f) { f.running = true; }, {}, ChildOutcome::Live},
        // Standalone comes before dirty: there is no branch to protect.
        {"standalone and dirty", [](auto& f) { f.standalone = f.dirty = true; }, {}, ChildOutcome::Archived},
        {"worktree removed, unmerged", [](auto& f) { f.worktree_removed = true; f.merge.kind = MergeState::Kind::Unmerged; },
         {}, ChildOutcome::Archived},
        {"dirty and unmerged", [](auto& f) { f.dirty = true; f.merge.kind = MergeState::Kind::Unmerged; }, {},
         ChildOutcome::DirtyWorktree},
        {"unmerged with an area", [](auto& f) { f.merge.kind = MergeState::Kind::Unmerged; }, {{"src/**"}, {}},
         ChildOutcome::Unmerged},
        {"landing unknown", [](auto& f) { f.merge.kind = MergeState::Kind::Unknown; }, {}, ChildOutcome::Unknown},
        {"owns an area", [](auto&) {}, {{"src/**"}, {}}, ChildOutcome::Recycled},
        {"area unknown", [](auto&) {}, {{}, "x"}, ChildOutcome::UnknownArea},
        {"clean, landed, no area", [](auto&) {}, {}, ChildOutcome::Archived},
    };
    for (const auto& c : cases) {
        // Each row starts from a fresh baseline, so the facts set by one row cannot leak into the
        // next.
        CrewChildFacts f = finished();
        c.set(f);
        EXPECT_EQ(crew_child_decision(f, c.area), c.want) << c.name;
    }
}

TEST(CrewChild, OutcomeRecordAndItsDetails) {
    CrewChildResult r;
    r.code = ChildOutcome::Unmerged;
    r.facts = finished();
    // Five commits in total, two of them not landed, which the record words as "2 of 5 commits not
    // on base".
    r.facts->merge = {MergeState::Kind::Unmerged, 5, 2, ""};
    // Comparing the dumped string fixes the order of the keys as well as their values, so state
    // has to come first.
    EXPECT_EQ(crew_child_outcome_record(r).dump(),
              R"({"state":"declined-unmerged","detail":"2 of 5 commits not on base","reversible":true})");
    EXPECT_NE(crew_child_message("0013", r).find("2 of 5 commits on `b1` are not on `main`"), std::string::npos);
    r.code = ChildOutcome::GoAhead;
    // GoAhead is recorded with the same state as a finished archiving; the record does not tell
    // the two apart.
    EXPECT_EQ(crew_child_outcome_record(r)["state"], "archived");
    r.code = ChildOutcome::OrphanIssues;
    r.count = 1;
    // The number comes from count, which only this outcome uses here; the merge figures still held
    // in facts must not appear in the detail.
    EXPECT_EQ(crew_child_outcome_record(r)["detail"], "1 pending crew issue(s) still owned by the child");
}

// A real repository that also plays the child's worktree: row() names its folder as the
// worktreePath of child c1.
struct Repo {
    test::TempDir dir;
    void git(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/git");
        auto r = test::run_process(args,
                                   {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                                    {"GIT_COMMITTER_EMAIL", "t@t"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                                   dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Each subject gets a file of its own, so commits do not touch one another's files. Passing a
    // different text gives a commit with the same subject but other content.
    void commit(const std::string& subject, const std::string& text = {}) {
        test::write_file(dir / (subject + ".txt"), text.empty() ? subject : text);
        git({"add", "-A"});
        git({"commit", "-q", "-m", subject});
    }
    // The session row as the facts reader expects it, with role, worktree and branch nested under
    // metadata.crew. The child is marked inactive, since a running one would be decided before its
    // worktree mattered.
    Json row() const {
        Json j = Json::object();
        j["sessionId"] = "c1";
        j["active"] = false;
        j["metadata"] = {{"crew", {{"role", "feature"}, {"worktreePath", dir.path().string()}, {"branch", "b1"}}}};
        return j;
    }
};

TEST(CrewChild, FactsFromARealWorktree) {
    Repo r;
    r.git({"init", "-q", "-b", "main"});
    r.commit("base");
    r.git({"checkout", "-q", "-b", "b1"});
    // Makes the subjects "work 0" to "work 4" on b1, none of which is on `main` yet.
    for (int i = 0; i < 5; ++i) r.commit(fmt::format("work {}", i));
    r.git({"checkout", "-q", "main"});
    // Three of the five land on main under their subjects (a cherry-pick keeps the subject), as
    // commits of their own: the same tree, parent and second would make them the branch's commits.
    r.commit("work 0", "picked 0");
    r.commit("work 1", "picked 1");
    r.commit("work 2", "picked 2");
    // Returns to the child's branch, because the row names b1 and the worktree should show that
    // branch when it is examined.
    r.git({"checkout", "-q", "b1"});

    CrewChildFacts f = crew_child_facts("c1", r.row(), std::nullopt, std::nullopt);
    EXPECT_TRUE(f.found && f.crew_role && !f.dirty && !f.worktree_removed);
    EXPECT_EQ(f.merge.kind, MergeState::Kind::Unmerged);
    EXPECT_EQ(f.merge.total, 5u);
    // Landing is judged by subject: "work 0" to "work 2" also exist on `main`, though with other
    // content, so 5 - 3 = 2 commits remain. A comparison of contents would have found all five
    // missing.
    EXPECT_EQ(f.merge.not_landed, 2u);
    const auto outcome = crew_child_outcome(r.dir.path(), f);
    EXPECT_EQ(crew_child_outcome_record(outcome).dump(),
              R"({"state":"declined-unmerged","detail":"2 of 5 commits not on base","reversible":true})");

    // An untracked file whose name is a command: the printed remedy quotes it.
    test::write_file(r.dir / "a;b", "x");
    // Facts are a snapshot, so they have to be read again before the new file shows up in them.
    f = crew_child_facts("c1", r.row(), std::nullopt, std::nullopt);
    EXPECT_TRUE(f.dirty);
    const auto dirty = crew_child_outcome(r.dir.path(), f);
    // The two unlanded commits are still there, but the dirty worktree is reported first.
    ASSERT_EQ(dirty.code, ChildOutcome::DirtyWorktree);
    const std::string text = crew_child_message("0013", dirty);
    EXPECT_NE(text.find("\n   1 UNTRACKED"), std::string::npos) << text;
    EXPECT_NE(text.find("\n       a;b\n"), std::string::npos) << text;  // the listing shows the name as it is
    // Without the quotes the shell would end the command at the semicolon, remove a file named a
    // and then run b as a program.
    EXPECT_NE(text.find(fmt::format("cd {} && rm 'a;b'", r.dir.path().string())), std::string::npos) << text;
    EXPECT_NE(text.find("printf '%s\\n' 'a;b' >>"), std::string::npos) << text;

    // Gone between the decision and the message: says the tree changed.
    fs::remove(r.dir / "a;b");
    // The same result object is used as before, still marked dirty. The text differs because the
    // message looks at the worktree again and must not offer commands for a file that has gone.
    EXPECT_NE(crew_child_message("0013", dirty).find("the tree read clean on the second look"), std::string::npos);
}

// Markers are matched to a child by the session named in their text. The file name does not decide
// it, which is why a copy called c1.bak counts as a second marker for c1.
TEST(CrewChild, MarkersDecideTheAreaAndTwoForOneChildAreUnknown) {
    Repo r;
    r.git({"init", "-q", "-b", "main"});
    r.commit("base");
    CrewChildFacts f = finished();
    // Markers are looked for under the git directory of the child's worktree, so the baseline's
    // path is replaced with a real repository.
    f.worktree = r.dir.path().string();
    const fs::path markers = r.dir / ".git/tarnkit-crew";
    fs::create_directories(markers);
    EXPECT_TRUE(crew_child_area(f).areas.empty());
    test::write_file(markers / "c1", f.worktree + "\n# crew child c1 may commit ONLY in the directory above (#0281).\n"
                                                  "area src/**\n");
    // The marker of another child names the same worktree. It must not be mixed up with that of
    // c1, so the path alone is not enough to match on.
    test::write_file(markers / "other", f.worktree + "\n# crew child other may commit ONLY in the directory above.\n");
    EXPECT_EQ(crew_child_area(f).areas, std::vector<std::string>{"src/**"});
    test::write_file(markers / "c1.bak", f.worktree + "\n# crew child c1 may commit ONLY in the directory above.\n");
    const AreaLookup two = crew_child_area(f);
    ASSERT_TRUE(two.failed);
    EXPECT_EQ(*two.failed, fmt::format("2 armed children record session c1: {}, {} — cannot tell which of them this is",
                                       (markers / "c1").string(), (markers / "c1.bak").string()));
    // Although the child is clean and has nothing to land, a failed lookup keeps it from being
    // archived: the area it may own cannot be ruled out.
    EXPECT_EQ(crew_child_outcome(r.dir.path(), f).code, ChildOutcome::UnknownArea);
}

// Creates an issue with the crew disposition and hands back the stored copy with its id.
// EXPECT_TRUE is used because ASSERT_TRUE works only in functions that return nothing.
Issue crew_issue(const fs::path& root, const std::string& title, const std::string& owner, const std::string& body) {
    NewIssue n;
    n.title = title;
    n.owner = owner;
    n.disposition = "crew";
    n.body = body;
    auto made = issue_create(root, n);
    EXPECT_TRUE(made.has_value());
    return *made;
}

// Builds a body with one dated follow-up block holding the delegation sentence. The blank lines
// around the heading keep the blocks apart when several of these are joined into one body.
std::string handed(const std::string& at, const std::string& owner) {
    return fmt::format("text\n\n**Follow-up · {}**\n\nDelegated to crew child `{}` by the lead.\n", at, owner);
}

TEST(CrewChild, PendingIssuesOfAFinishedChildKeepIt) {
    test::TempDir root;
    fs::create_directories(root / ".tarnkit/issues");
    CrewChildFacts f = finished();
    f.standalone = true;
    f.dirty = true;
    // Standalone outranks dirty, so this child may be archived, and with no issue pending the
    // answer is GoAhead.
    EXPECT_EQ(crew_child_outcome(root.path(), f).code, ChildOutcome::GoAhead);
    crew_issue(root.path(), "one", "c1", "x");
    crew_issue(root.path(), "two", "c2", "x");
    const auto r = crew_child_outcome(root.path(), f);
    EXPECT_EQ(r.code, ChildOutcome::OrphanIssues);
    // Only the issue owned by c1 is counted. The one owned by c2 must not hold c1 back.
    EXPECT_EQ(r.count, 1u);
}

TEST(CrewChild, HandoffsDecideWhatTheOwnerIsWorking) {
    // A hand-off outside a follow-up block does not count; two in one body, the later wins.
    EXPECT_EQ(handoff_time("Delegated to crew child `c1`\n", "c1"), std::nullopt);
    // The later time wins, not the later position: the 10:00 block comes before the 09:00 one and
    // is still chosen. The 11:00 block is newer than both but names c2, so it is ignored.
    EXPECT_EQ(handoff_time(handed("2026-01-02T10:00:00Z", "c1") + handed("2026-01-02T09:00:00Z", "c1") +
                               handed("2026-01-02T11:00:00.500Z", "c2"),
                           "c1"),
              "2026-01-02T10:00:00Z");
    // One second and 250 thousandths after the epoch, which is 1000 + 250 = 1250. A month of 13 in
    // the next line is rejected rather than carried over into the following year.
    EXPECT_EQ(handoff_stamp_ms("1970-01-01T00:00:01.250Z"), 1250);
    EXPECT_EQ(handoff_stamp_ms("2026-13-01T00:00:00Z"), std::nullopt);

    test::TempDir root;
    fs::create_directories(root / ".tarnkit/issues");
    const Issue a = crew_issue(root.path(), "first", "c1", handed("2026-01-02T10:00:00Z", "c1"));
    const Issue b = crew_issue(root.path(), "second", "c1", handed("2026-01-02T11:00:00Z", "c1"));
    const Issue none = crew_issue(root.path(), "third", "c9", "no hand-off");
    const std::optional<std::string> refusal = "the live-child refusal";
    // The running owner was handed the second issue an hour after the first, so it is taken to be
    // working on the second. The first may be closed, while the second gets the caller's refusal
    // unchanged.
    EXPECT_EQ(running_owner_gate(root.path(), a.id, "c1", refusal), std::nullopt);
    EXPECT_EQ(running_owner_gate(root.path(), b.id, "c1", refusal), refusal);
    // With no hand-off on record there is no telling what the owner works on. The gate refuses in
    // that case too, with a text of its own that gives the reason.
    const auto unknown = running_owner_gate(root.path(), none.id, "c9", refusal);
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->starts_with(fmt::format("Refusing to close #{}: its recorded owner `c9` is RUNNING, and I "
                                                 "cannot confirm it is working this issue — nothing in the backlog",
                                                 none.id)));
    // An owner made of blanks counts as no owner at all, and the refusal says so instead of
    // quoting an empty name.
    EXPECT_NE(running_owner_gate(root.path(), none.id, " ", refusal)->find("— the issue records no owner (#0551)"),
              std::string::npos);
}

// The throttle remembers the last accepted time for each key between calls, so the first lines
// depend on their order.
TEST(CrewCheck, ThrottleAndBacklogStanding) {
    EXPECT_TRUE(loop::crew_check_throttle_take("t-1", 1000000));
    EXPECT_FALSE(loop::crew_check_throttle_take("t-1", 1000000 + loop::kCrewCheckThrottleMs - 1));
    EXPECT_FALSE(loop::crew_check_throttle_take("t-1", 5));  // a clock that went back: checked just now
    // The window ends exactly at the throttle length. The refused call one millisecond earlier
    // must not have restarted it, or only 1 ms would have passed here and this call would be
    // refused as well.
    EXPECT_TRUE(loop::crew_check_throttle_take("t-1", 1000000 + loop::kCrewCheckThrottleMs));
    EXPECT_TRUE(loop::crew_check_throttle_take("t-2", 1000001));

    test::TempDir root;
    fs::create_directories(root / ".tarnkit/issues");
    // Having no issues at all is kept apart from having closed them all: both leave nothing open,
    // but only the second shows that the child was ever given work.
    EXPECT_EQ(crew_backlog_issues(root.path(), "c1").kind, BacklogStanding::Kind::NeverDelegated);
    const Issue i = crew_issue(root.path(), "one", "c1", "x");
    const auto open = crew_backlog_issues(root.path(), "c1");
    EXPECT_EQ(open.kind, BacklogStanding::Kind::Open);
    EXPECT_EQ(open.open, 1u);
    IssuePatch p;
    p.status = "archived";
    ASSERT_TRUE(issue_update(root.path(), i.id, p).has_value());
    EXPECT_EQ(crew_backlog_issues(root.path(), "c1").kind, BacklogStanding::Kind::AllClosed);
}

}  // namespace
}  // namespace tarn::issue
