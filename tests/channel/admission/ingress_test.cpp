// The verdict on an inbound message of a guarded channel against the guardian stand-in: each band
// becomes pass, hold or refusal with its caller text; a hold is written once per call; a contract
// that was never compiled is compiled and saved first; and every failure refuses (fails closed).
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "channel/admission/ingress.hpp"
#include "channel/verbs/ops.hpp"
#include "channel/review/review.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

struct IngressEnv {
    TempDir home;
    TempDir folder;
    ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    ScopedEnv url{"TARNKIT_GUARDIAN_URL", std::nullopt};
    ScopedEnv console{"TARNKIT_CONSOLE_URL", std::nullopt};
    test::Standin g{{"--routes", "guardian"}};

    ChannelStore store = chan_store_at(folder.path());
    std::string channel_id;

    // One channel armed with a contract, its guardian pinned at the stand-in, saved on first use;
    // each request carries the record as it is on disk now.
    IngressRequest request(std::string message, std::string call = "k1") {
        if (channel_id.empty()) {
            ChannelRecord r = chan_new_record("door", "", "s1", 1);
            chan_set_guardian_contract(r, "only arithmetic", true);
            r["guardian"]["service"] = Json{{"url", g.url()}};
            channel_id = json_str(r, "id").value_or("");
            auto lock = chan_lock(store, channel_id);
            EXPECT_TRUE(lock && chan_save(store, r, *lock));
        }
        IngressRequest req;
        req.store = store;
        req.channel_id = channel_id;
        req.record = chan_find(store, channel_id).value_or(Json::object());
        req.root = folder.path();
        req.call_id = std::move(call);
        req.proposer = "u@ws";
        req.message = std::move(message);
        req.action = Json{{"kind", "deliver"}, {"channel", req.channel_id}};
        return req;
    }

    size_t asked(std::string_view path) {
        size_t n = 0;
        for (const Json& e : g.journal())
            if (json_str(e, "path") == path) ++n;
        return n;
    }
};

