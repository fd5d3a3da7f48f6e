/*
 * Exercises the doctor report from collected facts to printed output, and the repair plan drawn
 * from the same findings. Facts pass through health_findings, doctor_verdict merges that report
 * with an optional explain outcome, and doctor_text and doctor_json render the finished DoctorRun.
 * The Fix tests feed findings to fix_plan and recorded incidents to fix_also_recorded. The current
 * time is a field of the run, so the ages in the expected strings stay fixed. Incidents are
 * hand-made, and each test starts from the healthy fixture and spoils only the facts it needs.
 */
#include <gtest/gtest.h>

#include "account/doctor/doctor.hpp"
#include "account/doctor/fix.hpp"
#include "health_fixture.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

using test::TempDir;
using test::write_file;

IncidentEntry incident(std::string cause, uint64_t last_ms, uint32_t count = 1,
                       IncidentSeverity severity = IncidentSeverity::Broken) {
    IncidentEntry e;
    e.cause = std::move(cause);
    // Reads e.cause, not the parameter, because the parameter has just been moved from. The report
    // test relies on this wording: disk.gone gives "why disk.gone".
    e.last_text = "why " + e.cause;
    // The times are unsigned, so subtracting from a small value would wrap to a huge one. A
    // last_ms of 5 gives first_ms 0, while 40'000 gives 39'000.
    e.first_ms = last_ms > 1000 ? last_ms - 1000 : 0;
    e.last_ms = last_ms;
    e.count = count;
    e.severity = severity;
    return e;
}

// The entries a.x and c.x share the time 5, so only a stable sort is sure to keep a.x ahead of
// c.x.
TEST(Doctor, IncidentsNewestFirstKeepStoredOrderOnTies) {
    auto sorted = incidents_newest_first({incident("a.x", 5), incident("b.x", 9), incident("c.x", 5)});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].cause, "b.x");
    EXPECT_EQ(sorted[1].cause, "a.x");
    EXPECT_EQ(sorted[2].cause, "c.x");
}

// The number shown is the entry's own count field, here 4, not how many entries were passed in.
TEST(Doctor, KnownTextCountsTheNewestEntryOfEachCause) {
    const std::string known = explain_known_text({incident("mesh.connect.failed", 9, 4), incident("disk.gone", 8)});
    auto lines = std::vector<std::string>();
    // The condition is <= so that text after the last newline still becomes a line, even an empty
    // one. When no newline is left, nl is set to the size and the next at is size + 1, which ends
    // the loop. For "a\nb" at takes the values 0, 2 and then 4.
    for (size_t at = 0, nl; at <= known.size(); at = nl + 1) {
        nl = known.find('\n', at);
        if (nl == std::string::npos) nl = known.size();
        lines.push_back(known.substr(at, nl - at));
    }
    // A newline at the very end would make a twelfth, empty line, so this also pins that the text
    // ends without one.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "mesh.link.dropped (not seen here)");
    EXPECT_EQ(lines[1], "mesh.connect.failed (seen 4× on this machine)");
    EXPECT_EQ(lines[10], "upgrade.release.archive_missing (not seen here)");
    // The list is driven by the known causes, so an incident with a cause outside it adds no line.
    EXPECT_EQ(known.find("disk.gone"), std::string::npos);
}

