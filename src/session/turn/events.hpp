// What one line of an agent's stream-json output means to the session: its kind, the chat row it
// becomes (row id and row), the steps the event loop runs for it, at a turn's end and at the end of
// the stream, and the loop's fixed texts. The event loop does the I/O; everything here is a pure
// function. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/claude/start.hpp"

namespace tarn::session {

enum class ClaudeLineKind {
    tool_permission,  // a control request asking whether a tool may run
    other_control,
    assistant,
    user,
    result,
    system,
    rate_limit,
    other,
};

// The line with white space trimmed at both ends, parsed; nothing for a blank line or one that is
// not JSON (both are dropped without a trace).
std::optional<Json> agent_line_parse(std::string_view line);

ClaudeLineKind claude_line_kind(const Json& line);

// 12 lower-case hex digits: the low 48 bits of the 64-bit FNV-1a hash of the compact JSON of the
// line's `message` member, or of the whole line when it has none, members in received order.
std::string agent_row_hash(const Json& line);

// "<prefix>-<hash>": the prefix is the line's `message.id`, else its `uuid`, else its `id` (each a
// text), else `fresh_prefix()`, which is called only then. A repeated message under the same
// prefix gets the same id, so the log stores it once.
std::string agent_row_id(const Json& line, const std::function<std::string()>& fresh_prefix);

// The agent row stored for an assistant, user or rate-limit line:
// {"role": "agent", "content": {"type": "output", "data": line}}, where an object line without a
// `uuid` member gets `uuid` = the row id as its last member.
Json agent_row(Json line, std::string_view row_id);

// An agent line's chat entry as it is stored: its row id (agent_row_id) and the compact text of
// chat_entry_build(id, none, created_at, agent_row(line, id)) with `answering`, when given, as the
// row's last member. The same bytes as that entry written out, made without building it, and the
// line's `message` written once for both the hash and the entry. The text is the writer's refusal
// when the line holds a text that is not UTF-8.
struct AgentEntryText {
    std::string id;
    Result<std::string> text;
};
AgentEntryText agent_entry_text(const Json& line, const std::function<std::string()>& fresh_prefix,
                                uint64_t created_at, std::optional<uint64_t> answering);

// The patch {"claudeResumeId": …} of a system line with a non-empty text `session_id`, and
// {"slashCommands": […]} of one whose `slash_commands` is an array.
std::optional<Json> system_resume_patch(const Json& line);
std::optional<Json> system_slash_commands_patch(const Json& line);

// The work the event loop does, one named step at a time; the tables below give the order.
enum class AgentLoopStep {
    log_missing_request_id,        // a permission request the agent cannot be answered for
    answer_permission_request,     // hand the request to the permission handler and wait
    post_agent_row,                // row id, row, answering stamp, entry, seal and append
    assistant_bookkeeping,         // output bookkeeping of an assistant line
    tool_result_statuses,          // tool-result statuses of a user line
    write_resume_id,               // system_resume_patch
    write_slash_commands,          // system_slash_commands_patch
    copy_user_rounds,              // the session's user round, kept for the handoff
    expire_question_turn_ended,    // kQuestionTurnEnded
    turn_result,                   // stop notice, turn error, context-overflow recovery
    clear_mid_turn,
    release_channel_reply,
    wake_turn_waiters,
    write_idle,                    // {"lifecycleState": "idle"}, which runs the idle edge
    end_of_turn_handoff,           // when the session has a working directory
    release_held_compaction,       // post the held compaction notice, if any
    expire_question_agent_exited,  // kQuestionAgentExited
    drop_turn_end_notice,          // take the owed stop notice and drop it
};

// The steps of one parsed line, after its compaction notices, with the line's effect on the
// flags applied. A result line's steps end with the turn-end steps.
std::vector<AgentLoopStep> agent_line_steps(const Json& line, ClaudeLineKind kind, EventLoopFlags& flags);
// The turn-end steps, in order.
std::span<const AgentLoopStep> agent_turn_end_steps();
// The steps when the line channel has ended, in order; the loop then ends with its flags.
std::span<const AgentLoopStep> agent_end_of_stream_steps();

// Why an open question is closed.
inline constexpr std::string_view kQuestionTurnEnded = "the turn ended before the question was answered";
inline constexpr std::string_view kQuestionAgentExited = "the agent process exited while the question was open";

// The log line of a permission request without a `request_id` (no line end).
std::string missing_request_id_line(std::string_view session_id);
// The log line when a loop ends with an error; `tag` is "agent", "codex" or "pi" (no line end).
std::string event_loop_ended_line(std::string_view tag, std::string_view session_id, std::string_view error);

// The compact JSON of a failed result line carrying `text` as its error, for an adapter whose turn
// cannot run: {"type": "result", "subtype": "error_during_execution", "is_error": true, "result": text}.
std::string claude_result_event(std::string_view text);

enum class DroppedPlace { start, middle, end };
// "…[{n} characters dropped from the {place}]…", put where a text was cut to fit.
std::string dropped_chars_marker(uint64_t n, DroppedPlace place);

}  // namespace tarn::session
