// Does the mesh see this machine? The vocabulary `tarn doctor` and `tarn fix` judge with: facts
// about the roster, the daemon and the credential become findings, each with a verdict and, where a
// person can act, the command to run; plus the notes and remedies for recorded incident causes and
// the "how long ago" texts. Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/incident.hpp"

namespace tarn::account {

// ok < warn < BROKEN < UNKNOWN: the incident ledger's scale, so the doctor and the ledger speak the
// same four words. UNKNOWN ranks worst because a check that could not be made is no pass.
using HealthVerdict = IncidentSeverity;

std::string_view health_verdict_name(HealthVerdict v);
// 0 for ok, 1 for warn and BROKEN (a defect), 2 for UNKNOWN (could not look).
uint32_t health_exit_code(HealthVerdict v);

// What the workspace roster says of this machine.
struct MeshPresence {
    enum class Kind { Present, Other, Absent, Unreadable, NotAsked };
    Kind kind = Kind::NotAsked;
    std::string text;  // Other: the presence word; Unreadable: why
};

struct HealthFacts {
    MeshPresence mesh;
    bool daemon_running = false;
    bool credential_present = false;
    std::optional<std::string> credential_scope;      // the workspace the token is scoped to
    std::optional<std::string> configured_workspace;  // this home's VEXIL_WORKSPACE
    bool expiry_known = false;
    int64_t seconds_left = 0;
    bool rotates = false;  // holds a refresh token
    uint32_t refresh_failures = 0;
    std::optional<std::string> connector_version;
};

struct HealthFinding {
    std::string text;
    std::optional<std::string> remedy;  // a command line for the person
    std::string area;                   // "mesh", "credential", "process" or "version"
    HealthVerdict verdict = HealthVerdict::Ok;
};

struct HealthReport {
    std::string headline;
    std::vector<HealthFinding> findings;
    HealthVerdict overall = HealthVerdict::Ok;
};

// The findings in order mesh, credential, process, version; the headline is the mesh line's.
HealthReport health_findings(const HealthFacts& facts);

// "{verdict}  {headline}", followed by " — {text}" of the first non-mesh finding that carries the
// overall verdict when the report is not ok.
std::string health_summary_line(const HealthReport& report);

// The findings of `area` that carry a remedy and are not ok, in order.
std::vector<const HealthFinding*> findings_to_fix(const std::vector<HealthFinding>& findings, std::string_view area);
// The findings that are not ok, in order.
std::vector<const HealthFinding*> findings_not_ok(const std::vector<HealthFinding>& findings);

// What a recorded incident cause asks of a person.
struct CauseRemedy {
    std::string text;  // why
    std::string command;
    std::string area;
};
struct CauseNote {
    std::string text;  // why nothing needs doing
};
// Nothing (monostate) for a cause this build has no row for.
using CauseAdvice = std::variant<std::monostate, CauseNote, CauseRemedy>;
CauseAdvice remedy_for_cause(std::string_view cause);

// human_duration of the seconds (negative ones count as 0).
std::string short_duration(int64_t seconds);

// "{} ago" for an event before now; "at an unrecorded time" for an event time below 1; the
// clock-moved-backwards text for an event after now. Both in Unix milliseconds.
std::string when_text(uint64_t now_ms, int64_t event_ms);

}  // namespace tarn::account
