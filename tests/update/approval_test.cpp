// The offer read back from a verdict, its approval, the minute of the day, and a person's decision
// recorded against the offer on record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/testing.hpp"
#include "update/policy/approval.hpp"

namespace tarn::update {
namespace {

using namespace tarn::test;

// Checks how an offer is read from a stored verdict, how policy, window and decisions turn it into
// an approval state, and how a person's decision is stored. The approval rules are tested on
// in-memory values with the minute of the day passed in, so no clock is involved. The recording
// test works on a temporary home directory: it reads the offer from update-check.json and the
// stored decision back through read_update_policy. There the refused requests come first, so that
// the absence of a policy file can be checked before one is accepted.
constexpr const char* kOfferCommit = "0123456789abcdef0123456789abcdef01234567";

UpdateOffer offer(std::string severity = "normal", std::string commit = kOfferCommit) {
    UpdateOffer o;
    o.component = "connector";
    o.to = "0.3.0";
    o.toCommit = std::move(commit);
    o.severity = std::move(severity);
    return o;
}

TEST(OfferApproval, VerdictsReadBack) {
    EXPECT_FALSE(offer_from_verdict(nullptr));
    const Json up = J(R"({"state":"up-to-date","component":"connector","version":"1"})");
    EXPECT_FALSE(offer_from_verdict(&up));
    // Members of the wrong type do not reject the verdict: the number in "to" becomes an empty
    // string and the text in "emergency" becomes false.
    const Json old = J(R"({"state":"offer","component":"connector","to":7,"downgrade":true,"emergency":"yes"})");
    auto o = offer_from_verdict(&old);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->to, "");
    EXPECT_TRUE(o->deliberate);  // an old record without the member: deliberate is the downgrade flag
    EXPECT_FALSE(o->emergency);
}

TEST(OfferApproval, RulesInOrder) {
    // Minutes 720 and 1410. The window 22:00-06:00 runs from 1320 across midnight to 360, so late
    // is inside it and noon is outside.
    const int noon = 12 * 60, late = 23 * 60 + 30;
    auto word = [](const UpdateOffer& o, const UpdatePolicy& p, int minute) {
        return std::string(approval_state_word(approval_for_offer(o, p, minute)));
    };
    UpdatePolicy p;
    EXPECT_EQ(word(offer(), p, noon), "auto-approved");
    p.window = update_window_parse("22:00-06:00");
    EXPECT_EQ(word(offer(), p, late), "auto-approved");
    const UpdateApproval deferred = approval_for_offer(offer(), p, noon);
    EXPECT_EQ(approval_json(deferred), J(R"({"state":"deferred-by-window","mayProceed":false,
        "reason":"policy auto=all — holding until the 22:00-06:00 maintenance window","window":"22:00-06:00"})"));

    UpdateOffer emergency = offer();
    emergency.emergency = true;
    EXPECT_EQ(word(emergency, p, noon), "emergency-bypass");  // the window does not apply
    p.emergencyAutoApply = false;
    // The fields are component, version, commit, who decided, when in milliseconds, and whether it
    // was approved. This one matches the offer in full, so the result below is due to the
    // emergency switch alone.
    p.decisions = {{"connector", "0.3.0", kOfferCommit, "u1", 5, true}};
    EXPECT_EQ(word(emergency, p, noon), "awaiting-approval");  // not even with an approval

    // Decisions: an approval naming no build never approves an offer that names one; a refusal does.
    p = UpdatePolicy{};
    p.auto_mode = AutoMode::off;
    EXPECT_EQ(word(offer(), p, noon), "awaiting-approval");
    // The offer names a build, so an approval with "unknown" leaves it waiting. The same record as
    // a refusal takes effect: skipping needs less certainty than installing.
    p.decisions = {{"connector", "0.3.0", "unknown", "u1", 5, true}};
    EXPECT_EQ(word(offer(), p, noon), "awaiting-approval");
    p.decisions = {{"connector", "0.3.0", "unknown", "u1", 5, false}};
    EXPECT_EQ(word(offer(), p, noon), "skipped");
    // Surrounding blanks in the stored commit are ignored, so this matches an offer of abc1234.
    p.decisions = {{"connector", "0.3.0", " abc1234 ", "u1", 5, true}};
    EXPECT_EQ(word(offer("normal", "abc1234"), p, noon), "approved");
    p.decisions = {{"connector", "1.2", kOfferCommit, "u1", 5, true}};
    EXPECT_EQ(word(offer(), p, noon), "awaiting-approval");  // another version
    p.decisions = {{"connector", "0.3.0", kOfferCommit, "u1", 1'700'000'000'000, true}};
    EXPECT_EQ(approval_json(approval_for_offer(offer(), p, noon)),
              J(R"({"state":"approved","mayProceed":true,"by":"u1","at":"2023-11-14T22:13:20Z"})"));
    // An approval does not lift the window: at noon the release is still held, and the reason
    // names the approver.
    p.window = update_window_parse("22:00-06:00");
    EXPECT_EQ(approval_for_offer(offer(), p, noon).reason,
              "approved by u1 — holding until the 22:00-06:00 maintenance window");

    p = UpdatePolicy{};
    p.auto_mode = AutoMode::security_only;
    EXPECT_EQ(word(offer("critical"), p, noon), "auto-approved");
    // Under security_only a "high" release still waits for a decision, whereas "critical" above
    // went through.
    EXPECT_EQ(approval_for_offer(offer("high"), p, noon).reason,
              "held: this machine's policy is auto=security_only and this release is high — waiting for the "
              "workspace manager agent to approve this version");
}

TEST(OfferApproval, MinuteOfDay) {
    EXPECT_EQ(minute_of_day(0, 0), 0);
    EXPECT_EQ(minute_of_day(-1, 0), 1439);  // the floor, before 1970
    // Half past midnight shifted by -60 minutes gives -30, which wraps to 1410, the previous
    // evening. The next case wraps the other way: 1439 + 2 = 1441, giving 1.
    EXPECT_EQ(minute_of_day(60'000 * 30, -60), 1410);
    EXPECT_EQ(minute_of_day(60'000 * 1439, 2), 1);
    ScopedEnv tz("TZ", "UTC-2");  // POSIX: two hours east of UTC
    EXPECT_EQ(local_utc_offset_minutes(), 120);
}

TEST(OfferApproval, DecisionsAreRecordedOnlyAboutTheOffer) {
    TempDir home;
    auto decide = [&](const char* request, bool approved = true) {
        return update_decision_record(home.path(), J(request), "u1", 1'700'000'000'000, approved);
    };
    // Reduces a result to its error text, or "recorded" on success, so a request accepted by
    // mistake shows up as a mismatch.
    auto message = [&](const char* request) {
        auto r = decide(request);
        return r ? std::string("recorded") : r.error().message;
    };
    EXPECT_EQ(message(R"({"version":"0.3.0"})"),
              "no connector update is currently on offer for this machine — nothing to decide");
    // Doubled braces are fmt's escape for literal ones; the single {} takes the commit. The offer
    // sits under "verdict", inside the check record.
    write_file(home / "update-check.json",
               fmt::format(R"({{"state":"checked","verdict":{{"state":"offer","component":"connector",
                 "to":"0.3.0","toCommit":"{}"}}}})", kOfferCommit));
    // A version of blanks counts as missing, so it is refused before being compared with the
    // offer.
    EXPECT_EQ(message(R"({"version":"  "})"), "a version is required — an approval must name exactly what it approves");
    EXPECT_EQ(message(R"({"version":"0.2.9"})"),
              "this machine is offered connector 0.3.0, not 0.2.9 — refusing to record a decision about a release "
              "that is not on offer (re-read the offer and decide again)");
    // The version matches but the commit does not. A commit in the request must agree with the
    // offer, so a decision cannot land on a rebuilt release of the same version.
    EXPECT_EQ(message(R"({"version":"0.3.0","commit":"abc1234"})"),
              fmt::format("this machine is offered connector 0.3.0 at build {}, not abc1234 — the offer changed under "
                          "you; re-read it and decide again", kOfferCommit));
    // None of the refusals above may leave a policy file behind.
    EXPECT_FALSE(std::filesystem::exists(home / "update-policy.json"));

    // No commit is given here; the one stored is taken from the offer, as the last check of this
    // test shows.
    auto ok = decide(R"({"version":"0.3.0"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(test::keys_of(*ok), (std::vector<std::string>{"ok", "component", "version", "commit", "approved", "by", "at",
                                                      "applied", "note"}));
    EXPECT_EQ((*ok)["note"], "approval recorded — this machine applies it on its next update tick (within 30 minutes);"
                             + std::string(14, ' ') + "nothing was installed by this call");
    auto skip = decide(R"({"version":"0.3.0"})", false);
    ASSERT_TRUE(skip);
    EXPECT_EQ((*skip)["note"], "this version will not be offered again on this machine");
    const auto decisions = read_update_policy(home.path()).decisions;
    ASSERT_EQ(decisions.size(), 1u);  // the skip replaced the approval
    EXPECT_FALSE(decisions[0].approved);
    EXPECT_EQ(decisions[0].commit, kOfferCommit);
}

}  // namespace
}  // namespace tarn::update
