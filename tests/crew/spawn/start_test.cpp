// The pure pieces of `tarn feature start`: the unattached-issue refusal, the sibling overlap note,
// the crew record, the spawn answer and the gate line.
#include <gtest/gtest.h>

#include "crew/spawn/start.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

TEST(FeatureStart, BriefsNamingIssuesMustHandThemOver) {
    StartOpts o;
    // Only runs of exactly four digits count as issues. `#0409` appears twice but is named once,
    // `#12345` is skipped, and the suggested command uses the first match.
    o.brief = "fix #0409 and #0409, see #12345 and #0410";
    auto r = unattached_issue_refusal(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with("this brief names #0409, #0410 but no --issue was passed, so the merge would close "
                               "nothing.\n  Hand it over:   tarn feature start --issue 0409 \"<brief>\"\n"))
        << *r;
    o.issues = {"  "};  // blank counts as none
    EXPECT_TRUE(unattached_issue_refusal(o));
    // Saying outright that there is no issue lifts the refusal, even though the brief still names
    // two.
    o.no_issue = true;
    EXPECT_FALSE(unattached_issue_refusal(o));
    o.no_issue = false;
    // One attached issue is enough: `#0410` is still named in the brief and not attached, yet the
    // start goes ahead.
    o.issues = {"0409"};
    EXPECT_FALSE(unattached_issue_refusal(o));
    o.issues.clear();
    o.brief = "#12345 is five digits";
    EXPECT_FALSE(unattached_issue_refusal(o));
}

TEST(FeatureStart, SiblingOverlapNamesSixPathsAndCountsTheRest) {
    std::vector<std::string> tree;
    for (int i = 0; i < 8; ++i) tree.push_back("src/f" + std::to_string(i) + ".rs");
    tree.push_back("docs/evidence/x.md");  // shared by every fenced child
    tree.push_back("other/y.rs");
    // A path must match both sets of areas. The eight `src/` files do, which also shows that `*`
    // crosses a slash, since `*.rs` matches `src/f0.rs`. `other/y.rs` matches only the second set,
    // and the evidence file matches both but is left out.
    const auto hits = overlap_paths(tree, {"src/*", "docs/*"}, {"*.rs", "docs/*"});
    EXPECT_EQ(hits.size(), 8u);
    // Each sibling carries its name, the paths it holds and whether its liveness is in doubt. One
    // that holds nothing is left out of the note.
    auto note = sibling_note({{"kid-a", hits, false}, {"kid-b", {}, false}}, std::nullopt);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with("⚠ THIS AREA IS ALREADY HELD."));
    EXPECT_NE(note->find("   kid-a holds 8 of them:\n     src/f0.rs\n"), std::string::npos) << *note;
    // Six of the eight paths are listed, f0 to f5, and the other two are counted.
    EXPECT_NE(note->find("     src/f5.rs\n     … and 2 more\n"), std::string::npos) << *note;
    EXPECT_EQ(note->find("kid-b"), std::string::npos);

    // When no sibling holds anything there is no note at all, rather than an empty warning.
    EXPECT_FALSE(sibling_note({{"kid-b", {}, false}}, std::nullopt));
    auto unsure = sibling_note({{"kid-c", {"a"}, true}}, std::string("1 of 2 machine(s) did not answer: m (present)"));
    EXPECT_NE(unsure->find("kid-c holds 1 of them (and its LIVENESS COULD NOT BE CONFIRMED — see below):"), std::string::npos);
    EXPECT_NE(unsure->find("   ⚠ THE ROSTER WAS INCOMPLETE, so this reading may be MISSING holders: 1 of 2 machine(s) "
                           "did not answer: m (present).\n"),
              std::string::npos);

    // With no machines listed, the member list is absent and not empty, so an unknown roster
    // cannot pass for a crew with nobody in it.
    auto none = membership_from(0, {}, {});
    EXPECT_FALSE(none.membership.members);
    EXPECT_TRUE(none.incomplete->starts_with("the machine roster listed NO machines"));
    auto half = membership_from(2, {}, {{"m-2", "present"}});
    EXPECT_EQ(half.incomplete, "1 of 2 machine(s) did not answer: m-2 (present)");
    // Every machine answered, so the members are the session ids taken from their rows.
    auto all = membership_from(1, {{"m-1", {test::J(R"({"sessionId":"s1"})")}}}, {});
    EXPECT_EQ(all.membership.members, std::vector<std::string>{"s1"});
}

