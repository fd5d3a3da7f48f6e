/*
 * Decides whether an agent's answer on a channel may reach the caller, and ends in one of four
 * outcomes: released, held for review, refused or failed. The text is cut and its attachment list
 * added first, and that one string is what the guardian judges, what a hold stores and what the
 * outbox receives. An unguarded channel goes straight to the outbox append. On a guarded one the
 * policy must be ready first, then the decision is audited, and its band picks the path. File work
 * is handed to `run_blocking`, while the guardian calls are awaited directly.
 */
#include "channel/calls/release.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/review/guardian.hpp"
#include "channel/review/holds.hpp"
#include "channel/review/review.hpp"
#include "channel/store.hpp"
#include "channel/calls/window.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {


void audit(const fs::path& folder, const std::string& id, const std::string& call, const std::string& to,
           std::string_view outcome, Json extra, uint64_t now) {
    Json row = Json::object();
    row["callId"] = call;
    row["from"] = to;
    row["outcome"] = std::string(outcome);
    // Copied last, so a key in `extra` named `callId`, `from` or `outcome` would replace the value
    // set above.
    for (auto& [k, v] : extra.items()) row[k] = v;
    chanrelease_audit_row(folder, id, row, now);
}

// Step 4: the policy in force, the record saved when it was compiled now. Fails with the text the
// agent reads.
asio::awaitable<Result<Json>> policy_in_force(ChannelRecord& record, const fs::path& folder, const std::string& id) {
    // `record` is taken by reference because compiling may change it, and the same record is then
    // saved and used for the thresholds and service lookup in `chanrelease_release`.
    auto ensured = co_await guardian_ensure_policy(record);
    if (!ensured)
        co_return failf("channel {} is guarded and its contract could not be compiled, so this reply was NOT "
                        "released: {}\nThe contract is still in force — disarm it deliberately if that is what you "
                        "want: tarn channel guardian {} --off",
                        id, ensured.error().message, id);
    // A policy that was already compiled skips the write. When a fresh one cannot be saved, the
    // error goes back to the caller and the reply fails before any judgement is made.
    if (ensured->compiled) {
        auto save = [&record, &folder, &id] { return guardian_save_compiled(chan_store_at(folder), id, record); };
        if (auto saved = co_await run_blocking(save); !saved) co_return std::unexpected(saved.error());
    }
    co_return std::move(ensured->policy);
}

// The attachment list in the form a held action stores: the declared values and the path as a
// string, without the file's bytes.
Json attachments_json(const std::vector<ReleaseAttachment>& attachments) {
    Json list = Json::array();
    for (const ReleaseAttachment& a : attachments) {
        Json o = Json::object();
        o["name"] = a.declared.name;
        o["bytes"] = a.declared.bytes;
        o["media_type"] = a.declared.media_type;
        o["sha256"] = a.declared.sha256;
        o["purpose"] = a.declared.purpose;
        o["path"] = a.path.string();
        list.push_back(std::move(o));
    }
    return list;
}

}  // namespace

ReleasedText chanrelease_released_text(std::string_view text, const std::vector<ReleaseAttachment>& attachments) {
    ReleasedText out;
    out.text = std::string(utf8_prefix(text, kReleasedTextChars));
    // Measured in bytes before the attachment list is appended; afterwards the added text could
    // hide a cut. With a limit of 5 characters, "hello world" becomes "hello", and 5 < 11 sets
    // `truncated`. The limit covers the answer only, so `text` can end up longer than
    // `kReleasedTextChars`.
    out.truncated = out.text.size() < text.size();
    if (attachments.empty()) return out;
    out.text += "\n\n--- files attached to this reply ---\n";
    size_t n = 0;
    for (const ReleaseAttachment& a : attachments) {
        const Declared& d = a.declared;
        out.text += fmt::format("{}. {} — {} bytes, {}, sha256 {}\n", ++n, d.name, d.bytes, d.media_type, d.sha256);
        // A purpose that is blank after trimming gets no line of its own.
        if (std::string_view purpose = trim(d.purpose); !purpose.empty())
            out.text += fmt::format("   sent because: {}\n", purpose);
    }
    out.text += "Fetch each one from the `downloads` list in /replies, with your channel key, and check the sha256 "
                "against the value above. Nothing has inspected the CONTENTS of these files.\n";
    return out;
}

