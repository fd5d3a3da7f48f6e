/*
 * Decides whether an offer may be installed unattended, as a chain of gates in which the first
 * refusal ends the matter and supplies the reason. The lineage of the offered commit is worked out
 * once and serves both the caveat and the backwards gate. Past attempts come in as part of the
 * inputs, having been read from disk by a separate function, and set both the attempt number and
 * the wait before a retry. Nothing here starts an upgrade or writes the attempts file.
 */
#include "update/upgrade/apply.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/files.hpp"
#include "update/helpers.hpp"
#include "update/policy/lineage.hpp"
#include "update/policy/status.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

// What this build offers that a candidate must keep, in this order.
constexpr std::array<std::string_view, 2> kBuildCapabilities = {"channelSend", "scopedShareLinks"};

// One hour, and below it twenty minutes, in milliseconds.
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kInFlightMs = 1'200'000;

// The wait grows with the attempts made: 1 hour after the first, 4 after the second, 12 after the
// third. At kMaxUpdateAttempts (4) decide refuses before asking.
int64_t retry_spacing(uint32_t count) {
    if (count <= 1) return kHourMs;
    if (count == 2) return 4 * kHourMs;
    return 12 * kHourMs;
}

// The capabilities the candidate declares, when the record is about this very offer.
std::optional<std::vector<std::string>> declared_capabilities(const Json* record, const UpdateOffer& offer) {
    // json_str gives an optional, so a missing member differs from any text, even an empty one,
    // and the record is then taken to be about another offer.
    if (!record || json_str(*record, "version") != offer.to || json_str(*record, "commit") != offer.toCommit)
        return std::nullopt;
    // No list and an empty list are different answers: without one the capability gate is skipped,
    // while an empty one declares nothing and so lacks everything this build has.
    const Json* declared = json_arr(*record, "declared");
    if (!declared) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& c : *declared)
        if (c.is_string()) out.push_back(c.get<std::string>());
    return out;
}

AutoApplyPlan not_applying(std::string reason) {
    AutoApplyPlan p;
    p.reason = std::move(reason);
    return p;
}

// The gates run from the lasting reasons to the passing ones, with the retry count last. Each
// returns at once, so the user sees one reason even when several apply.
AutoApplyPlan decide(const AutoApplyInputs& in, const UpdateOffer& offer, TargetLineage lineage) {
    const std::string& c = offer.component;
    const std::string& v = offer.to;
    if (!in.approval) return not_applying(fmt::format("{} {} is on offer but no approval was computed for it", c, v));
    if (!approval_may_proceed(*in.approval))
        return not_applying(fmt::format("{} {} is {} — not applying", c, v, approval_state_word(*in.approval)));
    if (auto refusal = backwards_refusal(in.build_commit, v, offer.toCommit, lineage, offer.deliberate))
        return not_applying(std::move(*refusal));

    // A deliberate offer skips this gate. Otherwise a declared list of just `channelSend` leaves
    // `scopedShareLinks` missing, and the offer is refused.
    if (auto declared = declared_capabilities(in.candidate_capabilities, offer); declared && !offer.deliberate) {
        std::vector<std::string_view> missing;
        for (std::string_view cap : kBuildCapabilities)
            if (std::ranges::find(*declared, cap) == declared->end()) missing.push_back(cap);
        if (!missing.empty()) {
            const std::string names = fmt::format("{}", fmt::join(missing, ", "));
            return not_applying(fmt::format(
                "refusing to install {} {} — its manifest declares a capability set that does NOT include {}, which "
                "this build has. Applying it would TAKE {} away from this machine: the version would go up, the apply "
                "would report success, and the feature would simply stop being offered, with nothing saying why. Cut a "
                "release from a commit that still publishes {}, or pin this machine deliberately with `tarn update "
                "--pin` if the removal is what you want.",
                c, v, names, missing.size() == 1 ? "it" : "them", names));
        }
    }

    // Not counted as an attempt: nothing was tried, and the wait ends by itself.
    if (in.waits_for_proof) return not_applying(*in.waits_for_proof);
    // An unfinished phase blocks only while its record is under 20 minutes old: at 19 minutes it
    // does, at 20 it no longer does. Without this limit an upgrade that died midway would block
    // automatic updates for good.
    if (in.upgrade_status) {
        const Json& s = *in.upgrade_status;
        const std::string phase = json_text_member(s, "phase");
        auto at = json_i64(s, "at");
        if (!phase.empty() && !upgrade_phase_terminal(phase) && at && in.now_ms - *at < kInFlightMs)
            return not_applying(fmt::format("an upgrade is already in flight (phase {})", phase));
        const std::string detail = json_text_member(s, "detail");
        // The case is recognised by its wording, so this phrase must stay in step with the text
        // stored in `detail`.
        if (phase == "failed" && detail.find("release manifest has no archive for this machine's target") !=
                                     std::string::npos)
            return not_applying(fmt::format(
                "{} {} cannot be installed on this machine and retrying will not change that: {}. Nothing further "
                "will be attempted for this release — this machine still updates, it has given up on THIS one. "
                "Publish an archive for this target, or install by hand.",
                c, v, detail));
    }

    // The count belongs to one component and version, so a different version on offer starts again
    // at attempt 1.
    auto entry = std::ranges::find_if(in.attempts, [&](const UpdateAttempt& a) {
        return a.component == c && a.version == v;
    });
    AutoApplyPlan apply;
    apply.apply = true;
    apply.component = c;
    apply.version = v;
    if (entry == in.attempts.end()) {
        apply.attempt = 1;
        return apply;
    }
    if (entry->count >= kMaxUpdateAttempts)
        return not_applying(fmt::format("{} {} failed {} attempts — leaving it alone until a different version is "
                                        "offered (this machine still updates; it has given up on THIS release, not on "
                                        "updating)",
                                        c, v, entry->count));
    const int64_t spacing = retry_spacing(entry->count);
    // `lastMs` comes from a file and may be any number. Capping at the largest value avoids signed
    // overflow, which is undefined behaviour.
    const int64_t next = entry->lastMs > std::numeric_limits<int64_t>::max() - spacing
                             ? std::numeric_limits<int64_t>::max()
                             : entry->lastMs + spacing;
    if (in.now_ms < next) {
        const int64_t left = next - in.now_ms;
        // Minutes are rounded up: 1 ms left reads as 1 min and 60'001 ms as 2, so the text never
        // says 0 min.
        return not_applying(
            fmt::format("{} {} was tried {}× — next attempt in {} min", c, v, entry->count, (left + 59'999) / 60'000));
    }
    apply.attempt = entry->count + 1;
    return apply;
}

}  // namespace

