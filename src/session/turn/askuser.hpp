// Answering the agent's tool-permission requests, and the questions it asks the user. Every tool
// but `AskUserQuestion` is allowed at once with its input unchanged. A question becomes an open
// question of the session, published in its state document (`agentState`) for every viewer: the
// agent's turn stays blocked until the user answers or skips it, a new message is fed, its timer
// runs out, or the turn ends. Every way out closes it exactly once, with a reason both the agent
// and the user get. A session looping with the goal engine has no human to ask, so its questions
// are skipped at once.
// Thread-safe: the question table is edited only under its one lock, which is never held across a
// write to an agent or a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::session {

inline constexpr size_t kAskCompletedKept = 20;
inline constexpr uint64_t kAskTimeoutDefaultMs = 600000;

inline constexpr std::string_view kAskSkippedByMessage =
    "skipped — you sent a new message instead of answering, so the agent moved on";
inline constexpr std::string_view kAskSkippedByTimer =
    "skipped — nobody answered in time, so the agent was told to proceed without an answer";
inline constexpr std::string_view kAskAbandonedNotice =
    "The agent's turn ended while it was waiting for your answer, so its question can no longer be answered. Send "
    "a message to carry on.";
// Why a question an earlier daemon's agent left open is closed when this daemon starts.
inline constexpr std::string_view kAskRuntimeRestarted =
    "this machine's agent runtime restarted while the question was open, so the agent that asked it can no longer "
    "read an answer";
inline constexpr std::string_view kAskLoopSkippedNotice =
    "Question auto-skipped — a loop is running, so there is no human to ask. The agent was told to proceed as if "
    "the questions were skipped.";

// What answering one open question gives: its id, the control response line for the agent, the
// reason it was closed with (when any), and whether the updated input carries an answer.
struct AnswerOutcome {
    std::string id;
    std::string line;
    std::optional<std::string> reason;
    bool answered = false;
};

// The question timer from TARNKIT_PI_PERMISSION_TIMEOUT_MS: a positive whole number of
// milliseconds, else 600000.
uint64_t permission_timeout_ms(const std::optional<std::string>& value);

// The input the agent is told to run with: a copy of `input` (an empty object when it is not
// one), with `answers` when that is a non-empty object and `response` trimmed when not blank.
Json ask_updated_input(const Json& input, const std::optional<Json>& answers,
                       const std::optional<std::string>& response);

// The control response that lets a tool run with `updated_input`, as one compact JSON line
// (without its line end).
std::string claude_control_allow(std::string_view request_id, const Json& updated_input);

// Appends a finished record under `id`, replacing an older one of that id, and keeps the last 20;
// the ids pushed out go to `forget`.
void ask_completed_push(AskLedger& ledger, std::string id, Json record);
// Records `ask` as finished in the ledger ("approved" or "canceled", with the reason when given),
// replacing an older record of its id and keeping the last 20; the ids pushed out go to `forget`.
void ask_record(AskLedger& ledger, const PendingAsk& ask, bool approved, const std::optional<std::string>& reason,
                uint64_t now);
// Answers an open question the caller has already taken out of the ledger, and records it.
AnswerOutcome ask_answer(AskLedger& ledger, const PendingAsk& ask, const std::optional<Json>& answers,
                         const std::optional<std::string>& response, const std::optional<std::string>& reason,
                         uint64_t now);
// The `agentState` value of a ledger: forgotten ids as null, finished records, open questions.
Json ask_agent_state(const AskLedger& ledger);

// The questions a session's published `agentState` (in `metadata`) still shows open that are not
// open in `open_here`: the patch that closes each of them ("canceled", with `reason`), or nothing
// when there is none.
std::optional<Json> agent_state_orphans_closed(const Json& metadata, const std::vector<std::string>& open_here,
                                               std::string_view reason, uint64_t now);
// Closes in the session's document the questions of an agent that no longer runs, which no one
// could otherwise answer or close; answers the patch written (merged into nothing else).
asio::awaitable<std::optional<Json>> orphan_questions_close(ManagerHandle m, std::string session_id,
                                                            const Json& metadata, std::string reason);

// Takes the open question `id` out of the session's ledger and answers it with no reason, in one
// step under the table's lock; none when no open question has that id.
std::optional<AnswerOutcome> ask_answer_open(SessionManager& m, const std::string& session_id, const std::string& id,
                                             const std::optional<Json>& answers,
                                             const std::optional<std::string>& response);

// Hands `line` to the session's agent through its feeder; true when the agent's stdin writer took
// it. A missing feeder or a failed write is logged.
asio::awaitable<bool> ask_deliver(ManagerHandle m, std::string session_id, std::string line);

// Publishes the session's questions as {"agentState": …} in its state document; nothing when the
// session never had one. The ids forgotten since the last publish are written as null this once.
asio::awaitable<void> ask_user_question(ManagerHandle m, std::string session_id);

// Answers one can_use_tool control request that carries a `request_id`: allows it at once, or
// records the question, publishes it and arms its timer.
asio::awaitable<void> control_request_answer(ManagerHandle m, std::string session_id, Json request_line);

// A new message is about to be fed: every open question is skipped, its allow line written before
// the message's own frame, and the picture published. Nothing happens when none is open.
asio::awaitable<void> ask_questions_skip(ManagerHandle m, std::string session_id);

// The timer of one question: after `timeout_ms`, skips every open question of the session at least
// that old. It holds the manager weakly, so a manager that goes away is not kept for ten minutes.
asio::awaitable<void> ask_timeout_task(std::weak_ptr<SessionManager> m, std::string session_id, uint64_t timeout_ms);

// Closes the session's open questions when its turn is over (no answer is written: nobody waits
// for one), tells the user, publishes; the number closed.
asio::awaitable<size_t> question_expired_notice(ManagerHandle m, std::string session_id, std::string reason);

// The events of an agent that keeps its own dialogs: one opened, or one ended with its status.
struct BoardRequest {
    std::string id;
    std::string tool;
    Json arguments;
};
struct BoardResolution {
    std::string id;
    std::string status;
    std::optional<std::string> reason;
    // What the dialog was answered with ("true"/"false" for a confirmation, the value otherwise);
    // none when it was cancelled.
    std::optional<std::string> answer;
};
using BoardEvent = std::variant<BoardRequest, BoardResolution>;
using BoardChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, BoardEvent)>;

// Publishes such an agent's dialogs in the same `agentState` shape, from a ledger of its own, after
// every event (a finished dialog's record carries its `answer` when it had one); ends when the
// channel closes.
asio::awaitable<void> agent_request_board_task(ManagerHandle m, std::string session_id,
                                               std::shared_ptr<BoardChannel> events);

}  // namespace tarn::session
