// Codex events to the Claude stream-json rows the session runtime reads: assistant rows (text,
// thinking, tool use), user rows carrying tool results, and the result row that closes a turn.
// Streamed text is held until the turn ends, so a turn gives one assistant text row. Not
// thread-safe: one decoder state per client, owned by its event loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tarn::session {

struct CodexDecoderState {
    std::string model_label = "codex";  // the session's model when one is set
    std::string pending_text;           // streamed and not yet emitted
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