// A file that is absent, unreadable or not the expected JSON gives an empty list, which decide
// treats as no attempt made yet.
std::vector<UpdateAttempt> update_attempts_read(const fs::path& home) {
    std::vector<UpdateAttempt> out;
    auto text = plat::read_private_file(home / "update-attempts.json");
    if (!text || !*text) return out;
    auto doc = json_parse(**text);
    const Json* list = doc ? json_arr(*doc, "attempts") : nullptr;
    if (!list) return out;
    for (const Json& a : *list) {
        auto component = json_str(a, "component");
        auto version = json_str(a, "version");
        if (!component || !version) continue;
        // Capped rather than cut to 32 bits: 4294967296 would otherwise become 0 and reopen a
        // release that was given up on.
        const uint64_t count = json_u64(a, "count").value_or(0);
        out.push_back(UpdateAttempt{*component, *version,
                                    uint32_t(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max())),
                                    json_i64(a, "lastMs").value_or(0)});
    }
    return out;
}

// Member names must match those update_attempts_read looks up, or the counts would read as 0 and
// the entries be skipped.
Json attempts_json(const std::vector<UpdateAttempt>& attempts) {
    Json list = Json::array();
    for (const UpdateAttempt& a : attempts) {
        Json o = Json::object();
        o["component"] = a.component;
        o["version"] = a.version;
        o["count"] = a.count;
        o["lastMs"] = a.lastMs;
        list.push_back(std::move(o));
    }
    Json j = Json::object();
    j["attempts"] = std::move(list);
    return j;
}

AutoApplyPlan auto_apply_plan(const AutoApplyInputs& in) {
    if (!in.offer) return not_applying("no update is on offer for this machine");
    const UpdateOffer& offer = *in.offer;
    // The target commit goes first, this build's second; swapped, the direction would be read the
    // wrong way round.
    const TargetLineage lineage = commit_lineage(offer.toCommit, in.build_commit);
    std::optional<std::string> caveat =
        direction_caveat(in.build_commit, offer.from, offer.toCommit, offer.to, lineage, offer.deliberate);
    AutoApplyPlan plan = decide(in, offer, lineage);
    // Attached whatever decide answered, so a refusal carries the caveat too. Only the early
    // return without an offer has none.
    plan.caveat = std::move(caveat);
    return plan;
}

}  // namespace tarn::update
