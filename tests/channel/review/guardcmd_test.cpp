// The band report of `tarn channel guardian`: where each number in force comes from, whether the
// service and the compiled contract agree with it, and the base questions the service publishes.
#include <gtest/gtest.h>

#include "channel/review/guardcmd.hpp"

namespace tarn::channel {
namespace {

// The stored pair has no `block`, so a report on this record has to find that number elsewhere.
Json channel_with_pair(double allow, double escalate) {
    return {{"id", "c_1"}, {"guardian", {{"enabled", true}, {"thresholds", {{"allow", allow}, {"escalate", escalate}}}}}};
}

// Describes a service with one `pre` question and no `post` questions. A null band leaves
// `default_thresholds` out altogether, which stands for a service that publishes none.
Json capabilities(Json band) {
    Json c = {{"base_questions", {{"pre", {{{"key", "b-in"}, {"polarity", "prohibitive"}, {"instructions", "steer"}}}},
                                  {"post", Json::array()}}}};
    if (!band.is_null()) c["default_thresholds"] = band;
    return c;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Gives each source its own numbers, so the printed value shows where it came from: allow 0.70 can
// only be the channel's pair, block 0.30 only the policy, and block 0.20 only the service.
TEST(ChanBandReport, StoredPairNotTheProvedOne) {
    const Json policy = {{"questions", Json::array()}, {"thresholds", {{"allow", 0.8}, {"escalate", 0.55}, {"block", 0.3}}}};
    const std::string text = chancli_band_report(channel_with_pair(0.7, 0.5), policy,
                                                 capabilities({{"allow", 0.8}, {"escalate", 0.55}, {"block", 0.2}}));
    EXPECT_TRUE(has(text, "  block     0.30   a veto question at or above this REFUSES the call, naming it  (the "
                          "compiled policy)\n"))
        << text;
    EXPECT_TRUE(has(text, "  allow     0.70   every must-hold question at or above this and the call goes on (this "
                          "channel's stored pair)\n"));
    EXPECT_TRUE(has(text, "⚠ the service publishes a DIFFERENT default band: allow 0.80 · escalate 0.55 · block 0.20"));
    // The contract was proved at 0.80 and 0.55 but calls are sent with 0.70 and 0.50, so the
    // report names both pairs and then the values that would bring the channel back in line.
    EXPECT_TRUE(has(text, "allow 0.80 · escalate 0.55. This connector sends allow 0.70 ·\n  escalate 0.50 on every call"));
    EXPECT_TRUE(has(text, "set this channel's pair to 0.80/0.55,\n"));
    EXPECT_TRUE(has(text, "  pre  — asked of an incoming message\n    [veto] b-in: steer\n"));
    // The service lists no `post` questions, so their heading is left out.
    EXPECT_FALSE(has(text, "post —"));
}

TEST(ChanBandReport, FallbackSameBandAndUnstatedProof) {
    // Neither the record nor the policy states thresholds, so all three numbers fall back to the
    // built-in band, which here equals the published one.
    Json record = {{"id", "c_1"}, {"guardian", {{"enabled", true}}}};
    const std::string text = chancli_band_report(record, {{"questions", Json::array()}},
                                                 capabilities({{"allow", 0.8}, {"escalate", 0.55}, {"block", 0.2}}));
    EXPECT_TRUE(has(text, "  block     0.20   a veto question at or above this REFUSES the call, naming it  (this "
                          "connector's built-in fallback)\n"))
        << text;
    EXPECT_TRUE(has(text, "(this connector's built-in fallback)\n  escalate"));
    EXPECT_TRUE(has(text, "  the service publishes the same band as its default (allow 0.80 · escalate 0.55 · block "
                          "0.20)\n"));
    EXPECT_TRUE(has(text, "⚠ the band this contract was PROVED against: NOT STATED."));
    // An unstated band is reported as such and must not also be called a mismatch, as there is
    // nothing to compare with.
    EXPECT_FALSE(has(text, "is NOT the band"));
}

TEST(ChanBandReport, NoPublishedBandEmptyBaseAndUnreachable) {
    // This policy has an allow and escalate pair equal to the channel's own, so no mismatch is
    // due.
    const Json policy = {{"thresholds", {{"allow", 0.8}, {"escalate", 0.55}}}};
    Json caps = capabilities(nullptr);
    caps["base_questions"] = Json::object();
    const std::string text = chancli_band_report(channel_with_pair(0.8, 0.55), policy, caps);
    EXPECT_TRUE(has(text, "(the service published no default band, so there is nothing to compare these to)"));
    EXPECT_TRUE(has(text, "the service published an EMPTY one"));
    EXPECT_FALSE(has(text, "⚠"));  // the proved pair is the pair in force

    // A failure takes the place of the capabilities. The report carries its message and still
    // prints the band in force, which does not depend on the service.
    const std::string down = chancli_band_report(channel_with_pair(0.8, 0.55), policy, fail("HTTP 500"));
    EXPECT_TRUE(has(down, "\nthe base set every channel asks: COULD NOT REACH THE GUARDIAN SERVICE — HTTP 500\n"));
    EXPECT_FALSE(has(down, "the service publish"));  // no comparison without the capabilities
    EXPECT_TRUE(has(down, "the band in force — what this connector scores every call against:"));
}

}  // namespace
}  // namespace tarn::channel
