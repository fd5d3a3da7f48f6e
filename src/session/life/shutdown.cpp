/*
 * Lets go of a session's agent at daemon stop and tracks whether agent tasks remain. The release
 * runs in a set order: stop mark, feed closed, per-session table entries dropped, then the process
 * polled until it is gone or time is up. Apart from that, keep-alive objects raise and lower one
 * process-wide counter, and the settle wait polls it until it reads zero.
 */
#include "session/life/shutdown.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/timer.hpp"
#include "platform/proctable.hpp"
#include "session/activity.hpp"
#include "session/agent/feed.hpp"

namespace tarn::session {

namespace {

constexpr std::chrono::milliseconds kReleasePoll{100};
constexpr std::chrono::milliseconds kSettlePoll{50};

std::atomic<size_t> g_agents_with_tasks{0};

}  // namespace

AgentTaskKeepAlive::AgentTaskKeepAlive() { g_agents_with_tasks.fetch_add(1); }
AgentTaskKeepAlive::~AgentTaskKeepAlive() { g_agents_with_tasks.fetch_sub(1); }

size_t agent_tasks_running() { return g_agents_with_tasks.load(); }

asio::awaitable<bool> agent_tasks_settle(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The count is tested before the clock, so a zero limit still answers true when nothing runs.
    // The clock is read only between sleeps: a limit of 120 ms gives up at the check near 150 ms.
    while (agent_tasks_running() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await sleep_for(kSettlePoll);
    }
    co_return true;
}

asio::awaitable<AgentReleaseResult> agent_shutdown_release(ManagerHandle m, std::string session_id,
                                                           std::chrono::milliseconds deadline, bool mid_turn) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The mark first: the exit watcher reads it once the agent has gone.
    sessions_set_flag(m->tables, session_id, mid_turn ? StopMark::drain_busy : StopMark::drain_idle);
    // Copied before the entry is removed below, because the poll loop still needs the pid
    // afterwards.
    const std::optional<uint32_t> pid = agent_pid_get(m->tables, session_id);
    // An absent handle means no resident agent; a handle that is null or no FeedSender skips only
    // the closing, and the exit is still awaited.
    const auto feeder = sessions_remove_handle(m->tables, session_id);
    if (feeder && *feeder)
        if (auto sender = std::dynamic_pointer_cast<FeedSender>(*feeder)) sender->close_input();
    (void)codex_sessions_remove(m->tables, session_id);
    (void)pi_sessions_remove(m->tables, session_id);
    (void)pending_requests_remove(m->tables, session_id);
    activity_remove(session_id);
    // Without an input there was no agent of ours to release, whatever pid is left over.
    if (!feeder) co_return AgentReleaseResult{};
    (void)agent_pid_remove(m->tables, session_id);
    if (!pid) {
        fmt::print(stderr, "[tarnkit:shutdown] {}: no pid recorded — stdin closed, exit UNVERIFIED\n", session_id);
        co_return AgentReleaseResult{ReleaseOutcome::exited, 0};
    }
    // Liveness comes before the deadline, so an agent that exits during the last sleep still
    // counts as exited.
    for (;;) {
        if (!plat::process_alive(*pid)) co_return AgentReleaseResult{ReleaseOutcome::exited, *pid};
        if (std::chrono::steady_clock::now() >= until) co_return AgentReleaseResult{ReleaseOutcome::still_running, *pid};
        co_await sleep_for(kReleasePoll);
    }
}

}  // namespace tarn::session
