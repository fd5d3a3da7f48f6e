// `tarn fix`: the doctor's probe turned into a plan. It performs the one mechanical, reversible
// step itself (starting a stopped daemon) and prints what only the person can do. It never logs
// in and never chooses a workspace (a guess would re-scope a mis-scoped machine wrongly but
// authoritatively), and never restarts a running daemon, which would drop every agent session on
// the computer to fix a registration the daemon repairs by itself. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/doctor/health.hpp"
#include "base/result.hpp"
#include "foundation/incident.hpp"

namespace tarn::account {

// One step of `fix`'s plan.
struct FixStep {
    std::string text;
    std::optional<std::string> command;
    std::string subject;  // "process", "mesh" or "credential"
    bool needs_you = false;
};
// A recorded incident whose cause has a remedy command that no step already carries.
struct AlsoRecorded {
    std::string cause;
    uint32_t count = 0;
    std::string why;
    std::string command;
};
// A step for each defect with a remedy, subject by subject (process, mesh, credential), each
// subject's in report order. Only process steps and the wait for a running daemon's re-announce are
// performed; the rest need the person.
std::vector<FixStep> fix_plan(const HealthReport& report, bool daemon_running);
// Newest first, one entry per remedy command.
std::vector<AlsoRecorded> fix_also_recorded(const std::vector<IncidentEntry>& newest_first,
                                            const std::vector<FixStep>& plan);

// `tarn fix [--dry-run] [--json]`: exit status 0 whatever was found or done; an error only for a
// refused flag.
boost::asio::awaitable<Result<void>> fix_command(std::vector<std::string> rest);

}  // namespace tarn::account