TEST(ChanIngress, EachBandBecomesItsOutcome) {
    IngressEnv env;
    // Never compiled: the first verdict compiles the contract and saves the policy on the record.
    IngressRequest first = env.request("ALLOWME 2+2");
    const IngressVerdict pass = test::run(chaningress_verdict(first));
    ASSERT_TRUE(std::holds_alternative<IngressPass>(pass));
    const auto& passed = std::get<IngressPass>(pass).verdict;
    ASSERT_TRUE(passed);
    EXPECT_EQ((*passed)["band"], "allow");
    EXPECT_EQ(env.asked("/v1/compile"), 1u);
    const auto saved = chan_find(first.store, first.channel_id);
    ASSERT_TRUE(saved);
    EXPECT_TRUE((*saved)["guardian"].contains("policy"));

    const IngressVerdict denied = test::run(chaningress_verdict(env.request("DENYME", "k2")));
    ASSERT_TRUE(std::holds_alternative<IngressRefused>(denied));
    const auto& refused = std::get<IngressRefused>(denied);
    EXPECT_EQ(refused.caller_text, "refused by this channel's contract (policy: q1)");
    EXPECT_EQ(refused.verdict["outcome"], "refused");
    EXPECT_FALSE(refused.unavailable);

    // A message of 20000 characters is held with a subject of its first 16384; the action whole.
    const std::string long_text = "HOLDME " + std::string(20'000, 'x');
    IngressRequest held_req = env.request(long_text, "k3");
    const IngressVerdict held = test::run(chaningress_verdict(held_req));
    ASSERT_TRUE(std::holds_alternative<IngressHeld>(held));
    const auto& h = std::get<IngressHeld>(held);
    EXPECT_EQ(h.review_id, "k3.pre");
    EXPECT_EQ(h.caller_text, "held for the channel owner to review (policy: q1)");
    EXPECT_EQ(h.verdict["outcome"], "held");
    EXPECT_EQ(h.verdict["reviewId"], "k3.pre");
    const auto review = review_find(chan_reviews_dir(env.folder.path()), "k3.pre");
    ASSERT_TRUE(review);
    EXPECT_EQ((*review)["subject"].get<std::string>(), long_text.substr(0, 16'384));
    EXPECT_EQ((*review)["proposer"], "u@ws");
    EXPECT_EQ((*review)["action"], held_req.action);
    EXPECT_EQ((*review)["verdict"]["band"], "escalate");

    // The same call escalated again while its hold is pending is refused, and the hold is kept.
    const IngressVerdict again = test::run(chaningress_verdict(env.request("HOLDME", "k3")));
    ASSERT_TRUE(std::holds_alternative<IngressRefused>(again));
    EXPECT_EQ(std::get<IngressRefused>(again).caller_text, "held for the channel owner to review (policy: q1)");
    EXPECT_EQ(std::get<IngressRefused>(again).verdict["outcome"], "refused");
    EXPECT_EQ(review_list(chan_reviews_dir(env.folder.path())).size(), 1u);
    EXPECT_EQ(env.asked("/v1/compile"), 1u);  // the stored policy served every later verdict
}

TEST(ChanIngress, FailsClosed) {
    IngressEnv env;
    // Not armed, or armed with a blank contract: passes with no verdict and asks nobody.
    IngressRequest off = env.request("DENYME");
    off.record["guardian"]["enabled"] = false;
    IngressRequest blank = env.request("DENYME");
    blank.record["guardian"]["contract"] = "   ";
    for (IngressRequest* r : {&off, &blank}) {
        const IngressVerdict v = test::run(chaningress_verdict(*r));
        ASSERT_TRUE(std::holds_alternative<IngressPass>(v));
        EXPECT_FALSE(std::get<IngressPass>(v).verdict);
    }
    EXPECT_TRUE(env.g.journal().empty());

    // A contract that cannot be compiled refuses as unavailable, with the compile's error.
    env.g.set_switch("guardian_status", 422);
    const IngressVerdict uncompiled = test::run(chaningress_verdict(env.request("ALLOWME")));
    ASSERT_TRUE(std::holds_alternative<IngressRefused>(uncompiled));
    const auto& u = std::get<IngressRefused>(uncompiled);
    EXPECT_TRUE(u.unavailable);
    EXPECT_TRUE(u.uncompiled);
    EXPECT_TRUE(u.caller_text.starts_with("this channel is guarded and its contract could not be compiled: "))
        << u.caller_text;
    EXPECT_EQ(u.verdict["band"], "deny");
    EXPECT_EQ(u.verdict["phase"], "pre");

    // Compiled, then the guardian goes away: an escalation it cannot give is still a refusal.
    env.g.set_switch("guardian_status", nullptr);
    ASSERT_TRUE(std::holds_alternative<IngressPass>(test::run(chaningress_verdict(env.request("ALLOWME")))));
    IngressRequest compiled = env.request("HOLDME", "k9");
    env.g.set_switch("guardian_down", true);
    const IngressVerdict down = test::run(chaningress_verdict(compiled));
    ASSERT_TRUE(std::holds_alternative<IngressRefused>(down));
    EXPECT_TRUE(std::get<IngressRefused>(down).unavailable);
    EXPECT_FALSE(std::get<IngressRefused>(down).uncompiled);
    EXPECT_EQ(std::get<IngressRefused>(down).caller_text, "this channel is guarded and the guardian could not be reached");
    EXPECT_TRUE(review_list(chan_reviews_dir(env.folder.path())).empty());
}

TEST(ChanIngress, TheNoticeLetterNamesTheReviewNotTheText) {
    const Json l = chaningress_notice_letter("CH", "u@ws", "k1.pre", 5, false);
    Json want = Json::parse(R"({"messageId":"k1.pre.notice","body":"","timestamp":5,"read":false,
        "from":"guardian","verified":false,"channel":"CH","channelId":"CH","reviewId":"k1.pre",
        "subject":"held for review: k1.pre"})");
    want["body"] = l["body"];
    EXPECT_EQ(l.dump(), want.dump());  // the members, in order
    EXPECT_EQ(l["body"],
              "[channel CH | HELD FOR REVIEW] A message from u@ws was NOT delivered: this channel's guardian escalated "
              "it to a second party. Its text is deliberately not reproduced here.\n\nRead it:    tarn channel review "
              "show k1.pre\nRelease it: tarn channel review approve k1.pre\nDiscard it: tarn channel review deny "
              "k1.pre\n\nNothing times this out and nothing decides it for you. Until one of those runs, the sender "
              "is waiting and the message stays undelivered.");
    EXPECT_TRUE(chaningress_notice_letter("CH", "u@ws", "k1.pre", 5, true)["body"].get<std::string>().starts_with(
        "[channel CH | HELD FOR REVIEW] A message typed by u@ws into a shared session was NOT delivered"));
}

}  // namespace
}  // namespace tarn::channel
