// The issue hand-over's questions: which commit subjects claim a fix, the branch scan over a real
// repository, and which holder planes would leave two children on one issue row.
#include <gtest/gtest.h>

#include "crew/members/handover.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew {
namespace {

TEST(Handover, SubjectClaimsFix) {
    struct Case { const char* subject; const char* id; bool claims; };
    const Case cases[] = {
        {"fix(#0841): x", "841", true},
        {"fix(#0841): x", "#0841", true},
        {"feat(api, #0841)!: x", "0841", true},
        {"Refactor(#0841): x", "841", true},
        {"port(app): x (#0841)", "841", false},
        {"test(#0841): x", "841", false},
        {"fix(#841): x", "841", false},      // only four-digit ids
        {"fix(#08410): x", "8410", false},   // a longer run is not the id
        {"fix(#0841) x", "841", false},      // no colon
        {"fix(a: #0841): x", "841", true},   // the colon inside the scope is not the head's end
        {"fix(#0841): x", "", false},
        {"fix(#0841): x", "84x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(subject_claims_fix_of(c.subject, c.id), c.claims) << c.subject << " / " << c.id;
}

TEST(Handover, BranchScanSubtractsTheBaseAndFailsLoudly) {
    gitfix::Repo r;
    // A base alone: nothing to scan, nothing claimed.
    auto alone = fix_claimed_off_base(r.lead, "0841", "origin/main");
    ASSERT_TRUE(alone) << alone.error().message;
    EXPECT_FALSE(alone->claim);
    EXPECT_GE(alone->scanned, 2u);  // main and origin/main at least

    gitfix::sh(r.lead, "git checkout -q -b other");
    r.commit(r.lead, "o.txt", "fix(#0841): x");
    gitfix::sh(r.lead, "git push -q origin other && git checkout -q main && git branch -D -q other");
    r.commit(r.lead, "m.txt", "fix(#0842): on the base");
    auto found = fix_claimed_off_base(r.lead, "841", "main");
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->claim);
    EXPECT_EQ(found->claim->branch, "origin/other");
    EXPECT_EQ(found->claim->sha.size(), 8u);
    EXPECT_EQ(found->claim->subject, "fix(#0841): x");
    // A claim that stands on the base is subtracted.
    auto on_base = fix_claimed_off_base(r.lead, "0842", "main");
    ASSERT_TRUE(on_base);
    EXPECT_FALSE(on_base->claim);

    auto no_base = fix_claimed_off_base(r.lead, "0841", " origin/ ");
    ASSERT_FALSE(no_base);
    EXPECT_TRUE(no_base.error().message.starts_with("the branch scan was given no base"));
    auto unresolved = fix_claimed_off_base(r.lead, "0841", "trunk");
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(unresolved.error().message.starts_with("neither `trunk` nor `origin/trunk` resolves in "));
    gitfix::FakeGit empty("exit 0");
    auto none = fix_claimed_off_base(r.lead, "0841", "main");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message.starts_with("`git for-each-ref` listed NO refs in "));
}

TEST(Handover, SplitHolders) {
    using ownership::FenceOwner;
    using ownership::Standing;
    const std::vector<FenceOwner> owners = {{"sib", {"a/*"}, {}, Standing::Member},
                                            {"kid", {"b/*"}, {}, Standing::Member},
                                            {"gone", {"c/*"}, {}, Standing::NotMember}};
    using P = std::optional<std::pair<std::string, std::string>>;
    struct Case { std::optional<std::string> session, owner; P split; };
    const Case cases[] = {
        {"sib", std::nullopt, P{{"sib", "kid"}}},    // the session plane names a live sibling
        {std::nullopt, "sib", std::nullopt},          // an owner alone moves with the delegation
        {" kid ", "sib", std::nullopt},               // the child itself holds the session plane
        {"sib", "kid", P{{"sib", "kid"}}},
        {"gone", std::nullopt, std::nullopt},         // a departed child holds nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(delegation_would_split(issue_hold(c.session, c.owner, owners), "kid"), c.split)
            << c.session.value_or("-") << "/" << c.owner.value_or("-");
}

TEST(Handover, PartialDelegationNote) {
    EXPECT_EQ(partial_delegation_note({}), "Nothing was assigned — the child was not told.");
    EXPECT_EQ(partial_delegation_note({"0491"}),
              "The child was NOT told, and #0491 already marked delegated. Hand it back with:\n  tarn issue edit 0491 "
              "--unclaim");
    EXPECT_EQ(partial_delegation_note({"0491", "0492"}),
              "The child was NOT told, and #0491, #0492 already marked delegated. Hand them back with:\n  tarn issue "
              "edit 0491 --unclaim\n  tarn issue edit 0492 --unclaim");
}

}  // namespace
}  // namespace tarn::crew
