/*
 * Answers a request for a session's agent with the feeder it already has when feeder_fault finds
 * nothing wrong, and otherwise runs a replacement start. agent_ensure takes the session's start
 * lock, then agent_ensure_locked settles a recorded claim, makes room, spawns by kind and records
 * what the agent was started under. That order means a refused claim ends the start before room is
 * made or a process is spawned. Claims are judged in two steps: claim_facts_gather asks the
 * system, and claim_decide only compares values. The steps share the manager's tables, the live
 * session row and the claim kept under state_dir.
 */
#include "session/agent/start.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/env/store.hpp"
#include "platform/proctable.hpp"
#include "session/activity.hpp"
#include "session/chatlog/notices.hpp"
#include "session/claude/start.hpp"
#include "session/codex/start.hpp"
#include "session/life/hibernate.hpp"
#include "session/pi/start.hpp"
#include "session/sandboxhook/slot.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace {

// How long a stopped agent gets to end on SIGTERM before it is killed.
constexpr std::chrono::seconds kAgentStopGrace{5};
// How long a start waits for the exit watcher of an agent it stopped to let go of the session.
constexpr int kReaperChecks = 60;
// 60 checks with a 50 ms pause each make the 3 s named in claimed_agent_stop's log line, so
// changing either number means changing that text.
constexpr std::chrono::milliseconds kReaperPause{50};

// A `sandbox` other than absent, null or false asks for one.
bool agentstart_sandbox_asked(const SessionManager& m, const std::string& sid) {
    auto v = session_meta_value(*m.live, sid, "sandbox");
    return v && !v->is_null() && !(v->is_boolean() && !v->get<bool>());
}

// Stops the agent a claim names so the session has one agent; an error when it will not go.
asio::awaitable<Result<void>> claimed_agent_stop(ManagerHandle m, const std::string& sid, const Claim& claim) {
    const uint32_t pid = claim.pid;
    const bool ours = agent_pid_get(m->tables, sid) == pid;
    // Set before the first signal goes out: the exit can be noticed the moment the process dies,
    // and a mark set afterwards could come too late to tell a replacement from an ordinary end.
    if (ours) sessions_set_flag(m->tables, sid, StopMark::replaced);

    // The agent leads its own process group; the whole group goes.
    auto survivors = co_await run_blocking([pid] {
        // A process group has its leader's pid as its id, so the pid can stand for the group. The
        // stop may wait out the whole grace, which is why it goes through run_blocking.
        const int32_t group[] = {int32_t(pid)};
        return plat::pgroups_stop(group, kAgentStopGrace);
    });
    // Leaving here keeps the claim in place, so the next start meets the same process again
    // instead of finding the transcript apparently free.
    if (!survivors.empty())
        co_return failf(
            "session {}: the previous agent (pid {}) is unreachable AND would not stop, even on SIGKILL. Starting "
            "another one would put two agents on this session's transcript (#0104), so nothing was started. That "
            "process has to go before this session can run again.",
            sid, pid);

    if (ours) {
        bool released = false;
        for (int i = 0; i < kReaperChecks && !released; ++i) {
            co_await sleep_for(kReaperPause);
            released = agent_pid_get(m->tables, sid) != pid;
        }
        if (!released) {
            // Takes the mark back before going on: it was meant for the old pid's end, and left
            // behind it could be applied to the replacement's.
            sessions_take_flag(m->tables, sid);
            fmt::print(stderr,
                       "[tarnkit:agentclaim] {}: the reaper for pid {} has not released this session after 3s. "
                       "Starting the replacement anyway — a session with no agent is worse than a late teardown, and "
                       "the reaper stands down on its own once it sees a newer pid.\n",
                       sid, pid);
        }
    }
    // The stopped agent's container outlives it; with its own daemon gone, nothing else would remove it.
    std::optional<Json> sandbox_value = session_meta_value(*m->live, sid, "sandbox");
    if (co_await sandbox_container_remove_if_sandboxed(sid, std::move(sandbox_value)))
        fmt::print(stderr,
                   "[tarnkit:agentclaim] {}: removed the container the stopped agent left behind — its own daemon was "
                   "gone, so nothing else would have\n",
                   sid);
    // Cleared only once the group is gone and the container has been seen to, so an earlier exit
    // leaves the claim to be found again. It must also precede the spawn, or it could wipe a claim
    // made for the new agent.
    agent_claim_clear(m->state_dir, sid);
    std::string notice = fmt::format(
        "A previous agent process for this session (pid {}) was still running but could no longer be reached — its "
        "daemon had restarted. It has been stopped so this session has exactly one agent; anything it was doing when "
        "it stopped was not finished.",
        pid);
    co_await session_notice(m, sid, std::move(notice), "warning");
    co_return Result<void>{};
}

