#include "session/turn/eventloop.hpp"

#include <charconv>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/activity.hpp"
#include "session/agent/env.hpp"
#include "session/chanhook/slot.hpp"
#include "session/chatlog/notices.hpp"
#include "session/chatlog/replyseal.hpp"
#include "session/chatlog/rowfit.hpp"
#include "session/claude/overflow.hpp"
#include "session/livetable.hpp"
#include "session/loophook/slot.hpp"
#include "session/loophook/state.hpp"
#include "session/loophook/text.hpp"
#include "session/send/feeding.hpp"
#include "session/send/message.hpp"
#include "session/statewriter.hpp"
#include "session/turn/askuser.hpp"
#include "session/turn/bookkeeping.hpp"
#include "session/turn/compaction.hpp"
#include "session/turn/events.hpp"
#include "session/turn/resume.hpp"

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
    if (kept.mirror)
        if (auto mirrors = channel_hooks_get().mirrors) co_await mirrors(m, sid);
}
// The tool-result statuses a user line completes.
asio::awaitable<void> tool_result_statuses(ManagerHandle m, std::string sid, const Json& line) {
    user_line_keep(*m, sid, line);
    co_return;
}
// Releases a reply the agent left in the session's outgoing channel mail, and answers every call
// the turn left owed.
asio::awaitable<void> chanrelease_reply_drop(ManagerHandle m, std::string sid) {
    if (auto drop = channel_hooks_get().reply_drop) co_await drop(std::move(m), std::move(sid));
}
// Hands the finished turn to the loop engine; see the block "end-of-turn loop handoff" below.
asio::awaitable<void> end_of_turn_handoff(ManagerHandle m, std::string sid, std::string directory,
                                          std::optional<std::string> result_text, std::optional<UserRound> round,
                                          std::optional<std::string> turn_error);

