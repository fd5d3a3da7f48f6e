// Emergency directives: the 72-hour cap, the clock-skew allowance and the key set are enforced by
// the verifier itself, whatever the minting side allowed.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "update/trust/ed25519.hpp"
#include "update/trust/emergency.hpp"
#include "update/helpers.hpp"

namespace tarn::update {
namespace {

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kNow = 1'800'000'000'000;

struct Keys {
    Bytes pkcs8;
    std::vector<PinnedKey> pinned;
};

Keys keys_of(uint8_t fill, std::string id) {
    auto pair = *ed25519_from_seed(Bytes(32, fill));
    return {pkcs8_document(pair), {{std::move(id), pair.public_key}}};
}

// A directive issued at `issued` expiring at `expires`, with the inner members changed by `edit`.
std::string directive(const Keys& k, int64_t issued, int64_t expires, const std::function<void(Json&)>& edit = {}) {
    EmergencyDirective d{"connector", "1.2.3", "fix", "", issued, expires};
    Json doc = *json_parse(emergency_directive_payload(d));
    if (edit) edit(doc["emergency"]);
    return *signed_envelope_sign(json_pretty(doc), k.pinned[0].key_id, k.pkcs8);
}

std::string verdict(const Keys& k, const std::string& env, int64_t now = kNow) {
    auto d = emergency_directive_parse(env, k.pinned, now);
    return d ? "ok" : catalog_trust_error(d.error());
}

TEST(ReleaseEmergency, WindowSkewAndExpiry) {
    const Keys e = keys_of(9, "e1");
    struct Case {
        int64_t issued, expires, now;
        std::string_view want;
    };
    const Case cases[] = {
        {kNow, kNow + 72 * kHour, kNow, "ok"},
        {kNow, kNow + 72 * kHour + 1000, kNow, "emergency directive rejected: window 72h exceeds the 72h hard cap"},
        {kNow, kNow + 100 * kHour + 30 * 60'000, kNow, "emergency directive rejected: window 100h exceeds the 72h hard cap"},
        {kNow + 59'000, kNow + kHour, kNow, "ok"},
        {kNow + 61'000, kNow + kHour, kNow,
         "emergency directive rejected: issued_at 2027-01-15T08:01:01Z is in the future — clock disagreement, refusing"},
        {kNow - kHour, kNow, kNow, "ok"},  // expiring this very moment still holds
        {kNow - kHour, kNow, kNow + 1000,
         "emergency directive rejected: expired at 2027-01-15T08:00:00Z — a lapsed directive falls back to normal admin "
         "approval"},
        {kNow, kNow, kNow, "emergency directive rejected: expires_at is not after issued_at"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(e, directive(e, c.issued, c.expires), c.now), c.want) << c.want;

    auto d = emergency_directive_parse(directive(e, kNow, kNow + kHour), e.pinned, kNow);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->component, "connector");
    EXPECT_EQ(d->issued_by, "");
}

TEST(ReleaseEmergency, ShapeAndKeySet) {
    const Keys e = keys_of(9, "e1"), release = keys_of(10, "t1");
    auto edited = [&](const std::function<void(Json&)>& edit) {
        return verdict(e, directive(e, kNow, kNow + kHour, edit));
    };
    EXPECT_EQ(edited([](Json& j) { j["reason"] = "   "; }),
              "malformed catalog: emergency directive must carry a reason (it is the audit record for skipping approval)");
    EXPECT_EQ(edited([](Json& j) { j.erase("version"); }),
              "malformed catalog: emergency directive must name exactly one component and version");
    EXPECT_EQ(edited([](Json& j) { j["issued_at"] = "2027-01-15 08:00:00Z"; }),
              "emergency directive rejected: issued_at is missing or unparseable");

    // Signed with a release key, even one pinned as a release key: not an emergency key.
    EXPECT_EQ(verdict(e, directive(release, kNow, kNow + kHour)),
              "catalog is signed by key_id t1, which this build does not pin (unshipped key rotation, or a forgery)");
    EXPECT_EQ(emergency_directive_parse(directive(e, kNow, kNow + kHour), {}, kNow).error().kind,
              CatalogTrustError::Kind::no_key);
}

}  // namespace
}  // namespace tarn::update
