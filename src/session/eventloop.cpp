/*
 * Reads an agent's output lines from a channel and turns each into an ordered list of steps, such
 * as posting rows, updating session state, reporting turn errors and waking waiters. Each step is
 * awaited before the next, and another line is taken only when all are done, so a session's work
 * keeps the order in which the agent wrote. LoopState carries flags and compaction state from line
 * to line. When the channel ends, a last list of steps runs with a null line.
 */
#include "session/eventloop.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/activity.hpp"
#include "session/agentevents.hpp"
#include "session/askuser.hpp"
#include "session/bookkeeping.hpp"
#include "session/compaction.hpp"
#include "session/message.hpp"
#include "session/notices.hpp"
#include "session/overflow.hpp"
#include "session/replyseal.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace {

// Hooks of the work that later lands here; each does nothing yet.

// Running facts kept from an assistant line: output, token use, models, tools, directory, round.
// The table work, the loop config read and the path probes run on the blocking pool; the state
// document then shows what changed.
asio::awaitable<void> assistant_output_bookkeeping(ManagerHandle m, std::string sid, const Json& line) {
    std::optional<std::string> dir;
    if (auto d = session_directory(*m->live, sid)) dir = std::move(*d);
    const uint64_t now = now_ms();
    // The lambda captures by reference, which holds only because this coroutine stays suspended,
    // with its frame alive, until the pool has finished the work.
    AssistantKept kept = co_await run_blocking([&m, &sid, &dir, &line, now] {
        return assistant_line_keep(*m, sid, dir, line, now);
    });
    if (kept.servedModels) {
        Json patch = Json::object();
        patch["servedModels"] = std::move(*kept.servedModels);
        co_await session_touch_activity(m, sid, std::move(patch));
    }
    if (kept.touching) {
        Json patch = Json::object();
        patch["touching"] = std::move(*kept.touching);
        co_await session_touch_activity(m, sid, std::move(patch));
    }
}
// The tool-result statuses a user line completes.
asio::awaitable<void> tool_result_statuses(ManagerHandle m, std::string sid, const Json& line) {
    user_line_keep(*m, sid, line);
    co_return;
}
// Releases a reply the agent left in the session's outgoing channel mail.
asio::awaitable<void> chanrelease_reply_drop(ManagerHandle, std::string) { co_return; }
// Hands the finished turn to the loop engine.
asio::awaitable<void> end_of_turn_handoff(ManagerHandle, std::string, std::string /*directory*/,
                                          std::optional<std::string> /*result_text*/,
                                          std::optional<UserRound> /*round*/,
                                          std::optional<std::string> /*turn_error*/) {
    co_return;
}

// The stop notice the user's stop left, else the turn's error: posted, and `turn_errors` kept in
// step. Answers the turn's error, none when it ended cleanly or was stopped.
asio::awaitable<std::optional<std::string>> turn_result_notices(ManagerHandle m, std::string sid, const Json& line) {
    // Looked at before the line's own error, so a turn the user stopped gets a warning and is not
    // reported as failed, even if the line has `is_error` set.
    if (auto stop = turn_end_notice_take(*m, sid)) {
        co_await session_notice(m, sid, std::move(*stop), "warning");
        co_return std::nullopt;
    }
    auto error = claude_turn_error(line);
    if (!error) {
        m->tables.turn_errors.remove(sid);
        co_return std::nullopt;
    }
    // A copy, because the notice consumes its text while the error is still needed for the table,
    // the overflow check and the return value.
    std::string text = *error;
    co_await session_notice(m, sid, std::move(text), "error");
    m->tables.turn_errors.put(sid, *error);
    // A refusal for size would refuse every later turn too: repair the transcript and go on.
    if (auto overflow = overflow_detect(line, *error)) {
        co_await session_notice(m, sid, overflow_notice_text(*overflow), "error");
        co_await context_overflow_repair(m, sid);
    }
    co_return error;
}

asio::awaitable<void> compaction_notices_post(ManagerHandle m, const std::string& sid,
                                              std::vector<CompactionNotice> notices) {
    for (auto& n : notices) {
        log_line(compaction_log_line(sid, n.message));
        co_await session_notice_post(m, sid, std::move(n.message), std::move(n.level), std::move(n.details));
    }
}