// Settles who owns the session's transcript before a start; an error when another daemon does or
// the old agent will not stop.
asio::awaitable<Result<void>> claim_settle(ManagerHandle m, const std::string& sid) {
    auto claim = claim_read(m->state_dir, sid);
    if (!claim) co_return Result<void>{};
    const ClaimFacts facts = co_await claim_facts_gather(*claim);
    ClaimDecision d = claim_decide(*claim, facts, uint32_t(::getpid()));
    switch (d.verdict) {
        case ClaimVerdict::stale:
            fmt::print(stderr, "[tarnkit:agentclaim] {}: stale claim cleared — {}\n", sid, d.reason);
            // No signal is sent on a stale claim, since its pid may belong to an unrelated process
            // by now; only the record goes, and the start continues.
            agent_claim_clear(m->state_dir, sid);
            co_return Result<void>{};
        case ClaimVerdict::refuse:
            co_return fail(std::move(d.reason));
        case ClaimVerdict::stop:
            break;
    }
    fmt::print(stderr, "[tarnkit:agentclaim] {}: {}\n", sid, d.reason);
    co_return co_await claimed_agent_stop(m, sid, *claim);
}

// Starts the session's agent of its kind, after the sandbox rule.
asio::awaitable<Result<std::shared_ptr<Feeder>>> agent_start_kind(ManagerHandle m, const std::string& sid,
                                                                   const std::string& directory,
                                                                   const SandboxStartWatch& watch) {
    const std::string kind = session_flavor(*m, sid);
    // Checked before any spawn, so a session that asks for confinement gets an error rather than
    // an unconfined agent. With flavor "pi" and `sandbox` true, the else branch refuses and
    // pi_spawn is not reached.
    if (agentstart_sandbox_asked(*m, sid)) {
        if (kind == "claude") {
            auto rt = sandbox_runtime();
            if (!rt) co_return fail(sandbox_launch_missing(sid));
            std::optional<Json> value = session_meta_value(*m->live, sid, "sandbox");
            // Nothing is pulled on behalf of somebody outside this workspace.
            const bool may_pull = !session_meta_value(*m->live, sid, "sharedOrigin");
            // The presence of `sharedOrigin` decides whether pulling is allowed: even the value
            // false there turns it off. An image that is not ready ends the start before
            // claude_spawn.
            if (auto ready = co_await rt->image_ready(sid, std::move(value), may_pull); !ready)
                co_return fail(ready.error());
        } else {
            co_return failf(
                "session {} is configured to run inside a sandbox, and the `{}` backend does not run inside one — "
                "so starting it would run it on this machine's own filesystem with the confinement silently absent. "
                "The session was NOT started. Backends that can be contained: claude.",
                sid, kind);
        }
    }
    if (kind == "claude") {
        auto started = co_await claude_spawn(m, sid, directory, &watch);
        if (!started) co_return fail(started.error());
        co_return std::shared_ptr<Feeder>(std::move(*started));
    }
    if (kind == "codex") {
        auto started = co_await codex_spawn(m, sid, directory);
        if (!started) co_return fail(started.error());
        co_return std::shared_ptr<Feeder>(std::move(*started));
    }
    if (kind == "pi") {
        auto started = co_await pi_spawn(m, sid, directory);
        if (!started) co_return fail(started.error());
        co_return std::shared_ptr<Feeder>(std::move(*started));
    }
    co_return failf(
        "unsupported agent backend '{}' — this daemon runs 'claude', 'codex' and 'pi'. Refusing to spawn so a {} "
        "session never silently runs claude.",
        kind, kind);
}

