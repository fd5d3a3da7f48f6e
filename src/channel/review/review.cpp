/*
 * Keeps each held message as one JSON file and lets one party at a time decide it, with the folder
 * itself as the shared state. chanreview_hold publishes the review file, chanreview_claim finds it
 * and publishes a claim file beside it, and chanreview_settle then deletes the review and after it
 * the claim, while chanreview_withdraw deletes just the claim. Both paths are rebuilt from the
 * `channelId` and `reviewId` inside the JSON, so those members must stay unchanged from hold to
 * settlement. The listing functions tell the two kinds of file apart by extension and share one
 * sort order.
 */
#include "channel/review/review.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "session/livetable.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

// An inbound hold gets one id per call. Other phases add a hash of the action, so two different
// replies to call `c7` normally get separate ids of the form `c7.post.<12 hex digits>`, while the
// same reply held twice gets the same id and meets the existing file.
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
    // The publish itself worked but placed nothing, because the name was taken. The earlier hold
    // keeps its content and its `heldMs`.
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
    // Both names are compared after trimming, so `bot-1 ` still matches `bot-1`. A review that
    // records no proposer turns away nobody who gives a name.
    const std::string proposer = json_str(review, "proposer").value_or("");
    if (!trim(proposer).empty() && trim(proposer) == who)
        return failf("{} is the party that caused this hold and may not also clear it — the hold exists to put a "
                     "second party in the path",
                     who);
    return {};
}

namespace {

constexpr std::string_view kClaimed = ".claimed";

fs::path review_file_of(const fs::path& reviews_dir, const Json& review) {
    return chanreview_file(reviews_dir, json_str(review, "channelId").value_or(""), review_id_of(review));
}

// The suffix goes after the whole name: `x.json` becomes `x.json.claimed`. Its extension is then
// `.claimed`, so review_list passes over it and review_claims picks it up.
fs::path claim_file_of(const fs::path& reviews_dir, const Json& review) {
    fs::path file = review_file_of(reviews_dir, review);
    file += std::string(kClaimed);
    return file;
}

}  // namespace

Result<Json> chanreview_claim(const fs::path& reviews_dir, std::string_view review_id, bool deny,
                              std::string_view approver) {
    auto found = review_find(reviews_dir, review_id);
    if (!found) return failf("no review is pending with id {}", review_id);
    // The approver rule guards approvals only: the proposer may deny its own hold, and a denial
    // may come without a name.
    if (!deny)
        if (auto ok = chanreview_approver_check(*found, approver); !ok) return fail(ok.error());
    // The claim carries the whole review plus the `claim` object, so the decision can be finished
    // or withdrawn from the claim alone, without reading the review file again.
    Json claim = std::move(*found);
    Json c = Json::object();
    c["decision"] = deny ? "deny" : "approve";
    c["approver"] = std::string(approver);
    c["claimedMs"] = now_ms();
    c["pid"] = int64_t(::getpid());
    claim["claim"] = std::move(c);
    // Every claimer of a review computes the same path, and the publish does not replace a file,
    // so this step picks the winner. A loser gets the same answer as for an unknown id.
    auto placed = plat::publish_private_file(claim_file_of(reviews_dir, claim), json_pretty(claim));
    if (!placed) return failf("could not claim review {}: {}", review_id, placed.error().message);
    if (!*placed) return failf("no review is pending with id {}", review_id);
    // A claimer that resolved the review between our read and our claim removed the review file
    // before its claim: the review is gone, and so is ours.
    if (!chanreview_claim_pending(reviews_dir, claim)) {
        chanreview_withdraw(reviews_dir, claim);
        return failf("no review is pending with id {}", review_id);
    }
    return claim;
}

