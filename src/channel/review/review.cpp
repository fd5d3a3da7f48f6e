#include "channel/review/review.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "session/livetable.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

std::string chanreview_id(const ReviewHold& hold) {
    if (hold.phase == "pre") return hold.call_id + ".pre";
    return fmt::format("{}.{}.{}", hold.call_id, hold.phase, sha256_lower_hex(json_compact(hold.action)).substr(0, 12));
}

fs::path chanreview_file(const fs::path& reviews_dir, std::string_view channel_id, std::string_view review_id) {
    // Call ids reach here from callers and replies: the name is made safe so none leaves the folder.
    return reviews_dir / (session::safe_name(fmt::format("{}.{}", channel_id, review_id)) + ".json");
}

Result<std::string> chanreview_hold(const fs::path& reviews_dir, const ReviewHold& hold) {
    const std::string id = chanreview_id(hold);
    Json r = Json::object();
    r["reviewId"] = id;
    r["channelId"] = hold.channel_id;
    r["callId"] = hold.call_id;
    r["phase"] = hold.phase;
    r["proposer"] = hold.proposer;
    r["verdict"] = hold.verdict;
    r["action"] = hold.action;
    r["subject"] = hold.subject;
    r["context"] = hold.context;
    r["heldMs"] = now_ms();
    if (auto made = plat::create_missing_dirs(reviews_dir); !made) return fail(made.error());
    auto placed = plat::publish_private_file(chanreview_file(reviews_dir, hold.channel_id, id), json_pretty(r));
    if (!placed) return fail(placed.error());
    if (!*placed)
        return failf("{} on call {} of channel {} is already held for review (as {}) — refusing to replace it",
                     hold.phase, hold.call_id, hold.channel_id, id);
    log_line(fmt::format("[chanreview] HELD {0} — the {1} phase of call {2} on channel {3} is waiting on a second "
                         "party (proposer {4}). Nothing moves until someone runs `tarn channel review approve {0}` or "
                         "`tarn channel review deny {0}`; `tarn channel review list` shows the whole queue.",
                         id, hold.phase, hold.call_id, hold.channel_id, hold.proposer));
    return id;
}

std::string chanreview_impersonation_refusal(std::string_view as, std::string_view session) {
    return fmt::format("refusing `--as {}`: this command is running inside session {}, and a session cannot review as "
                       "someone else. The hold exists to put a SECOND party in the path; approving under another name "
                       "is the one thing it is there to prevent.\nTo review it as a different party, run `tarn` "
                       "outside this session.",
                       as, session);
}

Result<void> chanreview_approver_check(const Json& review, std::string_view approver) {
    const std::string_view who = trim(approver);
    if (who.empty())
        return fail("an approval must name the approver; this one is anonymous, and an anonymous approval is not "
                    "reviewable after the fact");
    const std::string proposer = json_str(review, "proposer").value_or("");
    if (!trim(proposer).empty() && trim(proposer) == who)
        return failf("{} is the party that caused this hold and may not also clear it — the hold exists to put a "
                     "second party in the path",
                     who);
    return {};
}

Result<Json> chanreview_resolve(const fs::path& reviews_dir, std::string_view review_id, bool deny,
                                std::string_view approver) {
    auto found = review_find(reviews_dir, review_id);
    if (!found) return failf("no review is pending with id {}", review_id);
    if (!deny)
        if (auto ok = chanreview_approver_check(*found, approver); !ok) return fail(ok.error());
    const std::string id = review_id_of(*found);
    const fs::path file = chanreview_file(reviews_dir, json_str(*found, "channelId").value_or(""), id);
    if (::unlink(file.c_str()) != 0) return failf("could not clear review {}: {}", id, Error::from_errno().message);
    if (found->is_object()) {
        (*found)["outcome"] = deny ? "denied" : "approved";
        (*found)["approver"] = std::string(approver);
        (*found)["resolvedMs"] = now_ms();
    }
    return std::move(*found);
}

uint64_t review_held_ms(const Json& review) { return json_u64(review, "heldMs").value_or(0); }

std::string review_id_of(const Json& review) { return json_str(review, "reviewId").value_or(""); }

bool review_order(const Json& a, const Json& b) {
    if (review_held_ms(a) != review_held_ms(b)) return review_held_ms(a) < review_held_ms(b);
    return review_id_of(a) < review_id_of(b);
}

std::vector<Json> review_list(const fs::path& reviews_dir, const std::optional<std::string>& channel_id) {
    std::vector<Json> out;
    std::error_code ec;
    for (fs::directory_iterator it(reviews_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        auto text = plat::read_private_file(it->path());
        if (!text || !*text) continue;
        auto r = json_parse(**text);
        if (!r || !r->is_object()) continue;
        if (channel_id && json_str(*r, "channelId") != *channel_id) continue;
        out.push_back(std::move(*r));
    }
    std::sort(out.begin(), out.end(), review_order);
    return out;
}

std::optional<Json> review_find(const fs::path& reviews_dir, std::string_view review_id) {
    for (Json& r : review_list(reviews_dir))
        if (review_id_of(r) == review_id) return std::move(r);
    return std::nullopt;
}

}  // namespace tarn::channel
