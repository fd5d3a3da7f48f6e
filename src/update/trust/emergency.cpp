/*
 * Opens a signed directive into a checked struct, and writes the payload such an envelope carries.
 * Parsing goes from signature to shape to times and returns at the first failure, so each check
 * can rely on those before it. Shape problems are the malformed kind, time problems the emergency
 * kind. The member names appear in both functions and must change together.
 */
#include "update/trust/emergency.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "update/helpers.hpp"

namespace tarn::update {

TrustResult<EmergencyDirective> emergency_directive_parse(std::string_view envelope,
                                                         std::span<const PinnedKey> keys, int64_t now_ms) {
    using E = CatalogTrustError;
    // Nothing in the payload is read until the envelope has been accepted; `true` selects the
    // emergency set of keys.
    auto payload = signed_envelope_parse(envelope, keys, true);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto doc = json_parse(*payload);
    if (!doc) return std::unexpected(E::malformed(fmt::format("directive is not JSON: {}", doc.error().message)));
    // A missing "emergency" object becomes an empty one, so it ends in the component and version
    // error below.
    const Json* inner = json_obj(*doc, "emergency");
    const Json body = inner ? *inner : Json::object();
    EmergencyDirective d;
    d.component = json_text_member(body, "component");
    d.version = json_text_member(body, "version");
    if (d.component.empty() || d.version.empty())
        return std::unexpected(E::malformed("emergency directive must name exactly one component and version"));
    d.reason = json_text_member(body, "reason");
    // Trimming serves the test only; the stored reason keeps its surrounding blanks.
    if (trim(d.reason).empty())
        return std::unexpected(
            E::malformed("emergency directive must carry a reason (it is the audit record for skipping approval)"));
    d.issued_by = json_text_member(body, "issued_by");
    auto issued = iso_utc_parse_ms(json_text_member(body, "issued_at"));
    if (!issued) return std::unexpected(E::emergency("issued_at is missing or unparseable"));
    auto expires = iso_utc_parse_ms(json_text_member(body, "expires_at"));
    if (!expires) return std::unexpected(E::emergency("expires_at is missing or unparseable"));
    d.issued_at = *issued;
    d.expires_at = *expires;
    // Equal times are refused too, so `window` below is above zero.
    if (d.expires_at <= d.issued_at) return std::unexpected(E::emergency("expires_at is not after issued_at"));
    const int64_t window = d.expires_at - d.issued_at;
    // Exactly 72 hours (259200000 ms) passes. The message rounds down to whole hours, so 73.5
    // hours prints as 73h.
    if (window > kEmergencyMaxWindowMs)
        return std::unexpected(E::emergency(
            fmt::format("window {}h exceeds the {}h hard cap", window / 3'600'000, kEmergencyMaxHours)));
    if (now_ms > d.expires_at)
        return std::unexpected(E::emergency(fmt::format(
            "expired at {} — a lapsed directive falls back to normal admin approval", iso_utc_from_ms(d.expires_at))));
    // The allowance applies to the issue time alone: 60000 ms ahead passes, 60001 is refused, and
    // expiry gets no such margin.
    if (d.issued_at > now_ms + kEmergencyClockSkewMs)
        return std::unexpected(E::emergency(fmt::format("issued_at {} is in the future — clock disagreement, refusing",
                                                        iso_utc_from_ms(d.issued_at))));
    return d;
}

// Nothing is validated here: a blank reason or an overlong window is written as given and only
// fails in `emergency_directive_parse`.
std::string emergency_directive_payload(const EmergencyDirective& d) {
    Json inner = Json::object();
    inner["component"] = d.component;
    inner["version"] = d.version;
    inner["reason"] = d.reason;
    inner["issued_at"] = iso_utc_from_ms(d.issued_at);
    inner["expires_at"] = iso_utc_from_ms(d.expires_at);
    inner["issued_by"] = d.issued_by;
    Json doc = Json::object();
    doc["emergency"] = std::move(inner);
    return json_pretty(doc);
}

}  // namespace tarn::update