// The stop notice the user's stop left, else the turn's error: posted, and `turn_errors` kept in
// step. Answers the turn's error, none when it ended cleanly or was stopped.
asio::awaitable<std::optional<std::string>> turn_result_notices(ManagerHandle m, std::string sid, const Json& line) {
    if (auto stop = turn_end_notice_take(*m, sid)) {
        co_await session_notice(m, sid, std::move(*stop), "warning");
        co_return std::nullopt;
    }
    auto error = claude_turn_error(line);
    if (!error) {
        m->tables.turn_errors.remove(sid);
        co_return std::nullopt;
    }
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

// Work on a line longer than this (a large tool result) goes to the blocking pool: the loop may
// run on the mesh's thread, which it would hold up all the while.
constexpr size_t kInlineLineMost = size_t(64) << 10;

template <class F>
asio::awaitable<std::invoke_result_t<F&>> sized_work(size_t size, F fn) {
    if (size <= kInlineLineMost) co_return fn();
    co_return co_await run_blocking(std::move(fn));
}

// A row of the agent's line as its chat entry's text, with its id.
struct BuiltRow {
    std::string id;
    Result<std::string> text;
};

// The entry is written straight from the line, which the steps after this one read still.
BuiltRow agent_row_build(SessionManager& m, const std::string& sid, Json& line) {
    AgentEntryText built = agent_entry_text(line, random_id10, now_ms(), m.tables.answering_seqs.get(sid));
    std::string id = std::move(built.id);
    auto text = std::move(built.text);
    const bool fits = text && text->size() <= kChatRowMost;
    // Written once when it fits, which nearly every row does; only a longer one is cut and written again.
    if (!fits) {
        Json row = agent_row(line, id);
        answering_stamp(m, sid, row);
        Json entry = chat_entry_build(id, std::nullopt, now_ms(), std::move(row));
        if (const size_t cut = chat_row_fit(entry, kChatRowMost))
            log_line(fmt::format("[tarnkit:agent] pump {}: row {} is past what a chat row holds — stored with {} bytes "
                                 "left out, and a note that says so",
                                 sid, id, cut));
        text = json_compact_strict(entry);
    }
    return {std::move(id), std::move(text)};
}

asio::awaitable<Result<void>> agent_row_post(ManagerHandle m, const std::string& sid, Json& line, size_t line_size) {
    BuiltRow built = co_await sized_work(line_size, [&m, &sid, &line] { return agent_row_build(*m, sid, line); });
    if (!built.text) co_return fail(built.text.error());
    co_await reply_seal_post(m, sid, std::move(*built.text), std::move(built.id));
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
    // The length of the line the steps run for.
    size_t line_size = 0;
    CompactionTracker compaction;
    // What a result line leaves for its turn-end steps.
    struct {
        std::optional<UserRound> round;
        std::optional<std::string> error;
    } turn;
};

// One step of a line's work (or of the end of the stream, where `line` is null).
asio::awaitable<Result<void>> loop_step_run(ManagerHandle m, const std::string& sid, AgentLoopStep step,
                                            Json& line, LoopState& state) {
    switch (step) {
        case AgentLoopStep::log_missing_request_id:
            log_line(missing_request_id_line(sid));
            break;
        case AgentLoopStep::answer_permission_request:
            co_await control_request_answer(m, sid, line);
            break;
        case AgentLoopStep::post_agent_row:
            co_return co_await agent_row_post(m, sid, line, state.line_size);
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
            state.turn.round = m->tables.user_rounds.get(sid);
            break;
        case AgentLoopStep::expire_question_turn_ended:
            co_await question_expired_notice(m, sid, std::string(kQuestionTurnEnded));
            break;
        case AgentLoopStep::turn_result:
            // Before the notices: a refusal for size records its turn anew after this.
            co_await interrupted_turn_answered(m, sid);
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
            turn_end_notice_take(*m, sid);
            break;
    }
    co_return Result<void>{};
}

// ---- end-of-turn loop handoff ----

constexpr size_t kContextBudget = 26'400;
constexpr size_t kActivityKept = 24;

std::string activity_line(const UserRound::ToolCall& call) {
    std::string line = call.name + ": " + utf8_clip(collapse(call.detail), 200);
    if (call.status == UserRound::ToolCall::Status::failed) line += " [failed]";
    if (call.status == UserRound::ToolCall::Status::pending) line += " [never returned]";
    return line;
}

// The last `n` characters, after a marker naming how many were dropped.
std::string keep_last(std::string_view text, size_t n) {
    const size_t count = utf8_length(text);
    if (count <= n) return std::string(text);
    return dropped_chars_marker(count - n, DroppedPlace::start) + "\n" +
           std::string(text.substr(utf8_prefix(text, count - n).size()));
}

// The round as the daemon saw it, cut to the context budget, and the last reply beside it.
std::pair<Json, std::string> steering_context_build(const SessionManager& m, const std::string& sid,
                                                    const std::optional<UserRound>& round,
                                                    const std::optional<std::string>& result_text) {
    Json ctx = Json::object();
    const auto row = session_registry_get(*m.live, sid);
    if (!sid.empty()) ctx["sessionId"] = sid;
    if (row) {
        if (auto title = json_str(row->metadata, "title"); title && !title->empty())
            ctx["title"] = utf8_clip(*title, 200);
        if (!row->directory.empty()) ctx["projectDir"] = utf8_clip(row->directory, 300);
    }
    RoundText rt = round ? user_round_text(*round) : RoundText{};
    std::string request = rt.text;
    if (const size_t n = utf8_length(request); n > 4000)
        request = std::string(utf8_prefix(request, 2400)) + "\n" + dropped_chars_marker(n - 4000, DroppedPlace::middle) +
                  "\n" + std::string(request.substr(utf8_prefix(request, n - 1600).size()));
    if (!trim(request).empty()) ctx["userRequest"] = request;
    if (!rt.source.empty()) ctx["requestFrom"] = rt.source;
    std::vector<std::string> lines;
    uint64_t dropped = 0;
    if (round) {
        const auto& tools = round->tools;
        const size_t from = tools.size() > kActivityKept ? tools.size() - kActivityKept : 0;
        for (size_t i = from; i < tools.size(); ++i) lines.push_back(activity_line(tools[i]));
        dropped = round->toolsDropped + from;
    }
    std::string reply = result_text && !trim(*result_text).empty() ? *result_text
                                                                   : (round ? round->lastText : std::string());
    reply = keep_last(reply, 12'000);
    // The session's stored summary; no intent job runs, so the intent is always "none".
    std::string summary_text;
    Json summary = Json::object();
    Json intent = Json::object();
    intent["state"] = "none";
    intent["why"] = "no intent job has run for this session";
    if (row) {
        const Json* q = json_obj(row->metadata, "qiroSummary");
        const std::string text = q ? std::string(trim(json_str(*q, "text").value_or(""))) : std::string();
        if (text.empty()) {
            summary["state"] = "none";
        } else {
            summary["state"] = "present";
            summary_text = clip_end(text, 1200);
            const uint64_t made = json_u64(*q, "updatedAt").value_or(0);
            const uint64_t now = now_ms();
            if (made != 0) summary["madeAt"] = made;
            if (made != 0 && now >= made) summary["ageSeconds"] = (now - made) / 1000;
            if (const uint64_t total = json_u64(*q, "messagesTotal").value_or(0); total != 0) {
                summary["messagesRead"] = json_u64(*q, "messagesRead").value_or(0);
                summary["messagesTotal"] = total;
            }
            if (auto plan = json_str(*q, "planSource"); plan && !plan->empty()) summary["planSource"] = *plan;
            if (json_bool(*q, "markerMissing") == true) summary["markerMissing"] = true;
        }
    }
    bool summary_dropped = false;
    auto size = [&] { return steer_context_size(lines, {request, "", summary_text, "", reply}); };
    std::vector<std::string> steps;
    if (size() > kContextBudget && !lines.empty()) {
        steps.push_back("activity");
        dropped += lines.size();
        lines.clear();
    }
    if (size() > kContextBudget && !summary_text.empty()) {
        steps.push_back("sessionSummary");
        summary_text.clear();
        summary_dropped = true;
    }
    if (size() > kContextBudget) {
        steps.push_back("lastReply");
        const size_t req = utf8_length(request);
        reply = keep_last(reply, req >= kContextBudget ? 1000 : std::max<size_t>(1000, kContextBudget - req));
    }
    if (row) ctx["userIntent"] = std::move(intent);
    if (!lines.empty()) {
        Json activity = Json::array();
        for (auto& l : lines) activity.push_back(l);
        ctx["activity"] = std::move(activity);
    }
    if (!lines.empty() || dropped != 0) ctx["activityDropped"] = dropped;
    if (row) {
        if (!summary_text.empty()) summary["text"] = summary_text;
        if (summary_dropped) summary["textDropped"] = true;
        ctx["sessionSummary"] = std::move(summary);
    }
    if (!steps.empty()) {
        std::string joined;
        for (const auto& st : steps) joined += (joined.empty() ? "" : ", ") + st;
        log_line(fmt::format("[tarnkit:steer] {}: the round's context was over budget — shrank {} ({} chars sent)", sid,
                             joined, size()));
    }
    return {std::move(ctx), std::move(reply)};
}

std::string header_of(const Json& entry) {
    if (auto r = json_u64(entry, "round"); r && *r > 0) return fmt::format("🛩 Auto pilot · round {}", *r);
    return "🛩 Auto pilot";
}

// The one-shot autopilot notice the loop engine left in the state: shown once, then removed.
asio::awaitable<void> autopilot_notice(ManagerHandle m, const std::string& sid, const std::string& directory) {
    struct Notice {
        std::string message, level;
        std::optional<std::string> details;
    };
    std::optional<Notice> notice = co_await run_blocking([&]() -> std::optional<Notice> {
        // Taken out of the state under its lock, so that a stop or settle meanwhile is kept.
        std::optional<Json> fault, steer;
        loop_state_change(directory, sid, [&](Json& s) {
            if (const Json* f = json_obj(s, "last_agent_fault")) {
                fault = *f;
                s.erase("last_agent_fault");
                return true;
            }
            if (const Json* st = json_obj(s, "last_steer")) {
                steer = *st;
                s.erase("last_steer");
                return true;
            }
            return false;
        });
        if (fault) {
            const std::string header = header_of(*fault);
            auto text = json_member_text(*fault, "text");
            std::string first = text ? fmt::format("{} — the turn could not run: {}", header, utf8_clip(*text, 201))
                                     : header + " — the turn could not run (it gave no reason)";
            if (json_bool(*fault, "clears") == true) {
                const uint64_t streak = json_u64(*fault, "streak").value_or(1);
                std::string second = streak < 2 ? std::string("waiting for it to pass")
                                                : fmt::format("waiting for it to pass ({} rounds in a row, backing off)",
                                                              streak);
                return Notice{fmt::format("{}\n   {}; auto pilot was not asked and nothing was re-sent", first, second),
                              "warning", std::nullopt};
            }
            return Notice{first + "\n   this fault does not clear on its own — the check decides", "error",
                          std::nullopt};
        }
        if (steer) {
            const std::string header = header_of(*steer);
            std::string message;
            if (json_str(*steer, "action") == "stop") message = header + " — asked to stop; the check decides";
            else if (auto sent = json_member_text(*steer, "sent"))
                message = fmt::format("{} — kept going: {}", header, utf8_clip(*sent, 161));
            else message = header + " — kept going";
            if (auto note = json_member_text(*steer, "note")) message += "\n   why: " + utf8_clip(*note, 201);
            if (auto detail = json_member_text(*steer, "detail")) message += "\n   " + *detail;
            return Notice{message, "info", json_member_text(*steer, "trace")};
        }
        return std::nullopt;
    });
    if (notice) co_await session_notice_post(m, sid, notice->message, notice->level, notice->details);
}

asio::awaitable<void> end_of_turn_handoff(ManagerHandle m, std::string sid, std::string directory,
                                          std::optional<std::string> result_text, std::optional<UserRound> round,
                                          std::optional<std::string> turn_error) {
    auto tick = loop_tick_slot_get();
    if (!tick) co_return;
    // Until this turn's sequel is sent or dropped, the periodic pass does not feed its re-kick.
    const LoopSettlingGuard settling(sid);
    auto [ctx, reply] = steering_context_build(*m, sid, round, result_text);
    LoopOutcome outcome;
    if (auto why = rekick_verify_verdict(activity_mid_turn(sid), std::nullopt, std::nullopt)) {
        log_line(fmt::format("[tarnkit:loop] {}: not settling this turn — {}", sid, *why));
    } else {
        LoopTickInput in;
        in.directory = directory;
        in.session_id = sid;
        in.last_reply = std::move(reply);
        in.fault = std::move(turn_error);
        in.observation = std::move(ctx);
        in.env_overrides = claude_agent_env(*m, sid);
        const LoopTickFn& fn = *tick;
        outcome = co_await run_blocking([&fn, &in] { return fn(in); });
    }
    co_await autopilot_notice(m, sid, directory);
    switch (outcome.kind) {
        case LoopOutcome::Kind::none:
            co_return;
        case LoopOutcome::Kind::parked: {
            auto state = co_await run_blocking([&] { return loop_state_read(directory, sid); });
            const std::string phase = state ? json_str(*state, "phase").value_or("done") : "done";
            if (phase == "gave_up") {
                auto reason = state ? json_member_text(*state, "gave_up_reason") : std::nullopt;
                co_await session_notice_post(m, sid, "⚠ Loop stopped — " + reason.value_or("verification did not pass"),
                                             "warning");
            } else {
                co_await session_notice_post(m, sid, "✓ Loop completed — goal met", "info");
            }
            co_return;
        }
        case LoopOutcome::Kind::settled:
            break;
    }
    auto state = co_await run_blocking([&] { return loop_state_read(directory, sid); });
    std::optional<std::string> phase;
    std::optional<bool> active;
    if (state) {
        phase = json_str(*state, "phase");
        active = json_bool(*state, "active");
    }
    if (auto why = rekick_verify_verdict(activity_mid_turn(sid), phase, active)) {
        log_line(fmt::format("[tarnkit:loop] {}: not re-kicking — {} (landed during verification)", sid, *why));
        if (!outcome.delay || *outcome.delay == 0)
            co_await run_blocking([&] { return loop_rekick_sent_clear(directory, sid, outcome.text); });
        co_return;
    }
    if (outcome.delay && *outcome.delay > 0) {
        const uint64_t quiet = state ? json_u64(*state, "quiet_turns").value_or(0) : 0;
        log_line(fmt::format("[tarnkit:loop] {}: the gate has not moved for {} turn(s) and this one was a poll — next "
                             "re-kick in {}s ({})",
                             sid, quiet, *outcome.delay / 1000, outcome.reason));
        co_return;
    }
    auto feeder = m->tables.feeders.get(sid);
    if (!feeder || !*feeder) co_return;
    log_line(fmt::format("[tarnkit:loop] {}: verification held the loop — re-kicking ({})", sid, outcome.reason));
    // The settle recorded this turn as due now, so that a restart before it is sent still feeds it;
    // once sent it is cleared (unless a later settle, stop or re-arm replaced it). Unsent, the pass
    // feeds it.
    if (co_await goal_command_deliver(m, sid, *feeder, outcome.text, "goal.rekick"))
        co_await run_blocking([&] { return loop_rekick_sent_clear(directory, sid, outcome.text); });
}

}  // namespace

asio::awaitable<void> agent_lines_finish(std::shared_ptr<AgentLineChannel> lines) {
    co_await lines->async_send(asio::error::eof, AgentLine(), tarn::as_tuple);
}

std::optional<std::string> claude_turn_error(const Json& line) {
    if (!line.is_object()) return std::nullopt;
    auto is_error = line.find("is_error");
    if (is_error == line.end() || !is_error->is_boolean() || !is_error->get<bool>()) return std::nullopt;
    if (auto r = json_str(line, "result")) return r;
    if (auto e = json_str(line, "error")) return e;
    if (auto s = json_str(line, "subtype")) return fmt::format("the agent ended this turn with `{}`", *s);
    return "the agent ended this turn with an error it did not describe";
}

std::shared_ptr<TurnSignal> turn_waiter_add(SessionManager& m, const std::string& session_id) {
    auto signal = std::make_shared<TurnSignal>(runtime().io(), 1);
    std::weak_ptr<TurnSignal> weak = signal;
    m.tables.turn_waiters.update(session_id, [&](auto& list) { list.push_back(weak); });
    return signal;
}

bool turn_waiters_wake(SessionManager& m, const std::string& session_id) {
    auto waiters = m.tables.turn_waiters.remove(session_id);
    if (!waiters) return false;
    for (auto& weak : *waiters)
        if (auto signal = weak.lock()) signal->try_send(boost::system::error_code{});
    return true;
}

std::string answering_mark(uint64_t seq) { return fmt::format("\x01answering {}", seq); }

std::optional<uint64_t> answering_mark_seq(std::string_view line) {
    constexpr std::string_view head = "\x01answering ";
    if (!line.starts_with(head)) return std::nullopt;
    line.remove_prefix(head.size());
    uint64_t seq = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), seq);
    if (ec != std::errc{} || end != line.data() + line.size()) return std::nullopt;
    return seq;
}

asio::awaitable<Result<EventLoopFlags>> claude_event_loop(ManagerHandle m, std::string session_id,
                                                          std::shared_ptr<AgentLineChannel> lines) {
    LoopState state;
    for (;;) {
        auto [ec, item] = co_await lines->async_receive(tarn::as_tuple);
        if (ec) break;
        if (auto seq = item.row ? std::nullopt : answering_mark_seq(item.text)) {
            m->tables.answering_seqs.put(session_id, *seq);
            continue;
        }
        state.line_size = item.size;
        std::optional<Json> parsed = std::move(item.row);
        if (!parsed) parsed = co_await sized_work(item.text.size(), [&item] { return agent_line_parse(item.text); });
        if (!parsed) continue;
        Json& line = *parsed;
        auto notices = compaction_notices_for_line(state.compaction, line);
        co_await compaction_notices_post(m, session_id, std::move(notices));
        state.turn = {};
        for (AgentLoopStep step : agent_line_steps(line, claude_line_kind(line), state.flags))
            if (auto done = co_await loop_step_run(m, session_id, step, line, state); !done) co_return fail(done.error());
    }
    Json no_line;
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
    co_return EventLoopFlags{};
}

}  // namespace tarn::session
