/*
 * Decides whether a recorded offer may be installed and records what a person decided about it.
 * The check's record is read from disk and turned into an offer; the approval is then worked out
 * from that offer, the policy and the local minute of the day, without storing the result.
 * Recording goes the other way: the request is compared with the same offer, and a decision built
 * from the offer is added to the policy, where the next approval computation finds it.
 */
#include "update/policy/approval.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "update/helpers.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {


// An approval without a commit never approves an offer naming a build; a refusal without one
// refuses whatever build is offered.
bool decision_matches(const UpdateDecision& d, const UpdateOffer& offer) {
    // Component and version must be equal as exact text; only the commits are trimmed before they
    // are compared.
    if (d.component != offer.component || d.version != offer.to) return false;
    // A decision that names a build holds for that build alone. An approval of 1.4.0 at build abc
    // does not match 1.4.0 offered at build def, nor an offer whose commit is unknown.
    if (commit_known(d.commit)) return commit_known(offer.toCommit) && trim(d.commit) == trim(offer.toCommit);
    return !commit_known(offer.toCommit) || !d.approved;
}

// Takes an approval that would otherwise proceed and turns it into a deferral when the minute lies
// outside the window. Without a window in the policy it passes through unchanged.
UpdateApproval window_rule(UpdateApproval a, const UpdatePolicy& policy, int minute) {
    if (!policy.window || update_window_contains(*policy.window, minute)) return a;
    // The old state is folded into the text because the deferral is a fresh value: `by` and `atMs`
    // are not carried over. An approval by a person has no `reason`, so its sentence is made from
    // `by`.
    const std::string first = a.state == UpdateApproval::State::approved ? fmt::format("approved by {}", a.by)
                                                                          : a.reason;
    UpdateApproval d;
    d.state = UpdateApproval::State::deferred_by_window;
    d.window = update_window_text(*policy.window);
    d.reason = fmt::format("{} — holding until the {} maintenance window", first, d.window);
    return d;
}

UpdateApproval with_reason(UpdateApproval::State s, std::string reason) {
    UpdateApproval a;
    a.state = s;
    a.reason = std::move(reason);
    return a;
}

}  // namespace

std::optional<Json> read_update_check(const fs::path& home) {
    auto text = plat::read_private_file(home / "update-check.json");
    // The outer test is a failed read, the inner one a missing file; callers see both, and bad
    // JSON, as no record.
    if (!text || !*text) return std::nullopt;
    auto j = json_parse(**text);
    if (!j) return std::nullopt;
    return std::move(*j);
}

std::optional<UpdateOffer> offer_from_verdict(const Json* verdict) {
    // A missing `state` compares unequal to the text, so it is refused along with every other
    // state.
    if (!verdict || json_str(*verdict, "state") != "offer") return std::nullopt;
    const Json& v = *verdict;
    // The seven texts are filled by position, so this order must follow the field order of
    // `UpdateOffer`; swapping two fields there would still compile and mix up the values.
    UpdateOffer o{json_text_member(v, "component"), json_text_member(v, "from"),   json_text_member(v, "to"),
                  json_text_member(v, "toCommit"),  json_text_member(v, "severity"), json_text_member(v, "target"),
                  json_text_member(v, "reason")};
    o.emergency = json_bool(v, "emergency").value_or(false);
    o.downgrade = json_bool(v, "downgrade").value_or(false);
    o.deliberate = json_bool(v, "deliberate").value_or(o.downgrade);
    return o;
}

std::string_view approval_state_word(const UpdateApproval& a) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a state added later.
    switch (a.state) {
        case UpdateApproval::State::awaiting_approval: return "awaiting-approval";
        case UpdateApproval::State::approved: return "approved";
        case UpdateApproval::State::auto_approved: return "auto-approved";
        case UpdateApproval::State::emergency_bypass: return "emergency-bypass";
        case UpdateApproval::State::deferred_by_window: return "deferred-by-window";
        case UpdateApproval::State::skipped: break;
    }
    return "skipped";
}

bool approval_may_proceed(const UpdateApproval& a) {
    using S = UpdateApproval::State;
    // A deferred approval is not in this list, which is what makes the maintenance window hold an
    // install back.
    return a.state == S::approved || a.state == S::auto_approved || a.state == S::emergency_bypass;
}

Json approval_json(const UpdateApproval& a) {
    using S = UpdateApproval::State;
    Json j = Json::object();
    j["state"] = approval_state_word(a);
    j["mayProceed"] = approval_may_proceed(a);
    // Only these two states come from a person's decision and carry a name and a time; the others
    // explain themselves by `reason`.
    if (a.state == S::approved || a.state == S::skipped) {
        j["by"] = a.by;
        j["at"] = iso_utc_from_ms(a.atMs);
    } else {
        j["reason"] = a.reason;
        if (a.state == S::deferred_by_window) j["window"] = a.window;
    }
    return j;
}

