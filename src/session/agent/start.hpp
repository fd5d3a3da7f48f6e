// The one door through which the daemon gets an agent for a session: the live agent's feeder, or a
// newly started agent after the transcript's ownership is settled (a second agent on one
// transcript is what this exists to prevent). Also the texts callers report a session that cannot
// get an agent with, and the small shared probes (agent kind, liveness of a recorded pid).
// Thread-safe: starts of one session are serialised by its start lock; starts of different
// sessions run side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "session/agent/claims.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The session's feeder: the live one, else a newly started agent's. Errors are shown unchanged.
asio::awaitable<Result<std::shared_ptr<Feeder>>> agent_ensure(ManagerHandle m, std::string session_id,
                                                              std::string directory);

// Why the session's feeder cannot be used, from what the start saw: whether there is a feeder,
// whether its channel is closed and agent_pid_gone of the recorded pid. Nothing: it is live.
std::optional<std::string> feeder_fault(bool has_feeder, bool closed, int pid_gone);

// What the claim check learnt about the process a claim names; the last four only when it is alive.
struct ClaimFacts {
    bool alive = false;
    std::optional<std::string> started;  // its start time, as the claim records one
    std::optional<std::string> program;  // its executable's name
    uint32_t parent = 0;                 // 0: unknown
    bool daemon_alive = false;           // whether the claim's daemon_pid is alive
};
enum class ClaimVerdict {
    stale,   // the claim names no agent of this session any more: clear it
    stop,    // an agent of this session lives but cannot be reached: stop it first
    refuse,  // another live daemon owns the session's agent: start nothing
};
struct ClaimDecision {
    ClaimVerdict verdict = ClaimVerdict::stale;
    std::string reason;
};
// What the system says of the process a claim names.
asio::awaitable<ClaimFacts> claim_facts_gather(const Claim& claim);
// What a start does with an existing claim: the first matching rule of the table in the .cpp.
// `own_pid` is this daemon's pid.
ClaimDecision claim_decide(const Claim& claim, const ClaimFacts& facts, uint32_t own_pid);

// The live row's `flavor` text, else "claude".
std::string session_flavor(const SessionManager& m, const std::string& session_id);

// 2: no pid recorded; 1: the pid is not alive; 0: it is.
int agent_pid_gone(std::optional<uint32_t> pid);
// agent_pid_gone of the session's recorded pid, told by the feeder when it holds that process's
// handle (its own child, unreaped until it ends, so the answer holds for a zombie and the pid is
// never another's); else by the pid.
int agent_gone(const SessionTables& t, const std::string& session_id, const std::shared_ptr<Feeder>& feeder);

// "This session cannot run: its working directory `{dir}` no longer exists on machine '{machine}'. …"
std::string session_workdir_check(std::string_view directory, std::string_view machine);
// "This message was recorded, but no agent answered it: {reason} ({error}). …"
std::string unanswered_message_notice(std::string_view reason, std::string_view error);
// Posts `message` as an error notice; with `clear_mid_turn` marks the session not mid-turn; then
// writes lifecycleState "idle".
asio::awaitable<void> session_fail_start(ManagerHandle m, std::string session_id, std::string message,
                                         bool clear_mid_turn);

}  // namespace tarn::session
