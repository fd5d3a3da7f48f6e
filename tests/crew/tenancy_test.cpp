// Worktree tenancy refusals and reports, and the crew's bindings in a real issue store: batch
// resolution, delegation, comments, and the three facts of a holder's discharge.
#include <gtest/gtest.h>

#include "crew/fence/bindings.hpp"
#include "crew/fence/cohabit.hpp"
#include "gitfixture.hpp"
#include "issue/closing/crewslot.hpp"
#include "issue/storage/store.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;

guard::ArmedChild at(std::string id, std::string wt, std::vector<std::string> areas = {}, bool gone = false,
                     std::optional<std::string> dead = {}) {
    return {std::move(id), std::move(wt), gone, std::move(areas), false, std::move(dead)};
}

std::vector<std::string> ids(const std::vector<guard::ArmedChild>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.session_id);
    return out;
}

TEST(CrewTenancy, SecondLiveChildInATreeIsRefused) {
    // Each entry tests one reason to count or skip a holder: c1 is live in the tree, c2 is live
    // elsewhere, old carries a date in its last field, and gone has its flag set.
    const std::vector<guard::ArmedChild> roster = {at("c1", "/w/t", {"src/*", "x"}), at("c2", "/w/u"),
                                                   at("old", "/w/t/", {}, false, "2026-01-01"),
                                                   at("gone", " /w/t", {}, true)};
    // The question is put with a trailing slash while c1 is recorded as `/w/t`, so the match must
    // treat both spellings as one tree.
    auto parked = cohabit::parked_in(roster, "/w/t/", "c9");
    EXPECT_EQ(ids(parked), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(*cohabit::grant_refusal(parked, "/w/t/"),
              "refusing to grant /w/t/: a crew child is already standing in it, and two sessions in one worktree "
              "SHARE its git index (#0755 — the #0281 commit-theft mechanism):"
              "\n     • c1 (area: src/* x)"
              "\n       check it with: tarn session send c1 \"are you still working?\""
              "\n     A HIBERNATING holder still holds: nothing reaps it, it wakes, and it stages into the index this "
              "grant would share."
              "\n     Give this child its OWN worktree, or end the holder first (`tarn feature reap <name> --yes`) and "
              "grant the tree after it is gone."
              "\n     This child is not in `tarn feature list`, which is LEAD-SCOPED — it was found in the box-wide "
              "marker store (`tarn feature guard`).");
    EXPECT_TRUE(cohabit::parked_in(roster, "/w/t", "c1").empty());  // re-granting its own tree
    EXPECT_EQ(cohabit::grant_refusal({}, "/w/t"), std::nullopt);
    // Trees match whole, not by prefix: `/w/t` and `/w/u` lie under `/`, yet a question about the
    // root finds no holder.
    EXPECT_TRUE(cohabit::parked_in(roster, " / ", "").empty());

    // An empty id belongs to no child here, so nobody is left out as the asker. c2 has no areas,
    // which the report words as a fence over any path.
    auto merge = cohabit::merge_refusal(cohabit::parked_in(roster, "/w/u", ""), "/w/u");
    EXPECT_EQ(*merge, "another crew child is standing in /w/u, which this merge would RESET and remove:"
                      "\n     • c2 (ANY PATH — not partitioned)"
                      "\n       check it with: tarn session send c2 \"are you still working?\""
                      "\n     This child is not in `tarn feature list`, which is LEAD-SCOPED — it was found in the "
                      "box-wide marker store (`tarn feature guard`).");
}

TEST(CrewTenancy, DuplicateTenanciesMostCrowdedFirst) {
    EXPECT_EQ(cohabit::tenancy_report(cohabit::duplicate_tenancies({at("a", "/x"), at("b", "/y"), at("c", "")})),
              std::nullopt);
    // Holders are counted by tree with the trailing slash ignored: `/c` has d, e and f, `/b` has a
    // and b, and `/a` has only c because g is gone. Two trees remain, ordered 3 then 2.
    const std::vector<guard::ArmedChild> roster = {at("a", "/b/"), at("b", "/b"),         at("c", "/a"),
                                                   at("d", "/c"),  at("e", "/c/", {"d"}), at("f", "/c"),
                                                   at("g", "/a", {}, true)};
    auto t = cohabit::duplicate_tenancies(roster);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].worktree, "/c");
    EXPECT_EQ(ids(t[0].holders), (std::vector<std::string>{"d", "e", "f"}));
    EXPECT_EQ(t[1].worktree, "/b");
    const std::string report = *cohabit::tenancy_report(t);
    EXPECT_NE(report.find("\n     /c — 3 holders\n       • d (ANY PATH — not partitioned)\n       • e (area: d)"),
              std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("end the holder that is no longer needed (`tarn feature reap <name> --yes`)."));
}

