#include "session/agent/exitreport.hpp"

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/activity.hpp"
#include "session/agent/claims.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/prompt.hpp"
#include "session/chatlog/notices.hpp"
#include "session/life/holds.hpp"
#include "session/livetable.hpp"
#include "session/mail/mailbox.hpp"
#include "session/sandboxhook/slot.hpp"
#include "session/send/message.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"
#include "session/turn/ledger.hpp"
#include "session/turn/resume.hpp"

namespace tarn::session {

namespace fs = std::filesystem;

namespace {

struct Switches {
    bool may_owe_turn = false;
    bool hand_to_resume = false;
    bool unasked = false;
    bool stopped = false;
};

Switches switches_of(StopMark mark) {
    Switches s;
    s.may_owe_turn = mark == StopMark::evicted_busy || mark == StopMark::drain_busy || mark == StopMark::none;
    s.hand_to_resume = mark == StopMark::evicted_busy || mark == StopMark::none;
    s.unasked = mark == StopMark::none;
    s.stopped = mark == StopMark::asked;
    return s;
}

std::atomic<bool> g_stopping{false};

// The cause the party that ended the agent already recorded is kept: a busy eviction stays a
// hibernation, and a drained agent was ended by the daemon's stop even when the stop reached it
// before the flag.
InterruptionCause cut_off_cause(StopMark mark) {
    if (mark == StopMark::evicted_busy) return InterruptionCause::hibernated;
    const bool drained = mark == StopMark::drain_busy || mark == StopMark::drain_idle;
    return drained || agent_runtime_stopping() ? InterruptionCause::daemon_stop : InterruptionCause::process_gone;
}

// The transcript turn an agent's end cut off, when its transcript shows one owed: a record of it
// then spends that turn's attempts, so the owed-turn scan never files the same turn afresh.
asio::awaitable<std::optional<std::string>> cut_turn(ManagerHandle& m, const std::string& sid) {
    auto row = m->live->get(sid);
    if (!row) co_return std::nullopt;
    co_return co_await run_blocking([&sid, &row]() -> std::optional<std::string> {
        auto verdict = transcript_turn_verdict(sid, row->metadata, claude_projects_dir());
        if (verdict.reason || verdict.verdict != TurnVerdict::owed) return std::nullopt;
        return verdict.turn;
    });
}

std::string failure_text(ManagerHandle& m, const std::string& sid, const AgentExit& exit) {
    std::string text = exit_failure_text(exit_status_text(exit.status), exit.stderr_tail);
    if (auto hint = oom_hint(session_meta_value(*m->live, sid, "sandbox"), exit.status)) text += "\n\n" + *hint;
    return text;
}

}  // namespace

void agent_runtime_stopping_set() { g_stopping.store(true); }
bool agent_runtime_stopping() { return g_stopping.load(); }

std::string exit_status_text(const Result<plat::ExitStatus>& status) {
    if (!status) return fmt::format("ended in a way the daemon could not read ({})", status.error().message);
    if (status->signal != 0) return fmt::format("was ended by signal {}", status->signal);
    if (status->code == 0) return "exited with status 0 without answering";
    return fmt::format("exited with status {}", status->code);
}

std::string exit_failure_text(const std::string& clause, const std::vector<std::string>& tail) {
    std::string text = fmt::format(
        "This message was recorded, but the agent process {}. Send again, or restart the session if it keeps "
        "happening.",
        clause);
    if (tail.empty()) return text + "\n\nIt wrote nothing to stderr on the way out.";
    std::string joined;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (i) joined += "\n";
        joined += tail[i];
    }
    return text + fmt::format("\n\nIts last {} {} of stderr:\n\n```\n{}\n```", tail.size(),
                              tail.size() == 1 ? "line" : "lines", joined);
}

std::optional<std::string> oom_hint(const std::optional<Json>& sandbox, const Result<plat::ExitStatus>& status) {
    if (!sandbox || !status || status->signal != 0 || status->code != 137) return std::nullopt;
    // The cap the container really had: the sandbox as the start read it, default image and all.
    auto rt = sandbox_runtime();
    std::optional<std::string> memory = rt ? rt->memory_cap(sandbox) : std::nullopt;
    if (!memory) return std::nullopt;
    return fmt::format(
        "Exit 137 is what the kernel's out-of-memory killer looks like from outside a container, and this session's "
        "sandbox has a memory cap of {}. If the work genuinely needs more, raise it with `\"memory\": \"8g\"` in the "
        "sandbox config; if it does not, something inside the container allocated without bound.",
        *memory);
}

std::string exited_with_mail_text(const std::string& machine_id, size_t letters) {
    return fmt::format(
        "The agent process for this session has exited, and nothing is running here now. Its last turn finished "
        "first, so no answer was lost and there is no error to look for. This session will stay quiet until "
        "something starts it again — send it a message and a fresh agent picks up the same conversation on machine "
        "'{}'. It is deliberately not restarted on a timer: a session whose work is done may be done.\n\n{} {} "
        "already waiting in this session's inbox with nothing running to read them.",
        machine_id, letters, letters == 1 ? "message is" : "messages are");
}

