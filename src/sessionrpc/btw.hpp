// Asking a Claude session about itself without sending it a turn: `btw` puts a side question to a
// forked one-shot run of the session's own conversation (`claude --print --resume <id>
// --fork-session`), and `regenerateSummary` has such a run state the session's topic and the
// project's purpose in two labelled lines, stored in the session's metadata and the project's
// `.tarnkit/project.json`. The session's own conversation and turn state are never touched.
//
// A forked run is bounded: at the limit its whole process group is killed and reaped, so a fork
// that runs with every permission never goes on unwatched.
// Thread-safe: the regeneration marker set is locked for one insert or erase at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/agent/env.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kForkLimit = std::chrono::seconds(180);

// The value of the first line that carries `label` (any letter case, anywhere in the line) followed,
// after optional white space, by ":" and a non-blank rest; that rest, trimmed.
std::optional<std::string> labelled_line_value(std::string_view text, std::string_view label);

// White space runs collapsed to one space, quotes, asterisks, backticks and spaces trimmed from
// both ends, cut to `limit` characters ("…" in the last place); none when nothing is left.
std::optional<std::string> one_line_preview(std::string_view text, size_t limit);

// Runs one forked Claude question: `argv` in `cwd` with stdin empty, this process's environment
// without CLAUDECODE and with `env` applied on top. The answer (its output, trimmed), or the
// text of why there is none. At `limit` the run's process group is killed and reaped.
asio::awaitable<Result<std::string>> side_question_run(std::vector<std::string> argv, std::filesystem::path cwd,
                                                       session::AgentEnv env, std::chrono::milliseconds limit);

// The forked run of the session's conversation `resume_id`, with at most `max_turns` agent turns.
asio::awaitable<Result<std::string>> fork_side_question(session::ManagerHandle m, std::string session_id,
                                                        std::string resume_id, std::string directory,
                                                        std::string prompt, int max_turns,
                                                        std::chrono::milliseconds limit = kForkLimit);

// {success:true, answer} or {success:false, error}; a session without a directory is an error.
asio::awaitable<Result<Json>> session_btw(session::ManagerHandle m, std::string session_id, Json params);
// {success:true, topic, projectDescription} or {success:false, error}.
asio::awaitable<Result<Json>> session_regenerate_summary(session::ManagerHandle m, std::string session_id);

}  // namespace tarn::sessionrpc
