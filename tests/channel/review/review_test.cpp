// Reviews: one hold per review id even when two processes race for it, the approver rule, and the
// order reviews are listed in.
#include <gtest/gtest.h>

#include "channel/review/review.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::J;

// Only phase and action vary between tests, so two holds built with equal arguments compete for
// the same review id. The braces fill ReviewHold by position, which ties this line to the order of
// that struct's members.
ReviewHold hold(std::string phase, Json action = Json{{"kind", "deliver"}}) {
    return {"c_r", "call_1", "ann", "the message", "", Json{{"band", "escalate"}}, std::move(action), std::move(phase)};
}

// Counts every entry of the folder itself without descending, so an expected 1 also proves that no
// lock or temporary file was left beside the record.
size_t files_in(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ChannelReview, TwoRacingHoldsLeaveOneFileAndOneRefusal) {
    // One race may happen not to overlap, so it is repeated, each time in a fresh folder where no
    // earlier hold can decide the outcome.
    for (int round = 0; round < 5; ++round) {
        test::TempDir d;
        auto out = test::run_forked_together(2, [&](int) {
            auto id = chanreview_hold(d.path(), hold("pre"));
            return id ? "held " + *id : id.error().message;
        });
        // Either process may win. Sorting puts the "held" line before the "pre on call" refusal
        // whichever child produced it.
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, (std::vector<std::string>{
                           "held call_1.pre",
                           "pre on call call_1 of channel c_r is already held for review (as call_1.pre) — refusing to "
                           "replace it"}));
        EXPECT_EQ(files_in(d.path()), 1u);
        EXPECT_TRUE(fs::exists(d.path() / "c_r.call_1.pre.json"));
    }
}

TEST(ChannelReview, HoldWritesTheRecordAndSaysWhoMustClearIt) {
    test::TempDir d;
    // The notice goes to stderr. gtest allows one stderr capture at a time, so each capture must
    // be collected before the next begins.
    testing::internal::CaptureStderr();
    auto id = chanreview_hold(d.path(), hold("pre"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[chanreview] HELD call_1.pre — the pre phase of call call_1 on channel c_r is waiting on a second party "
              "(proposer ann). Nothing moves until someone runs `tarn channel review approve call_1.pre` or `tarn "
              "channel review deny call_1.pre`; `tarn channel review list` shows the whole queue.\n");
    ASSERT_TRUE(id);
    Json r = J(test::read_file(d.path() / "c_r.call_1.pre.json").c_str());
    // The vectors compare element by element, so this fixes the order of the members as well as
    // their presence.
    EXPECT_EQ(test::keys_of(r), (std::vector<std::string>{"reviewId", "channelId", "callId", "phase", "proposer",
                                                          "verdict", "action", "subject", "context", "heldMs"}));
    // Post holds differ by their action; the same reply is held once.
    testing::internal::CaptureStderr();
    // A post id depends on the action body: "x" and "y" get separate ids, while the second "x"
    // meets the first one's id and is refused.
    auto a = chanreview_hold(d.path(), hold("post", Json{{"kind", "release"}, {"body", "x"}}));
    auto b = chanreview_hold(d.path(), hold("post", Json{{"kind", "release"}, {"body", "y"}}));
    auto again = chanreview_hold(d.path(), hold("post", Json{{"kind", "release"}, {"body", "x"}}));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // The prefix "call_1.post." is 12 characters and 12 more follow it, so the whole id is 24
    // long.
    EXPECT_TRUE(a->starts_with("call_1.post.") && a->size() == std::string("call_1.post.").size() + 12) << *a;
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("already held for review (as " + *a + ")"), std::string::npos);
    // A call id that would climb out of the folder names a file inside it.
    ReviewHold climbing = hold("pre");
    climbing.call_id = "../../x";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(chanreview_hold(d.path(), climbing));
    testing::internal::GetCapturedStderr();
    // The count is one pre hold, two post holds and the climbing one; the refused repeat added
    // nothing. Because files_in does not descend, the climbing record must lie directly in the
    // folder.
    EXPECT_EQ(files_in(d.path()), 4u);
    EXPECT_FALSE(fs::exists(d.path().parent_path() / "x.pre.json"));
}

