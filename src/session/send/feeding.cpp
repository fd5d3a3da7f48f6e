#include "session/send/feeding.hpp"

#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/activity.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/prompt.hpp"
#include "session/agent/start.hpp"
#include "session/codex/start.hpp"
#include "session/console/qiro.hpp"
#include "session/pi/start.hpp"
#include "session/send/fedkeys.hpp"
#include "session/send/idempotent.hpp"
#include "session/statewriter.hpp"
#include "session/turn/askuser.hpp"
#include "session/turn/resume.hpp"

namespace tarn::session {

namespace {

constexpr size_t kRoundMessagesMax = 64;
constexpr size_t kAnsweringSeqsMax = 3999;

FeedOutcome feeding_not_fed(bool final, std::string reason) {
    FeedOutcome out;
    out.final = final;
    out.reason = std::move(reason);
    return out;
}

bool feeding_blank(std::string_view text) { return trim_unicode(text).empty(); }

// The model a message asks for: the call's meta.model, else the record's; none when neither has one.
std::optional<Json> feeding_model_of(const Json& params, const Json& record) {
    for (const Json* holder : {&params, &record}) {
        const Json* meta = json_obj(*holder, "meta");
        if (!meta) continue;
        if (auto it = meta->find("model"); it != meta->end()) return *it;
    }
    return std::nullopt;
}

// A per-message model choice for the backends that take one while running. Claude reads its model
// at start only, so a Claude session ignores it. A Pi switch is made before the message's prompt.
asio::awaitable<void> feeding_model_apply(ManagerHandle m, const std::string& session_id, const std::string& flavor,
                                          const std::optional<Json>& model) {
    if (!model) co_return;
    if (flavor == "codex") {
        // The Codex driver takes the model for its next turn.
        codex_model_set(*m, session_id, *model);
    } else if (flavor == "pi") {
        if (!model->is_string() || model->get_ref<const std::string&>().empty()) co_return;
        // A failed switch is logged and the feed goes on.
        co_await pi_model_switch(m, session_id, model->get<std::string>());
    }
}

using StateWritten = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The turn's running state, written by a task of its own beside the wait for the agent's answer,
// so the agent has its prompt without waiting for the state's round trips to the server. The task
// holds `turn_start` until the state is written: the session's other state writes (the idle of an
// agent that answers at once among them) wait for it, so they land after it. The task starts at
// once, inline, and then gives way twice to what is queued on this thread: once to the consumer of
// the text just queued (a Pi or Codex turn pump, or a Claude agent's stdin writer), once more to
// the stdin writer a turn pump hands its turn start to; so the prompt goes out before the patch is
// built. The channel is told once the state is written.
std::shared_ptr<StateWritten> feeding_running_start(const asio::any_io_executor& ex, ManagerHandle m,
                                                    std::string session_id, KeyedLocks::Guard turn_start) {
    auto written = std::make_shared<StateWritten>(ex, 1);
    asio::co_spawn(
        ex,
        [](ManagerHandle m, std::string session_id, KeyedLocks::Guard turn_start,
           std::shared_ptr<StateWritten> written) -> asio::awaitable<void> {
            for (int turn = 0; turn < 2; ++turn)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            Json running = Json::object();
            running["lifecycleState"] = "running";
            co_await session_doc_write_turn_start(m, session_id, last_activity_patch(running, now_ms()),
                                                  "send.running", std::move(turn_start));
            written->try_send(boost::system::error_code{});
        }(std::move(m), std::move(session_id), std::move(turn_start), written),
        asio::detached);
    return written;
}

// Writes the text of the message stored at `seq` through the feeder; on failure starts a fresh
// agent and writes once more. The running state is written beside the first write that queues
// the text. Nothing: written; else the write error.
asio::awaitable<std::optional<std::string>> feeding_write(ManagerHandle m, const std::string& session_id,
                                                          const std::string& directory,
                                                          std::shared_ptr<Feeder> feeder, const std::string& text,
                                                          uint64_t seq) {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<KeyedLocks::Guard> turn_start;
    turn_start.emplace(co_await m->turn_starts.lock(session_id));
    std::shared_ptr<StateWritten> state;
    const std::function<void()> state_start = [&] {
        if (state || !turn_start) return;
        state = feeding_running_start(ex, m, session_id, std::move(*turn_start));
        turn_start.reset();
    };
    std::optional<std::string> error;
    auto first = co_await feed_write_turn(std::move(feeder), text, seq, state_start);
    if (!first) {
        const std::string e1 = first.error().message;
        // The fresh agent's start writes the session's state too, which waits for the turn start.
        turn_start.reset();
        log_line(fmt::format("[tarnkit:agent] feed {}: {} — respawning and retrying once", session_id, e1));
        auto again = co_await agent_ensure(m, session_id, directory);
        if (!again) {
            error = fmt::format("{}; respawn also failed: {}", e1, again.error().message);
        } else {
            // A fresh agent starts between turns; the one this text opens is in flight again.
            activity_set_mid_turn(session_id, true, now_ms());
            if (!state) turn_start.emplace(co_await m->turn_starts.lock(session_id));
            auto second = co_await feed_write_turn(std::move(*again), text, seq, state_start);
            if (!second)
                error = fmt::format("{}; the respawned agent also refused it: {}", e1, second.error().message);
        }
    }
    turn_start.reset();
    if (state) (void)co_await state->async_receive(tarn::as_tuple);
    co_return error;
}

// Whether the session is to be told, with its next message, that the workspace prompt changed: its
// agent runs under an older revision than `revision` and it was not told of this one yet. A
// session is told once per revision.
bool feeding_prompt_note_due(SessionManager& m, const std::string& session_id, uint64_t revision) {
    if (revision == 0 || !m.tables.feeders.has(session_id)) return false;
    if (m.tables.prompt_revisions.get(session_id).value_or(0) >= revision) return false;
    bool due = false;
    m.tables.prompt_notices.update(session_id, [&](uint64_t& told) {
        if (told >= revision) return;
        told = revision;
        due = true;
    });
    return due;
}

}  // namespace

void round_push(UserRound& round, std::string text, std::string source) {
    if (!source.empty() && (round.sources.empty() || round.sources.back() != source)) round.sources.push_back(source);
    if (feeding_blank(text)) return;
    if (round.messages.size() >= kRoundMessagesMax) {
        round.messages.erase(round.messages.begin());
        ++round.dropped;
    }
    round.messages.push_back({std::move(text), std::move(source)});
}

RoundText user_round_text(const UserRound& round) {
    RoundText out;
    const auto& msgs = round.messages;
    for (const auto& msg : msgs)
        if (msg.source == "human") out.source = "human";
    if (out.source.empty() && !msgs.empty()) out.source = msgs.back().source;
    if (msgs.size() == 1 && round.dropped == 0) {
        out.text = msgs.front().text;
        return out;
    }
    if (round.dropped > 0)
        out.text = fmt::format("…[{} earlier message(s) dropped from the start of this round]…\n\n", round.dropped);
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (i > 0) out.text += "\n\n";
        out.text +=
            fmt::format("[message {} of {}, from the {}]\n{}", i + 1, msgs.size(), msgs[i].source, msgs[i].text);
    }
    return out;
}

