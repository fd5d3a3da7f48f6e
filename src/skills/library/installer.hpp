// The daemon's installer: a task started once with the daemon that, at once and then every six
// hours, brings the tool prerequisites to the best state it can and installs, checks and updates
// every agent runtime selected for this machine, recording each runtime's outcome in the status
// file with the source "creation" and saying on standard error what it did or could not do. It
// never asks anyone, and never updates a runtime under a live session of it.
//
// The task and every other background install run on threads registered here, which own all they
// touch (copies, and the shared live-session table). The daemon's stop ends them: their children
// are killed with their groups, a pass under way is abandoned without writing its outcomes, and
// every thread is joined before the daemon's own state is torn down. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "skills/harness/harness.hpp"

namespace tarn::session {
class LiveSessions;
}

namespace tarn::skills {

inline constexpr std::chrono::seconds kInstallerPeriod{21'600};
inline constexpr std::chrono::seconds kLatestReleaseLimit{20};

// What one pass did for one selected runtime id.
struct RuntimeOutcome {
    enum class Kind { installed, current, updated, deferred, could_not_check, failed, unknown };
    Kind kind = Kind::failed;
    std::string id;
    std::string version;                // current
    std::string from, to;               // updated, deferred
    std::vector<std::string> sessions;  // deferred
    std::string message;                // could-not-check, failed
};

// The line printed after "[tarnkit:harness] " (the unknown id has its own line); `path` is where
// the executable is found now, for an installed runtime.
std::string runtime_outcome_line(const Harness& h, const RuntimeOutcome& o,
                                 const std::optional<std::filesystem::path>& path);
// The status member of the outcome: state, detail, version, at, source "creation".
Json runtime_status_entry(const RuntimeOutcome& o, uint64_t now_ms);

// The release the vendor publishes, asked without following redirects and bounded by `limit`;
// the error is the message the pass quotes.
Result<std::string> runtime_latest_release(const Harness& h, std::chrono::milliseconds limit = kLatestReleaseLimit);

struct RuntimePass {
    RuntimeOutcome outcome;
    std::string line;
};
// Installs a missing runtime, checks a present one against its target version and updates it
// when it is behind or broken, unless `live` (the ids of live sessions of its flavor) is not
// empty: then the update is deferred.
RuntimePass runtime_pass_one(const Harness& h, const std::vector<std::string>& live);

// One whole pass over `state_dir`: the tool pass, then the selected runtimes; the outcomes in the
// order recorded (unknown ids first). A pass the stop cut short records nothing.
// `live`: the live-session table whose sessions hold updates back (none: no session is live).
std::vector<RuntimeOutcome> installer_pass(const std::filesystem::path& state_dir, const session::LiveSessions* live);

// When the pass after one that began at `tick` and ended at `ended` starts: a period after `tick`,
// or at once when the pass overran it (ticks are delayed, never bunched).
std::chrono::steady_clock::time_point installer_next_tick(std::chrono::steady_clock::time_point tick,
                                                          std::chrono::steady_clock::time_point ended,
                                                          std::chrono::steady_clock::duration period);

// Starts the installer task on a thread of its own, reading the live sessions from `live` (none:
// no session is ever live). Once per process; a second call does nothing.
void installer_start(std::shared_ptr<const session::LiveSessions> live);

// Runs `job` on a registered thread of its own, which the stop joins; after the stop it is not run
// and false is answered.
bool install_thread_start(std::function<void()> job);

// The daemon's stop: raises runtime_children_stop, wakes the task and joins every registered
// thread. Blocks until they have ended (each ends within seconds of its child being killed).
void installer_stop();
bool installer_stopping();

}  // namespace tarn::skills
