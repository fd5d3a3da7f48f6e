// Codex events to the Claude stream-json rows the session runtime reads: assistant rows (text,
// thinking, tool use), user rows carrying tool results, and the result row that closes a turn.
// Streamed text is held until the turn ends, so a turn gives one assistant text row, unless it
// outgrows the bound of one line of agent output: then each full piece goes out as a row of its
// own. Not thread-safe: one decoder state per client, owned by its event loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace tarn::session {

// The most streamed text held for one row (the bound of one line of agent output).
inline constexpr size_t kCodexPendingTextMax = size_t(64) << 20;

struct CodexDecoderState {
    std::string model_label = "codex";  // the session's model when one is set
    std::string pending_text;           // streamed and not yet emitted
    size_t pending_cap = kCodexPendingTextMax;
    // The pieces of the current message already emitted (length and hash of each), so the whole
    // message that follows its deltas writes only what they did not.
    std::vector<std::pair<size_t, size_t>> emitted;
};

enum class CodexTurnOutcome { completed, aborted, failed };

// The rows one event (an object with a string `type`) gives; most often none or one.
std::vector<Json> codex_event_to_transcript(CodexDecoderState& st, const Json& event);
// The rows that close a turn: the held text, when any, then the result row.
std::vector<Json> codex_turn_end_rows(CodexDecoderState& st, CodexTurnOutcome outcome,
                                      const std::string& failure = {});
// The failure text of a finished turn or event from its `error` member; nothing when it has none.
std::optional<std::string> codex_turn_failure_text(const Json& holder);

// `message`, `text`, the texts of a `content` array, `delta`, `delta.text`: the first that applies.
std::string codex_event_text(const Json& event);
// A number as its decimal text, a string as it is, anything else as "".
std::string codex_call_id(const Json* v);
// The string elements of an array run together; other elements skipped.
std::string json_strings_concat(const Json& arr);

}  // namespace tarn::session