TEST(CrewTenancy, DischargeLineAndReleasedNote) {
    using S = DischargeFact::State;
    // The facts go in as issues, commits and worktree, and the line prints them in that order.
    Discharge all{{S::Released, "i"}, {S::Released, "c"}, {S::Released, "w"}};
    EXPECT_EQ(all.line(), "RELEASED — its fence no longer binds: i; c; w");
    // One fact short of Released is enough to keep the fence. The line then drops the released
    // `c`, adds the unread-question clause to the Unknown fact, and prints the Binding one as it
    // stands.
    Discharge some{{S::Unknown, "i?"}, {S::Released, "c"}, {S::Binding, "w!"}};
    EXPECT_FALSE(some.released());
    EXPECT_EQ(some.line(), "its fence still binds — i? — and an unread question is not a release; w!");
    EXPECT_EQ(area::released::released_note({}), "");
    EXPECT_EQ(area::released::released_note({{"src/a", "c1", std::nullopt}}),
              "\n  ℹ 1 path(s) are inside a FINISHED child's fence, which no longer binds — granting them anyway:\n"
              "      src/a\n        was held by c1 — released\n"
              "    Nothing was reaped, archived or deleted: this is a READING of that child's work, and it\n"
              "    reverts by itself the moment that child commits again (#1101).\n");
    EXPECT_EQ(base_of_child(std::nullopt), "main");
    EXPECT_EQ(base_of_child(std::string(" dev ")), "dev");
}

// A project with an issue store: 0012 open, 0003 archived.
struct Backlog : gitfix::Repo {
    // The base class is built before this member, so `lead` can already be read here.
    fs::path root = lead;
    Backlog() {
        issue::crew_issue_store_install();
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(issue::issue_create(root, {.title = "t" + std::to_string(i + 1)}));
        issue::Issue old;
        old.id = "0003";
        old.title = "Old work";
        old.status = "archived";
        fs::create_directories(issue::issues_archive_dir(root));
        // The open copy goes before the archived one is written, so that 0003 is found in the
        // archive only. The last argument of `issue_path` picks between the two places.
        fs::remove(issue::issue_path(root, "0003", false));
        tarn::test::write_file(issue::issue_path(root, "0003", true), issue::issue_render(old));
    }
    // Loads again on each call, so an issue fetched before a change does not show it. The id must
    // exist, since the result is dereferenced unchecked.
    issue::Issue get(const std::string& id) { return *issue::issue_load(root, id); }
};

TEST(CrewBindings, BatchDelegationAndComments) {
    Backlog b;
    // `12` and `0012` are the same issue once padded, and the blank is dropped, so four entries
    // give two, in the order first named.
    auto batch = resolve_issue_batch(b.root, {"12", " ", "0012", "0001"});
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0].id, "0012");
    EXPECT_EQ((*batch)[1].id, "0001");
    // One closed issue fails the whole batch, though 0001 is open. `3` is padded to 0003 before
    // the lookup.
    EXPECT_EQ(resolve_issue_batch(b.root, {"0001", "3"}).error().message,
              "Issue #0003 is already closed — nothing to delegate (Old work).");
    EXPECT_EQ(resolve_issue_batch(b.root, {"77"}).error().message,
              "Issue not found: 77 (backlog " + issue::issues_dir(b.root).string() + ")");

    ASSERT_TRUE(delegate_issue_to_child(b.root, "0012", "c1", std::string(" b1 "), std::string("lead")));
    auto i = b.get("0012");
    EXPECT_EQ(i.status, "in_progress");
    EXPECT_EQ(i.disposition, "crew");
    EXPECT_EQ(i.owner, "c1");
    EXPECT_EQ(i.branch, "b1");
    EXPECT_EQ(i.session, "lead");
    EXPECT_NE(issue::issue_render(i).find("Delegated to crew child `c1` on branch `b1`."), std::string::npos);
    ASSERT_TRUE(delegate_issue_to_child(b.root, "0002", "c1", std::string("  "), std::nullopt));
    EXPECT_NE(issue::issue_render(b.get("0002")).find("Delegated to crew child `c1`."), std::string::npos);
    EXPECT_EQ(delegate_issue_to_child(b.root, "0099", "c1", {}, {}).error().message, "Issue not found: 0099");

    // Owned by the child but handled inline: not bound, so not told.
    issue::IssuePatch inline_owned;
    inline_owned.owner = std::optional<std::string>("c1");
    ASSERT_TRUE(issue::issue_update(b.root, "0005", inline_owned));
    // Ownership alone is not enough: the crew disposition that delegation sets is needed too. The
    // result is in id order, though 0012 was delegated first.
    EXPECT_EQ(comment_on_crew_issues(b.root, "c1", "status?").value(), (std::vector<std::string>{"0002", "0012"}));
    EXPECT_EQ(issue::issue_render(b.get("0005")).find("status?"), std::string::npos);
    EXPECT_TRUE(comment_on_crew_issues(b.root, " ", "x").value().empty());
    EXPECT_EQ(pending_crew_issues(b.root, "c1").value().size(), 2u);
}

