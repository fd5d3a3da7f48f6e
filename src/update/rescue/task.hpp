// The daemon's update and rescue task: one pass at start and then every 30 minutes that keeps an
// always-on rescue door up and ends a window door whose time is over, refreshes the memory-pressure
// thresholds and the central release holds from the console, checks the signed release catalog,
// publishes the update state, and, when policy approves the offer, starts the upgrade to it, once
// each attempt is counted in `update-attempts.json`. Every step reports its own trouble in the
// daemon's log and never stops the steps after it. One task per daemon; it touches shared data only
// through `UpdateTaskHooks::publish`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "update/upgrade/apply.hpp"

namespace tarn::update {

// What the machine service lends the task.
struct UpdateTaskHooks {
    // Replaces the machine state's `update` member when it differs, counting the change.
    std::function<void(const Json& update)> publish;
    // Starts the upgrade of this daemon to the approved version; the error says why it could not.
    std::function<Result<void>(const std::string& version)> start_upgrade;
};

inline constexpr std::chrono::seconds kUpdatePassInterval{1'800};
inline constexpr size_t kMaxAttemptEntries = 50;

// Never returns while the daemon runs: the first pass at once, then one every interval (a test
// build takes it from TARN_TEST_UPDATE_PASS_MS).
boost::asio::awaitable<void> update_loop(UpdateTaskHooks hooks);

// One pass over `home`, at `now_ms`.
boost::asio::awaitable<void> update_pass(std::filesystem::path home, int64_t now_ms, UpdateTaskHooks hooks);

// The ledger with one more attempt at (component, version): that entry's count goes up, or a new
// one is appended; the oldest go once there are more than 50.
void update_attempt_count(std::vector<UpdateAttempt>& attempts, const std::string& component,
                          const std::string& version, int64_t now_ms);

// `update-attempts.json`: pretty, no final line feed, through "update-attempts.json.tmp".
Result<void> update_attempts_write(const std::filesystem::path& home, const std::vector<UpdateAttempt>& attempts);

// Writes a console answer to `path` pretty-printed with a final line feed, through the name with
// "json" turned into "json.tmp"; the directory is made first. The error reads "<path>: <why>".
Result<void> console_cache_write(const std::filesystem::path& path, const Json& answer);

}  // namespace tarn::update
