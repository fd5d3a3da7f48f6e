// A session's loop files as the session runtime touches them: where the loop folder lives, the
// state file `loop-state.json` (read, locked change, whether the session loops with the goal
// engine, giving up), the token budget of its config; and the delivery of the engine's commands
// into the agent.
// Thread-safe: the readers never fail; a change holds the state file's lock for one update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// <directory>/.tarnkit/<session id>/loop
std::filesystem::path session_loop_dir(const std::filesystem::path& directory, std::string_view session_id);

// The parsed `loop-state.json` of the session's loop folder; none when it is missing, unreadable or
// not JSON, and for a session id that is not one plain path component.
std::optional<Json> loop_state_read(const std::filesystem::path& directory, std::string_view session_id);

// Writes the value pretty-printed (two-space indent) to `path`, making the parent folders first.
// The bytes go to a flushed temporary beside it that is renamed into place, so a crash mid-write
// leaves the old state rather than a torn file that would read as no loop at all.
Result<void> json_write_pretty(const std::filesystem::path& path, const Json& value);

// One read-modify-write of the session's `loop-state.json` under the file's lock, so that a writer
// that read the state earlier never writes over a change made meanwhile (a stop, a re-arm): `change`
// gets the state as it is now (an object) and returns whether to write it back. None when there is
// no state (nothing is written, no lock is made); else whether it was written, or the error.
std::optional<Result<bool>> loop_state_change(const std::filesystem::path& directory, std::string_view session_id,
                                              const std::function<bool(Json&)>& change);

// Clears the re-kick recorded for a turn the daemon is sending (or chose not to send) itself: the
// due mark and the text, only while the state still holds `text` (a later settle, stop or re-arm is
// left alone). True when it was cleared. Blocking.
bool loop_rekick_sent_clear(const std::filesystem::path& directory, std::string_view session_id,
                            const std::string& text);

// True only when the loop state exists, its `active` is true and its `engine` is "goal".
bool loop_goal_active(const std::filesystem::path& directory, std::string_view session_id);

// The hourly token budget of the session's loop (`budget.max_tokens_per_hour` of its
// loop.config.json); none when the file is missing, unreadable or not JSON, or the budget is
// absent or 0.
std::optional<uint64_t> loop_token_budget(const std::filesystem::path& directory, std::string_view session_id);

// The goal of the session's loop: its loop.config.json's `task`, else its `until`, trimmed; none
// when neither is a text that is not blank, or the file is missing, unreadable or not JSON. Kept
// with the budget and read again only after a change. Blocking.
std::optional<std::string> loop_goal_text(const std::filesystem::path& directory, std::string_view session_id);
// The goal as kept, when the kernel's change reports say the file has not changed since it was
// read (no system call); none when the disk must be asked, which loop_goal_text does.
std::optional<std::optional<std::string>> loop_goal_text_kept(const std::filesystem::path& directory,
                                                             std::string_view session_id);

// Stops an active goal loop from the agent's side (a spent token budget): its state becomes
// inactive, phase "gave_up", with the reason and `ended_at` now. True when the loop was an active
// goal loop and the state was written; a loop of any other kind is left alone. Blocking.
bool loop_goal_give_up(const std::filesystem::path& directory, std::string_view session_id,
                       std::string_view reason);

// Feeds a loop engine's command to the agent as a user message and marks the session running
// under `label`; true when delivered (also when there is no command). A failed write is logged and
// leaves the session's state untouched.
asio::awaitable<bool> goal_command_deliver(ManagerHandle m, std::string session_id, std::shared_ptr<Feeder> feeder,
                                           std::optional<std::string> command, std::string label);

}  // namespace tarn::session