TEST(FeatureStart, CrewRecordAndSpawnAnswer) {
    StartOpts o;
    o.brief = " b ";
    auto wt = start_crew_meta(o, "lbl", std::string("br"), std::string("/w"), std::string("main"), std::nullopt, {"a"});
    // The order of the keys is checked too. The oracle was not given, so its key is left out and
    // not written as null.
    EXPECT_EQ(test::keys_of(wt), (std::vector<std::string>{"role", "feature", "branch", "worktreePath", "baseBranch",
                                                           "brief", "areas"}));
    EXPECT_EQ(wt["brief"], "b");
    // The standalone record swaps the branch, worktree and base keys for `standalone` and
    // `directory`. An empty area list adds no key.
    o.no_worktree = true;
    o.directory = "/d";
    auto sa = start_crew_meta(o, "lbl", std::nullopt, std::nullopt, std::nullopt, std::string("make t"), {});
    EXPECT_EQ(test::keys_of(sa), (std::vector<std::string>{"role", "feature", "standalone", "directory", "oracle", "brief"}));

    EXPECT_EQ(spawned_child_id(test::J(R"({"sessionId":"kid"})")).value(), "kid");
    // Without an id, the reason comes from `errorMessage`, then from `type`, and last from a fixed
    // text. An empty id counts as no id.
    EXPECT_EQ(spawned_child_id(test::J(R"({"type":"error"})")).error().message, "Failed to spawn feature child: error");
    EXPECT_EQ(spawned_child_id(test::J(R"({"sessionId":"","errorMessage":"no"})")).error().message,
              "Failed to spawn feature child: no");
    EXPECT_EQ(spawned_child_id(Json::object()).error().message, "Failed to spawn feature child: unknown error");
}

TEST(FeatureStart, GateLineSaysWhetherTheOracleStuck) {
    const std::string oracle = "make test";
    EXPECT_EQ(describe_start_gate(std::nullopt, true, "kid", Json()),
              "  gate:   none — child runs `feature done` when complete; lead detaches & closes.");
    // The oracle read back from the child is trimmed before it is compared, so outer spaces do not
    // count as a lost oracle.
    EXPECT_TRUE(describe_start_gate(oracle, false, "abcdefghij", test::J(R"({"oracle":" make test "})"))
                    .starts_with("  gate:   oracle `make test` — enforced in the child's worktree, both ends:\n"));
    // The merge hint shortens the child's id to its first eight characters, `abcdefghij` to
    // `abcdefgh`.
    EXPECT_NE(describe_start_gate(oracle, false, "abcdefghij", test::J(R"({"oracle":"make test"})"))
                  .find("`tarn feature merge abcdefgh` (lead)"),
              std::string::npos);
    // The comparison is on the whole text: `make tests` begins with the oracle and still counts as
    // not attached.
    EXPECT_TRUE(describe_start_gate(oracle, false, "k", test::J(R"({"oracle":"make tests"})"))
                    .starts_with("  gate:   ⚠ NOT ATTACHED — the oracle `make test` did not persist"));
    // A null record means the read-back itself failed. That is reported as unknown and not as a
    // lost oracle.
    EXPECT_TRUE(describe_start_gate(oracle, false, "k", Json())
                    .starts_with("  gate:   oracle `make test` — sent at spawn, but could NOT be read back"));
}

}  // namespace
}  // namespace tarn::crew
