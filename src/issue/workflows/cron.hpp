// The daemon's cron task. It evaluates no cron expression: once per tick it gathers the cron
// workflows of the projects this daemon hosts, pushes that list to the workspace's workflow
// scheduler when it changed (`sync`), asks for the runs that fell due since its cursor (`runs`)
// and runs each in the project that declares it. The cursor, the names last pushed and the
// registry of roots to scan live in the state directory, so a restart neither repeats nor loses a
// due run and still tells which workflows left the schedule while it was down.
// Thread-safe: one task owns a CronLoopState; the file helpers keep no state of their own and
// write every file through a temporary sibling and a rename.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "issue/workflows/definition.hpp"
#include "session/livetable.hpp"

namespace tarn::issue {

inline constexpr std::chrono::seconds kCronTickInterval{20};

// The scheduler's endpoint, on the host and label of the workspace's mesh socket:
// `service_url(http_to_ws_url(server), label)` back in http(s) form, plus "/workflows".
std::string workflow_scheduler_url(std::string_view server, std::string_view label);

fs::path workflow_runs_cursor_path(const fs::path& state_dir);
fs::path workflow_armed_names_path(const fs::path& state_dir);

// {name, crons, session, enabled} of a workflow with at least one cron expression.
Json cron_workflow_entry(const WorkflowSpec& wf);
// The entries of the root's workflows in listing order.
std::vector<Json> cron_workflow_entries(const fs::path& root, std::vector<std::string>* problems = nullptr);

// Writes the registry without losing a root that a `tarn workflow` command registered since the
// loop read the file: under the file's lock it keeps each root on file that still declares a cron
// workflow beside `own`, and writes the sorted union atomically. The union comes back.
Result<std::vector<fs::path>> cron_roots_save_merged(const fs::path& state_dir, const std::vector<fs::path>& own);

// The cursor file's value; 0 when it is missing, and 0 with a warning when it cannot be read or
// does not hold an unsigned number.
uint64_t cron_cursor_load(const fs::path& state_dir);
// The armed-name baseline; none when missing, and none with a warning when unreadable or not a
// JSON array of strings.
std::optional<std::vector<std::string>> cron_baseline_load(const fs::path& state_dir);

// What the summary line counted: enabled entries, entries, roots with entries, scanned roots.
using CronCounts = std::array<size_t, 4>;

struct CronLoopInput {
    fs::path state_dir;
    std::string scheduler_url;
    CredentialTarget credential = CredentialTarget::default_login();
    std::optional<fs::path> own_root;             // the project of the daemon's working directory
    std::shared_ptr<session::LiveSessions> live;  // may be null: no hosted sessions
};

struct CronLoopState {
    std::vector<fs::path> registry;
    uint64_t cursor = 0;
    std::string synced_fingerprint;  // empty until the first successful sync
    std::optional<CronCounts> summary;
    std::optional<std::vector<std::string>> baseline;
    std::vector<std::string> problems;  // the unusable workflow files last reported, one line each
};

// The start: the registry, the own root's runs that a restart interrupted marked failed, the
// cursor and the baseline. Blocks (run it on the blocking pool).
CronLoopState workflow_cron_start(const fs::path& state_dir, const std::optional<fs::path>& own_root);

// One tick; its file work and due runs go to the blocking pool.
boost::asio::awaitable<void> workflow_cron_tick(CronLoopState& state, const CronLoopInput& in);

// The start, then a tick at once and every interval after it, missed ticks back to back. Never
// returns.
boost::asio::awaitable<void> workflow_cron_loop(CronLoopInput in);

}  // namespace tarn::issue
