/*
 * Decides what happens to one inbound message by compiling the channel's contract if needed,
 * asking the guardian service, and mapping its decision to pass, hold or refuse. The verdict
 * function does the waiting; the helpers before it are plain functions that build JSON and, for a
 * hold, write the review to disk on the blocking pool. The notice letter is built separately from
 * the review id that a hold returns.
 */
#include "channel/admission/ingress.hpp"

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/review/guardian.hpp"
#include "channel/calls/release.hpp"
#include "channel/review/review.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

// Limits the copy kept with a review. The guardian is still given the whole message, so its
// decision does not depend on this cut.
constexpr size_t kSubjectChars = 16'384;

// Built outside the coroutine: g++ 12 miscompiles braced lists of literals inside coroutines.
Json compile_refusal(const std::string& why) {
    // Has the members of a guardian decision, so readers of a verdict need no special case;
    // `firing` is empty because no rule was ever evaluated.
    Json v = Json::object();
    v["outcome"] = "refused";
    v["band"] = "deny";
    v["firing"] = Json::array();
    v["unavailable"] = true;
    v["phase"] = "pre";
    v["reason"] = why;
    return v;
}

// Stands in for a decision when no service can be found. The probabilities are set to a certain
// block, so a reader that looks at the numbers rather than the band also sees a refusal.
GuardianDecision no_service(std::string why) {
    GuardianDecision d = guardian_unavailable(std::move(why), "pre");
    d.p_allow = 0.0;
    d.p_block = 1.0;
    return d;
}

// Works on its own copy, so the caller's JSON keeps the guardian's own outcome.
Json with_outcome(Json decision, std::string_view outcome) {
    decision["outcome"] = outcome;
    return decision;
}

// An allow passes, and an escalation by a guardian that answered is held; the rest is refused. An
// escalate band with `unavailable` set is therefore refused, since there is no real judgement for
// an owner to review.
IngressVerdict hold_or_refuse(const IngressRequest& req, const GuardianDecision& decision) {
    const Json json = guardian_decision_to_json(decision);
    const std::string text = chanrelease_verdict_text(json);
    if (decision.band == GuardianDecision::Band::allow) return IngressPass{json};
    if (decision.band != GuardianDecision::Band::escalate || decision.unavailable)
        return IngressRefused{text, with_outcome(json, "refused"), decision.unavailable};

    ReviewHold hold;
    hold.channel_id = req.channel_id;
    hold.call_id = req.call_id;
    hold.proposer = req.proposer;
    hold.subject = std::string(utf8_prefix(req.message, kSubjectChars));
    hold.verdict = json;
    hold.action = req.action;
    hold.phase = "pre";
    // On success this yields the new review's id. It writes files, which is why the whole function
    // must run off the event loop.
    auto held = chanreview_hold(chan_reviews_dir(req.root), hold);
    if (!held) {
        std::fputs(fmt::format("[chaningress] could not hold call {} on channel {} for review, refusing it instead: {}\n",
                               req.call_id, req.channel_id, held.error().message)
                       .c_str(),
                   stderr);
        // Without a stored review nobody could ever release the message, so it is refused.
        // `unavailable` is false because the guardian did answer.
        return IngressRefused{text, with_outcome(json, "refused"), false};
    }
    // The stored hold keeps the plain verdict; `reviewId` can be added only to this copy, as the
    // id did not exist before the hold was written.
    Json verdict = with_outcome(json, "held");
    verdict["reviewId"] = *held;
    return IngressHeld{*held, text, std::move(verdict)};
}

}  // namespace

// Takes ids and the sender but not the message, so the text cannot leak into the owner's session
// through this letter.
Json chaningress_notice_letter(std::string_view channel_id, std::string_view sender, std::string_view review_id,
                               uint64_t timestamp, bool typed_in_shared) {
    const std::string first =
        typed_in_shared
            ? fmt::format("[channel {} | HELD FOR REVIEW] A message typed by {} into a shared session was NOT "
                          "delivered: this channel's guardian escalated it to a second party. Its text is "
                          "deliberately not reproduced here.",
                          channel_id, sender)
            : fmt::format("[channel {} | HELD FOR REVIEW] A message from {} was NOT delivered: this channel's "
                          "guardian escalated it to a second party. Its text is deliberately not reproduced here.",
                          channel_id, sender);
    const std::string body = fmt::format(
        "{0}\n\nRead it:    tarn channel review show {1}\nRelease it: tarn channel review approve {1}\nDiscard it: "
        "tarn channel review deny {1}\n\nNothing times this out and nothing decides it for you. Until one of those "
        "runs, the sender is waiting and the message stays undelivered.",
        first, review_id);
    Json letter = Json::object();
    // Derived from the review id, so building the letter again for the same review gives the same
    // message id.
    letter["messageId"] = fmt::format("{}.notice", review_id);
    letter["body"] = body;
    letter["timestamp"] = timestamp;
    letter["read"] = false;
    letter["from"] = "guardian";
    letter["verified"] = false;
    letter["channel"] = channel_id;
    letter["channelId"] = channel_id;
    letter["reviewId"] = review_id;
    letter["subject"] = fmt::format("held for review: {}", review_id);
    return letter;
}

asio::awaitable<IngressVerdict> chaningress_verdict(IngressRequest req) {
    if (!chan_guardian_armed(req.record)) co_return IngressPass{};

    // A working copy, because compiling may add the policy to the record; the service lookup and
    // the save below must see that result.
    ChannelRecord record = req.record;
    auto ensured = co_await guardian_ensure_policy(record);
    if (!ensured) {
        const std::string why = ensured.error().message;
        co_return IngressRefused{fmt::format("this channel is guarded and its contract could not be compiled: {}", why),
                                 compile_refusal(why), true, true};
    }
    if (ensured->compiled) {
        // A failed save only costs a compile on the next message.
        std::function<void()> save = [&] { (void)guardian_save_compiled(req.store, req.channel_id, record); };
        co_await run_blocking(std::move(save));
    }

    GuardianDecision decision;
    // The service is looked up after the policy is in place; a lookup error becomes a decision, so
    // both branches end in the same mapping below.
    if (auto service = guardian_service_of(record)) {
        Json request = guardian_pre_request(record, ensured->policy, req.message);
        request["call_id"] = req.call_id;
        decision = co_await guardian_decide(std::move(request), std::move(*service), "pre");
    } else {
        decision = no_service(service.error().message);
    }
    std::function<IngressVerdict()> decide = [&] { return hold_or_refuse(req, decision); };
    co_return co_await run_blocking(std::move(decide));
}

}  // namespace tarn::channel
