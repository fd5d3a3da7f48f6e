// The automatic application plan: its rules in order, the retry spacing, and the attempts record.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "update/upgrade/apply.hpp"

namespace tarn::update {
namespace {

using namespace tarn::test;

// Drives auto_apply_plan with hand-built inputs and compares its answer as one string. A shared
// fixture starts from inputs that yield a first attempt; tests then change one input at a time, so
// statement order matters: an input left set stays in force for the checks after it. A separate
// test reads the attempts record from disk and compares it through attempts_json. Time is a fixed
// number in the inputs, so results do not depend on the clock.
constexpr int64_t kPlanNow = 1'700'000'000'000;
constexpr int64_t kMinuteMs = 60'000;
const std::string kPlanBuild = "0123456789abcdef0123456789abcdef01234567";
// The offered build. A capability manifest counts as evidence about the offer when its commit
// equals this text.
const std::string kPlanTarget = "fedcba9876543210fedcba9876543210fedcba98";

struct Fixture {
    UpdateOffer offer;
    UpdateApproval approval;
    Json status;
    Json capabilities;
    // Holds raw pointers into the members above, so a copied Fixture would still point at the
    // original's offer and approval. The tests build it in place and edit the members through it.
    AutoApplyInputs in;

    Fixture() {
        offer.component = "connector";
        offer.from = "0.2.0";
        offer.to = "0.3.0";
        offer.toCommit = kPlanTarget;
        approval.state = UpdateApproval::State::auto_approved;
        in.offer = &offer;
        in.approval = &approval;
        in.now_ms = kPlanNow;
        in.build_commit = kPlanBuild;
    }
    // Folds both outcomes into one string: a plan that applies gives "apply " plus its attempt
    // number, otherwise its refusal reason. An equality check therefore also pins the attempt
    // number.
    std::string reason() {
        AutoApplyPlan p = auto_apply_plan(in);
        return p.apply ? "apply " + std::to_string(p.attempt) : p.reason;
    }
};

TEST(AutoApplyPlan, RulesInOrder) {
    Fixture f;
    EXPECT_EQ(f.reason(), "apply 1");
    f.in.offer = nullptr;
    EXPECT_EQ(f.reason(), "no update is on offer for this machine");
    f.in.offer = &f.offer;
    f.approval.state = UpdateApproval::State::deferred_by_window;
    EXPECT_EQ(f.reason(), "connector 0.3.0 is deferred-by-window — not applying");
    f.approval.state = UpdateApproval::State::approved;

    f.capabilities = J(R"({"version":"0.3.0","commit":"x","declared":["channelSend"]})");
    f.in.candidate_capabilities = &f.capabilities;
    EXPECT_EQ(f.reason(), "apply 1");  // about another build: ignored
    // With the commit now equal to the offer's toCommit, the same manifest is believed, and the
    // missing scopedShareLinks blocks the update.
    f.capabilities["commit"] = kPlanTarget;
    EXPECT_TRUE(f.reason().starts_with("refusing to install connector 0.3.0 — its manifest declares a capability set "
                                       "that does NOT include scopedShareLinks, which this build has. Applying it "
                                       "would TAKE it away"));
    // An empty list is a declaration of no capabilities, not an absent one, so both are reported
    // lost and the wording turns plural.
    f.capabilities["declared"] = Json::array();
    EXPECT_NE(f.reason().find("does NOT include channelSend, scopedShareLinks, which this build has. Applying it "
                              "would TAKE them away"),
              std::string::npos);
    f.offer.deliberate = true;  // a pin takes away deliberately
    EXPECT_EQ(f.reason(), "apply 1");
    f.offer.deliberate = false;
    f.in.candidate_capabilities = nullptr;

    f.status = J(R"({"phase":"downloading"})");
    // Ten minutes old still counts as running, while 25 minutes, tried below, no longer blocks.
    // The exact limit lies between the two and is not pinned here.
    f.status["at"] = kPlanNow - 10 * kMinuteMs;
    f.in.upgrade_status = &f.status;
    EXPECT_EQ(f.reason(), "an upgrade is already in flight (phase downloading)");
    f.status["at"] = kPlanNow - 25 * kMinuteMs;
    EXPECT_EQ(f.reason(), "apply 1");
    // The timestamp is 1 ms after the epoch, so this refusal does not expire with age as the
    // downloading phase does. It rests on the detail text.
    f.status = J(R"({"phase":"failed","at":1,"detail":"release manifest has no archive for this machine's target x"})");
    EXPECT_TRUE(f.reason().starts_with("connector 0.3.0 cannot be installed on this machine and retrying will not "
                                       "change that: release manifest has no archive"));
    // A build still unproven is waited for before anything counts as an attempt.
    f.in.upgrade_status = nullptr;
    // Four attempts would by themselves end the retries, so getting the proof message back shows
    // that the wait is examined first.
    f.in.attempts = {{"connector", "0.3.0", 4, 0}};
    f.in.waits_for_proof = "the upgrade to 0.2.0 has not proved itself yet";
    EXPECT_EQ(f.reason(), "the upgrade to 0.2.0 has not proved itself yet");
}

TEST(AutoApplyPlan, RetriesAreSpacedAndEndAfterFour) {
    Fixture f;
    struct Case {
        // Attempts already made. The waits after one, two and three are 1, 4 and 12 hours, and a
        // fourth ends the retries however long ago it was.
        uint32_t count;
        // Milliseconds since the last attempt. Remaining time is rounded up to whole minutes: 30
        // seconds or 1 ms left both read "1 min", and the exact boundary already applies.
        int64_t ago;
        const char* want;
    } cases[] = {
        {1, 60 * kMinuteMs - 30'000, "connector 0.3.0 was tried 1× — next attempt in 1 min"},
        {1, 60 * kMinuteMs, "apply 2"},
        {2, 4 * 60 * kMinuteMs - 1, "connector 0.3.0 was tried 2× — next attempt in 1 min"},
        {2, 4 * 60 * kMinuteMs, "apply 3"},
        {3, 11 * 60 * kMinuteMs, "connector 0.3.0 was tried 3× — next attempt in 60 min"},
        {3, 12 * 60 * kMinuteMs, "apply 4"},
        {4, 1000 * 60 * kMinuteMs, "connector 0.3.0 failed 4 attempts — leaving it alone until a different version is "
                              "offered (this machine still updates; it has given up on THIS release, not on updating)"},
    };
    for (const Case& c : cases) {
        // The second entry is an exhausted count for 0.2.9, made just now. It must not affect
        // 0.3.0, because attempts are matched by version.
        f.in.attempts = {{"connector", "0.3.0", c.count, kPlanNow - c.ago}, {"connector", "0.2.9", 4, kPlanNow}};
        EXPECT_EQ(f.reason(), c.want) << c.count << " " << c.ago;
    }
    // A lastMs near the end of time saturates rather than wrapping round into the past.
    f.in.attempts = {{"connector", "0.3.0", 1, std::numeric_limits<int64_t>::max() - 5}};
    // Adding the one-hour wait to a value 5 below the int64 maximum would overflow. Just the start
    // of the text is compared, since the minute count is huge.
    EXPECT_TRUE(f.reason().starts_with("connector 0.3.0 was tried 1×"));
    f.offer.to = "0.3.1";  // a different version starts again
    EXPECT_EQ(f.reason(), "apply 1");
}

TEST(AutoApplyPlan, AttemptsRecord) {
    TempDir home;
    EXPECT_TRUE(update_attempts_read(home.path()).empty());
    write_file(home / "update-attempts.json", R"({"attempts":[{"component":"connector","version":"1"},
        {"component":"connector"},{"component":"c","version":"2","count":3,"lastMs":9}]})");
    // An entry without a version is dropped, while a missing count or lastMs reads as 0 and the
    // entry is kept.
    auto got = update_attempts_read(home.path());
    EXPECT_EQ(attempts_json(got), J(R"({"attempts":[{"component":"connector","version":"1","count":0,"lastMs":0},
        {"component":"c","version":"2","count":3,"lastMs":9}]})"));
}

}  // namespace
}  // namespace tarn::update