TEST(CrewBindings, DischargeFacts) {
    Backlog b;
    const fs::path gone = b.tmp / "removed-tree";
    auto d = area::released::discharge_of(b.root, gone.string(), "c1", "main");
    EXPECT_EQ(d.issues.text, "no crew issue was ever delegated to it, so nothing says its work is over");
    EXPECT_EQ(d.commits.text, "whether its commits landed could not be read: its recorded worktree `" +
                                  gone.string() + "` is not a directory on this box");
    EXPECT_EQ(d.worktree.state, DischargeFact::State::Unknown);
    EXPECT_EQ(d.worktree.text, "its worktree could not be read");

    // Its only bound issue is archived; its one commit is upstream; its tree is clean.
    issue::Issue done;
    done.id = "0020";
    done.title = "Done";
    done.status = "archived";
    done.disposition = "crew";
    done.owner = "c1";
    tarn::test::write_file(issue::issue_path(b.root, "0020", true), issue::issue_render(done));
    // Git resolves `../c1` from the lead checkout, which puts the new tree at `b.tmp / "c1"`.
    gitfix::sh(b.lead, "git worktree add -q -b c1 ../c1 main");
    b.commit(b.tmp / "c1", "f.txt", "child work");
    // This commit moves the lead's branch on, so the cherry-pick gets another parent and hash than
    // the commit on c1. Only the patch-id can then show that the work landed.
    b.commit(b.lead, "other.txt", "lead work");
    gitfix::sh(b.lead, "git cherry-pick c1 >/dev/null && git push -q origin main");
    d = area::released::discharge_of(b.root, (b.tmp / "c1").string(), "c1", "main");
    EXPECT_TRUE(d.released()) << d.line();
    EXPECT_EQ(d.line(), "RELEASED — its fence no longer binds: every crew issue delegated to it is closed; all 1 "
                        "commit(s) it carries are upstream by patch-id (`git cherry -v main HEAD`); its worktree holds "
                        "no uncommitted tracked work");

    ASSERT_TRUE(delegate_issue_to_child(b.root, "0001", "c1", {}, {}));
    // `f.txt` is already committed on this branch, so the added line is a change to a tracked
    // file, which is what the worktree fact looks for.
    gitfix::sh(b.tmp / "c1", "echo more >> f.txt");
    d = area::released::discharge_of(b.root, (b.tmp / "c1").string(), "c1", "main");
    EXPECT_EQ(d.issues.text, "1 crew issue(s) are still open against it");
    EXPECT_EQ(d.worktree.text, "it has uncommitted work in its worktree");

    // A backlog that cannot be read is not a closed one.
    fs::permissions(issue::issues_dir(b.root), fs::perms::none);
    d = area::released::discharge_of(b.root, (b.tmp / "c1").string(), "c1", "main");
    // Access comes back before the checks, so a failing one cannot leave behind a directory that
    // clean-up is unable to empty.
    fs::permissions(issue::issues_dir(b.root), fs::perms::owner_all);
    // Root reads through permission bits, so for root the directory was readable all along and
    // these expectations would not hold.
    if (geteuid() != 0) {
        EXPECT_EQ(d.issues.state, DischargeFact::State::Unknown);
        EXPECT_TRUE(d.issues.text.starts_with("its backlog could not be read: " + issue::issues_dir(b.root).string()))
            << d.issues.text;
    }
    // A backlog that is gone is Unknown as well. Taking it for an empty one would give the answer
    // that no crew issue was ever delegated. This step works for root too.
    fs::rename(issue::issues_dir(b.root), b.tmp / "moved");
    d = area::released::discharge_of(b.root, (b.tmp / "c1").string(), "c1", "main");
    EXPECT_EQ(d.issues.state, DischargeFact::State::Unknown) << d.issues.text;
}

}  // namespace
}  // namespace tarn::crew
