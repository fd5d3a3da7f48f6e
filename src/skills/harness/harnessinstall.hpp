// Looking at one agent runtime and installing or updating it: node's version, the runtime's probe,
// its installer run through the user's shell, the retry into the user's own npm prefix, the
// diagnosis of an installer that left nothing findable, and the whole attempt as an outcome with
// its report line and status record. Every function blocks its thread on child processes (run them
// on the blocking pool from a coroutine); thread-safe.
//
// Children start with standard input on /dev/null, both output streams captured, in a process
// group of their own. The node check and the probe are bounded (10 s, 20 s); an installer gets 30
// minutes, after which its whole group is stopped, so a hung installer cannot stall every later
// attempt of the daemon (its "installing" record reads as interrupted at the same age).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "skills/harness/harness.hpp"

namespace tarn::session {
class LiveSessions;
struct SessionRow;
}

namespace tarn::skills {

struct ProbeResult {
    enum class Kind { not_found, working, broken } kind = Kind::not_found;
    std::filesystem::path path;
    std::string version;  // working
    std::string message;  // broken
};

enum class OutcomeKind { installed, updated, already_current, refused, failed };
std::string_view outcome_word(OutcomeKind k);

struct InstallOutcome {
    OutcomeKind kind = OutcomeKind::failed;
    std::string id;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<std::filesystem::path> path;
    std::string detail;  // refused and failed
};

inline constexpr std::chrono::minutes kInstallerLimit{30};

// The daemon's stop, raised once and never lowered: every child started here that still runs is
// ended with its group, and none starts afterwards ("the daemon is stopping"), so no installer
// outlives the daemon that ran it or keeps its stop waiting.
void runtime_children_stop();
bool runtime_children_stopping();

// The major of `node -v`, or nothing (no node, no answer within 10 s, no version).
std::optional<unsigned> harness_node_check();
ProbeResult harness_probe(const Harness& h);

// Runs `command` with the shell (SHELL, else /bin/sh) and "-c", `env` added; at most `limit`.
// Success is the output excerpt; a failure is "could not run …", "<exit status>{node note} —
// output: …" or "<what> did not finish within 30 minutes — stopped".
Result<std::string> run_install_command(const std::string& command, const std::map<std::string, std::string>& env,
                                        bool node_note, std::string_view what,
                                        std::chrono::milliseconds limit = kInstallerLimit);
// The row's install line, with npm_config_prefix set to `prefix` when one is given.
Result<std::string> harness_run_install(const Harness& h, const std::optional<std::string>& prefix = std::nullopt);
Result<std::string> harness_install_with_retry(const Harness& h);
std::string path_empty_diagnosis(const Harness& h, std::string_view excerpt);

InstallOutcome harness_install_one(const Harness& h, bool force);
std::string harness_outcome_line(const InstallOutcome& o);
Json harness_outcome_entry(const InstallOutcome& o, uint64_t now_ms);
void harness_outcome_record(const std::filesystem::path& state_dir, const InstallOutcome& o);

// The ids of the live sessions that are active, grouped by their metadata's `flavor`; with `keep`,
// only the rows it accepts (the table is shared by every served workspace).
std::map<std::string, std::vector<std::string>> sessions_by_flavor(
    const session::LiveSessions& live, const std::function<bool(const session::SessionRow&)>& keep = {});

// One report row of a runtime (`tarn install --list` and the `harnessStatus` method).
Json harness_report_row(const Harness& h, std::optional<unsigned> node, const Json& status,
                        const std::vector<std::string>& selection, uint64_t now_ms);
// The whole runtime report: `harnesses`, `node`, `minNodeMajor`.
Json harness_report(const std::filesystem::path& state_dir);

}  // namespace tarn::skills