// A missing file and a file of nothing but whitespace both give no tail, so a caller has one empty
// case to handle.
TEST(Doctor, LogTail) {
    TempDir dir;
    EXPECT_FALSE(explain_log_tail(dir / "absent.log"));
    write_file(dir / "blank.log", " \n\t\n");
    EXPECT_FALSE(explain_log_tail(dir / "blank.log"));

    // A log longer than the window gives exactly its last 65,536 bytes.
    std::string big(70'000, 'a');
    big += "\nlast line\n";
    write_file(dir / "big.log", big);
    auto tail = explain_log_tail(dir / "big.log");
    ASSERT_TRUE(tail);
    // The file has 70'000 + 11 bytes, so the tail starts at offset 4'475, inside the long first
    // line. The cut is by bytes and is not moved to the next line start.
    EXPECT_EQ(*tail, big.substr(big.size() - 65'536));

    // Invalid UTF-8 is replaced, so the job gets well-formed text.
    write_file(dir / "bad.log", "ok \xff end\n");
    // One bad byte becomes the three bytes of U+FFFD, so the text can grow beyond what was read.
    // The space after each escape matters in the literals too, since a hex digit there would be
    // taken as part of the escape.
    EXPECT_EQ(explain_log_tail(dir / "bad.log"), "ok \xEF\xBF\xBD end\n");
}

TEST(Doctor, TextReportWithIncidentsAndTrailer) {
    DoctorRun run;
    HealthFacts f = healthy_facts();
    f.mesh = {MeshPresence::Kind::Unreadable, "HTTP 500"};
    run.report = health_findings(f);
    run.now_ms = 10'000'000;
    // The times pick the three age wordings: 120 s before now gives 2m, 0 is unrecorded, and
    // 20'000'000 lies ahead of now. The first failure of the first entry is 121 s old and is also
    // cut to 2m.
    run.incidents = {incident("cred.refresh.rejected", 10'000'000 - 120'000, 2),
                     incident("mesh.link.dropped", 0, 1, IncidentSeverity::Warn), incident("disk.gone", 20'000'000)};
    // With nullopt no explanation was requested, so the verdict rests on the report alone.
    run.verdict = doctor_verdict(run.report, std::nullopt);
    EXPECT_EQ(run.verdict, HealthVerdict::Unknown);
    const std::string text = doctor_text(run);
    EXPECT_TRUE(text.starts_with("UNKNOWN  mesh: UNKNOWN — the roster could not be read\n"
                                 "  [UNKNOWN] could not read the mesh roster (HTTP 500) — this machine's registration "
                                 "is UNKNOWN, not fine\n"
                                 "        → tarn doctor\n"
                                 "  [ok] the credential is scoped to `ws-1`\n"))
        << text;
    // The three causes cover a remedy command, a note in parentheses, and no remedy at all.
    // Entries are printed in the order they are held: disk.gone has the latest time but stays
    // last, so the list must be sorted before it is put in the run.
    EXPECT_NE(text.find("\n\nrecorded failures (newest first):\n"
                        "  [BROKEN] cred.refresh.rejected ×2 — last 2m ago, first seen 2m ago\n"
                        "        why cred.refresh.rejected\n"
                        "        → tarn login\n"
                        "  [warn] mesh.link.dropped ×1 — last at an unrecorded time, first seen at an unrecorded time\n"
                        "        why mesh.link.dropped\n"
                        "        (the daemon redials by itself; a row here is history, not a thing to act on)\n"
                        "  [BROKEN] disk.gone ×1 — last just now (this machine's clock has moved backwards since), "
                        "first seen just now (this machine's clock has moved backwards since)\n"
                        "        why disk.gone\n"
                        "        ⚠ no remedy is recorded for this cause — `tarn ask` or file it\n"
                        "\n⚠ UNKNOWN is not a clean bill of health — something could not be established.\n"
                        "  Exit code 2 means 'could not look', distinct from 0 (healthy) and 1 (a defect).\n"),
              std::string::npos)
        << text;
}

// The facts are healthy in both cases. An explanation that ran and found nothing leaves Ok alone,
// while one that could not be asked lifts the verdict to Unknown.
TEST(Doctor, ExplainThatCouldNotAskRaisesTheVerdict) {
    const HealthReport ok = health_findings(healthy_facts());
    ExplainOutcome asked;
    asked.kind = ExplainOutcome::Kind::NothingUncovered;
    EXPECT_EQ(doctor_verdict(ok, asked), HealthVerdict::Ok);
    ExplainOutcome refused;
    refused.error = "no";
    EXPECT_EQ(doctor_verdict(ok, refused), HealthVerdict::Unknown);

    // Initialised by position: report, incidents, now_ms, explain, verdict. Changing the field
    // order of DoctorRun means changing this line.
    DoctorRun run{ok, {}, 1, refused, HealthVerdict::Unknown};
    const Json j = doctor_json(run);
    EXPECT_EQ(test::keys_of(j), (std::vector<std::string>{"verdict", "exitCode", "headline", "summary", "findings",
                                                          "incidents", "explain"}));
    // The exit code follows the run's verdict, while the summary below still comes from the
    // report, so 2 can stand beside a line that begins with "ok".
    EXPECT_EQ(j["exitCode"], 2);
    EXPECT_EQ(j["summary"], "ok  mesh: PRESENT");
    EXPECT_EQ(j["explain"].dump(), R"({"outcome":"couldNotAsk","error":"no"})");
}

TEST(Doctor, JsonMembers) {
    DoctorRun run;
    HealthFacts f = healthy_facts();
    f.daemon_running = false;
    run.report = health_findings(f);
    run.now_ms = 100'000;
    // One cause with a command, one with only a note and one that is unknown, so each way of
    // filling remedy and remedyNote appears once.
    run.incidents = {incident("mesh.connect.rejected", 40'000), incident("service.register.failed", 30'000),
                     incident("disk.gone", 20'000)};
    run.verdict = doctor_verdict(run.report, std::nullopt);
    const Json j = doctor_json(run);
    EXPECT_EQ(j["verdict"], "BROKEN");
    EXPECT_EQ(j["exitCode"], 1);
    EXPECT_FALSE(j.contains("explain"));
    // A finding without a remedy has no `remedy` member at all.
    EXPECT_EQ(j["findings"][0].dump(),
              R"({"subject":"mesh","severity":"ok","text":"the mesh carries this machine as PRESENT"})");
    // Index 3 is the process finding, after mesh, scope and expiry. It is the one spoiled above.
    EXPECT_EQ(j["findings"][3]["remedy"], "tarn machine start");
    const Json& inc = j["incidents"];
    EXPECT_EQ(test::keys_of(inc[0]), (std::vector<std::string>{"cause", "severity", "count", "firstMs", "lastMs",
                                                               "firstSeen", "lastSeen", "lastText", "remedy",
                                                               "remedyNote"}));
    // Unlike findings, incidents carry both remedy members every time and put null in the one that
    // does not apply. Readers can test for null without testing for presence.
    EXPECT_EQ(inc[0]["remedy"], "tarn login");
    EXPECT_TRUE(inc[0]["remedyNote"].is_null());
    EXPECT_TRUE(inc[1]["remedy"].is_null());
    EXPECT_EQ(inc[1]["remedyNote"],
              "this is retried automatically; with no service.register.unrecovered beside it, the retry worked");
    EXPECT_TRUE(inc[2]["remedy"].is_null());
    EXPECT_EQ(inc[2]["remedyNote"], "UNDECIDED: no remedy is recorded for this cause");
    // The age is 100'000 - 20'000 ms, or 80 s, which is cut to whole minutes.
    EXPECT_EQ(inc[2]["lastSeen"], "1m ago");
}

TEST(Fix, PlanPerSituation) {
    using Kind = MeshPresence::Kind;
    struct Case {
        MeshPresence mesh;
        bool daemon;
        std::vector<std::pair<std::string, bool>> steps;  // command, needs you
    };
    // With no daemon, the same command appears twice: first as a step that can be run without the
    // person, then as the person's step for the registration, which depends on the first.
    const Case cases[] = {
        {{Kind::Absent, {}}, false, {{"tarn machine start", false}, {"tarn machine start", true}}},
        // Running and not on the roster: wait for the re-announce; never a restart.
        {{Kind::Absent, {}}, true, {{"tarn doctor", false}}},
        {{Kind::Other, "AWAY"}, true, {{"tarn doctor", false}}},
        {{Kind::Unreadable, "HTTP 500"}, true, {{"tarn doctor", true}}},
        {{Kind::Present, {}}, true, {}},
    };
    for (const Case& c : cases) {
        HealthFacts f = healthy_facts();
        f.mesh = c.mesh;
        f.daemon_running = c.daemon;
        auto plan = fix_plan(health_findings(f), c.daemon);
        std::vector<std::pair<std::string, bool>> got;
        // A step without a command is recorded as an empty string, so it shows up as a mismatch
        // instead of being lost.
        for (const FixStep& s : plan) got.emplace_back(s.command.value_or(""), s.needs_you);
        EXPECT_EQ(got, c.steps) << health_findings(f).headline;
    }
    HealthFacts f = healthy_facts();
    f.mesh = {Kind::Absent, {}};
    f.daemon_running = false;
    auto plan = fix_plan(health_findings(f), false);
    EXPECT_EQ(plan[0].text, "start the daemon, so this machine can serve and announce itself");
    EXPECT_EQ(plan[1].text, "the registration cannot be restored until a daemon is running here");

    // A credential defect is the person's step, with its own text.
    f = healthy_facts();
    // Ten minutes left without rotation spoils the expiry finding alone, so the plan must hold
    // exactly one step.
    f.seconds_left = 600;
    f.rotates = false;
    plan = fix_plan(health_findings(f), true);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_TRUE(plan[0].needs_you);
    EXPECT_EQ(plan[0].subject, "credential");
    EXPECT_EQ(plan[0].command, "tarn login");
}

TEST(Fix, AlsoRecordedOnePerCommand) {
    const std::vector<IncidentEntry> incidents = {incident("mesh.connect.rejected", 9, 3), incident("mesh.link.dropped", 8),
                                                  incident("cred.refresh.rejected", 7), incident("disk.gone", 6),
                                                  incident("update.apply.failed", 5, 2)};
    // Only causes with a command can appear, which drops mesh.link.dropped and disk.gone. Both
    // rejected causes lead to `tarn login`, and the earlier entry stands for them with its own
    // count of 3, not a sum.
    auto also = fix_also_recorded(incidents, {});
    ASSERT_EQ(also.size(), 2u);
    EXPECT_EQ(also[0].cause, "mesh.connect.rejected");
    EXPECT_EQ(also[0].count, 3u);
    EXPECT_EQ(also[0].command, "tarn login");
    EXPECT_EQ(also[1].command, "tarn self check");
    // A credential step that already says `tarn login` leaves only the other command.
    also = fix_also_recorded(incidents, {FixStep{"renew", "tarn login", "credential", true}});
    // Entries are matched against the plan by command, not by cause, so the one planned step
    // removes both login causes.
    ASSERT_EQ(also.size(), 1u);
    EXPECT_EQ(also[0].cause, "update.apply.failed");
}

}  // namespace
}  // namespace tarn::account