asio::awaitable<void> crew_lead_letter(ManagerHandle m, std::string sid) {
    auto parent = session_metadata_str(*m, sid, "parentSessionId");
    if (!parent || parent->empty()) co_return;
    auto dir = session_directory(*m->live, sid);
    if (!dir) co_return;
    const fs::path marker = fs::path(*dir) / ".claude" / "crew" / "stop-hook.sh";
    const bool crew_child = co_await run_blocking([&marker] {
        std::error_code ec;
        return fs::exists(marker, ec);
    });
    if (!crew_child) co_return;
    Json message = Json::object();
    message["messageId"] = random_id10();
    message["from"] = "agent:" + sid;
    message["subject"] = fmt::format("{} exited without being asked to", sid);
    message["urgency"] = "normal";
    message["body"] = fmt::format(
        "Your crew child {0} exited and nobody asked it to — no archive, no eviction, no shutdown. Its Stop hook did "
        "not run, because the process was gone before it could.\n\nThe exit status and stderr tail are in that "
        "session's own transcript.\nIts worktree is {1} and is untouched.\n\n`tarn session resume {0}` brings it "
        "back with its conversation.",
        sid, *dir);
    Json args = Json::object();
    args["message"] = std::move(message);
    if (auto sent = co_await inbox_send(m, *parent, std::move(args)); !sent)
        log_line(fmt::format("[tarnkit:crew] could NOT tell lead {} that child {} exited unasked: {}", *parent, sid,
                             sent.error().message));
}

void AgentWatch::end() const {
    out->end();
    if (err) err->end();
}

asio::awaitable<void> AgentWatch::drained() const {
    end();
    co_await out_done->async_receive(tarn::as_tuple);
    if (err_done) co_await err_done->async_receive(tarn::as_tuple);
}

StopMark agent_pid_release(ManagerHandle m, const std::string& sid) {
    m->tables.feeders.remove(sid);
    agent_pid_remove(m->tables, sid);
    const StopMark mark = sessions_take_flag(m->tables, sid);
    agent_claim_clear(m->state_dir, sid);
    activity_remove(sid);
    return mark;
}

StopMark agent_entries_release(ManagerHandle m, const std::string& sid) {
    if (auto f = m->tables.feeders.get(sid))
        if (auto sender = std::dynamic_pointer_cast<FeedSender>(*f)) sender->close_input();
    return agent_pid_release(std::move(m), sid);
}

asio::awaitable<void> agent_then_done(asio::awaitable<void> task, std::shared_ptr<AgentDone> done) {
    co_await std::move(task);
    done->try_send(boost::system::error_code{});
}

asio::awaitable<bool> agent_turn_lost_notice(ManagerHandle m, std::string sid, std::string tag, StopMark mark,
                                             Result<plat::ExitStatus> status, std::vector<std::string> stderr_tail) {
    if (mark != StopMark::none || session_deleted(*m, sid)) co_return false;
    AgentExit exit{std::move(status), {}, mark, std::move(stderr_tail)};
    std::string text = failure_text(m, sid, exit);
    log_line(fmt::format("[tarnkit:{}:{}] exited owing an answer: {}", tag, sid, text));
    co_await session_notice(m, sid, std::move(text), "error");
    co_return true;
}

asio::awaitable<void> agent_exit_settle(ManagerHandle m, std::string sid, AgentExit exit) {
    // A deleted session owes nothing and is told nothing: whatever its agent's end, nothing of it
    // is recorded, written or handed to the resume driver.
    if (session_deleted(*m, sid)) co_return;
    const Switches sw = switches_of(exit.mark);
    // The last line alone does not tell: a frame written after it opened a turn the agent never
    // answered (a continue written as it died, a message it read and died on).
    if (exit.flags.lastTurnFinished && !exit.frame_unanswered) {
        // The last turn was answered: nothing is owed from before it. A record made since is of a
        // turn still to come (a repair's continue not yet written), and stays for its driver.
        if (!interruption_clear(m->state_dir, sid, exit.last_output_ms))
            co_await session_touch_activity(m, sid, interrupted_turn_clear_patch());
        if (!sw.unasked) co_return;
        const fs::path mailbox = session_mail_dir(*m, sid);
        const size_t letters = co_await run_blocking([&mailbox] { return mail_list_active(mailbox).size(); });
        Json exited = Json::object();
        exited["agentExitedAt"] = now_ms();
        co_await session_touch_activity(m, sid, std::move(exited));
        co_await crew_lead_letter(m, sid);
        if (letters == 0) co_return;
        std::string text = exited_with_mail_text(m->machineId, letters);
        log_line(fmt::format("[tarnkit:agent:{}] agent gone with mail waiting: {}", sid, text));
        co_await session_notice(m, sid, std::move(text), "info");
        co_return;
    }
    const InterruptionCause cause = cut_off_cause(exit.mark);
    if (sw.may_owe_turn) {
        if (!sw.unasked || exit.flags.producedOutput) {
            std::optional<std::string> turn = co_await cut_turn(m, sid);
            // A continue of a refusal for size that the agent never read is still that continue.
            const InterruptionCause recorded =
                interruption_record(m->state_dir, sid, cause, now_ms(), exit.frame_unanswered, std::move(turn));
            Json patch = interrupted_turn_patch(recorded);
            patch["lifecycleState"] = "running";
            co_await session_touch_activity(m, sid, std::move(patch));
            if (sw.unasked) {
                std::string text = failure_text(m, sid, exit);
                log_line(fmt::format("[tarnkit:agent:{}] exited owing an answer: {}", sid, text));
                co_await session_notice(m, sid, std::move(text), "error");
            }
            if (sw.hand_to_resume) co_await resume_driver_handoff(m, sid);
            co_return;
        }
        // It died before it did anything: there is no turn to continue, only the failure to show.
        std::string text = failure_text(m, sid, exit);
        log_line(fmt::format("[tarnkit:agent:{}] never produced output: {}", sid, text));
        interruption_clear(m->state_dir, sid);
        co_await session_touch_activity(m, sid, interrupted_turn_clear_patch());
        co_await session_notice(m, sid, std::move(text), "error");
        co_return;
    }
    if (sw.stopped) {
        interruption_clear(m->state_dir, sid);
        if (co_await session_registry_get_after_restore(m, sid)) co_await settle_unresumed(m, sid);
    }
}

}  // namespace tarn::session
