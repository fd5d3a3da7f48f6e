// What the session keeps from the agent's output as it streams: the characters written since the
// last automatic summary, the tokens used over the last hour (a goal loop that overspends its
// hourly budget is stopped), the models that served the session, the folder the agent is busy in,
// and the round's tool calls with their outcomes. The pure pieces are separate so they can be
// checked on their own; `assistant_line_keep` runs them all for one line.
// Thread-safe: each table lock is held for one update; the file work happens outside the locks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "session/manager.hpp"
#include "session/tables.hpp"

namespace tarn::session {

// The characters of a line's agent output: a text content counts whole; an array of blocks counts
// each block's `text`, else its `thinking`, else the compact JSON of its `input`.
uint64_t assistant_output_chars(const Json& line);

// The tokens a line reports (input, output, cache creation and cache reads, saturating), from its
// message's `usage`, else the line's own.
uint64_t assistant_usage_tokens(const Json& line);

inline constexpr uint64_t kUsageWindowMs = 3'600'000;
// Drops the pairs older than an hour before `now_ms` and takes their tokens off the total.
void usage_window_prune(UsageWindow& window, uint64_t now_ms);
// Adds the tokens at `now_ms` (nothing when 0), prunes, and answers the total.
uint64_t usage_window_add(UsageWindow& window, uint64_t now_ms, uint64_t tokens);

// A budget as people read it: 999, 250k, 2M, 2.5M.
std::string token_budget_label(uint64_t budget);
// "token budget (<label> tokens/hour)"
std::string token_budget_reason(uint64_t budget);

// Puts `model` first in the list of served models (an array; anything else counts as empty),
// without repeats, at most 8. False, and the list untouched, when the model is "<synthetic>" or
// already first.
bool served_models_push(Json& list, std::string_view model);

// The folder labels the tool calls of `content` touch, one per call at most, in order: from a path
// member of the call's input, else a key of its `changes`, else a path-like word of its `command`
// that exists under `directory`.
std::vector<std::string> tool_touched_dirs(const Json& content, const std::string& directory);
// Appends the labels to the queue (kept to the last 8); answers the most frequent label when it
// changed along the way, none otherwise.
std::optional<std::string> touched_dirs_push(std::deque<std::string>& queue, const std::vector<std::string>& labels);

// The short description of a tool call: the first non-blank of its input's command, cmd,
// file_path, path, pattern, query, url, prompt, description, input or argv (a list joined with
// spaces); empty when there is none.
std::string tool_call_detail(const Json& input);
// The round's side of an assistant line's blocks: the last non-blank text, and every tool call.
void round_note_assistant(UserRound& round, const Json& content);
// The outcomes of a user line's tool results: failed when `is_error` is true, else ok; matched by
// tool-use id to the last call with it, or without an id to the first call still pending.
void round_note_results(UserRound& round, const Json& content);

// What an assistant line changed that the session's state document must show.
struct AssistantKept {
    std::optional<Json> servedModels;
    std::optional<std::string> touching;
    // The line started tool calls, so the channels' streams may have new rows to mirror.
    bool mirror = false;
};

// Everything kept from one assistant line except the document writes: output characters, the
// token window (logging and stopping an overspent goal loop in `directory`), the served models,
// the channels' progress rows, the touched folders and the round. An empty directory counts as none. Blocking: reads the loop config and probes the file system.
AssistantKept assistant_line_keep(SessionManager& m, const std::string& session_id,
                                  const std::optional<std::string>& directory, const Json& line, uint64_t now_ms);

// The outcomes a user line's tool results give the session's round; nothing without a round.
void user_line_keep(SessionManager& m, const std::string& session_id, const Json& line);

}  // namespace tarn::session
