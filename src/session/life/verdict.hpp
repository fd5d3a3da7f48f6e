// The activity verdict: is anything of a session still running? It answers working, idle or
// unknown from what the daemon holds locally (the activity table, the agent's pid and its
// liveness, the processes and terminals that run for the session, and the lifecycle state the
// caller read), never from the agent's output and never waiting on the agent. Also the two
// outside tables it asks, declared here for their owners to provide. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn::session {

struct SessionManager;

// The daemon's table of the processes it runs, each with an optional session id.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Whether a process of the session is running (asked under the table's own lock).
    virtual bool running_for_session(std::string_view session_id) const = 0;
};

// The local API's terminals, each with metadata naming its session and an exited flag.
class TerminalRegistry {
public:
    virtual ~TerminalRegistry() = default;
    // Whether a terminal whose metadata `sessionId` is the id has not exited.
    virtual bool live_terminal_for(std::string_view session_id) const = 0;
    // Takes every terminal of the session out of the registry and kills it; their ids. The
    // default has none.
    virtual boost::asio::awaitable<std::vector<std::string>> take_and_kill_for_session(std::string session_id) const;
};

// A tri-state carried as 0, 1 and 2.
enum class Tri : uint8_t { no = 0, yes = 1, unknown = 2 };

enum class Verdict : uint8_t { working, idle, unknown };
// "working", "idle" or "unknown".
std::string_view verdict_word(Verdict v);

struct ActivityReport {
    Verdict verdict = Verdict::unknown;
    bool tracked = false;    // the activity table holds an entry
    bool midTurn = false;    // the entry's mid-turn flag
    bool liveWork = false;   // a process or terminal of the session is running
    Tri agentProbe = Tri::unknown;
    Tri agentAlive = Tri::unknown;
    Tri lifecycleRunning = Tri::unknown;  // as the caller gave it

    bool operator==(const ActivityReport&) const = default;
};

// Gathers the evidence one source at a time (never two locks at once) and decides: live work →
// working; untracked → idle; mid-turn → working; no agent pid → unknown; lifecycle unknown →
// unknown; lifecycle running → working; else idle.
ActivityReport session_activity_verdict(const SessionManager& m, const std::string& id, Tri lifecycle_running);

// The process exists (signal 0 is delivered or refused for permission) and is not a zombie; one
// whose state cannot be read counts as alive. A pid of 0 or less is never alive.
bool pid_alive(int64_t pid);

}  // namespace tarn::session

namespace tarn::session {

// The activity verdict reduced to what each consumer reads: the activity (what other machines are
// told and whether the session is drainable), the hold word (the same judged without regard to
// live work, for holding mail) and a reason code (the decisive row, 0 when the session owns live
// work).
struct VerdictCode {
    Verdict activity = Verdict::unknown;
    Verdict hold = Verdict::unknown;
    uint8_t reason = 0;
    bool operator==(const VerdictCode&) const = default;
};
VerdictCode activity_verdict_code(const ActivityReport& r);

// Whether the agent has a live child process: this platform does not inspect them, so no when a
// pid is known and cannot tell when none is.
Tri agent_live_child(bool pid_known);

}  // namespace tarn::session
