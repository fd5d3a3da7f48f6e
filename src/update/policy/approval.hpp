// Whether the offer of the last update check may be installed: the recorded verdict read back as
// an offer, the approval decided from the update policy (an emergency directive, a decision about
// exactly this build, or the auto mode) and then held until the maintenance window, and the
// recording of a person's decision about the offer (`approveUpdate` / `skipUpdate`). Approval is
// computed fresh on every read and never stored. Pure functions apart from the file reads and the
// decision's locked write; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "update/policy/settings.hpp"

namespace tarn::update {

// `update-check.json` of the state directory as parsed JSON; nothing when it is missing, cannot be
// read or is not JSON.
std::optional<Json> read_update_check(const std::filesystem::path& home);

struct UpdateOffer {
    std::string component;
    std::string from;
    std::string to;
    std::string toCommit;
    std::string severity;
    std::string target;
    std::string reason;
    bool emergency = false;
    bool downgrade = false;
    bool deliberate = false;  // absent: the value of `downgrade` (records older than the member)
};

// The offer of a recorded verdict: only an object whose `state` is the text "offer".
std::optional<UpdateOffer> offer_from_verdict(const Json* verdict);

struct UpdateApproval {
    enum class State : uint8_t { awaiting_approval, approved, auto_approved, emergency_bypass, deferred_by_window, skipped };
    State state = State::awaiting_approval;
    std::string reason;  // awaiting, auto-approved, emergency-bypass, deferred
    std::string by;      // approved, skipped
    int64_t atMs = 0;    // approved, skipped
    std::string window;  // deferred
};

std::string_view approval_state_word(const UpdateApproval& a);
// Approved, auto-approved and emergency-bypass may proceed.
bool approval_may_proceed(const UpdateApproval& a);
// {state, mayProceed, then reason | by, at | reason, window}.
Json approval_json(const UpdateApproval& a);

// The first rule that applies: emergency, a decision about this build, the auto mode; approved and
// auto-approved then wait for the maintenance window when `minute` lies outside it.
UpdateApproval approval_for_offer(const UpdateOffer& offer, const UpdatePolicy& policy, int minute);

// The local offset east of UTC in minutes (the time zone in force, `TZ` included); 0 when unknown.
int local_utc_offset_minutes();
// (floor(ms / 60000) + offset) modulo 1440, never negative.
int minute_of_day(int64_t unix_ms, int offset_minutes);

// The body of `approveUpdate` (`approved` true) and `skipUpdate`: `request` names the component
// (default "connector"), the version (required) and optionally the commit of the release on offer;
// the decision is recorded only about the offer the last check recorded, and replaces an earlier
// one about the same release.
Result<Json> update_decision_record(const std::filesystem::path& home, const Json& request, std::string_view by,
                                    int64_t now_ms, bool approved);

}  // namespace tarn::update
