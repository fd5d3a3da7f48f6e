// Reading a Claude CLI conversation file back as turns: which of its JSON lines are turns a
// person typed or the agent wrote, and their texts. The file is the CLI's own record, so lines
// of unknown shape are passed over, never an error.
// Thread-safe: the functions keep no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarn::session {

// The text of a transcript line's message: its `content` when a text with something left after
// trimming; the non-blank `text` members of its "text" elements joined with "\n" when an array;
// none otherwise.
std::optional<std::string> claude_line_text(const Json& line);

// Whether a transcript line is a turn the person typed: `type` "user", not side work, with text.
bool claude_line_is_user_turn(const Json& line);

// {turns: [{role, text, at}], summary: {turns, userTurns, agentTurns, startsWithUser}} of a whole
// transcript, in file order. Side work, other line types and lines without text are left out.
Json claude_transcript_turns(std::string_view text);

// The history reply of a session whose agent works in `workdir` under the conversation id
// `resume_id`: {ok: true, turns, summary}, or {ok: false, error} when there is no projects folder,
// no id, no file for it (found only through the safe lookup) or the file cannot be read. Blocking.
Json claude_transcript_history(const std::optional<std::filesystem::path>& projects, std::string_view workdir,
                               const Json& resume_id);

}  // namespace tarn::session
