// The event loop of one running agent: reads the agent's output line by line (stream-json) and
// turns each line into chat rows, notices, state-document members and table entries; settles the
// session idle at each turn's end and closes what the agent left open when the stream ends. One
// task per agent process; lines are handled one at a time, in order.
// Thread-safe: the loop holds no lock between lines; the tables it touches are locked per update.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/claude/start.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The agent's output lines, from the stdout pump (or an adapter) to the loop. It ends when an
// error code arrives or the channel is closed. Closing drops the lines still buffered, so a
// producer ends it with `agent_lines_finish` after its last line.
// An item is a line as the agent wrote it, or a row its reader has already built (Pi, Codex),
// which the loop takes as it is rather than reading it back from text.
struct AgentLine {
    std::string text;
    std::optional<Json> row;
    // The length of the agent's line it came from, which decides where the row's work runs.
    size_t size = 0;
    AgentLine() = default;
    AgentLine(std::string line) : text(std::move(line)), size(text.size()) {}
    AgentLine(Json built, size_t line_size) : row(std::move(built)), size(line_size) {}
};
using AgentLineChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, AgentLine)>;
inline constexpr size_t kAgentLineCapacity = 256;

// The line a turn pump (Pi, Codex) puts among the rows it forwards when it takes a stored message
// into a turn: the rows before it answer the earlier message, the rows after it this one. No
// agent output line starts with its first byte, a control character.
std::string answering_mark(uint64_t seq);
// The seq such a line carries; none for any other line.
std::optional<uint64_t> answering_mark_seq(std::string_view line);

// Queues the end of the output behind the lines already sent; completes once it is queued, or at
// once when the loop has already stopped reading.
asio::awaitable<void> agent_lines_finish(std::shared_ptr<AgentLineChannel> lines);

// The loop itself: (lastTurnFinished, producedOutput) when the channel ends, or the error of a
// chat entry that could not be serialised.
asio::awaitable<Result<EventLoopFlags>> claude_event_loop(ManagerHandle m, std::string session_id,
                                                          std::shared_ptr<AgentLineChannel> lines);
// The task the starts run: the loop, and on its error one "[tarnkit:{tag}] pump {id} ended: {error}"
// line and (false, false). `tag` is "agent", "codex" or "pi".
asio::awaitable<EventLoopFlags> event_loop_task(ManagerHandle m, std::string session_id,
                                                std::shared_ptr<AgentLineChannel> lines, std::string tag);

// A caller that waits for the session's current turn to end registers here and awaits the signal.
std::shared_ptr<TurnSignal> turn_waiter_add(SessionManager& m, const std::string& session_id);
// Signals and removes every waiter of the session, in order (gone ones skipped); whether the
// session had an entry.
bool turn_waiters_wake(SessionManager& m, const std::string& session_id);

// The error text of a result line, when `is_error` is true: `result`, else `error`, else a text
// naming `subtype`, else "the agent ended this turn with an error it did not describe".
std::optional<std::string> claude_turn_error(const Json& result_line);

}  // namespace tarn::session
