// The session runtime's few touches of the loop engine: where a session's loop state lives and
// whether the session loops with the goal engine, the delivery of the engine's commands into the
// agent, whether a re-kick that landed during a verification still applies; and the small text
// routines the overflow detection and the steering context share (the figures of a provider's
// refusal, two ways of clipping a text, the size of a steering context).
// Thread-safe: plain functions with no state of their own; the readers never fail.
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

// Stops an active goal loop from the agent's side (a spent token budget): its state becomes
// inactive, phase "gave_up", with the reason and `ended_at` now. True when the loop was an active
// goal loop and the state was written; a loop of any other kind is left alone. Blocking.
bool loop_goal_give_up(const std::filesystem::path& directory, std::string_view session_id,
                       std::string_view reason);

// Whether a re-kick that was due while a verification ran still applies: none to go on, else the
// reason not to.
std::optional<std::string> rekick_verify_verdict(bool mid_turn, const std::optional<std::string>& phase,
                                                 std::optional<bool> active);

// The member's text, trimmed; none when absent or not text.
std::optional<std::string> json_member_text(const Json& object, std::string_view name);

// An object's `error` member when that is an object, else the object itself; none for a non-object.
std::optional<Json> api_error_object(const Json& value);

// The figures of a provider's refusal: how large the request was and the limit it broke.
enum class FigureMode { tokens, size };
struct LimitFigures {
    std::optional<uint64_t> used;
    std::optional<uint64_t> limit;
    bool operator==(const LimitFigures&) const = default;
};
LimitFigures limit_figures(std::string_view message, FigureMode mode);

// At most `max` characters (Unicode scalar values) kept: the first `max`, a line break and the
// marker naming how many were dropped from the end.
std::string clip_end(std::string_view text, size_t max);

// The characters of a steering context: each line counts its characters and one more, each of the
// other texts its characters.
uint64_t steer_context_size(const std::vector<std::string>& lines, const std::vector<std::string_view>& texts);

// Feeds a loop engine's command to the agent as a user message and marks the session running
// under `label`; true when delivered (also when there is no command). A failed write is logged and
// leaves the session's state untouched.
asio::awaitable<bool> goal_command_deliver(ManagerHandle m, std::string session_id, std::shared_ptr<Feeder> feeder,
                                           std::optional<std::string> command, std::string label);

}  // namespace tarn::session