asio::awaitable<Result<void>> agent_row_post(ManagerHandle m, const std::string& sid, const Json& line) {
    std::string id = agent_row_id(line, random_id10);
    Json row = agent_row(line, id);
    answering_stamp(*m, sid, row);
    Json entry = chat_entry_build(id, std::nullopt, now_ms(), std::move(row));
    // Serialization can be refused. Nothing has been posted by then, and the error ends the whole
    // loop, as this is the one step that returns a failure.
    auto text = json_compact_strict(entry);
    if (!text) co_return fail(text.error());
    co_await reply_seal_post(m, sid, std::move(*text), std::move(id));
    co_return Result<void>{};
}

asio::awaitable<void> idle_write(ManagerHandle m, const std::string& sid) {
    Json patch = Json::object();
    patch["lifecycleState"] = "idle";
    co_await session_touch_activity(m, sid, std::move(patch));
}

// What one loop keeps between its steps and lines.
struct LoopState {
    EventLoopFlags flags;
    CompactionTracker compaction;
    // What a result line leaves for its turn-end steps.
    struct {
        std::optional<UserRound> round;
        std::optional<std::string> error;
    } turn;
};

// One step of a line's work (or of the end of the stream, where `line` is null).
asio::awaitable<Result<void>> loop_step_run(ManagerHandle m, const std::string& sid, AgentLoopStep step,
                                            const Json& line, LoopState& state) {
    switch (step) {
        case AgentLoopStep::log_missing_request_id:
            log_line(missing_request_id_line(sid));
            break;
        case AgentLoopStep::answer_permission_request:
            co_await control_request_answer(m, sid, line);
            break;
        case AgentLoopStep::post_agent_row:
            co_return co_await agent_row_post(m, sid, line);
        case AgentLoopStep::assistant_bookkeeping:
            co_await assistant_output_bookkeeping(m, sid, line);
            break;
        case AgentLoopStep::tool_result_statuses:
            co_await tool_result_statuses(m, sid, line);
            break;
        case AgentLoopStep::write_resume_id:
            if (auto patch = system_resume_patch(line)) co_await session_touch_activity(m, sid, std::move(*patch));
            break;
        case AgentLoopStep::write_slash_commands:
            if (auto patch = system_slash_commands_patch(line))
                co_await session_touch_activity(m, sid, std::move(*patch));
            break;
        case AgentLoopStep::copy_user_rounds:
            // Kept by value, so a later change to the table does not reach the round that is
            // handed over at the end of the turn.
            state.turn.round = m->tables.user_rounds.get(sid);
            break;
        case AgentLoopStep::expire_question_turn_ended:
            co_await question_expired_notice(m, sid, std::string(kQuestionTurnEnded));
            break;
        case AgentLoopStep::turn_result:
            state.turn.error = co_await turn_result_notices(m, sid, line);
            break;
        case AgentLoopStep::clear_mid_turn:
            activity_set_mid_turn(sid, false, now_ms());
            break;
        case AgentLoopStep::release_channel_reply:
            co_await chanrelease_reply_drop(m, sid);
            break;
        case AgentLoopStep::wake_turn_waiters:
            turn_waiters_wake(*m, sid);
            break;
        case AgentLoopStep::write_idle:
            co_await idle_write(m, sid);
            break;
        case AgentLoopStep::end_of_turn_handoff:
            // A session without a known directory gets no hand-off. The round and the error were
            // left by earlier steps of the same line, so those steps must come before this one.
            if (auto dir = session_directory(*m->live, sid))
                co_await end_of_turn_handoff(m, sid, std::move(*dir), json_str(line, "result"),
                                             std::move(state.turn.round), std::move(state.turn.error));
            break;
        case AgentLoopStep::release_held_compaction: {
            auto held = compaction_notices_at_end(state.compaction);
            co_await compaction_notices_post(m, sid, std::move(held));
            break;
        }
        case AgentLoopStep::expire_question_agent_exited:
            co_await question_expired_notice(m, sid, std::string(kQuestionAgentExited));
            break;
        case AgentLoopStep::drop_turn_end_notice:
            // The stream is over, so no result line will come to post this notice. Taking it and
            // dropping it keeps it from showing at the end of some later turn.
            turn_end_notice_take(*m, sid);
            break;
    }
    co_return Result<void>{};
}

}  // namespace

