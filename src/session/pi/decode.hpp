// Turning a Pi agent's rpc events into the Claude stream-json rows the session's pump reads: one
// assistant row per content block, one tool-result row per tool call (pi reports a finished tool
// twice; the transcript gets it once per turn), and the settle row that ends a turn. Also the
// model entries of pi's model list. Not thread-safe: one PiTurnState belongs to one event loop.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tarn::session {

struct PiTurnState {
    std::string model = "pi";        // put on assistant rows; the last assistant message's model
    std::set<std::string> reported;  // tool-call ids given a tool-result row this turn
};

// {"type":"assistant","message":{"role":"assistant","model":…,"content":[block]}}
Json pi_assistant_row(const std::string& model, Json block);
// The text of a tool's output: a string itself, an array its parts' texts joined, an object its
// string `text`; none otherwise (and for an array with no text at all).
std::optional<std::string> pi_content_text(const Json& value);
// The tool-result row of a call, unless this turn already reported the id.
std::vector<Json> pi_tool_result_row(PiTurnState& st, const std::string& id, const Json& value, bool is_error);

// The rows of a "message_end" event (an assistant or tool-result message).
std::vector<Json> pi_message_end_rows(PiTurnState& st, const Json& event);
// The rows of a "tool_execution_end" event.
std::vector<Json> pi_tool_execution_rows(PiTurnState& st, const Json& event);
// The row that ends a turn ("success", or "turn_aborted" as an error); the turn's tool ids are
// forgotten.
Json pi_settle_row(PiTurnState& st, bool aborted);

// A model of pi's list as {"code","value","description"}; none without a text `id`.
std::optional<Json> pi_model_entry(const Json& model);

}  // namespace tarn::session