// The caller must hold the session's start lock. Several suspensions lie between the look at the
// feeder and the new agent's records, and a second start slipping in there could spawn a second
// agent.
asio::awaitable<Result<std::shared_ptr<Feeder>>> agent_ensure_locked(ManagerHandle m, const std::string& sid,
                                                                     const std::string& directory,
                                                                     const SandboxStartWatch& watch) {
    // Is the agent we have still there?
    auto feeder = m->tables.feeders.get(sid);
    // A table entry holding a null pointer counts as closed, so the live path below cannot return
    // an empty feeder.
    const bool closed = feeder && (!*feeder || (*feeder)->closed());
    auto fault = feeder_fault(feeder.has_value(), closed, agent_gone(m->tables, sid, feeder ? *feeder : nullptr));
    if (!fault) {
        activity_upsert(sid, m, true, now_ms());
        auto hibernated = session_meta_value(*m->live, sid, "hibernated");
        if (hibernated && hibernated->is_boolean() && hibernated->get<bool>()) {
            Json patch = Json::object();
            patch["hibernated"] = false;
            co_await session_doc_write_state(m, sid, std::move(patch), "spawn.hibernated");
        }
        co_return *feeder;
    }
    fmt::print(stderr, "[tarnkit:agent] spawning a fresh agent for {}: {}\n", sid, *fault);
    // The lost agent's turn cannot finish. Clearing the mark before the steps that can fail keeps
    // a refused start from leaving the session shown as mid-turn.
    activity_set_mid_turn(sid, false, now_ms());

    if (auto settled = co_await claim_settle(m, sid); !settled) co_return fail(settled.error());
    // Comes after the claim is settled, so a refused start makes no room for nothing, and before
    // the spawn, so the room is there in time.
    co_await hibernate_make_room(sid);
    auto started = co_await agent_start_kind(m, sid, directory, watch);
    if (!started) co_return started;

    // What the agent was started under.
    const uint64_t revision = envstore_load(m->state_dir).revision;
    // Reached only after a successful start; a failed one leaves the earlier revision and the
    // hibernated flag as they were. The revision goes to both the table and the session document.
    m->tables.env_revisions.put(sid, revision);
    activity_upsert(sid, m, true, now_ms());
    Json patch = Json::object();
    patch["envRevision"] = revision;
    patch["hibernated"] = false;
    co_await session_doc_write_state(m, sid, std::move(patch), "spawn.envRevision");
    co_return started;
}

}  // namespace

// The first hit becomes the reason in the log. Only a pid_gone of 1 counts against the agent:
// (true, false, 2), an open channel with no recorded pid, gives nullopt, and the feeder is kept.
std::optional<std::string> feeder_fault(bool has_feeder, bool closed, int pid_gone) {
    if (!has_feeder) return "this daemon holds no feeder for it";
    if (closed) return "its feed channel is closed — the writer task has ended";
    if (pid_gone == 1)
        return "its feed channel is open but the agent process this daemon remembers is GONE (#1011) — an open "
               "channel is not a live process";
    return std::nullopt;
}

// The first matching row decides. A claim is only ever acted on when the process it names is
// provably the agent it recorded: same start time and, when both are known, the same program.
// Anything less is a recycled pid and is left alone.
asio::awaitable<ClaimFacts> claim_facts_gather(const Claim& c) {
    ClaimFacts f;
    f.alive = plat::process_alive(c.pid);
    if (f.alive) {
        f.started = co_await process_start_time_as_recorded(c.pid, c.started_at);
        f.program = process_exe_name(c.pid);
        f.parent = co_await parent_pid(c.pid);
    }
    f.daemon_alive = plat::process_alive(c.daemon_pid);
    co_return f;
}