Result<Json> chanreview_settle(const fs::path& reviews_dir, const Json& claim) {
    const std::string id = review_id_of(claim);
    const fs::path file = review_file_of(reviews_dir, claim);
    // A review file that is already gone counts as removed, so settling can be repeated after a
    // stop between the two deletions. On any other error the claim is left in place and the call
    // fails.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return failf("could not clear review {}: {}", id, Error::from_errno().message);
    // The claim must go last: if it went first, the review file would still be there unclaimed,
    // and another party could claim and carry out the same decision again.
    chanreview_withdraw(reviews_dir, claim);
    Json resolved = claim;
    const Json* c = json_obj(claim, "claim");
    resolved.erase("claim");
    resolved["outcome"] = c && json_str(*c, "decision") == "deny" ? "denied" : "approved";
    resolved["approver"] = c ? json_str(*c, "approver").value_or("") : "";
    resolved["resolvedMs"] = now_ms();
    return resolved;
}

void chanreview_withdraw(const fs::path& reviews_dir, const Json& claim) {
    ::unlink(claim_file_of(reviews_dir, claim).c_str());
}

// Signal 0 delivers nothing and only tests whether the process exists. A failure other than ESRCH,
// such as EPERM, means it does exist, so the claim is not stale. Ids of 0 or below are caught
// first because kill() reads them as process groups rather than one process.
bool chanreview_claim_stale(const Json& claim) {
    const Json* c = json_obj(claim, "claim");
    const int64_t pid = c ? json_i64(*c, "pid").value_or(0) : 0;
    return pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

bool chanreview_claim_pending(const fs::path& reviews_dir, const Json& claim) {
    struct stat st{};
    return ::lstat(review_file_of(reviews_dir, claim).c_str(), &st) == 0;
}

std::vector<Json> review_claims(const fs::path& reviews_dir) {
    std::vector<Json> out;
    std::error_code ec;
    // The error_code forms do not throw: a folder that cannot be opened gives an empty result, and
    // an error midway ends the loop with what was gathered so far.
    for (fs::directory_iterator it(reviews_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != kClaimed) continue;
        // The reviews folder sits in the project: its files are read as bounded regular files.
        auto text = plat::read_untrusted_file(it->path(), 1 << 20);
        std::optional<Json> r;
        if (text && *text)
            if (auto parsed = json_parse(**text)) r = std::move(*parsed);
        // The last test demands that the members inside lead back to this very path. A copied or
        // renamed claim would otherwise make a later settle or withdraw act on a different file.
        if (!r || !r->is_object() || !json_obj(*r, "claim") || claim_file_of(reviews_dir, *r) != it->path()) {
            log_line(fmt::format("[chanreview] removing the unreadable claim {}", it->path().string()));
            ::unlink(it->path().c_str());
            continue;
        }
        out.push_back(std::move(*r));
    }
    std::sort(out.begin(), out.end(), review_order);
    return out;
}

Result<Json> chanreview_resolve(const fs::path& reviews_dir, std::string_view review_id, bool deny,
                                std::string_view approver) {
    auto claim = chanreview_claim(reviews_dir, review_id, deny, approver);
    if (!claim) return claim;
    return chanreview_settle(reviews_dir, *claim);
}

// A missing `heldMs` reads as 0, which sorts first in the listing and counts as stale for the
// command.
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
        // A claimed review keeps its `.json` file until it is settled, so it is still listed while
        // its decision is being carried out.
        if (it->path().extension() != ".json") continue;
        // The reviews folder sits in the project: its files are read as bounded regular files.
        auto text = plat::read_untrusted_file(it->path(), 1 << 20);
        // Files that cannot be read or parsed are skipped and left on disk, unlike bad claims,
        // which review_claims deletes.
        if (!text || !*text) continue;
        auto r = json_parse(**text);
        if (!r || !r->is_object()) continue;
        if (channel_id && json_str(*r, "channelId") != *channel_id) continue;
        out.push_back(std::move(*r));
    }
    std::sort(out.begin(), out.end(), review_order);
    return out;
}

// Reads the whole folder on each call and matches the id stored in the JSON, not the file name. If
// an id occurs more than once, the oldest hold is the one returned.
std::optional<Json> review_find(const fs::path& reviews_dir, std::string_view review_id) {
    for (Json& r : review_list(reviews_dir))
        if (review_id_of(r) == review_id) return std::move(r);
    return std::nullopt;
}

}  // namespace tarn::channel
