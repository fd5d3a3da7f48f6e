// Emergency directives: a break-glass instruction, signed with an emergency key (never a release
// key), that lets machines install one component's version without admin approval even where their
// own policy would hold it. Its window is at most 72 hours and every verifier enforces that cap,
// whatever the issuing command allowed. A machine finds one as `emergency.json` in its state
// directory; `tarn release emergency` mints them. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "update/trust/verify.hpp"

namespace tarn::update {

inline constexpr int64_t kEmergencyMaxWindowMs = 72LL * 3600 * 1000;
inline constexpr int64_t kEmergencyMaxHours = 72;
// How far ahead of this machine's clock a directive's issue time may lie.
inline constexpr int64_t kEmergencyClockSkewMs = 60'000;

struct EmergencyDirective {
    std::string component;
    std::string version;
    std::string reason;
    std::string issued_by;  // empty when absent; shown as "unknown"
    int64_t issued_at = 0;  // Unix ms
    int64_t expires_at = 0;
};

// Opens and checks a directive envelope at `now_ms`: the envelope with the emergency set, then
// the payload's shape (component, version, a reason that is not blank), its times (parseable,
// expiry after issue, a window within the cap), that it has not lapsed (expiry equal to now still
// holds) and that it was not issued more than a minute in this clock's future.
TrustResult<EmergencyDirective> emergency_directive_parse(std::string_view envelope,
                                                         std::span<const PinnedKey> keys, int64_t now_ms);

// The payload `tarn release emergency` signs: {"emergency": {component, version, reason, issued_at,
// expires_at, issued_by}}, times as ISO 8601 UTC, pretty-printed.
std::string emergency_directive_payload(const EmergencyDirective& d);

}  // namespace tarn::update