// Take agent pid 500, claim daemon 400 and own pid 900, with start time and program matching.
// Parent 900 gives stop, parent 400 with that daemon alive gives refuse, and parent 1 gives stop
// as an orphan. Identity is checked before parentage, so a process whose start time differs or is
// unknown never gets the verdict that leads to signals.
ClaimDecision claim_decide(const Claim& c, const ClaimFacts& f, uint32_t own_pid) {
    using enum ClaimVerdict;
    if (!f.alive) return {stale, fmt::format("the agent recorded for this session (pid {}) has exited", c.pid)};
    if (!f.started)
        return {stale, fmt::format("pid {} is alive but the system would not report when it started, so it cannot be "
                                   "confirmed to be this session's agent — treating the claim as stale rather than "
                                   "signalling a process we cannot identify",
                                   c.pid)};
    if (*f.started != c.started_at)
        return {stale, fmt::format("pid {} has been recycled (started {}, the claim recorded {}) — it is some other "
                                   "process now",
                                   c.pid, *f.started, c.started_at)};
    // The start times already match here. A name missing on either side proves nothing, so only
    // two known and different names void the claim.
    if (!c.argv0.empty() && f.program && !f.program->empty() && *f.program != c.argv0)
        return {stale, fmt::format("pid {} is running '{}' but the claim recorded '{}' — the pid has been recycled "
                                   "onto another program, so it is not this session's agent",
                                   c.pid, *f.program, c.argv0)};
    // Has to come before the next row: when this daemon wrote the claim, daemon_pid equals own_pid
    // and is alive, and that row would refuse our own child as another daemon's agent.
    if (f.parent == own_pid)
        return {stop, fmt::format("this session's agent (pid {}) is our own child and is still running, but its feed "
                                  "channel is gone — nothing can hand it another turn. Stopping it rather than "
                                  "starting a second agent on the same transcript",
                                  c.pid)};
    // Both halves are needed. A living daemon_pid alone may be a reused number, and an agent whose
    // daemon died is given a new parent, which leads to the stop below.
    if (f.parent == c.daemon_pid && f.daemon_alive)
        return {refuse, fmt::format("session {} already has a live agent (pid {}) owned by another running daemon "
                                    "(pid {}). Starting a second one would put two agents on one transcript, each "
                                    "reading the other's tool calls as its own history (#0104). Stop that daemon, or "
                                    "stop that agent, and send the message again.",
                                    c.sid, c.pid, c.daemon_pid)};
    return {stop, fmt::format("session {} has an ORPHANED agent (pid {}, now parented to pid {}): the daemon that "
                              "started it (pid {}) is gone, so nothing can hand it another turn while this daemon "
                              "answers for the session. Stopping it rather than starting a second agent on the same "
                              "transcript",
                              c.sid, c.pid, f.parent, c.daemon_pid)};
}

asio::awaitable<Result<std::shared_ptr<Feeder>>> agent_ensure(ManagerHandle m, std::string session_id,
                                                              std::string directory) {
    // Held to the return, so two starts of one session never overlap; the shared pointer keeps the
    // lock alive (and out of the pruning) while it is held.
    // Watched from before the wait: an archive that comes while this start waits or pulls an image
    // ends it too.
    const SandboxStartWatch watch(session_id);
    const std::shared_ptr<AsyncLock> lock = start_lock_for(m->tables, session_id);
    // Declared after `lock`, so it is destroyed first and releases while the lock object still
    // exists.
    auto held = co_await lock->lock();
    co_return co_await agent_ensure_locked(m, session_id, directory, watch);
}

// A value that is not text falls back like a missing one, but an empty text is returned as it is
// and ends as an unsupported kind in agent_start_kind.
std::string session_flavor(const SessionManager& m, const std::string& session_id) {
    auto v = session_meta_value(*m.live, session_id, "flavor");
    if (v && v->is_string()) return v->get<std::string>();
    return "claude";
}

int agent_pid_gone(std::optional<uint32_t> pid) {
    if (!pid) return 2;
    return plat::process_alive(*pid) ? 0 : 1;
}

int agent_gone(const SessionTables& t, const std::string& session_id, const std::shared_ptr<Feeder>& feeder) {
    const std::optional<uint32_t> pid = agent_pid_get(t, session_id);
    // An empty answer means the feeder cannot speak for this pid, and the plain pid check decides.
    // If it reports pid 500 as ended, the result is 1 even while the system still lists 500 as a
    // zombie.
    if (pid && feeder)
        if (auto ended = feeder->process_ended(*pid)) return *ended ? 1 : 0;
    return agent_pid_gone(pid);
}

std::string session_workdir_check(std::string_view directory, std::string_view machine) {
    return fmt::format(
        "This session cannot run: its working directory `{}` no longer exists on machine '{}'. Messages are still "
        "recorded, but no agent will answer until that directory is restored (or a new session is spawned somewhere "
        "that exists).",
        directory, machine);
}

std::string unanswered_message_notice(std::string_view reason, std::string_view error) {
    return fmt::format(
        "This message was recorded, but no agent answered it: {} ({}). Nothing was lost — send again, or restart the "
        "session if it keeps happening.",
        reason, error);
}

asio::awaitable<void> session_fail_start(ManagerHandle m, std::string session_id, std::string message,
                                         bool clear_mid_turn) {
    // The notice goes first, so the reason is already posted by the time the session is written as
    // idle.
    co_await session_notice(m, session_id, std::move(message), "error");
    if (clear_mid_turn) activity_set_mid_turn(session_id, false, now_ms());
    Json patch = Json::object();
    patch["lifecycleState"] = "idle";
    co_await session_doc_write_state(m, session_id, std::move(patch), "spawn.failed");
}

}  // namespace tarn::session
