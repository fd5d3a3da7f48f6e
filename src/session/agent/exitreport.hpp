// What an agent's exit means for its session, once the exit watcher has released the process's
// entries: a clean end clears what an earlier cut-off recorded and, when nobody asked the agent to
// go, says so (with the waiting mail, and to a crew lead); a cut-off end records the turn it owed
// for the resume driver and shows the user the exit status and the last lines of stderr. An agent
// whose adapter runs its turns (Codex, Pi) that dies with a turn unanswered gets the same notice.
// Thread-safe: each call settles one exit; the tables and the ledger have their own locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "session/agent/lines.hpp"
#include "session/claude/start.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The clause of a failure text: "exited with status {code}", "exited with status 0 without
// answering", "was ended by signal {n}", or "ended in a way the daemon could not read ({error})".
std::string exit_status_text(const Result<plat::ExitStatus>& status);
// "This message was recorded, but the agent process {clause}. …" and the stderr tail, fenced, or
// the sentence that says it wrote nothing to stderr.
std::string exit_failure_text(const std::string& clause, const std::vector<std::string>& tail);
// The out-of-memory hint for a sandboxed session (a `sandbox` value the installed runtime reads as
// a sandbox, its default image filled in) whose agent ended with code 137; names the sandbox's
// memory cap, "4g" when it names none.
std::optional<std::string> oom_hint(const std::optional<Json>& sandbox, const Result<plat::ExitStatus>& status);

// The text posted when an agent that finished its turn exits unasked with `letters` waiting.
std::string exited_with_mail_text(const std::string& machine_id, size_t letters);

// What the watcher hands over once the agent's entries are released and its output has ended.
struct AgentExit {
    Result<plat::ExitStatus> status;
    EventLoopFlags flags;
    StopMark mark = StopMark::none;
    std::vector<std::string> stderr_tail;
    // A user frame was written whole after the agent's last line of output: whatever that line
    // was, the turn the frame opened was never answered.
    bool frame_unanswered = false;
    // When the agent's last line of output was read (ms since 1970); 0 when it wrote none.
    uint64_t last_output_ms = 0;
};

// Set once the daemon has been told to stop (the daemon sets it with its own stopping flag): a
// turn cut off from then on was cut off by the stop, whoever ended the agent.
void agent_runtime_stopping_set();
bool agent_runtime_stopping();

// Settles the session after its agent's exit, by the loop's flags and the stop mark.
asio::awaitable<void> agent_exit_settle(ManagerHandle m, std::string session_id, AgentExit exit);

// What the exit watcher of an agent whose adapter runs its turns (Codex, Pi) waits on before it
// settles: the start's word on whether it registered the agent, and the ends of the tasks that
// read the agent's output and stderr (each says so on its done channel).
using AgentRegistered = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
using AgentDone = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct AgentWatch {
    std::shared_ptr<AgentRegistered> registered;
    std::shared_ptr<AgentLineReader> out;
    std::shared_ptr<AgentDone> out_done;
    std::shared_ptr<AgentLineReader> err;  // none when stderr was not piped
    std::shared_ptr<AgentDone> err_done;
    std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
    // Once the process is gone: ends the readers, so a holder of the pipes outside its group
    // cannot keep them going; what is in the pipes already is still read.
    void end() const;
    // Ends the readers and waits until what the agent wrote before it ended has been read.
    asio::awaitable<void> drained() const;
};
// Releases what a registered agent held once it has ended: its feeder, recorded pid, claim file
// and activity entry; answers its stop mark, taken. The mark is this agent's only while its pid is
// the session's, so it is taken right with the pid: a replacement started while the exit watcher
// still waits on the agent's output keeps its own mark.
StopMark agent_pid_release(ManagerHandle m, const std::string& session_id);
// The same, with the feeder's input closed first, so nothing waits on it.
StopMark agent_entries_release(ManagerHandle m, const std::string& session_id);
// Runs `task`, then says so on `done`.
asio::awaitable<void> agent_then_done(asio::awaitable<void> task, std::shared_ptr<AgentDone> done);

// For an agent whose adapter runs its turns (Codex, Pi) and that ended while a turn it was fed
// was unanswered: with no stop mark (nobody asked it to go) the user gets the same error notice a
// crashed Claude agent leaves. Nothing is recorded for a continue: the next message resumes the
// agent's conversation. `tag` names the agent in the log line. Whether a notice was posted.
asio::awaitable<bool> agent_turn_lost_notice(ManagerHandle m, std::string session_id, std::string tag, StopMark mark,
                                             Result<plat::ExitStatus> status, std::vector<std::string> stderr_tail);

// Tells the crew lead (`parentSessionId`) of a crew child (its directory holds
// `.claude/crew/stop-hook.sh`) that the child exited unasked; nothing for other sessions.
asio::awaitable<void> crew_lead_letter(ManagerHandle m, std::string session_id);

}  // namespace tarn::session
