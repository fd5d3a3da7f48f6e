/*
 * Pins how raw facts about a machine become findings, an overall verdict, a headline and a
 * one-line summary. The duration and age helpers are tested first because their output is embedded
 * in the finding texts. Most later tests take the healthy fixture, change a few facts, call
 * health_findings and look at findings by index, so the order mesh, scope, expiry, process,
 * version is part of what they hold fixed. The last tests cover picking findings to repair and
 * looking up the remedy for a recorded cause.
 */
#include <gtest/gtest.h>

#include "account/doctor/health.hpp"
#include "health_fixture.hpp"

namespace tarn::account {
namespace {


// Minutes are used below 5'400 s, hours below 172'800 s and days from there on, each rounded down.
// Negative durations read as 0m.
TEST(HealthDuration, UnitBoundariesTruncate) {
    const std::pair<int64_t, const char*> cases[] = {
        {-30, "0m"}, {0, "0m"}, {5'399, "89m"}, {5'400, "1h"}, {172'799, "47h"}, {172'800, "2d"},
        // Far past the milliseconds a 64-bit count holds: still days, not a wrapped small number.
        {INT64_MAX, "213503982334d"},
    };
    // The largest input does not give its true number of days: 213503982334 is what the largest
    // unsigned 64-bit count of milliseconds amounts to, so the conversion stops at that limit
    // instead of overflowing.
    for (auto [secs, want] : cases) EXPECT_EQ(short_duration(secs), want) << secs;
}

TEST(HealthDuration, WhenText) {
    // The current time is unsigned while the recorded time is signed, hence the casts below.
    // Without them, subtracting would be done in unsigned arithmetic.
    const uint64_t now = 1'000'000'000;
    // Zero and negative times mean that nothing was recorded, and they are never turned into an
    // age.
    EXPECT_EQ(when_text(now, 0), "at an unrecorded time");
    EXPECT_EQ(when_text(now, -5), "at an unrecorded time");
    // A single millisecond ahead of now is enough for the clock wording, while an equal time is an
    // ordinary age of 0m.
    EXPECT_EQ(when_text(now, int64_t(now) + 1), "just now (this machine's clock has moved backwards since)");
    EXPECT_EQ(when_text(now, int64_t(now)), "0m ago");
    // 89 minutes 59.999 s is still minutes: the age is cut to whole seconds first.
    EXPECT_EQ(when_text(now, int64_t(now) - 5'399'999), "89m ago");
    // One millisecond more than the case above completes 5'400 s, the first value shown in hours.
    EXPECT_EQ(when_text(now, int64_t(now) - 5'400'000), "1h ago");
}

TEST(HealthFindings, HealthyMachineIsOk) {
    HealthReport r = health_findings(healthy_facts());
    EXPECT_EQ(r.overall, HealthVerdict::Ok);
    EXPECT_EQ(health_summary_line(r), "ok  mesh: PRESENT");
    // Stops the test here if the number is wrong, because the lines below index into the vector.
    ASSERT_EQ(r.findings.size(), 5u);
    EXPECT_EQ(r.findings[0].text, "the mesh carries this machine as PRESENT");
    EXPECT_EQ(r.findings[1].text, "the credential is scoped to `ws-1`");
    EXPECT_EQ(r.findings[2].text, "the access token is valid for 10d");
    EXPECT_EQ(r.findings[3].text, "a daemon process is running here");
    EXPECT_EQ(r.findings[4].text, "connector 0.2.288");
    EXPECT_TRUE(findings_not_ok(r.findings).empty());
}

// The outcome depends on time left, rotation and failed refreshes together. More than three days
// left is Ok when refreshes work, below that rotation decides, and zero or less is expired
// whatever the other two say.
TEST(HealthFindings, ExpiryRules) {
    struct Case {
        int64_t left;
        bool rotates;
        uint32_t failures;
        const char* text;
        HealthVerdict verdict;
    };
    // Both sides of the three-day limit print 3d, since 259'201 s is also cut to whole days, so
    // only the wording tells the branches apart. One day prints as 24h and one hour as 60m because
    // of the unit limits of short_duration. INT64_MIN has no positive counterpart in 64 bits, so
    // its age must be taken without plain negation.
    const Case cases[] = {
        {259'201, true, 0, "the access token is valid for 3d", HealthVerdict::Ok},
        // Exactly three days is not "valid for": it falls to the rotation rules.
        {259'200, true, 0, "the access token expires in 3d and rotates automatically (last refresh succeeded)",
         HealthVerdict::Ok},
        {3'600, false, 0, "the access token expires in 60m and this credential does not rotate — nothing will renew it",
         HealthVerdict::Warn},
        {86'400, true, 1,
         "the access token expires in 24h and the renewal that should prevent that is FAILING (1 consecutive). This "
         "machine will drop off the mesh when it expires.",
         HealthVerdict::Broken},
        {0, true, 0, "the access token EXPIRED 0m ago", HealthVerdict::Broken},
        {-7'200, false, 0, "the access token EXPIRED 2h ago", HealthVerdict::Broken},
        {INT64_MIN, false, 0, "the access token EXPIRED 213503982334d ago", HealthVerdict::Broken},
    };
    for (const Case& c : cases) {
        HealthFacts f = healthy_facts();
        f.seconds_left = c.left;
        f.rotates = c.rotates;
        f.refresh_failures = c.failures;
        HealthReport r = health_findings(f);
        EXPECT_EQ(r.findings[2].text, c.text) << c.left;
        EXPECT_EQ(r.findings[2].verdict, c.verdict) << c.left;
        // A remedy is present exactly when the finding is not Ok, which other code can use to tell
        // whether there is something to do.
        EXPECT_EQ(r.findings[2].remedy.has_value(), c.verdict != HealthVerdict::Ok) << c.left;
    }
}

TEST(HealthFindings, RefreshFailuresAddTheirOwnFinding) {
    HealthFacts f = healthy_facts();
    // One day left is inside the three-day limit, so the failed refresh shows in the expiry
    // finding as well as in its own.
    f.seconds_left = 86'400;
    f.refresh_failures = 1;
    HealthReport r = health_findings(f);
    // The extra finding goes in at index 3, right after expiry, and moves process and version to 4
    // and 5.
    ASSERT_EQ(r.findings.size(), 6u);
    EXPECT_EQ(r.findings[2].verdict, HealthVerdict::Broken);
    EXPECT_EQ(r.findings[3].text, "credential refresh is FAILING — 1 consecutive failure(s). This machine cannot renew "
                                  "itself and will drop off the mesh when the token expires.");
    // One failure is only a warning here although the expiry finding is already Broken. The second
    // in a row makes this finding Broken too.
    EXPECT_EQ(r.findings[3].verdict, HealthVerdict::Warn);
    f.refresh_failures = 2;
    EXPECT_EQ(health_findings(f).findings[3].verdict, HealthVerdict::Broken);
}

TEST(HealthFindings, ScopeAndMissingCredential) {
    HealthFacts f = healthy_facts();
    f.configured_workspace = "ws-1";
    EXPECT_EQ(health_findings(f).findings[1].verdict, HealthVerdict::Ok);
    f.configured_workspace = "ws-2";
    HealthReport r = health_findings(f);
    EXPECT_EQ(r.findings[1].verdict, HealthVerdict::Broken);
    // The command names the configured workspace, not ws-1, which the credential is scoped to.
    EXPECT_EQ(r.findings[1].remedy, "tarn login --workspace ws-2");
    EXPECT_EQ(health_summary_line(r), "BROKEN  mesh: PRESENT — " + r.findings[1].text);

    f.credential_present = false;
    r = health_findings(f);
    // Without a credential, the scope and expiry findings give way to a single one, so five become
    // four. The configured workspace is still ws-2, but the remedy is the plain login command.
    EXPECT_EQ(r.findings.size(), 4u);
    EXPECT_EQ(r.findings[1].text, "there is no credential on this machine");
    EXPECT_EQ(r.findings[1].remedy, "tarn login");
}

TEST(HealthFindings, MeshRowsAndHeadlines) {
    using Kind = MeshPresence::Kind;
    struct Case {
        MeshPresence mesh;
        bool daemon;
        const char* headline;
        const char* remedy;
        HealthVerdict overall;
    };
    // For an absent machine the remedy depends on the daemon: log in again if it runs, start it if
    // it does not.
    const Case cases[] = {
        {{Kind::Other, "AWAY"}, true, "mesh: AWAY — reachable, but not PRESENT", "tarn status", HealthVerdict::Broken},
        {{Kind::Absent, {}}, true, "mesh: ABSENT from the roster", "tarn login", HealthVerdict::Broken},
        {{Kind::Absent, {}}, false, "mesh: ABSENT from the roster", "tarn machine start", HealthVerdict::Broken},
        // UNKNOWN outranks the BROKEN process finding beside it.
        {{Kind::Unreadable, "HTTP 500"}, false, "mesh: UNKNOWN — the roster could not be read", "tarn doctor",
         HealthVerdict::Unknown},
        {{Kind::NotAsked, {}}, true, "mesh: UNKNOWN — the roster could not be read", "tarn doctor",
         HealthVerdict::Unknown},
    };
    for (const Case& c : cases) {
        HealthFacts f = healthy_facts();
        f.mesh = c.mesh;
        f.daemon_running = c.daemon;
        HealthReport r = health_findings(f);
        EXPECT_EQ(r.headline, c.headline);
        EXPECT_EQ(r.findings[0].remedy, c.remedy) << c.headline;
        EXPECT_EQ(r.overall, c.overall) << c.headline;
    }
    HealthFacts f = healthy_facts();
    f.mesh = {Kind::Unreadable, "HTTP 500"};
    HealthReport r = health_findings(f);
    EXPECT_EQ(r.findings[0].text,
              "could not read the mesh roster (HTTP 500) — this machine's registration is UNKNOWN, not fine");
    // No other finding carries UNKNOWN, so the summary is the headline alone.
    EXPECT_EQ(health_summary_line(r), "UNKNOWN  mesh: UNKNOWN — the roster could not be read");
    f.mesh = {Kind::NotAsked, {}};
    // A roster that was never asked shares the Unknown text, with this reason in place of an
    // error.
    EXPECT_NE(health_findings(f).findings[0].text.find("(not asked)"), std::string::npos);

    // Absent with a running daemon and nothing else wrong: only the mesh line is BROKEN.
    f = healthy_facts();
    f.mesh = {Kind::Absent, {}};
    EXPECT_EQ(health_summary_line(health_findings(f)), "BROKEN  mesh: ABSENT from the roster");
    // The headline already speaks for the mesh, so the summary does not repeat that finding.
    // Stopping the daemon adds a second Broken finding, whose text is then appended.
    f.daemon_running = false;
    EXPECT_EQ(health_summary_line(health_findings(f)),
              "BROKEN  mesh: ABSENT from the roster — no daemon process is running here");
}

TEST(HealthFindings, FindingsToFixKeepsRemediedDefectsOfOneArea) {
    HealthFacts f = healthy_facts();
    f.mesh = {MeshPresence::Kind::Absent, {}};
    f.daemon_running = false;
    // Adds an expiry defect to the mesh and process ones, so three areas are spoiled and filtering
    // by area has something to leave out.
    f.seconds_left = 100;
    f.rotates = false;
    HealthReport r = health_findings(f);
    auto credential = findings_to_fix(r.findings, "credential");
    ASSERT_EQ(credential.size(), 1u);
    // The result holds pointers into r.findings, not copies, so the report must stay alive and
    // unchanged while they are used.
    EXPECT_EQ(credential[0], &r.findings[2]);
    EXPECT_EQ(findings_to_fix(r.findings, "process").size(), 1u);
    EXPECT_TRUE(findings_to_fix(r.findings, "version").empty());
    EXPECT_EQ(findings_not_ok(r.findings).size(), 3u);
}

TEST(HealthRemedies, CauseTable) {
    // The lookup returns a variant: a command with its area, a note, or monostate for an unknown
    // cause. std::get throws on the wrong alternative, which fails the test.
    auto remedy = std::get<CauseRemedy>(remedy_for_cause("mesh.connect.stood_down"));
    EXPECT_EQ(remedy.command, "tarn login");
    EXPECT_EQ(remedy.area, "credential");
    EXPECT_EQ(std::get<CauseRemedy>(remedy_for_cause("update.attempt.unrecordable")).command, "tarn machine pressure");
    EXPECT_EQ(std::get<CauseNote>(remedy_for_cause("mesh.link.dropped")).text,
              "the daemon redials by itself; a row here is history, not a thing to act on");
    // Matched exactly: a trailing space or another case is an unknown cause.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(remedy_for_cause("mesh.link.dropped ")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(remedy_for_cause("Mesh.link.dropped")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(remedy_for_cause("disk.gone")));
}

}  // namespace
}  // namespace tarn::account
