// `tarn doctor`: whether the mesh sees THIS machine, with the command that repairs each defect. It
// gathers facts (the roster first, then the daemon's "status"), judges them (account/doctor/health.hpp),
// shows them with the incidents this machine recorded, and exits 0 (nothing wrong), 1 (a defect)
// or 2 (something could not be established). `--explain` asks the console's QIRO job to name a
// fault this build has no cause for; the proposal is only printed. Nothing is written. Thread-safe
// (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/doctor/health.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/incident.hpp"

namespace tarn::account {

struct DoctorFacts {
    HealthFacts health;
    std::vector<IncidentEntry> incidents;  // newest first
};

// Never fails: whatever cannot be learned becomes an unknown or absent fact.
boost::asio::awaitable<DoctorFacts> doctor_roster_check();

// Newest `lastMs` first; entries with equal times keep their stored order.
std::vector<IncidentEntry> incidents_newest_first(std::vector<IncidentEntry> entries);

// What `--explain` came back with.
struct ExplainOutcome {
    enum class Kind { Proposed, NothingUncovered, NoLogToRead, CouldNotAsk };
    Kind kind = Kind::CouldNotAsk;
    std::string cause, evidence;  // Proposed
    std::string log;              // NoLogToRead: the log's path
    std::string error;            // CouldNotAsk
};

// One line per cause this build can name, with how often this machine saw it.
std::string explain_known_text(const std::vector<IncidentEntry>& newest_first);
// The end of the daemon log (at most 65,536 bytes, invalid UTF-8 replaced); nothing when it cannot
// be read or is blank.
std::optional<std::string> explain_log_tail(const std::filesystem::path& log);
// Reads the log, then asks the console's incident-cause job. Never fails.
boost::asio::awaitable<ExplainOutcome> doctor_explain(const DoctorFacts& facts);

// One finished look: what the report prints.
struct DoctorRun {
    HealthReport report;
    std::vector<IncidentEntry> incidents;  // newest first
    uint64_t now_ms = 0;
    std::optional<ExplainOutcome> explain;
    HealthVerdict verdict = HealthVerdict::Ok;
};
// The report severity, raised to UNKNOWN when the explain job could not be asked.
HealthVerdict doctor_verdict(const HealthReport& report, const std::optional<ExplainOutcome>& explain);
std::string doctor_text(const DoctorRun& run);
Json doctor_json(const DoctorRun& run);

// `tarn doctor [--json] [--explain]`: prints the report; the result is the verdict's exit status,
// or the refusal of an unknown flag (then nothing was asked).
boost::asio::awaitable<Result<uint32_t>> doctor_command(std::vector<std::string> rest);

}  // namespace tarn::account
