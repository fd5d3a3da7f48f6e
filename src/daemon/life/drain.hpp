// The daemon's orderly end: after the accept loop has stopped, every resident agent gets a bounded
// chance to finish its turn and exit, turns still in flight are recorded so that the next daemon
// resumes them, agents that outlast the deadline are ended, then the exposed tunnels and managed
// processes are stopped and `daemon.pid` is removed.
//
// The drain asks the agent session runtime through `AgentRuntime`; the runtime registers its
// implementation when it starts, and until then the default reports no resident agents.
// Thread-safe: the registration is behind a lock and the drain runs once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/context.hpp"

namespace tarn::daemon {

// One entry of the session activity table: a session with an agent resident in this process.
struct ActivityEntry {
    std::string session_id;
    uint64_t idle_since_ms = 0;
    bool running = false;   // a turn is being worked on
    bool mid_turn = false;  // the agent is inside a turn
};

// The runtime's handle of one live session; opaque to the daemon.
using LiveSessionHandle = std::shared_ptr<void>;
struct LiveSession {
    std::string session_id;
    LiveSessionHandle handle;
};

enum class ReleaseOutcome : int {
    NotResident = 0,   // no agent process was resident
    Exited = 1,        // it finished and exited within the deadline
    StillRunning = 2,  // it was still running when the deadline passed
};

struct AgentRelease {
    std::string session_id;
    bool mid_turn = false;
    ReleaseOutcome outcome = ReleaseOutcome::NotResident;
    int64_t pid = 0;  // the agent's process id, when known
};

// What the drain needs of the agent session runtime; every default answers "nothing resident".
class AgentRuntime {
public:
    virtual ~AgentRuntime() = default;
    // A copy of every entry of the activity table, taken under its lock.
    virtual std::vector<ActivityEntry> activity_snapshot();
    // For each id with a live session, in the list's order, that session's handle.
    virtual std::vector<LiveSession> activity_of_sessions(const std::vector<std::string>& ids);
    // Closes the agent's input and waits (polling every 100 ms) until its process is gone or the
    // deadline passes.
    virtual boost::asio::awaitable<AgentRelease> agent_shutdown_release(std::string session_id,
                                                                        std::chrono::milliseconds deadline,
                                                                        LiveSessionHandle handle, bool mid_turn);
    // Records an interrupted turn so that the next daemon continues it; failures are the store's
    // to report.
    virtual void interruption_record(const std::filesystem::path& state_dir, const std::string& session_id,
                                     std::string_view cause, uint64_t at_ms);
};

void agent_runtime_register(std::shared_ptr<AgentRuntime> runtime);
std::shared_ptr<AgentRuntime> agent_runtime();

// The agent session runtime of this process as the drain sees it: its activity table, its live
// session managers and their agents' release. The daemon registers it when it starts.
std::shared_ptr<AgentRuntime> session_agent_runtime();

struct DrainTimings {
    std::chrono::milliseconds release_deadline{10'000};
    std::chrono::milliseconds grace{2'000};        // between asking the outlasting agents to stop and killing them
    std::chrono::milliseconds after_kill{2'000};   // waited after the kills
};

// The one stop routine shared with a person's stop (plat::pids_stop_with_grace): SIGTERM to each
// process group (the process alone when it leads none), the grace, SIGKILL to what is left, then
// up to `after_kill`; true when all are gone. Never signals this process or its group.
boost::asio::awaitable<bool> pids_end_with_grace(std::vector<int64_t> pids, std::chrono::milliseconds grace,
                                                 std::chrono::milliseconds after_kill);

// Runs the drain of the resident agents, then the shutdown. Cannot fail.
boost::asio::awaitable<void> shutdown_drain(DaemonContextPtr ctx, DrainTimings timings = {});

}  // namespace tarn::daemon
