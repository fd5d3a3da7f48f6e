// Resolving a held review without a running session plane: the decision words, the approver rule,
// refusals that leave the hold in place, a release through the outbox, and an approval that was cut
// short after its release reached the outbox releasing nothing a second time.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/record.hpp"
#include "channel/review/review.hpp"
#include "channel/store.hpp"
#include "channel/calls/window.hpp"
#include "daemon/control/reviewresolve.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Held {
    TempDir folder;
    fs::path reviews = channel::chan_reviews_dir(folder.path());
    channel::ChannelStore store = channel::chan_store_at(folder.path());
    std::string cid = save_channel();

    std::string save_channel() {
        channel::ChannelRecord r = channel::chan_new_record("door", "", "S1", 1);
        const std::string id = json_str(r, "id").value_or("");
        auto lock = channel::chan_lock(store, id);
        EXPECT_TRUE(lock && channel::chan_save(store, r, *lock));
        return id;
    }

    std::string hold(Json action, std::string phase = "post", std::string proposer = "S1") {
        channel::ReviewHold h;
        h.channel_id = cid;
        h.call_id = "k1";
        h.proposer = std::move(proposer);
        h.subject = "four";
        h.verdict = Json{{"band", "escalate"}};
        h.action = std::move(action);
        h.phase = std::move(phase);
        return channel::chanreview_hold(reviews, h).value();
    }

    Result<Json> resolve(std::string review, std::string decision, std::string approver) {
        Json req = Json::object();
        req["dir"] = folder.path().string();
        req["review"] = std::move(review);
        req["decision"] = std::move(decision);
        req["approver"] = std::move(approver);
        return test::run(chan_review_resolve(ReviewResolveDeps{}, std::move(req)));
    }

    std::vector<Json> outbox() { return channel::outbox_recent(folder.path(), 0); }
};

Json release_action(const std::string& cid) {
    return Json{{"kind", "release"}, {"channelId", cid}, {"callId", "k1"}, {"to", "cal_a"}, {"released", "four"},
                {"attachments", Json::array()}, {"verdict", Json{{"band", "escalate"}}}};
}

TEST(ReviewResolve, RefusalsLeaveTheHoldInPlace) {
    Held h;
    Json no_to = release_action(h.cid);
    no_to.erase("to");
    const std::string a = h.hold(no_to);
    Json second_bad = release_action(h.cid);
    second_bad["attachments"] = Json::parse(R"([{"path":"/x","name":"a","media_type":"t","bytes":1,"sha256":"s"},{}])");
    second_bad["released"] = "other";
    const std::string b = h.hold(second_bad);
    const std::string c = h.hold(Json{{"kind", "teleport"}}, "post");
    struct Case {
        std::string review, decision, approver, error;
    };
    const Case cases[] = {
        {a, "Approve", "S2", "unknown decision 'Approve' (approve|deny)"},
        {"nope", "approve", "S2", "no review is pending with id nope"},
        {a, "approve", "  ", "an approval must name the approver; this one is anonymous, and an anonymous approval is "
                             "not reviewable after the fact"},
        {a, "approved", " S1 ", "S1 is the party that caused this hold and may not also clear it — the hold exists to "
                                "put a second party in the path"},
        {a, "approve", "S2", "this held reply is missing channelId, callId, to or released — refusing to invent any of "
                             "them, so the hold stays visible instead of disappearing as approved-and-lost"},
        {b, "approve", "S2", "held attachment #1 has no path"},
        {c, "approve", "S2", fmt::format("review {} carries an action kind this daemon cannot complete (teleport)", c)},
    };
    for (const Case& k : cases) {
        auto r = h.resolve(k.review, k.decision, k.approver);
        ASSERT_FALSE(r) << k.decision << " " << k.review;
        EXPECT_EQ(r.error().message, k.error);
    }
    EXPECT_EQ(channel::review_list(h.reviews).size(), 3u);
    EXPECT_TRUE(h.outbox().empty());

    // Denying needs no approver and carries nothing out, even for an action that could never run.
    auto denied = h.resolve(c, "denied", "");
    ASSERT_TRUE(denied) << denied.error().message;
    EXPECT_EQ((*denied)["outcome"], "denied");
    EXPECT_EQ((*denied)["approver"], "");
    EXPECT_EQ(channel::review_list(h.reviews).size(), 2u);
}

TEST(ReviewResolve, ARelease) {
    Held h;
    const std::string id = h.hold(release_action(h.cid));
    auto r = h.resolve(id, "approve", "S2");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["outcome"], "approved");
    EXPECT_EQ((*r)["approver"], "S2");
    const auto rows = h.outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["body"], "four");
    EXPECT_EQ(rows[0]["to"], "cal_a");
    EXPECT_TRUE(channel::review_list(h.reviews).empty());
    // The review event joins the channel's window.
    bool event = false;
    for (const Json& e : channel::chan_recent_calls(h.store.dir, h.cid, 0))
        event |= json_str(e, "outcomeKind") == "review" && json_str(e, "reviewId") == id && json_str(e, "band") == "escalate";
    EXPECT_TRUE(event);
}

TEST(ReviewResolve, AnApprovalCutShortAfterItsReleaseReleasesNothingTwice) {
    Held h;
    const std::string id = h.hold(release_action(h.cid));
    // What a daemon killed between the outbox append and the resolution leaves behind.
    channel::OutboxExtra extra{"replied", "message", std::nullopt};
    ASSERT_TRUE(channel::outbox_append(h.folder.path(), h.cid, "k1", "cal_a", "four", {}, now_ms(), extra));
    auto r = h.resolve(id, "approve", "S2");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(h.outbox().size(), 1u);
    EXPECT_TRUE(channel::review_list(h.reviews).empty());

    // A different reply of the same call is still released.
    Json other = release_action(h.cid);
    other["released"] = "five";
    const std::string id2 = h.hold(other);
    ASSERT_TRUE(h.resolve(id2, "approve", "S2"));
    EXPECT_EQ(h.outbox().size(), 2u);
}

TEST(ReviewResolve, DeliveriesNeedTheSessionPlane) {
    Held h;
    const std::string chat = h.hold(Json{{"kind", "deliver_chat"}, {"sid", "X"}, {"content", "hi"},
                                         {"sender", Json{{"id", "u"}}}}, "pre");
    auto r = h.resolve(chat, "approve", "S2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "this daemon has no session manager, so an approved message cannot be delivered — "
                                 "the hold is left in place");
    EXPECT_EQ(channel::review_list(h.reviews).size(), 1u);
}

}  // namespace
}  // namespace tarn::daemon
