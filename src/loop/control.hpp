// Arming and stopping a session's loop from outside a turn: the `loop` member of `updateConfig`
// (start a loop, change its limits, switch auto pilot) and the stop a user's abort or a `loop` of
// null asks for. The loop files are written here; the notice, the goal feed and failure reports
// run as tasks of their own so that the caller's reply does not wait for an agent to start.
// Thread-safe: the handlers keep nothing between calls; file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::loop {

namespace asio = boost::asio;

struct LoopConfig {
    std::optional<std::string> task, until, oracle;
    uint64_t max_iterations = 20;
    std::optional<uint64_t> budget;  // tokens per hour
    bool steer = false;
    bool human = false;
};
LoopConfig loop_config_from_json(const Json& loop);
// budget.max_tokens_per_hour, else a top-level max_tokens_per_hour; 0 counts as none.
std::optional<uint64_t> loop_budget_from_json(const Json& loop);

// The three writes of an arm: loop.config.json, LOOP.md and a fresh loop-state.json.
Result<void> loop_files_arm(const std::filesystem::path& directory, const std::string& session_id,
                            const LoopConfig& config, uint64_t now);
// "⟳ Loop started — {task} · until {until} · max {n} turns".
std::string loop_start_notice(const LoopConfig& config);
// The goal to feed: from the loop object when it names a task or an until, else from the stored
// configuration.
std::optional<std::string> loop_goal_command(const Json& loop, const std::optional<Json>& stored);
// Sets `steer` and/or `human` in loop.config.json; false when there is no usable configuration.
Result<bool> loop_config_set_flags(const std::filesystem::path& directory, const std::string& session_id,
                                   std::optional<bool> steer, std::optional<bool> human);
std::string loop_start_no_agent_text(std::string_view reason);

// Acts on `updateConfig`'s `loop` member for a live session: null stops the loop; an object
// starts, re-limits or re-flags it.
asio::awaitable<void> loop_config_apply(session::ManagerHandle m, std::string session_id, std::string directory,
                                        Json loop);

// Cancels the session's loop, switches auto pilot off and tells the user why.
asio::awaitable<void> loop_stop(session::ManagerHandle m, std::string session_id, std::string directory,
                                std::string reason);

// Feeds a loop command to the session's agent (starting it when needed) with `label`; true when
// delivered. A missing folder or an agent that cannot start is told to the user.
asio::awaitable<bool> loop_command_feed(session::ManagerHandle m, std::string session_id, std::string directory,
                                        std::string command, std::string label);

}  // namespace tarn::loop
