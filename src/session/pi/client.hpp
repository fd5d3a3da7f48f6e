// The client side of a Pi agent in rpc mode: the shared handle of one pi process (`PiClient`), its
// commands with their awaited replies, and the tasks around the process: the event loop that
// completes commands and turns pi's events into Claude stream-json rows, the prompt task that
// runs the session's queued messages one turn at a time (through the shared pump of
// session/agent/rpc), the stdin writer, the stderr logger, and the extension dialogs, answered at
// once or after the user's decision.
// Thread-safe: every table of the client has its own lock, held for one lookup, insert, removal or
// swap, never across a wait; the id counter and the aborted flag are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/sockets/wiresock.hpp"
#include "platform/process.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/lines.hpp"
#include "session/agent/rpc.hpp"
#include "session/pi/decode.hpp"
#include "session/turn/askuser.hpp"
#include "session/turn/eventloop.hpp"

namespace tarn::session {

inline constexpr size_t kPiLineCapacity = 64;
inline constexpr size_t kPiQuestionCapacity = 16;
inline constexpr std::chrono::seconds kPiStateLimit{30};
inline constexpr std::chrono::seconds kPiSwitchLimit{60};
inline constexpr std::chrono::seconds kPiPromptLimit{60};
inline constexpr std::chrono::seconds kPiModelsLimit{30};
inline constexpr std::chrono::seconds kPiSetModelLimit{30};

// TARNKIT_PI_COMMAND when set and not empty (used whole), else "pi".
std::string pi_command();

using PiLineChannel = AgentFrameChannel;
using PiTurnDone = AgentTurnDone;

// The user's decision on an extension dialog.
struct PiDecision {
    enum Kind { allow, allow_text, deny } kind = allow;
    std::string text;  // allow_text
};
// A waiting dialog's slot: a decision, or closed (the dialog is cancelled).
using PiWaiter = mesh::Slot<PiDecision>;

// The parts shared by every task and table holding one pi process. Going away closes the line
// and question channels, so the writer and the question relay end with the last holder.
class PiClient {
public:
    PiClient(std::shared_ptr<PiLineChannel> lines, std::shared_ptr<BoardChannel> questions, bool read_only);
    ~PiClient();
    PiClient(const PiClient&) = delete;
    PiClient& operator=(const PiClient&) = delete;

    const std::shared_ptr<PiLineChannel> lines;
    const std::shared_ptr<BoardChannel> questions;  // may be empty
    const bool read_only;                           // the session's mode was "read-only" or "plan"
    std::atomic<uint64_t> next_id{1};
    std::atomic<bool> aborted{false};

    // Its commands and running turn; every command fails with "pi exited" once the process is gone.
    AgentCalls calls{"pi exited"};
    // The process is gone: every pending command fails, every dialog is cancelled and the running
    // turn ends as aborted. Whether a turn was still running (prompted and never settled).
    bool exited();

    // A dialog's waiter; an older one under the id is closed.
    void waiter_put(const std::string& id, std::shared_ptr<PiWaiter> w);
    std::shared_ptr<PiWaiter> waiter_take(const std::string& id);

    std::optional<std::string> session_file() const;
    void set_session_file(std::string path);

    // How the process ended and the last lines of its stderr, recorded before `exited`, so a start
    // that finds pi gone can say why.
    struct End {
        Result<plat::ExitStatus> status;
        std::vector<std::string> stderr_tail;
    };
    void end_set(End e);
    std::optional<End> end() const;

private:
    mutable std::mutex file_mu_;
    std::optional<End> end_;
    AgentWaiters<PiWaiter> waiters_;
    std::optional<std::string> session_file_;
};

// The command frame: `id`, `type`, then the members of `members` when it is an object.
Json pi_command_frame(const std::string& id, const std::string& type, const Json& members);
// The `prompt` command that opens (or steers) a turn with `text`, as one line: the compact form of
// its frame {"id", "type": "prompt", "message", "streamingBehavior": "steer"}.
std::string pi_prompt_line(std::string_view id, std::string_view text);
// Sends the command and waits at most `limit` for its reply's `data`. Errors: "pi <type> timed
// out", "pi <type>: client dropped", "pi exited", or pi's own "pi <command>: <error>".
asio::awaitable<Result<Json>> pi_command_call(std::shared_ptr<PiClient> c, std::string type, Json members,
                                              std::chrono::steady_clock::duration limit);
// Queues a frame without an id, waiting for room; a closed channel drops it.
asio::awaitable<void> pi_frame_send(std::shared_ptr<PiClient> c, Json frame);

// The reply a `response` event carries: its `data` (null when absent), or "pi <command>: <error>".
AgentReply pi_reply_of(const Json& response);

// One line of pi's output; rows go to `rows`.
asio::awaitable<void> pi_line_handle(std::shared_ptr<PiClient> c, PiTurnState& st, std::string_view line,
                                     std::shared_ptr<AgentLineChannel> rows);

// Extension dialogs.
uint64_t pi_ui_timeout_ms();
// The first label holding a word of the allow (or deny) list, word by word; failing that the first
// label when allowing, none when denying.
std::optional<std::string> pi_ui_option_pick(const std::vector<std::string>& labels, bool allow);
// The question shown for a dialog request.
Json pi_ui_question(const std::string& method, const Json& request);
// The response frame and the completion's (answer, status) for a decision; none: cancelled.
struct PiUiOutcome {
    Json frame;
    std::optional<std::string> answer;
    std::string status;
};
PiUiOutcome pi_ui_outcome(const std::string& id, const std::string& method, const Json& request,
                          const std::optional<PiDecision>& decision);
asio::awaitable<void> pi_ui_request(std::shared_ptr<PiClient> c, Json event);
// Hands the decision to the dialog waiting under `id`; whether one was waiting.
bool pi_dialog_answer(PiClient& c, const std::string& id, PiDecision decision);

// The tasks of one pi process. The event loop ends its rows with agent_lines_finish.
asio::awaitable<void> pi_event_loop(std::shared_ptr<PiClient> c, std::shared_ptr<AgentLineReader> out,
                                    std::shared_ptr<AgentLineChannel> rows);
asio::awaitable<void> pi_prompt(std::shared_ptr<PiClient> c, std::shared_ptr<Feed> feed,
                                std::shared_ptr<AgentLineChannel> rows);
asio::awaitable<void> pi_stdin_writer(std::shared_ptr<PiLineChannel> lines, asio::posix::stream_descriptor in);
asio::awaitable<void> pi_stderr_logger(std::string session_id, std::shared_ptr<AgentLineReader> err,
                                       std::shared_ptr<StderrTail> tail = nullptr);

}  // namespace tarn::session