// Turns a decision into the phrase agents read. `unavailable` is tested first and so wins over any
// band. A band that is missing or unknown reads as refused. For example, band "escalate" with
// `vouched_firing` ["pricing", "tone"] gives "held for the channel owner to review (policy:
// pricing, tone)".
std::string chanrelease_verdict_text(const Json& decision) {
    if (json_bool(decision, "unavailable") == true) return "this channel is guarded and the guardian could not be reached";
    const std::string band = json_str(decision, "band").value_or("");
    if (band == "allow") return "allowed";
    std::vector<std::string> names;
    if (const Json* list = json_arr(decision, "vouched_firing"))
        for (const Json& n : *list)
            if (n.is_string()) names.push_back(n.get<std::string>());
    const std::string policy = names.empty() ? "" : fmt::format(" (policy: {})", fmt::join(names, ", "));
    if (band == "escalate") return "held for the channel owner to review" + policy;
    return "refused by this channel's contract" + policy;
}

// `req` is taken by value so that it lives in the coroutine frame: the lambdas below and
// `policy_in_force` hold references into it across suspensions.
asio::awaitable<ReleaseOutcome> chanrelease_release(ReleaseRequest req) {
    const std::string id = chan_id(req.channel);
    if (id.empty()) co_return ReleaseFailed{"the channel row has no id — refusing to release against it"};
    const ReleasedText released = chanrelease_released_text(req.text, req.attachments);
    const fs::path folder = req.folder;

    std::optional<Json> guardian_json;
    if (chan_guardian_armed(req.channel)) {
        auto policy = co_await policy_in_force(req.channel, folder, id);
        if (!policy) co_return ReleaseFailed{policy.error().message};

        struct Context {
            std::string request;
            std::vector<std::string> released;
        };
        auto read_context = [&req, &folder, &id]() {
            Context c;
            c.request = chan_call_message(chan_store_at(folder).dir, id, req.call_id).value_or("");
            // With a call id given, rows are picked by call and `req.to` does not filter them.
            // `after` is 0, so every numbered row of the call among the channel's recent ones
            // counts, which lets the guardian weigh this answer together with those already
            // released.
            c.released = released_bodies(outbox_rows_of_call(folder, id, 0, req.to, req.call_id, req.now));
            return c;
        };
        Context context = co_await run_blocking(read_context);

        GuardianDecision decision;
        auto service = guardian_service_of(req.channel);
        if (!service) {
            decision = guardian_unavailable(service.error().message, "post");
            decision.p_allow = 0;
            decision.p_block = 1.0;
        } else {
            Json body = Json::object();
            body["phase"] = "post";
            body["policy"] = guardian_thresholds(*policy, req.channel);
            // The prepared text, not `req.text`, so the guardian sees the cut and the attachment
            // names and purposes just as the caller would.
            body["message"] = released.text;
            Json ctx = Json::object();
            ctx["request"] = context.request;
            ctx["released"] = context.released;
            body["context"] = std::move(ctx);
            body["call_id"] = req.call_id;
            decision = co_await guardian_decide(std::move(body), std::move(*service), "post");
        }
        Json decision_json = guardian_decision_to_json(decision);
        auto post_check = [&] {
            Json g = Json::object();
            g["guardian"] = decision_json;
            audit(folder, id, req.call_id, req.to, "post-check", std::move(g), req.now);
        };
        // Awaited before the band is acted on, so the post-check row is written ahead of any hold,
        // refusal or release.
        co_await run_blocking(post_check);

        using Band = GuardianDecision::Band;
        // Only a judgement the guardian really made goes to a reviewer. An escalation marked
        // unavailable skips this block and is refused below.
        if (decision.band == Band::escalate && !decision.unavailable) {
            ReviewHold hold;
            hold.channel_id = id;
            hold.call_id = req.call_id;
            hold.proposer = req.proposer;
            // Cut again because the attachment list may have pushed the text over the limit. The
            // subject may therefore lose its tail, while `action` keeps the full text for release.
            hold.subject = std::string(utf8_prefix(released.text, kReleasedTextChars));
            hold.context = std::string(utf8_prefix(context.request, kReleasedTextChars));
            hold.verdict = decision_json;
            hold.phase = "post";
            Json action = Json::object();
            action["kind"] = "release";
            action["channelId"] = id;
            action["callId"] = req.call_id;
            action["to"] = req.to;
            action["released"] = released.text;
            action["attachments"] = attachments_json(req.attachments);
            action["truncated"] = released.truncated;
            action["verdict"] = decision_json;
            hold.action = std::move(action);
            auto place = [&]() -> Result<std::string> {
                // The hold comes first because the rows after it need its review id. If it fails,
                // neither the "held" audit row nor the window's hold is written.
                auto review = chanreview_hold(chan_reviews_dir(folder), hold);
                if (!review) return review;
                // Starts from the whole decision, then sets the row's own keys over any of the
                // same name.
                Json row = decision_json;
                row["callId"] = req.call_id;
                row["from"] = req.to;
                row["outcome"] = "held";
                row["reviewId"] = *review;
                chanrelease_audit_row(folder, id, row, req.now);
                chanrelease_hold(folder, req.channel, id, req.call_id, *review, decision_json, req.now);
                return review;
            };
            auto review = co_await run_blocking(place);
            if (review) {
                const std::string verdict = chanrelease_verdict_text(decision_json);
                co_return ReleaseHeld{
                    *review,
                    fmt::format("this reply was NOT released on channel {}: {}\nIt is HELD as review {} — nothing has "
                                "been written to the outbox and the caller has not seen it. A second party decides: "
                                "`tarn channel review show {}`. If they approve, the held copy is released exactly "
                                "as judged, so do NOT re-send it; to answer differently, deny the held copy first.",
                                id, verdict, *review, *review)};
            }
            // Control falls through from here: the band is still escalate, which is not allow, so
            // the reply is refused and does not slip out unreviewed.
            log_line(fmt::format("[chanrelease] could not hold reply on call {} of channel {} for review, refusing it "
                                 "instead: {}",
                                 req.call_id, id, review.error().message));
        }
        if (decision.band != Band::allow) {
            auto refuse = [&] {
                const std::string session(trim(json_str(req.channel, "session").value_or("")));
                // The refused row belongs to a session's stream, so a channel with no session gets
                // none. The refusal itself is returned either way.
                if (session.empty()) return;
                Json row = Json::object();
                row["channelId"] = id;
                row["callId"] = req.call_id;
                row["guardian"] = released_guardian_summary(decision_json);
                chanrelease_append_row(folder, session, "refused", row, req.now);
            };
            co_await run_blocking(refuse);
            co_return ReleaseRefused{fmt::format(
                "this reply was NOT released on channel {}: {}\nNothing has been written to the outbox and the caller "
                "has not seen it. Answer within the contract, or tell the caller you cannot answer.",
                id, chanrelease_verdict_text(decision_json))};
        }
        // Moved only here, after the audit, hold and refusal paths have finished with it. On an
        // unguarded channel `guardian_json` stays empty.
        guardian_json = std::move(decision_json);
    }

    // `once` keeps its default of false, so sending the same body twice on a call appends two
    // rows.
    OutboxExtra extra{"replied", "message", std::move(guardian_json)};
    auto append = [&]() {
        return outbox_append(folder, id, req.call_id, req.to, released.text, req.attachments, req.now, extra);
    };
    auto appended = co_await run_blocking(append);
    if (!appended) co_return ReleaseFailed{appended.error().message};
    co_return ReleaseReleased{appended->seq, std::move(appended->attachments), released.truncated};
}

}  // namespace tarn::channel
