// Reviews: a message the guardian escalated — a caller's inbound message (phase "pre") or an
// agent's reply (phase "post") — held as `<channelId>.<reviewId>.json` in the reviews folder until
// someone other than the party that caused the hold approves or denies it. A hold is placed with
// link(), which never replaces, so of two holders racing for one review id exactly one holds and
// the other is told it is already held. Resolution deletes the file; only one of two racing
// resolvers succeeds. Carrying out an approved action belongs to the resolvers. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::channel {

struct ReviewHold {
    std::string channel_id;
    std::string call_id;
    std::string proposer;  // the party whose message caused the hold; may not approve it
    std::string subject;
    std::string context;
    Json verdict;
    Json action;  // what approval carries out; only hashed here
    std::string phase;  // "pre" or "post"
};

// `<callId>.pre`, or `<callId>.<phase>.<first 12 hex of SHA-256 of the compact action>`.
std::string chanreview_id(const ReviewHold& hold);

// The file of a review: `<channelId>.<reviewId>.json` in its file-name-safe form.
std::filesystem::path chanreview_file(const std::filesystem::path& reviews_dir, std::string_view channel_id,
                                      std::string_view review_id);

// Holds the review (written whole, `heldMs` now) and answers its id; an existing hold is never
// replaced.
Result<std::string> chanreview_hold(const std::filesystem::path& reviews_dir, const ReviewHold& hold);

// The refusal of a command running inside session `session` that names `as` as the reviewer.
std::string chanreview_impersonation_refusal(std::string_view as, std::string_view session);

// Nothing when `approver` may clear the review, else the refusal.
Result<void> chanreview_approver_check(const Json& review, std::string_view approver);

// A decision is claimed before it is carried out: `<file>.claimed` is created beside the review,
// holding the review and `claim` {decision, approver, claimedMs, pid}, only when no claim is there yet,
// so of an approver, a second approver, a deny and the reaper racing for one review exactly one
// goes on and the others are told no review is pending. The claimer then carries the decision out
// and resolves it (the review file goes first, the claim last) or, when carrying it out failed,
// withdraws its claim and the review is pending again. A claim still there at the next start
// belongs to a daemon that stopped mid-decision (`review_claims`).

// Claims the pending review for `deny` or an approval by `approver` (the approver rule applied),
// answering the claim as written.
Result<Json> chanreview_claim(const std::filesystem::path& reviews_dir, std::string_view review_id, bool deny,
                              std::string_view approver);
// Removes the review and then the claim, answering the review with `outcome`, `approver` (as
// claimed) and `resolvedMs`.
Result<Json> chanreview_settle(const std::filesystem::path& reviews_dir, const Json& claim);
// Removes the claim only: the review is pending again.
void chanreview_withdraw(const std::filesystem::path& reviews_dir, const Json& claim);
// The claims in the folder, in the listing order; unreadable ones are removed (a claim is written
// whole, so one that does not parse was never made).
std::vector<Json> review_claims(const std::filesystem::path& reviews_dir);
// Whether the process that made the claim is gone, so nobody will finish it.
bool chanreview_claim_stale(const Json& claim);
// Whether the review file of a claim is still there (false: the decision was already resolved).
bool chanreview_claim_pending(const std::filesystem::path& reviews_dir, const Json& claim);

// Claims and settles at once, for a decision that carries nothing out (a deny).
Result<Json> chanreview_resolve(const std::filesystem::path& reviews_dir, std::string_view review_id, bool deny,
                                std::string_view approver);

uint64_t review_held_ms(const Json& review);
std::string review_id_of(const Json& review);
// The listing order: `heldMs` ascending, ties by `reviewId`.
bool review_order(const Json& a, const Json& b);

// The pending reviews of every channel (or of one), in the listing order; a missing or unlistable
// folder gives none.
std::vector<Json> review_list(const std::filesystem::path& reviews_dir,
                              const std::optional<std::string>& channel_id = std::nullopt);
std::optional<Json> review_find(const std::filesystem::path& reviews_dir, std::string_view review_id);

}  // namespace tarn::channel