Json pi_model_args(const std::string& model) {
    Json args = Json::object();
    const size_t slash = model.find('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < model.size()) {
        args["modelId"] = model.substr(slash + 1);
        args["provider"] = model.substr(0, slash);
    } else {
        args["modelId"] = model;
    }
    return args;
}

SteerNote steer_note_round(SessionManager& m, const std::string& session_id, std::string text, std::string source) {
    SteerNote note;
    note.mid_turn = activity_mid_turn(session_id);
    m.tables.user_rounds.update(session_id, [&](UserRound& round) {
        if (!note.mid_turn) round = UserRound{};
        round_push(round, std::move(text), std::move(source));
        note.round = user_round_text(round);
    });
    return note;
}

void steer_intent_start(ManagerHandle m, const std::string& session_id, const RoundText& round) {
    // A person's round is where the intent job restates what they want.
    if (round.source == "human") qiro_intent_maybe_start(std::move(m), session_id, round.text);
}

asio::awaitable<bool> steer_note_message(ManagerHandle m, std::string session_id, std::string text,
                                         std::string source) {
    const SteerNote note = steer_note_round(*m, session_id, std::move(text), std::move(source));
    steer_intent_start(m, session_id, note.round);
    co_return note.mid_turn;
}

asio::awaitable<FeedOutcome> feed_stored_message(ManagerHandle m, std::string session_id, StoredFeed message) {
    const std::string directory = std::move(message.directory);
    std::error_code ec;
    if (directory.empty() || !std::filesystem::is_directory(directory, ec)) {
        log_line(fmt::format("[tarnkit:agent] {}: directory {} is gone — no agent fed", session_id, directory));
        co_await session_fail_start(m, session_id, session_workdir_check(directory, m->host), false);
        co_return feeding_not_fed(true, fmt::format("the session directory {} is gone", directory));
    }

    auto feeder = co_await agent_ensure(m, session_id, directory);
    if (!feeder) {
        const std::string e = feeder.error().message;
        log_line(fmt::format("[tarnkit:agent] feed {} failed: {}", session_id, e));
        co_await session_fail_start(m, session_id, unanswered_message_notice("it could not be started", e), false);
        co_return feeding_not_fed(false, fmt::format("the agent could not be started: {}", e));
    }

    co_await feeding_model_apply(m, session_id, session_flavor(*m, session_id),
                        feeding_model_of(message.params, message.record));

    const auto owner = co_await owner_identity(m, session_id);
    std::string fed = message_envelope(message.sender, message_text(message.record), owner);

    uint64_t revision;
    if (message.revision) revision = co_await message.revision->take();
    else revision = (co_await sessions_behind_prompt_revision(m)).revision;
    if (feeding_prompt_note_due(*m, session_id, revision)) fed += fmt::format("\n\n{}", kWorkspacePromptNote);

    // A new message answers every question the agent is still waiting on as skipped; those answers
    // reach the agent before the message does.
    co_await ask_questions_skip(m, session_id);

    const SteerNote steer = steer_note_round(*m, session_id, fed, "human");

    // The turn's start marks go in before the text can be answered: an agent that answers at once
    // ends its turn right after the write, and that end (mid-turn cleared, "idle" written) must
    // come after them, never before.
    activity_set_mid_turn(session_id, true, now_ms());
    if (m->tables.answering_seqs.size() > kAnsweringSeqsMax)
        for (const auto& id : m->tables.answering_seqs.ids()) m->tables.answering_seqs.remove(id);
    // What the agent's rows answer is recorded by the feed as the text reaches the agent (a Pi or
    // Codex agent takes it only once its running turn has ended); a text that never went in leaves
    // the earlier message recorded.
    const auto answered_before = m->tables.answering_seqs.get(session_id);
    auto error = co_await feeding_write(m, session_id, directory, std::move(*feeder), fed, message.seq);
    // Nothing the agent reads waits on the intent job, so it starts once the prompt is on its way
    // rather than competing with it.
    steer_intent_start(m, session_id, steer.round);
    if (error) {
        log_line(fmt::format("[tarnkit:agent] feed {} failed: {}", session_id, *error));
        if (m->tables.answering_seqs.get(session_id) == message.seq) {
            if (answered_before) m->tables.answering_seqs.put(session_id, *answered_before);
            else m->tables.answering_seqs.remove(session_id);
        }
        // Clears mid-turn and settles the session idle again.
        co_await session_fail_start(m, session_id, unanswered_message_notice("it is no longer running", *error),
                                    true);
        co_return feeding_not_fed(false, fmt::format("the agent is no longer running: {}", *error));
    }
    if (message.local_id && !message.local_id->empty()) {
        fed_key_insert(m->tables.fed_keys, session_id, *message.local_id);
    }
    co_await interrupted_turn_superseded(m, session_id);

    FeedOutcome out;
    out.fed = true;
    out.mid_turn = steer.mid_turn;
    co_return out;
}

}  // namespace tarn::session
