// The incident ledger: one entry per failure cause in `<state dir>/incidents.json`, for failures a
// person should hear about even when nobody watched the daemon's log at the time. Texts are kept
// with secrets removed. Every function is thread-safe, and recordings from several processes at
// once are serialised by the file's lock, so no occurrence is lost and the file is never torn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Severities of an incident, lowest first: ok, warn, BROKEN, UNKNOWN.
enum class IncidentSeverity : int { Ok = 0, Warn = 1, Broken = 2, Unknown = 3 };

// "ok", "warn", "BROKEN" or "UNKNOWN".
std::string_view incident_severity_name(IncidentSeverity s);

struct IncidentEntry {
    std::string cause;
    std::string last_text;
    uint64_t first_ms = 0;
    uint64_t last_ms = 0;
    uint32_t count = 0;
    IncidentSeverity severity = IncidentSeverity::Unknown;
};

// The entries of `incidents.json` in file order; an absent, unreadable or damaged file reads as
// no entries.
std::vector<IncidentEntry> incidents_load();
// The entries of one ledger text (the same reading rules).
std::vector<IncidentEntry> incidents_parse(std::string_view text);

// `text` with secrets replaced by "<redacted>": the value after a marker such as "Bearer " or
// "password=", and long words that look like tokens (a JWT, a long mixture of letters and digits).
std::string incident_redact(std::string_view text);

// Writes the redacted text as one line on standard error, then records one occurrence of `cause`:
// an entry of the same cause is counted up (latest time and text, highest severity), else a new
// entry is appended (the newest 50 causes are kept). Never fails to its caller; a failed write is
// reported on standard error.
void incident_record(std::string_view cause, IncidentSeverity severity, std::string_view text);

}  // namespace tarn
