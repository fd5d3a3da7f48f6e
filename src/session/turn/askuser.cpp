/*
 * Turns the questions a session's agent asks into published state, and turns whatever closes them
 * into an answer line for the agent. A control request either gets an allow line at once or
 * becomes an open entry in the session's ledger, which is then published as `agentState` and given
 * a timer. An answer, a newer message or the timer takes the entry out under the table's lock, so
 * one closer wins; the line is sent and the ledger published after that lock is released.
 * Publishing holds the session's `ask_publish_order` lock from reading the ledger to the end of
 * the write. A separate loop does the same bookkeeping on a ledger of its own for dialogs that
 * arrive over a board channel.
 */
#include "session/turn/askuser.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "session/agent/feed.hpp"
#include "session/chatlog/notices.hpp"
#include "session/loophook/state.hpp"
#include "session/statewriter.hpp"
#include "session/turn/events.hpp"

namespace tarn::session {

namespace {

constexpr std::string_view kAskUserTool = "AskUserQuestion";

// Runs `fn` on the session's ledger (null when it has none) under the table's lock; `fn` must not
// block or await.
template <class F>
auto ledger_with(SessionManager& m, const std::string& session_id, F&& fn) {
    // The pointer given to `fn` is good only inside the call: once the lock is let go, another
    // task may change or remove the ledger. Callers therefore return copies or finished values.
    return m.tables.pending_requests.with_map([&](auto& map) {
        auto it = map.find(session_id);
        return fn(it == map.end() ? nullptr : &it->second);
    });
}

// Takes the open questions `take` picks out of the ledger and answers each with `reason`, in
// their order; the others stay open in theirs. One step under the lock, so a question is answered
// at most once whoever else is closing it.
template <class Pick>
std::vector<AnswerOutcome> ask_skip_where(SessionManager& m, const std::string& session_id, const std::string& reason,
                                          Pick&& take) {
    // One time serves the whole pass, so each question is judged by the same clock and those
    // closed together share a `completedAt`.
    const uint64_t now = now_ms();
    return ledger_with(m, session_id, [&](AskLedger* ledger) {
        std::vector<AnswerOutcome> out;
        if (!ledger) return out;
        std::vector<PendingAsk> kept;
        for (auto& ask : ledger->pending) {
            if (take(ask, now)) out.push_back(ask_answer(*ledger, ask, std::nullopt, std::nullopt, reason, now));
            else kept.push_back(std::move(ask));
        }
        // Replacing the list after the loop is sound because ask_answer changes `completed` and
        // `forget` but leaves `pending` to its caller.
        ledger->pending = std::move(kept);
        return out;
    });
}

// Logs and delivers each skipped question's line in order, then publishes when any was skipped.
asio::awaitable<void> ask_skips_deliver(ManagerHandle m, std::string session_id, std::vector<AnswerOutcome> skipped) {
    if (skipped.empty()) co_return;
    for (auto& s : skipped) {
        log_line(fmt::format("[tarnkit:ask] {}: {} {}", session_id, s.id, s.reason.value_or("")));
        // The result is ignored: the question has already left `pending`, so the publish below
        // must follow even when the agent could not be reached.
        co_await ask_deliver(m, session_id, std::move(s.line));
    }
    co_await ask_user_question(m, session_id);
}

}  // namespace

// Surrounding blanks are dropped before parsing, so " 5000 " gives 5000. An unset value, one that
// does not parse and "0" all give the default, so the result cannot be a zero that would skip a
// question at once.
uint64_t permission_timeout_ms(const std::optional<std::string>& value) {
    if (!value) return kAskTimeoutDefaultMs;
    auto ms = parse_u64_decimal(trim(*value));
    return ms && *ms > 0 ? *ms : kAskTimeoutDefaultMs;
}

// Starts from the agent's own input, or from {} when that is not an object, and adds a key only
// for a real answer. With input {"q":1}, answers {} and response " ok ", the result is
// {"q":1,"response":"ok"}; with a blank response too, the input comes back unchanged, which is how
// a skip looks to the agent.
Json ask_updated_input(const Json& input, const std::optional<Json>& answers,
                       const std::optional<std::string>& response) {
    Json out = input.is_object() ? input : Json::object();
    if (answers && answers->is_object() && !answers->empty()) out["answers"] = *answers;
    if (response) {
        const std::string_view trimmed = trim_unicode(*response);
        if (!trimmed.empty()) out["response"] = std::string(trimmed);
    }
    return out;
}

// Even a skipped question is sent as "allow"; the agent learns the difference from `updatedInput`
// alone. `request_id` must be the one from the control request, not the id the question is
// published under.
std::string claude_control_allow(std::string_view request_id, const Json& updated_input) {
    Json decision = Json::object();
    decision["behavior"] = "allow";
    decision["updatedInput"] = updated_input;
    Json response = Json::object();
    response["subtype"] = "success";
    response["request_id"] = request_id;
    response["response"] = std::move(decision);
    Json line = Json::object();
    line["type"] = "control_response";
    line["response"] = std::move(response);
    return json_compact(line);
}

// An id that finishes again loses its old record and becomes the newest. Ids pushed out at the
// front go to `forget`, since leaving them out of the next patch would not remove them from the
// document. With a full list, one new id moves exactly one old id there.
void ask_completed_push(AskLedger& ledger, std::string id, Json record) {
    std::erase_if(ledger.completed, [&](const auto& pair) { return pair.first == id; });
    ledger.completed.emplace_back(std::move(id), std::move(record));
    while (ledger.completed.size() > kAskCompletedKept) {
        ledger.forget.push_back(std::move(ledger.completed.front().first));
        ledger.completed.erase(ledger.completed.begin());
    }
}

// Stores the input as the agent sent it, without the answers. It leaves `pending` alone, so a
// caller may walk that list while recording, but must remove the entry itself.
void ask_record(AskLedger& ledger, const PendingAsk& ask, bool approved, const std::optional<std::string>& reason,
                uint64_t now) {
    Json record = Json::object();
    record["tool"] = ask.tool;
    record["arguments"] = ask.input;
    record["createdAt"] = ask.createdAt;
    record["completedAt"] = now;
    record["status"] = approved ? "approved" : "canceled";
    if (reason) record["reason"] = *reason;
    ask_completed_push(ledger, ask.id, std::move(record));
}

AnswerOutcome ask_answer(AskLedger& ledger, const PendingAsk& ask, const std::optional<Json>& answers,
                         const std::optional<std::string>& response, const std::optional<std::string>& reason,
                         uint64_t now) {
    Json updated = ask_updated_input(ask.input, answers, response);
    AnswerOutcome out;
    out.id = ask.id;
    // Read from the finished input, not from the arguments, so an empty answers object or a blank
    // response does not by itself count as an answer and the record becomes "canceled".
    out.answered = updated.contains("answers") || updated.contains("response");
    out.line = claude_control_allow(ask.request_id, updated);
    out.reason = reason;
    ask_record(ledger, ask, out.answered, reason, now);
    return out;
}

// Builds the patch value without changing the ledger; the caller clears `forget` once it has the
// value.
Json ask_agent_state(const AskLedger& ledger) {
    Json requests = Json::object();
    Json completed = Json::object();
    // The order of the three loops matters, as a later one overwrites the same id. An id that was
    // pushed out and then finished again keeps its record, and an id that was asked again ends as
    // open in `requests` instead of null.
    for (const auto& id : ledger.forget) {
        requests[id] = nullptr;
        completed[id] = nullptr;
    }
    for (const auto& [id, record] : ledger.completed) {
        requests[id] = nullptr;
        completed[id] = record;
    }
    for (const auto& ask : ledger.pending) {
        Json open = Json::object();
        open["tool"] = ask.tool;
        open["arguments"] = ask.input;
        open["createdAt"] = ask.createdAt;
        requests[ask.id] = std::move(open);
    }
    Json state = Json::object();
    state["requests"] = std::move(requests);
    state["completedRequests"] = std::move(completed);
    return state;
}

// Closes requests the document still shows open but this process does not hold. With "a" and "b"
// open in the metadata and `open_here` holding "b", the patch sets requests.a to null and
// completedRequests.a to a's members plus the canceled status, and does not mention "b".
std::optional<Json> agent_state_orphans_closed(const Json& metadata, const std::vector<std::string>& open_here,
                                               std::string_view reason, uint64_t now) {
    const Json* state = json_obj(metadata, "agentState");
    const Json* open = state ? json_obj(*state, "requests") : nullptr;
    if (!open) return std::nullopt;
    Json requests = Json::object(), completed = Json::object();
    for (const auto& [id, request] : open->items()) {
        // A request that is not an object, such as the null left by an earlier close, has nothing
        // to close.
        if (!request.is_object() || std::ranges::find(open_here, id) != open_here.end()) continue;
        Json record = request;
        record["completedAt"] = now;
        record["status"] = "canceled";
        record["reason"] = std::string(reason);
        requests[id] = nullptr;
        completed[id] = std::move(record);
    }
    if (requests.empty()) return std::nullopt;
    Json closed = Json::object();
    closed["requests"] = std::move(requests);
    closed["completedRequests"] = std::move(completed);
    Json patch = Json::object();
    patch["agentState"] = std::move(closed);
    return patch;
}

// `metadata` is a reference read after the first wait, so the caller must keep it alive until this
// task ends. The patch is returned as well as written, so that the caller can bring its own copy
// up to date.
asio::awaitable<std::optional<Json>> orphan_questions_close(ManagerHandle m, std::string session_id,
                                                            const Json& metadata, std::string reason) {
    // Held to the end of the write, so no publish of this session falls between reading the open
    // ids and writing. The lock is not reentrant: awaiting ask_user_question from here would never
    // finish.
    auto order = co_await m->tables.ask_publish_order.lock(session_id);
    auto open_here = ledger_with(*m, session_id, [](AskLedger* ledger) {
        std::vector<std::string> ids;
        if (ledger)
            for (const auto& ask : ledger->pending) ids.push_back(ask.id);
        return ids;
    });
    auto patch = agent_state_orphans_closed(metadata, open_here, reason, now_ms());
    if (!patch) co_return std::nullopt;
    log_line(fmt::format("[tarnkit:ask] {}: {} question(s) left open by an agent that is gone closed — {}", session_id,
                         (*patch)["agentState"]["requests"].size(), reason));
    // Written directly and not through session_touch_activity, so closing leftovers does not move
    // `lastActivityAt`.
    co_await session_doc_write_state(m, session_id, *patch, "questions.orphaned");
    co_return patch;
}

// Finds, removes and records the question in one step under the lock, so a second answer to the
// same id gets nothing. The line is only built here: the caller still has to deliver it and
// publish the ledger.
std::optional<AnswerOutcome> ask_answer_open(SessionManager& m, const std::string& session_id, const std::string& id,
                                             const std::optional<Json>& answers,
                                             const std::optional<std::string>& response) {
    const uint64_t now = now_ms();
    return ledger_with(m, session_id, [&](AskLedger* ledger) -> std::optional<AnswerOutcome> {
        if (!ledger) return std::nullopt;
        auto it = std::find_if(ledger->pending.begin(), ledger->pending.end(),
                               [&](const PendingAsk& p) { return p.id == id; });
        if (it == ledger->pending.end()) return std::nullopt;
        // Taken out before the erase, which would otherwise destroy the question that ask_answer
        // still reads.
        PendingAsk ask = std::move(*it);
        ledger->pending.erase(it);
        return ask_answer(*ledger, ask, answers, response, std::nullopt, now);
    });
}

// False means the agent did not get the line. The ledger is not touched either way, so a failed
// delivery does not reopen the question.
asio::awaitable<bool> ask_deliver(ManagerHandle m, std::string session_id, std::string line) {
    auto feeder = m->tables.feeders.get(session_id);
    if (!feeder || !*feeder) {
        log_line(fmt::format("[tarnkit:ask] {}: no agent process to answer — the question it asked died with it",
                             session_id));
        co_return false;
    }
    auto written = co_await feed_write(std::move(*feeder), std::move(line));
    if (!written) {
        log_line(fmt::format("[tarnkit:ask] {}: the answer did not reach the agent ({}) — its turn cannot continue, "
                             "so the question is being abandoned rather than left pending",
                             session_id, written.error().message));
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> ask_user_question(ManagerHandle m, std::string session_id) {
    auto order = co_await m->tables.ask_publish_order.lock(session_id);
    // The ledger is read after the wait for the order lock, so a publish that had to queue writes
    // the state of now, not of when it was called. `forget` is cleared in the same step that
    // copies it; an id pushed out later waits for the next publish.
    auto state = ledger_with(*m, session_id, [](AskLedger* ledger) -> std::optional<Json> {
        if (!ledger) return std::nullopt;
        Json value = ask_agent_state(*ledger);
        ledger->forget.clear();
        return value;
    });
    if (!state) co_return;
    Json patch = Json::object();
    patch["agentState"] = std::move(*state);
    co_await session_touch_activity(m, session_id, std::move(patch));
}

// The id to answer and the id to publish may differ: with request_id "r1" and tool_use_id "t9",
// the question is shown as "t9" while the line to the agent names "r1". Without a tool use id,
// "r1" serves for both.
asio::awaitable<void> control_request_answer(ManagerHandle m, std::string session_id, Json request_line) {
    const std::string request_id = json_str(request_line, "request_id").value_or("");
    const Json* request = json_obj(request_line, "request");
    const std::string tool = request ? json_str(*request, "tool_name").value_or("") : "";
    std::string question_id = request ? json_str(*request, "tool_use_id").value_or(request_id) : request_id;
    Json input = Json::object();
    if (const Json* given = request ? json_obj(*request, "input") : nullptr) input = *given;

    // Any other tool is allowed at once with its input as given, and nothing is recorded or
    // published.
    if (tool != kAskUserTool) {
        co_await ask_deliver(m, session_id, claude_control_allow(request_id, ask_updated_input(input, {}, {})));
        co_return;
    }
    auto directory = session_directory(*m->live, session_id);
    // A session with an active loop goal is not left blocked on a person: the question goes back
    // unanswered and a notice says so. When no directory is known, the question is treated as an
    // ordinary one.
    if (directory && loop_goal_active(*directory, session_id)) {
        co_await ask_deliver(m, session_id, claude_control_allow(request_id, ask_updated_input(input, {}, {})));
        co_await session_notice_post(m, session_id, std::string(kAskLoopSkippedNotice), "warning");
        co_return;
    }

    PendingAsk ask{request_id, question_id, std::move(input), now_ms()};
    // Recorded before the publish, which reads the ledger. A request repeating an open id replaces
    // it and moves to the end, so one id is never open twice here.
    m->tables.pending_requests.update(session_id, [&](AskLedger& ledger) {
        std::erase_if(ledger.pending, [&](const PendingAsk& p) { return p.id == ask.id; });
        ledger.pending.push_back(ask);
    });
    log_line(fmt::format("[tarnkit:ask] {}: the agent is asking the user a question ({}) — the turn is blocked until "
                         "it is answered, skipped, or a new message arrives",
                         session_id, question_id));
    co_await ask_user_question(m, session_id);
    const char* env = std::getenv("TARNKIT_PI_PERMISSION_TIMEOUT_MS");
    const uint64_t timeout = permission_timeout_ms(env ? std::optional<std::string>(env) : std::nullopt);
    asio::co_spawn(runtime().io(), ask_timeout_task(m, session_id, timeout), asio::detached);
}

asio::awaitable<void> ask_questions_skip(ManagerHandle m, std::string session_id) {
    auto skipped = ask_skip_where(*m, session_id, std::string(kAskSkippedByMessage),
                                  [](const PendingAsk&, uint64_t) { return true; });
    co_await ask_skips_deliver(m, std::move(session_id), std::move(skipped));
}

// Holds the manager weakly, so a sleeping timer does not keep it alive. The timer is not tied to
// one question: it skips whatever has reached the age by then. With a 60000 ms limit and questions
// at 0 and 20000, the first timer sees ages of 60000 and 40000 and closes just the first; the
// second question's own timer closes the other.
asio::awaitable<void> ask_timeout_task(std::weak_ptr<SessionManager> weak, std::string session_id,
                                       uint64_t timeout_ms) {
    co_await sleep_for(std::chrono::milliseconds(timeout_ms));
    auto m = weak.lock();
    if (!m) co_return;
    auto skipped = ask_skip_where(*m, session_id, std::string(kAskSkippedByTimer),
                                  [&](const PendingAsk& ask, uint64_t now) {
                                      // A clock set back gives age 0 instead of wrapping to a huge
                                      // number that would close the question early.
                                      const uint64_t age = now > ask.createdAt ? now - ask.createdAt : 0;
                                      return age >= timeout_ms;
                                  });
    co_await ask_skips_deliver(m, std::move(session_id), std::move(skipped));
}

// Unlike a skip, this sends the agent nothing: the questions are recorded as canceled and the user
// gets a notice. The count returned is 0 when none were open, and then nothing is posted or
// published.
asio::awaitable<size_t> question_expired_notice(ManagerHandle m, std::string session_id, std::string reason) {
    const uint64_t now = now_ms();
    const size_t closed = ledger_with(*m, session_id, [&](AskLedger* ledger) -> size_t {
        if (!ledger) return 0;
        for (const auto& ask : ledger->pending) ask_record(*ledger, ask, false, reason, now);
        const size_t n = ledger->pending.size();
        ledger->pending.clear();
        return n;
    });
    if (closed == 0) co_return 0;
    log_line(fmt::format("[tarnkit:ask] {}: {} unanswered question(s) abandoned — {}", session_id, closed, reason));
    co_await session_notice_post(m, session_id, std::string(kAskAbandonedNotice), "warning");
    co_await ask_user_question(m, session_id);
    co_return closed;
}

asio::awaitable<void> agent_request_board_task(ManagerHandle m, std::string session_id,
                                               std::shared_ptr<BoardChannel> events) {
    // This ledger is the board's own: the dialogs it shows are answered by the agent's adapter, not
    // through the shared question table.
    AskLedger board;
    for (;;) {
        // An error on the channel, such as its closing, ends the loop. Each write below is awaited
        // before the next event is taken, so this task's states go out in order.
        auto [ec, event] = co_await events->async_receive(tarn::as_tuple);
        if (ec) break;
        const uint64_t now = now_ms();
        if (auto* opened = std::get_if<BoardRequest>(&event)) {
            std::erase_if(board.pending, [&](const PendingAsk& p) { return p.id == opened->id; });
            // The id also fills the place of the request id, since no control line is built from
            // this ledger.
            board.pending.push_back({opened->id, opened->id, std::move(opened->arguments), now, opened->tool});
        } else {
            auto& ended = std::get<BoardResolution>(event);
            auto it = std::find_if(board.pending.begin(), board.pending.end(),
                                   [&](const PendingAsk& p) { return p.id == ended.id; });
            Json record = Json::object();
            if (it != board.pending.end()) {
                record["tool"] = it->tool;
                record["arguments"] = std::move(it->input);
                record["createdAt"] = it->createdAt;
                board.pending.erase(it);
            } else {
                // A resolution whose request is not open still gets a record, with empty arguments
                // and no `createdAt`.
                record["tool"] = kAskUserTool;
                record["arguments"] = Json::object();
            }
            record["completedAt"] = now;
            // The status is taken as the event gives it, not reduced to approved or canceled as in
            // ask_record.
            record["status"] = ended.status;
            if (ended.reason) record["reason"] = *ended.reason;
            if (ended.answer) record["answer"] = *ended.answer;
            ask_completed_push(board, ended.id, std::move(record));
        }
        Json state = ask_agent_state(board);
        board.forget.clear();
        Json patch = Json::object();
        patch["agentState"] = std::move(state);
        co_await session_touch_activity(m, session_id, std::move(patch));
    }
    // The agent is gone: nothing can answer what it left open, so it is closed, not left pending.
    if (board.pending.empty()) co_return;
    const uint64_t now = now_ms();
    const std::string reason(kQuestionAgentExited);
    for (const auto& ask : board.pending) ask_record(board, ask, false, reason, now);
    log_line(fmt::format("[tarnkit:ask] {}: {} unanswered question(s) abandoned — {}", session_id,
                         board.pending.size(), reason));
    // Cleared before the state is built: ask_agent_state writes open questions last, so entries
    // still in `pending` would show as open again over the nulls of their finished records.
    board.pending.clear();
    Json patch = Json::object();
    patch["agentState"] = ask_agent_state(board);
    co_await session_touch_activity(m, session_id, std::move(patch));
}

}  // namespace tarn::session
