// The files of one loop and the readings every loop step shares: the state document's
// read-modify-write, the goal prompt composed from the configuration, whether a loop is durable,
// which session an oracle counts issues for, the machine-wide account-block marker, and the
// project root the issue store uses.
// Thread-safe: no state of its own. Every change of the state, and the account-block marker, is one
// read-modify-write under the file's lock (a stop landing while a check runs is never written
// over), and every write goes to a temporary file in the same folder that is renamed into place, so
// a crash never leaves a torn state that would read as "no loop".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::loop {

inline constexpr uint64_t kAccountBlockWindowMs = 21'600'000;  // six hours

// FNV-1a 64 of the bytes.
uint64_t fnv1a64(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ULL);

// <loop dir>/loop-state.json and the other two files of the folder.
std::filesystem::path loop_state_path(const std::filesystem::path& directory, std::string_view session_id);
std::filesystem::path loop_config_path(const std::filesystem::path& directory, std::string_view session_id);

// Re-reads the state under its lock and hands it to `change` when it is an object, then writes it;
// anything else parsed (an array, a number) is left as it is. Nothing when there is no state (no
// loop: nothing written); else the write's outcome. `session::loop_state_change` is the form whose
// change may decline to write.
std::optional<Result<void>> loop_state_update(const std::filesystem::path& directory, std::string_view session_id,
                                              const std::function<void(Json&)>& change);
// The state written whole (the arm), under the state's lock.
Result<void> loop_state_write(const std::filesystem::path& directory, std::string_view session_id, const Json& state);

// Removes next_rekick_at, pending_rekick and rekick_fed_at and sets quiet_turns to 0.
void loop_clear_deferred(Json& state);

// The goal prompt from the configuration's texts (each counted only when non-blank) and the turn
// limit (0 reads as 20).
std::string loop_goal_prompt(const std::optional<std::string>& task, const std::optional<std::string>& until,
                             const std::optional<std::string>& oracle, uint64_t limit);

// `tarn issue pending` as three consecutive words of the oracle.
bool oracle_is_issue_pending(const std::optional<std::string>& oracle);
// The configuration's boolean `durable`, else whether the oracle is the pending-issues command.
bool loop_is_durable(const Json& config);
// The session whose issues the oracle counts: --session=<id>, --session <id>, or --mine (the
// loop's own session); none otherwise.
std::optional<std::string> oracle_session_scope(const std::optional<std::string>& oracle,
                                                std::string_view session_id);
// The configured turn limit: a non-negative integer `max_iterations`, else 20.
uint64_t loop_max_iterations(const Json& config);

// <state dir>/loop-account-block.json
std::filesystem::path account_block_path(const std::filesystem::path& state_dir);
// (until_ms, reason) of a marker whose end lies after now and at most six hours ahead.
std::optional<std::pair<uint64_t, std::string>> account_block_read(const std::filesystem::path& state_dir,
                                                                   uint64_t now);

// Publishes the machine-wide account block until `until_ms` under the marker's lock, unless a
// marker already in force (ending after now, at most six hours ahead) ends at or after it: the later
// end always stays. The end in force after the call, or the error.
Result<uint64_t> account_block_publish(const std::filesystem::path& state_dir, uint64_t until_ms,
                                       std::string_view reason, std::string_view by, uint64_t now);

}  // namespace tarn::loop
