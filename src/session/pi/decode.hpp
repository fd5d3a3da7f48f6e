// Turning a Pi agent's rpc events into the Claude stream-json rows the session's pump reads: one
// assistant row per content block, one tool-result row per tool call (pi reports a finished tool
// twice; the transcript gets it once per turn), and the row that ends a turn (success, aborted, or
// the error of its last model call). Also the model entries of pi's model list. Not thread-safe:
// one PiTurnState belongs to one event loop.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tarn::session {

// Where a turn stands as pi's events tell it. Pi ends every run with `agent_end`, and a run whose
// model call failed may be followed by pi's own retry (`auto_retry_start`, then a new run) or, for
// a refusal for size, by a compaction that tries again: those runs are one turn.
enum class PiRun {
    idle,        // no run, or the turn has ended
    running,     // `agent_start` seen
    checking,    // a failed run ended; waiting for pi to say whether it tries again
    retrying,    // pi is trying again: the next run's end ends the turn
    compacting,  // pi compacts after a refusal for size; `compaction_end` says whether it tries again
};

struct PiTurnState {
    std::string model = "pi";        // put on assistant rows; the last assistant message's model
    std::set<std::string> reported;  // tool-call ids given a tool-result row this turn
    PiRun run = PiRun::idle;
    // The error of the run's last model call; the turn's error unless a later attempt answers.
    std::optional<std::string> failed;
    // The id of the command sent after a failed run's end: pi answers it only after it has said
    // whether it tries again.
    std::string fence;
};

// {"type":"assistant","message":{"role":"assistant","model":…,"content":[block]}}
Json pi_assistant_row(const std::string& model, Json block);
// The text of a tool's output: a string itself, an array its parts' texts joined, an object its
// string `text`; none otherwise (and for an array with no text at all).
std::optional<std::string> pi_content_text(const Json& value);
// The tool-result row of a call, unless this turn already reported the id.
std::vector<Json> pi_tool_result_row(PiTurnState& st, const std::string& id, const Json& value, bool is_error);

// The rows of a "message_end" event (an assistant or tool-result message). A failed model call
// (`stopReason` "error") gives no row: its error is kept as the turn's until an attempt answers.
std::vector<Json> pi_message_end_rows(PiTurnState& st, const Json& event);
// The rows of a "tool_execution_end" event.
std::vector<Json> pi_tool_execution_rows(PiTurnState& st, const Json& event);
// Reads an `agent_end` event: its last assistant message says whether the run failed (pi reports a
// run that failed before any message only there).
void pi_agent_end_read(PiTurnState& st, const Json& event);
// The row that ends a turn: "turn_aborted" as an error, else the kept error of the last model call
// as "error_during_execution" ("pi error: …"), else "success"; the turn's state is reset.
Json pi_settle_row(PiTurnState& st, bool aborted);

// A model of pi's list as {"code","value","description"}; none without a text `id`.
std::optional<Json> pi_model_entry(const Json& model);

}  // namespace tarn::session
