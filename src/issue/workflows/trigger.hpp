// The two event triggers of workflows in the daemon: a session of a project settling idle runs the
// project's `on: idle` workflows, and a message on a channel runs the workflows that name that
// channel, the message reaching their steps only through the environment (never the command
// line). Also the channel side's cooldown per project and channel name, and the start-up hook that
// hands the idle trigger to the session runtime.
// Thread-safe: the triggers keep no state and block their thread (run them on the blocking pool);
// the cooldown table's lock is held for one lookup and update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::issue {

namespace fs = std::filesystem;

inline constexpr uint64_t kChannelCooldownDefaultMs = 2'000;

// The enabled idle workflows of the root that have no `session` or this one, run one after
// another; the number run (a workflow already running is skipped and not counted).
size_t workflow_idle_trigger(const fs::path& root, const std::string& session_id);

// The enabled workflows of the root whose channel trigger is exactly `name`, each step given
// TARNKIT_CHANNEL, TARNKIT_CHANNEL_MESSAGE and TARNKIT_CHANNEL_FROM (empty without a sender); the
// number run.
size_t workflow_channel_trigger(const fs::path& root, const std::string& name, const std::string& text,
                                const std::optional<std::string>& from);

// TARNKIT_WORKFLOW_CHANNEL_COOLDOWN_MS, read now: trimmed unsigned milliseconds, 0 kept; the
// default when unset or unparsable.
uint64_t workflow_channel_cooldown_ms();

// True when `name` of `root` may fire at `now` (never fired, or at least `cooldown` ago), and then
// records `now` as its last firing; one process-wide table keyed by root, NUL, name.
bool workflow_channel_cooldown_take(const fs::path& root, std::string_view name, uint64_t now, uint64_t cooldown);

// What the channel service does after a message was delivered: for the channel's id and then its
// trimmed label (empty or repeated names skipped), each past its cooldown, starts
// workflow_channel_trigger on the blocking pool without waiting. The names started.
std::vector<std::string> workflow_channel_fire(const fs::path& root, std::string_view id, std::string_view label,
                                               const std::string& text, const std::optional<std::string>& from);

// Fills the session runtime's idle-workflow slot with workflow_idle_trigger. Called at daemon start.
void workflow_triggers_install();

}  // namespace tarn::issue
