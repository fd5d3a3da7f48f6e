// The session runtime's part of the daemon's orderly stop: releasing one session's resident agent
// (its stop mark, its input closed, its exit awaited within a deadline) and waiting until the
// tasks of every agent this process started have ended, so that nothing of a session is left for
// the runtime's teardown to destroy. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "session/manager.hpp"

namespace tarn::session {

enum class ReleaseOutcome : int {
    not_resident = 0,   // no agent process was resident
    exited = 1,         // it exited within the deadline (or no pid was recorded to watch)
    still_running = 2,  // it was still running when the deadline passed
};

struct AgentReleaseResult {
    ReleaseOutcome outcome = ReleaseOutcome::not_resident;
    uint32_t pid = 0;  // the agent's process id, 0 when none was recorded
};

// Marks the session's agent as stopped by the drain (busy or idle by `mid_turn`), closes its input
// and polls every 100 ms until its process is gone or `deadline` has passed.
asio::awaitable<AgentReleaseResult> agent_shutdown_release(ManagerHandle m, std::string session_id,
                                                           std::chrono::milliseconds deadline, bool mid_turn);

// Shared by the tasks of one started agent: it counts as having tasks while any copy lives.
class AgentTaskKeepAlive {
public:
    AgentTaskKeepAlive();
    ~AgentTaskKeepAlive();
    AgentTaskKeepAlive(const AgentTaskKeepAlive&) = delete;
    AgentTaskKeepAlive& operator=(const AgentTaskKeepAlive&) = delete;
};

// How many agents started by this process still have a task running.
size_t agent_tasks_running();
// Waits, polling every 50 ms, until no agent task runs or `limit` has passed; true when none runs.
asio::awaitable<bool> agent_tasks_settle(std::chrono::milliseconds limit);

}  // namespace tarn::session
