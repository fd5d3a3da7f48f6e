// The release choice for this machine, its JSON, the facts it reads and central holds.
#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "update/policy/choice.hpp"

namespace tarn::update {
namespace {

constexpr std::string_view kGnu = "x86_64-unknown-linux-gnu";

CatalogRelease choice_release(std::string version, std::string commit, double percent = 100) {
    CatalogRelease r;
    r.component = "connector";
    r.version = std::move(version);
    r.commit = std::move(commit);
    r.severity = "normal";
    r.percent = percent;
    r.artifacts[std::string(kGnu)] = ReleaseArtifact{"u", "s", std::nullopt};
    return r;
}

ReleaseFacts choice_facts(std::string version = "1.5", std::string commit = "aaaaaaaaaaaaaaaa") {
    ReleaseFacts f;
    f.machine_id = "m1";
    f.version = std::move(version);
    f.commit = std::move(commit);
    f.channel = "stable";
    f.os = "linux";
    f.arch = "amd64";
    return f;
}

ReleaseCatalog choice_catalog(std::string channel_version, std::vector<CatalogRelease> releases) {
    ReleaseCatalog c;
    c.channels["stable"]["connector"] = std::move(channel_version);
    c.releases = std::move(releases);
    return c;
}

EmergencyDirective choice_directive(std::string version, int64_t expires) {
    EmergencyDirective d;
    d.component = "connector";
    d.version = std::move(version);
    d.reason = "cve";
    d.issued_by = "ops";
    d.expires_at = expires;
    return d;
}

std::string summary(const ReleaseDecision& d) {
    switch (d.kind) {
        case DecisionKind::up_to_date: return "up-to-date " + d.version;
        case DecisionKind::blocked: return "blocked: " + d.reason;
        case DecisionKind::not_eligible: return "not-eligible: " + d.reason;
        case DecisionKind::offer:
            return "offer " + d.to + (d.deliberate ? " deliberate" : "") + (d.downgrade ? " downgrade" : "") +
                   (d.emergency ? " emergency" : "") + ": " + d.reason;
    }
    return "";
}

TEST(ReleaseChoice, DecidesInOrder) {
    const int64_t now = 1'000'000;
    ReleaseCatalog recalled = choice_catalog("1.6", {choice_release("1.4", "r14"), choice_release("1.6", "r16")});
    recalled.recalls.push_back(Recall{"connector", "1.5", "bad disk", "1.4"});
    ReleaseCatalog recall_no_target = recalled;
    recall_no_target.recalls[0].target.reset();
    ReleaseCatalog excluded_old = choice_catalog("1.6", {choice_release("1.1", "x"), choice_release("1.6", "r16")});
    excluded_old.releases[0].exclude_machines = {"m1"};
    ReleaseCatalog min_from = choice_catalog("1.2", {choice_release("1.2", "r12")});
    min_from.releases[0].min_from = "1.2";
    ReleaseCatalog musl_only = choice_catalog("1.6", {choice_release("1.6", "r16")});
    musl_only.releases[0].artifacts = {{"x86_64-unknown-linux-musl", ReleaseArtifact{"u", "s", {}}}};
    ReleaseCatalog arm_only = musl_only;
    arm_only.releases[0].artifacts = {{"aarch64-unknown-linux-gnu", ReleaseArtifact{"u", "s", {}}}};
    ReleaseCatalog later = choice_catalog("1.6", {choice_release("1.6", "r16")});
    later.releases[0].not_before = now + 1000;
    ReleaseFacts riscv = choice_facts();
    riscv.arch = "riscv64";
    ReleaseFacts old = choice_facts("1.1.9");
    ReleaseFacts tagged = choice_facts();
    tagged.tags = {"x", "canary-box"};
    ReleaseCatalog by_tag = choice_catalog("1.6", {choice_release("1.6", "r16", 0)});
    by_tag.releases[0].include_tags = {"canary-box"};

    struct Case {
        const char* name;
        ReleaseCatalog catalog;
        ReleaseFacts facts;
        std::optional<std::string> pin;
        std::optional<EmergencyDirective> directive;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"unknown arch", choice_catalog("1.6", {}), riscv, {}, {},
         "blocked: no artifacts are published for linux-riscv64 — this platform builds from source"},
        // The recall decides before a directive for the same component could.
        {"recall before directive", recalled, choice_facts(), {}, choice_directive("1.6", now + 1),
         "offer 1.4 deliberate downgrade: version 1.5 is RECALLED: bad disk"},
        {"recall without replacement", recall_no_target, choice_facts(), {}, {},
         "blocked: the version on this machine (1.5) is RECALLED (bad disk) and the catalog names no replacement"},
        {"directive", choice_catalog("1.5", {choice_release("1.6", "r16")}), choice_facts(), {},
         choice_directive("1.6", now),
         "offer 1.6 deliberate emergency: EMERGENCY directive by ops: cve (applies without admin approval; expires "
         "1970-01-01T00:16:40Z)"},
        {"directive for the current version", choice_catalog("1.6", {choice_release("1.5", "a")}), choice_facts(), {},
         choice_directive("1.5", now), "up-to-date 1.5"},
        {"lapsed directive", choice_catalog("1.6", {}), choice_facts(), {}, choice_directive("1.6", now - 1),
         "not-eligible: the emergency directive for this component has lapsed"},
        {"excluded by an old entry", excluded_old, choice_facts(), {}, {},
         "blocked: this machine (or its workspace) is excluded from this component's rollout"},
        {"pin equal to current", choice_catalog("1.6", {choice_release("1.6", "r16")}), choice_facts(), " 1.5 ", {},
         "up-to-date 1.5"},
        {"pin older", choice_catalog("1.6", {choice_release("1.4", "r14")}), choice_facts(), "1.4", {},
         "offer 1.4 deliberate downgrade: pinned to 1.4 by workspace policy"},
        {"pin commit mismatch", choice_catalog("1.6", {choice_release("1.4", "r14")}), choice_facts(), "1.4@zz", {},
         "blocked: pinned to 1.4@zz but the catalog publishes 1.4 at r14 — refusing to install a build the pin does "
         "not name"},
        {"channel behind", choice_catalog("1.4", {choice_release("1.4", "r14")}), choice_facts(), {}, {},
         "up-to-date 1.5"},
        {"same build", choice_catalog("1.5", {choice_release("1.5", "aaaaaaaaaaaaaaaa")}), choice_facts(), {}, {},
         "up-to-date 1.5"},
        {"rebuild", choice_catalog("1.5", {choice_release("1.5", "bbbbbbbbbbbbbbbb")}), choice_facts(), {}, {},
         "offer 1.5: a DIFFERENT BUILD of 1.5: this machine is at aaaaaaaaaaaa, the channel publishes bbbbbbbbbbbb (in "
         "the 100% rollout (bucket 614/1000))"},
        {"no such release", choice_catalog("1.6", {}), choice_facts(), {}, {},
         "blocked: channel stable names connector 1.6 but the catalog has no such release entry"},
        {"musl when there is no glibc build", musl_only, choice_facts(), {}, {},
         "offer 1.6: in the 100% rollout (bucket 614/1000)"},
        {"no artifact", arm_only, choice_facts(), {}, {},
         "blocked: connector 1.6 publishes no x86_64-unknown-linux-musl artifact"},
        {"min_from", min_from, old, {}, {},
         "blocked: 1.2 requires at least 1.2 to upgrade from; this machine is on 1.1.9 and needs an intermediate step"},
        {"not before", later, choice_facts(), {}, {},
         "not-eligible: 1.6 is not scheduled to start before 1970-01-01T00:16:41Z"},
        {"included by tag at 0%", by_tag, tagged, {}, {}, "offer 1.6: explicitly included in this rollout"},
        {"no channel", ReleaseCatalog{}, choice_facts(), {}, {},
         "not-eligible: the catalog names no connector version for the stable channel"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary(choose_release(c.catalog, "connector", c.facts, c.pin, c.directive, now)), c.want) << c.name;
}

TEST(ReleaseChoice, RolloutAdmitsBucketsBelowTenTimesThePercent) {
    // m1 draws bucket 614 with an empty salt; find salts that put it at the edges of a 50% rollout.
    EXPECT_EQ(rollout_bucket("connector", "", "m1"), 614u);
    ReleaseCatalog cat = choice_catalog("1.6", {choice_release("1.6", "r16", 50)});
    int seen_in = 0, seen_out = 0;
    for (int i = 0; i < 40; ++i) {
        cat.releases[0].salt = "s" + std::to_string(i);
        const uint32_t bucket = rollout_bucket("connector", cat.releases[0].salt, "m1");
        auto d = choose_release(cat, "connector", choice_facts(), {}, {}, 0);
        if (bucket <= 499) {
            ++seen_in;
            EXPECT_EQ(d.kind, DecisionKind::offer) << bucket;
        } else {
            ++seen_out;
            EXPECT_EQ(summary(d), "not-eligible: not in the 50% rollout yet (bucket " + std::to_string(bucket) + "/1000)");
        }
    }
    EXPECT_GT(seen_in, 0);
    EXPECT_GT(seen_out, 0);
    for (double p : {0.0, -5.0, std::nan("")}) {
        cat.releases[0].percent = p;
        EXPECT_EQ(choose_release(cat, "connector", choice_facts(), {}, {}, 0).kind, DecisionKind::not_eligible) << p;
    }
    cat.releases[0].percent = 12.5;
    cat.releases[0].salt = "";
    EXPECT_EQ(summary(choose_release(cat, "connector", choice_facts(), {}, {}, 0)),
              "not-eligible: not in the 12.5% rollout yet (bucket 614/1000)");
}

TEST(ReleaseChoice, OfferJsonAndCentralHolds) {
    ReleaseCatalog cat = choice_catalog("1.6", {choice_release("1.6", "r16")});
    ReleaseDecision offer = choose_release(cat, "connector", choice_facts(), {}, {}, 0);
    Json j = decision_json(offer);
    EXPECT_EQ(test::keys_of(j), (std::vector<std::string>{"state", "component", "from", "to", "deliberate", "toCommit",
                                                           "fromCommit", "severity", "target", "reason", "emergency",
                                                           "downgrade", "requiresApproval"}));
    EXPECT_EQ(j["target"], kGnu);
    EXPECT_EQ(j["requiresApproval"], true);

    const std::vector<ReleaseHold> holds = {{"connector", "1.7", "", "", 5}, {"connector", "1.6", "flaky", "ops", 0}};
    ReleaseDecision held = apply_central_holds(offer, holds);
    EXPECT_EQ(summary(held), "blocked: connector 1.6 is HELD until 1970-01-01T00:00:00Z by ops: flaky — the rollout of "
                             "this version is halted centrally, so this machine is not installing it. Nothing is wrong "
                             "with this machine.");
    // A pin to a halted version is still offered; a hold on another version touches nothing.
    ReleaseDecision pinned = choose_release(cat, "connector", choice_facts(), "1.6", {}, 0);
    EXPECT_EQ(apply_central_holds(pinned, holds).kind, DecisionKind::offer);
    EXPECT_EQ(apply_central_holds(offer, std::span(holds).first(1)).kind, DecisionKind::offer);
}

TEST(ReleaseFacts, TagsCapabilitiesAndOverride) {
    test::TempDir dir;
    EXPECT_TRUE(update_tags_read(dir.path()).empty());
    test::write_file(dir / "update-tags", "a  b\nc\n");
    ReleaseFacts f = release_facts(dir.path(), "m1", "ws", "beta", std::make_pair(std::string("9.9"), std::string("c")));
    EXPECT_EQ(f.tags, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(f.version, "9.9");
    EXPECT_EQ(f.commit, "c");
    EXPECT_EQ(f.channel, "beta");
    EXPECT_EQ(f.os, "linux");

    EXPECT_FALSE(catalog_capabilities(R"({"capabilities": "x"})"));
    EXPECT_FALSE(catalog_capabilities("{}"));
    EXPECT_FALSE(catalog_capabilities("not json"));
    EXPECT_EQ(catalog_capabilities(R"({"capabilities": []})"), std::vector<std::string>{});
    EXPECT_EQ(catalog_capabilities(R"({"capabilities": ["a", 1, "b"]})"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tarn::update