// Sends the end as an error code through the channel itself, so lines queued earlier are still
// received first. The send may wait for room; with as_tuple a closed channel gives an error value
// here, not an exception.
asio::awaitable<void> agent_lines_finish(std::shared_ptr<AgentLineChannel> lines) {
    co_await lines->async_send(asio::error::eof, std::string(), tarn::as_tuple);
}

std::optional<std::string> claude_turn_error(const Json& line) {
    if (!line.is_object()) return std::nullopt;
    auto is_error = line.find("is_error");
    // Only the boolean true marks an error: a missing flag, false or the string "true" gives none.
    // The text then falls back from `result` to `error` to `subtype`; a line with just the subtype
    // "max_turns" gives "the agent ended this turn with `max_turns`".
    if (is_error == line.end() || !is_error->is_boolean() || !is_error->get<bool>()) return std::nullopt;
    if (auto r = json_str(line, "result")) return r;
    if (auto e = json_str(line, "error")) return e;
    if (auto s = json_str(line, "subtype")) return fmt::format("the agent ended this turn with `{}`", *s);
    return "the agent ended this turn with an error it did not describe";
}

// The caller must hold the returned pointer for as long as it waits, since the table keeps only a
// weak one; a waiter that gives up just drops it. The channel has room for one message, so a wake
// that comes before the waiter starts to receive is not lost.
std::shared_ptr<TurnSignal> turn_waiter_add(SessionManager& m, const std::string& session_id) {
    auto signal = std::make_shared<TurnSignal>(runtime().io(), 1);
    std::weak_ptr<TurnSignal> weak = signal;
    m.tables.turn_waiters.update(session_id, [&](auto& list) { list.push_back(weak); });
    return signal;
}

bool turn_waiters_wake(SessionManager& m, const std::string& session_id) {
    // Removing the list makes each registration good for one wake: a waiter must register again
    // for the next turn. True means a list was there, even if the waiters in it have since gone.
    auto waiters = m.tables.turn_waiters.remove(session_id);
    if (!waiters) return false;
    for (auto& weak : *waiters)
        if (auto signal = weak.lock()) signal->try_send(boost::system::error_code{});
    return true;
}

asio::awaitable<Result<EventLoopFlags>> claude_event_loop(ManagerHandle m, std::string session_id,
                                                          std::shared_ptr<AgentLineChannel> lines) {
    LoopState state;
    for (;;) {
        auto [ec, text] = co_await lines->async_receive(tarn::as_tuple);
        // Any error on receive ends the loop, be it the eof from agent_lines_finish or a closed
        // channel; the end-of-stream steps run either way.
        if (ec) break;
        auto parsed = agent_line_parse(text);
        // A line that does not parse is skipped whole and leaves the state as it was.
        if (!parsed) continue;
        const Json& line = *parsed;
        auto notices = compaction_notices_for_line(state.compaction, line);
        co_await compaction_notices_post(m, session_id, std::move(notices));
        // Cleared for every line, so the round and error of one result line cannot leak into the
        // hand-off of a later one. The flags and the compaction tracker are kept.
        state.turn = {};
        // The first failed step returns at once, skipping the line's remaining steps and the
        // end-of-stream steps below.
        for (AgentLoopStep step : agent_line_steps(line, claude_line_kind(line), state.flags))
            if (auto done = co_await loop_step_run(m, session_id, step, line, state); !done) co_return fail(done.error());
    }
    const Json no_line;
    for (AgentLoopStep step : agent_end_of_stream_steps())
        if (auto done = co_await loop_step_run(m, session_id, step, no_line, state); !done) co_return fail(done.error());
    co_return state.flags;
}

asio::awaitable<EventLoopFlags> event_loop_task(ManagerHandle m, std::string session_id,
                                                std::shared_ptr<AgentLineChannel> lines, std::string tag) {
    auto ended = co_await claude_event_loop(m, session_id, lines);
    if (ended) co_return *ended;
    // Nothing reads the channel any more: closing it stops the producer instead of leaving it
    // waiting for room.
    lines->close();
    log_line(event_loop_ended_line(tag, session_id, ended.error().message));
    // After a failure the caller gets default flags, not those gathered so far.
    co_return EventLoopFlags{};
}

}  // namespace tarn::session