// The order of the rules is the policy: an emergency is settled before any decision is looked at,
// and a decision before the auto mode. A skipped version therefore stays skipped under auto=all,
// but not against an emergency directive.
UpdateApproval approval_for_offer(const UpdateOffer& offer, const UpdatePolicy& policy, int minute) {
    using S = UpdateApproval::State;
    // Both branches return without the window rule, so a bypass applies at any hour. With
    // emergencyAutoApply off, the offer waits even if a matching approval is on record.
    if (offer.emergency) {
        if (policy.emergencyAutoApply)
            return with_reason(S::emergency_bypass,
                               "a verified break-glass directive — this installs even where the machine's policy "
                               "would hold it");
        return with_reason(S::awaiting_approval,
                           "an emergency directive covers this, but this machine has emergencyAutoApply turned OFF — "
                           "nothing will install it until that is turned back on, or it is forced");
    }
    // The first matching decision ends the search. One about another build is passed over, and the
    // offer falls through to the auto mode as if nobody had decided.
    for (const UpdateDecision& d : policy.decisions) {
        if (!decision_matches(d, offer)) continue;
        UpdateApproval a;
        a.state = d.approved ? S::approved : S::skipped;
        a.by = d.by;
        a.atMs = d.atMs;
        // A refusal is returned as it is; deferring it would report a skipped version as merely
        // waiting for its window.
        return d.approved ? window_rule(std::move(a), policy, minute) : a;
    }
    switch (policy.auto_mode) {
        case AutoMode::off:
            return with_reason(S::awaiting_approval,
                               "held: this machine's policy is auto=off, so updates wait for the workspace manager "
                               "agent (or anyone) to approve this version");
        case AutoMode::security_only:
            // The severity must be exactly "critical"; an empty or differently written one is held
            // for approval.
            if (offer.severity == "critical")
                return window_rule(with_reason(S::auto_approved, "policy auto=security_only and this release is critical"),
                                   policy, minute);
            return with_reason(S::awaiting_approval,
                               fmt::format("held: this machine's policy is auto=security_only and this release is {} — "
                                           "waiting for the workspace manager agent to approve this version",
                                           offer.severity));
        case AutoMode::all: break;
    }
    return window_rule(with_reason(S::auto_approved, "policy auto=all"), policy, minute);
}

int local_utc_offset_minutes() {
    // `localtime_r` is not required to read `TZ` again by itself, so the zone is loaded first.
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return 0;
    // `tm_gmtoff` counts seconds east of UTC: 19800 gives 330, and zones to the west come out
    // negative.
    return static_cast<int>(local.tm_gmtoff / 60);
}

int minute_of_day(int64_t unix_ms, int offset_minutes) {
    // Division truncates toward zero, so -1 ms gives minute 0 with remainder -1 and is moved to
    // -1. With offset 0 that becomes 1439, or 23:59, the last minute of the day before.
    int64_t minutes = unix_ms / 60000;
    if (unix_ms % 60000 < 0) --minutes;  // the floor, for times before 1970
    int64_t m = (minutes + offset_minutes) % 1440;
    // The remainder keeps the sign of the dividend: time 0 with offset -300 gives -300, which
    // becomes 1140, or 19:00.
    if (m < 0) m += 1440;
    return static_cast<int>(m);
}

Result<Json> update_decision_record(const fs::path& home, const Json& request, std::string_view by, int64_t now_ms,
                                    bool approved) {
    // A request that is not an object is treated as an empty one, so it ends at the missing
    // version below.
    const Json req = request.is_object() ? request : Json::object();
    const std::string component = json_str(req, "component").value_or("connector");
    const std::string version(trim(json_text_member(req, "version")));
    const std::string commit(trim(json_text_member(req, "commit")));
    if (version.empty()) return fail("a version is required — an approval must name exactly what it approves");

    auto check = read_update_check(home);
    const Json* verdict = check ? json_obj(*check, "verdict") : nullptr;
    auto offer = offer_from_verdict(verdict);
    // A verdict that is absent, null or in another state ends here, so nothing can be decided
    // after a failed check.
    if (!offer) return failf("no {} update is currently on offer for this machine — nothing to decide", component);
    if (offer->component != component || offer->to != version)
        return failf("this machine is offered {} {}, not {} — refusing to record a decision about a release that is "
                     "not on offer (re-read the offer and decide again)",
                     offer->component, offer->to, version);
    // The commit is compared only when the caller names one. If the offer has none, a named commit
    // is always refused, and the message calls the offered build "unknown".
    if (!commit.empty() && commit != trim(offer->toCommit))
        return failf("this machine is offered {} {} at build {}, not {} — the offer changed under you; re-read it "
                     "and decide again",
                     component, version, offer->toCommit.empty() ? std::string("unknown") : offer->toCommit, commit);

    auto saved = update_policy_modify(
        home,
        [&](UpdatePolicy& p) -> Result<void> {
            // The decision takes its commit from the offer, not from the request. A caller who
            // named only the version is thus still bound to the build on offer, and a rebuild
            // under the same version needs a new approval.
            update_decision_add(p, UpdateDecision{offer->component, offer->to, offer->toCommit, std::string(by),
                                                  now_ms, approved});
            return {};
        },
        [](std::string_view why) { return fmt::format("could not record the decision: {}", why); });
    if (!saved) return fail(saved.error());

    Json reply = Json::object();
    reply["ok"] = true;
    reply["component"] = offer->component;
    reply["version"] = offer->to;
    reply["commit"] = offer->toCommit;
    reply["approved"] = approved;
    reply["by"] = by;
    reply["at"] = iso_utc_from_ms(now_ms);
    // Recording never installs, whichever way the decision went.
    reply["applied"] = false;
    reply["note"] = approved ? "approval recorded — this machine applies it on its next update tick (within 30 "
                               "minutes);              nothing was installed by this call"
                             : "this version will not be offered again on this machine";
    return reply;
}

}  // namespace tarn::update
