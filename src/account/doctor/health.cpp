/*
 * Judges facts that others gathered: nothing here does I/O or keeps state, so equal facts give
 * equal reports. health_findings builds the findings in a fixed order (mesh, credential, process,
 * version) and takes the worst verdict as the overall one. Each finding carries an area and an
 * optional remedy, and those two fields are what findings_to_fix selects by for `tarn fix`.
 * remedy_for_cause is a separate table for recorded incidents, and the duration helpers at the end
 * serve both the findings and the doctor's listing.
 */
#include "account/doctor/health.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/credentials/login.hpp"

namespace tarn::account {

namespace {

// Past this much validity a token needs no word about renewal.
constexpr int64_t kValidForSecs = 259'200;

// Passed through fmt::runtime, so the compiler does not check it: a second placeholder added here
// without a second argument would throw when the line is formatted.
constexpr std::string_view kRosterUnknown =
    "could not read the mesh roster ({}) — this machine's registration is UNKNOWN, not fine";
constexpr std::string_view kUnknownHeadline = "mesh: UNKNOWN — the roster could not be read";

HealthFinding finding(std::string text, std::string area, HealthVerdict verdict,
                      std::optional<std::string> remedy = std::nullopt) {
    return HealthFinding{std::move(text), std::move(remedy), std::move(area), verdict};
}

// The mesh line and the headline it gives.
std::pair<HealthFinding, std::string> mesh_finding(const HealthFacts& f) {
    using Kind = MeshPresence::Kind;
    // There is no `default`, so a compiler that warns about unhandled enumerators points here when
    // a kind is added. Unreadable and NotAsked share the ending below and differ only in the
    // reason given.
    switch (f.mesh.kind) {
        case Kind::Present:
            return {finding("the mesh carries this machine as PRESENT", "mesh", HealthVerdict::Ok), "mesh: PRESENT"};
        case Kind::Other:
            return {finding(fmt::format("the mesh carries this machine as {}, not PRESENT", f.mesh.text), "mesh",
                            HealthVerdict::Broken, "tarn status"),
                    fmt::format("mesh: {} — reachable, but not PRESENT", f.mesh.text)};
        case Kind::Absent:
            // The same absence gets different advice: with the daemon up, starting it cannot help
            // and the credential is the next suspect; with it down, starting it comes first.
            if (f.daemon_running)
                return {finding("⚠ THE PROCESS IS UP AND THE MESH DOES NOT SEE THIS MACHINE. Every local signal will "
                                "say 'running'; none of them is the question. This is the shape of both 2026-10-21 "
                                "outages.",
                                "mesh", HealthVerdict::Broken, "tarn login"),
                        "mesh: ABSENT from the roster"};
            return {finding("the mesh does not carry this machine, and no daemon is running here", "mesh",
                            HealthVerdict::Broken, "tarn machine start"),
                    "mesh: ABSENT from the roster"};
        case Kind::Unreadable:
        case Kind::NotAsked:
            break;
    }
    const std::string why = f.mesh.kind == Kind::NotAsked ? std::string("not asked") : f.mesh.text;
    return {finding(fmt::format(fmt::runtime(kRosterUnknown), why), "mesh", HealthVerdict::Unknown, "tarn doctor"),
            std::string(kUnknownHeadline)};
}

// Appends one scope finding, one expiry finding and, if refreshes have failed, one more. Without a
// credential it stops after a single line, since scope and expiry would have nothing to describe.
void credential_findings(const HealthFacts& f, std::vector<HealthFinding>& out) {
    if (!f.credential_present) {
        out.push_back(finding("there is no credential on this machine", "credential", HealthVerdict::Broken, "tarn login"));
        return;
    }
    // An unreadable scope is tested first because the comparison after it dereferences the scope.
    // It carries no remedy, so findings_to_fix leaves it out. With no configured workspace there
    // is nothing to contradict, and the scope is reported as Ok.
    if (!f.credential_scope) {
        out.push_back(finding("the credential's workspace scope could not be read — UNKNOWN, not fine", "credential",
                              HealthVerdict::Unknown));
    } else if (f.configured_workspace && *f.configured_workspace != *f.credential_scope) {
        out.push_back(finding(fmt::format("⚠ SCOPE MISMATCH: the credential is scoped to `{}` and this home is "
                                          "configured for `{}`. The mesh will REJECT this token while every local "
                                          "check passes — the process is up, the file is there, and nothing works.",
                                          *f.credential_scope, *f.configured_workspace),
                              "credential", HealthVerdict::Broken,
                              fmt::format("tarn login --workspace {}", *f.configured_workspace)));
    } else {
        out.push_back(finding(fmt::format("the credential is scoped to `{}`", *f.credential_scope), "credential",
                              HealthVerdict::Ok));
    }

    // Meaningful only when `expiry_known` is set, which is why the chain tests that first;
    // otherwise a default of 0 would read as expired.
    const int64_t s = f.seconds_left;
    const std::string left = short_duration(s);
    if (!f.expiry_known) {
        out.push_back(finding("the credential carries no expiry (a static credential, or a daemon too old to publish one)",
                              "credential", HealthVerdict::Ok));
    } else if (s < 1) {
        // Negating the most negative value is undefined; any such age reads as days anyway.
        const int64_t ago = s == INT64_MIN ? INT64_MAX : -s;
        out.push_back(finding(fmt::format("the access token EXPIRED {} ago", short_duration(ago)), "credential",
                              HealthVerdict::Broken, "tarn login"));
    } else if (s > kValidForSecs) {
        out.push_back(finding(fmt::format("the access token is valid for {}", left), "credential", HealthVerdict::Ok));
    } else if (f.rotates && f.refresh_failures > 0) {
        out.push_back(finding(fmt::format("the access token expires in {} and the renewal that should prevent that is "
                                          "FAILING ({} consecutive). This machine will drop off the mesh when it expires.",
                                          left, f.refresh_failures),
                              "credential", HealthVerdict::Broken, "tarn login"));
    } else if (f.rotates) {
        out.push_back(finding(
            fmt::format("the access token expires in {} and rotates automatically (last refresh succeeded)", left),
            "credential", HealthVerdict::Ok));
    } else {
        out.push_back(finding(
            fmt::format("the access token expires in {} and this credential does not rotate — nothing will renew it", left),
            "credential", HealthVerdict::Warn, "tarn login"));
    }

    // Independent of the expiry chain, so failing refreshes show even while the token has weeks
    // left. One failure is a Warn, two or more are Broken. Near expiry both this line and the one
    // above appear: with one failure and a day left the chain says Broken and this says Warn, and
    // the overall verdict takes the worse.
    if (f.refresh_failures > 0)
        out.push_back(finding(fmt::format("credential refresh is FAILING — {} consecutive failure(s). This machine "
                                          "cannot renew itself and will drop off the mesh when the token expires.",
                                          f.refresh_failures),
                              "credential", f.refresh_failures == 1 ? HealthVerdict::Warn : HealthVerdict::Broken,
                              "tarn login"));
}

}  // namespace

std::string_view health_verdict_name(HealthVerdict v) { return incident_severity_name(v); }

uint32_t health_exit_code(HealthVerdict v) {
    // Warn and Broken share status 1, so a script cannot tell them apart by exit code and must
    // read the verdict in the JSON. A value outside the enumerators ends at the final return and
    // counts as unknown, never as healthy.
    switch (v) {
        case HealthVerdict::Ok: return 0;
        case HealthVerdict::Warn:
        case HealthVerdict::Broken: return 1;
        case HealthVerdict::Unknown: return 2;
    }
    return 2;
}

HealthReport health_findings(const HealthFacts& facts) {
    HealthReport report;
    auto [mesh, headline] = mesh_finding(facts);
    report.headline = std::move(headline);
    report.findings.push_back(std::move(mesh));
    credential_findings(facts, report.findings);
    if (facts.daemon_running)
        report.findings.push_back(finding("a daemon process is running here", "process", HealthVerdict::Ok));
    else
        report.findings.push_back(
            finding("no daemon process is running here", "process", HealthVerdict::Broken, "tarn machine start"));
    if (facts.connector_version)
        report.findings.push_back(finding(fmt::format("connector {}", *facts.connector_version), "version", HealthVerdict::Ok));
    // Relies on the enumerators being declared from mildest to worst; reordering them would change
    // the overall verdict and with it the exit status.
    for (const HealthFinding& f : report.findings) report.overall = std::max(report.overall, f.verdict);
    return report;
}

// The headline always speaks of the mesh, so when something else is at fault that finding's text
// is added. With the mesh PRESENT and the daemon stopped the line ends `mesh: PRESENT — no daemon
// process is running here`. Mesh findings are skipped to avoid saying the same thing twice, and if
// only the mesh has the overall verdict the headline stands alone.
std::string health_summary_line(const HealthReport& report) {
    const std::string_view name = health_verdict_name(report.overall);
    if (report.overall != HealthVerdict::Ok) {
        for (const HealthFinding& f : report.findings)
            if (f.verdict == report.overall && f.area != "mesh")
                return fmt::format("{}  {} — {}", name, report.headline, f.text);
    }
    return fmt::format("{}  {}", name, report.headline);
}

// The pointers refer into the caller's vector and keep its order. They dangle once that vector is
// destroyed or reallocated, so do not pass a temporary or add findings while holding them.
std::vector<const HealthFinding*> findings_to_fix(const std::vector<HealthFinding>& findings, std::string_view area) {
    std::vector<const HealthFinding*> out;
    for (const HealthFinding& f : findings)
        if (f.area == area && f.remedy && f.verdict != HealthVerdict::Ok) out.push_back(&f);
    return out;
}

// Wider than findings_to_fix: any area, with or without a remedy. The pointers have the same
// lifetime limit.
std::vector<const HealthFinding*> findings_not_ok(const std::vector<HealthFinding>& findings) {
    std::vector<const HealthFinding*> out;
    for (const HealthFinding& f : findings)
        if (f.verdict != HealthVerdict::Ok) out.push_back(&f);
    return out;
}

// Three answers: a CauseRemedy when there is a command to run, a CauseNote when the cause is known
// but calls for no action, and monostate when the table has no such cause. Names must match
// exactly. Callers print the third case as a gap, so a cause added elsewhere needs a row here.
CauseAdvice remedy_for_cause(std::string_view cause) {
    struct Row {
        std::string_view cause;
        std::string_view text;
        std::string_view command;  // empty: a note
        std::string_view area;
    };
    static constexpr std::string_view kRejected =
        "the server refused this machine's credential, so it cannot rejoin the mesh until a human logs in again — "
        "this is not a network blip and waiting does not clear it";
    // The views point at string literals and the table is static, so nothing is built per call;
    // the chosen row is copied into strings on return. Leaving `command` empty is what makes a row
    // a note, and `area` is then not used.
    static constexpr Row kRows[] = {
        {"mesh.link.dropped", "the daemon redials by itself; a row here is history, not a thing to act on", "", ""},
        {"mesh.connect.failed", "a transient dial failure, which the reconnect loop is already retrying", "", ""},
        {"service.register.failed",
         "this is retried automatically; with no service.register.unrecovered beside it, the retry worked", "", ""},
        {"service.register.unrecovered",
         "the capability returns when this link is replaced, which the next reconnect does — a restart would drop "
         "every session on this computer to hurry something that fixes itself",
         "", ""},
        {"mesh.connect.rejected", kRejected, "tarn login", "credential"},
        {"mesh.connect.stood_down", kRejected, "tarn login", "credential"},
        {"cred.refresh.rejected",
         "the refresh secret was refused outright (token reuse, or a retired credential family), so this machine is "
         "likely to be revoked entirely — log in again NOW rather than waiting to see whether it repeats",
         "tarn login", "credential"},
        {"mesh.machine_id.collision",
         "two daemons are registered as this same machine and each kicks the other off, so this one has stopped "
         "reconnecting — stop the other daemon, or give this one a different home or a distinct TARNKIT_MACHINE_ID",
         "tarn session whoami --all", "mesh"},
        {"update.apply.failed",
         "an automatic update could not be started; the attempt is recorded and backs off, so read what the update "
         "plane thinks before doing anything by hand",
         "tarn self check", "version"},
        {"upgrade.release.archive_missing",
         "the published release has no archive for this machine's platform, so it cannot update and waiting will not "
         "change that — this machine still updates, it has given up on THIS release. Publish an archive for its "
         "target, or install by hand",
         "tarn self check", "version"},
        {"update.attempt.unrecordable",
         "the update attempt could not be WRITTEN, so this machine has stopped updating until that is fixed — it is "
         "a disk problem presenting as a version problem",
         "tarn machine pressure", "version"},
    };
    for (const Row& row : kRows) {
        if (row.cause != cause) continue;
        if (row.command.empty()) return CauseNote{std::string(row.text)};
        return CauseRemedy{std::string(row.text), std::string(row.command), std::string(row.area)};
    }
    return std::monostate{};
}

// Negative input is treated as zero. The cap is 18,446,744,073,709,551 seconds; INT64_MAX, which
// credential_findings can pass, lies above it and would wrap when multiplied by 1,000.
std::string short_duration(int64_t seconds) {
    const uint64_t s = seconds < 0 ? 0 : uint64_t(seconds);
    // Past this many seconds the milliseconds would not fit; such an age is days either way.
    constexpr uint64_t kMaxSecs = UINT64_MAX / 1000;
    return human_duration(std::min(s, kMaxSecs) * 1000);
}

std::string when_text(uint64_t now_ms, int64_t event_ms) {
    if (event_ms < 1) return "at an unrecorded time";
    // Has to precede the subtraction below, which is unsigned and would wrap to an enormous age
    // for an event ahead of the clock. At 10,000 an event at 4,500 is 5,500 ms old and is shown as
    // 5 seconds, the remainder being dropped.
    if (uint64_t(event_ms) > now_ms) return "just now (this machine's clock has moved backwards since)";
    return fmt::format("{} ago", short_duration(int64_t((now_ms - uint64_t(event_ms)) / 1000)));
}

}  // namespace tarn::account