TEST(ChannelReview, OnlyANamedSecondPartyApproves) {
    test::TempDir d;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(chanreview_hold(d.path(), hold("pre")));
    testing::internal::GetCapturedStderr();
    // The third argument is the deny flag, so false asks to approve. The blanks around "  ann " do
    // not hide that she is the proposer.
    auto refused = chanreview_resolve(d.path(), "call_1.pre", false, "  ann ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "ann is the party that caused this hold and may not also clear it — the hold exists to put a second "
              "party in the path");
    // A name of blanks alone counts as no name, so it gets the anonymous refusal and not the
    // proposer one.
    refused = chanreview_resolve(d.path(), "call_1.pre", false, "  ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "an approval must name the approver; this one is anonymous, and an anonymous approval is not reviewable "
              "after the fact");
    EXPECT_EQ(files_in(d.path()), 1u);  // still pending

    auto approved = chanreview_resolve(d.path(), "call_1.pre", false, " bob ");
    ASSERT_TRUE(approved);
    EXPECT_EQ((*approved)["outcome"], "approved");
    // Blanks are ignored when the approver is checked, but the outcome keeps the name exactly as
    // it was given.
    EXPECT_EQ((*approved)["approver"], " bob ");
    EXPECT_EQ(files_in(d.path()), 0u);
    // The approval removed the pending file, so a later decision, even a deny that needs no name,
    // finds nothing to act on.
    EXPECT_EQ(chanreview_resolve(d.path(), "call_1.pre", true, "").error().message,
              "no review is pending with id call_1.pre");

    // The proposer may deny, anonymously too; a review without a proposer is anyone's to approve.
    testing::internal::CaptureStderr();
    // Once resolved, the id is free again and the identical hold is accepted a second time.
    ASSERT_TRUE(chanreview_hold(d.path(), hold("pre")));
    testing::internal::GetCapturedStderr();
    auto denied = chanreview_resolve(d.path(), "call_1.pre", true, "");
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["outcome"], "denied");
    EXPECT_EQ((*denied)["approver"], "");
    EXPECT_TRUE(chanreview_approver_check(J(R"({"reviewId":"x"})"), "ann"));
}

TEST(ChannelReview, AClaimedReviewIsNobodyElsesUntilWithdrawn) {
    test::TempDir d;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(chanreview_hold(d.path(), hold("pre")));
    testing::internal::GetCapturedStderr();
    // A claim takes the review out of the pending set without deciding it yet; the decision and
    // the name are given here, not at settle time.
    auto claim = chanreview_claim(d.path(), "call_1.pre", false, "bob");
    ASSERT_TRUE(claim) << claim.error().message;
    EXPECT_FALSE(chanreview_claim_stale(*claim));  // this process made it
    // A second approver, a deny and the reaper's deny all find nothing to decide.
    for (bool deny : {false, true})
        EXPECT_EQ(chanreview_resolve(d.path(), "call_1.pre", deny, "carl").error().message,
                  "no review is pending with id call_1.pre");
    EXPECT_EQ(review_claims(d.path()).size(), 1u);

    // Withdrawing puts the review back as pending, which is why carl can then claim the same id
    // with the opposite decision.
    chanreview_withdraw(d.path(), *claim);
    EXPECT_TRUE(review_claims(d.path()).empty());
    claim = chanreview_claim(d.path(), "call_1.pre", true, "carl");
    ASSERT_TRUE(claim);
    // Settle takes only the claim, so the "denied" and "carl" checked below come from what the
    // claim recorded.
    auto denied = chanreview_settle(d.path(), *claim);
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["outcome"], "denied");
    EXPECT_EQ((*denied)["approver"], "carl");
    // The claim member is bookkeeping for the undecided state and must not remain in the final
    // outcome.
    EXPECT_FALSE(denied->contains("claim"));
    EXPECT_EQ(files_in(d.path()), 0u);
}

TEST(ChannelReview, ListingOrder) {
    test::TempDir d;
    // File names would sort as c1.b, c1.c, c2.a. The expected order c, a, b therefore comes from
    // heldMs first (3 before 5) and then from the id for the tie at 5.
    for (auto [id, held, ch] : {std::tuple{"b", 5, "c1"}, {"a", 5, "c2"}, {"c", 3, "c1"}})
        test::write_file(d.path() / (std::string(ch) + "." + id + ".json"),
                         json_pretty(Json{{"reviewId", id}, {"channelId", ch}, {"heldMs", held}}));
    // An unparsable file is passed over, so one damaged entry does not hide the remaining reviews.
    test::write_file(d.path() / "junk.json", "{");
    auto ids = [](const std::vector<Json>& rows) {
        std::vector<std::string> out;
        for (const Json& r : rows) out.push_back(review_id_of(r));
        return out;
    };
    EXPECT_EQ(ids(review_list(d.path())), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(ids(review_list(d.path(), "c1")), (std::vector<std::string>{"c", "b"}));
    EXPECT_TRUE(review_list(d.path() / "missing").empty());
    // The lookup needs only the review id, although the file name starts with the channel, here
    // c2.
    EXPECT_EQ(review_held_ms(*review_find(d.path(), "a")), 5u);
}

}  // namespace
}  // namespace tarn::channel
