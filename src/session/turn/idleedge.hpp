// The idle edge: the one place where the daemon reacts to a session settling idle. On the edge
// from busy to idle (never on a write while it stays idle) it counts a round and starts an
// automatic summary once enough work piled up since the last one, asks the session's `on: idle`
// workflows to fire (not for a held session, and at most once per cooldown), and, whenever the
// session is idle, announces waiting letters. The summary policy is the console's, cached for ten
// minutes, with the built-in thresholds until it answers.
// Thread-safe: each table lock is held for one read-and-update, never across an await or spawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/manager.hpp"

namespace tarn::session {

// How a write settled the session: idle (lifecycle not running and the activity verdict idle),
// working (running, or the verdict working), or unknown.
enum class EdgeVerdict : uint8_t { working = 0, idle = 1, unknown = 2 };
EdgeVerdict idle_edge_verdict(const ActivityReport& report);

// How long a fetched summary policy is used before it is asked for again.
inline constexpr auto kSummaryPolicyMaxAge = std::chrono::seconds(600);

// Why an automatic summary is due: "rounds", "output" or "rounds+output"; none when it is not
// (both thresholds off, inside the cooldown, or neither reached). Time going backwards counts as
// none passed.
std::optional<std::string_view> auto_summary_decide(uint64_t output_chars, uint32_t rounds,
                                                    const AutoSummaryPolicy& policy,
                                                    std::optional<uint64_t> last_auto_summary_at, uint64_t now_ms);

// Adds agent output characters to the session's count since its last automatic summary
// (saturating). The event loop's output bookkeeping calls it per assistant message.
void auto_summary_add_output(SessionManager& m, const std::string& session_id, uint64_t chars);

// Fetches the console's summary policy and stores it, or the built-in one when the fetch fails,
// clearing the in-flight mark; logs when the source changed or nothing was stored before.
asio::awaitable<void> summary_policy_refresh(ManagerHandle m);

// The slot through which the idle edge reaches the workflow area, which sits on a higher floor:
// it runs a directory's `on: idle` workflows for a session and blocks until they end. The workflow
// area fills it at daemon start; the slot's lock is held only to copy the function.
using IdleWorkflowFn = std::function<void(const std::string& directory, const std::string& session_id)>;
void idle_workflow_slot_set(IdleWorkflowFn fn);

// Starts a directory's `on: idle` workflows on the blocking pool without waiting for them. With
// the slot empty (no workflow engine) it is always the error saying so, logged once per directory
// so that every idle edge does not repeat it.
Result<void> idle_workflows_run(SessionManager& m, const std::string& directory, const std::string& session_id);

// Reacts to one write of the session's state (see above). True when an announcement of letters
// reached the agent.
asio::awaitable<bool> idle_edge_handler(ManagerHandle m, std::string session_id, EdgeVerdict verdict);

// Installs idle_edge_handler as the manager's idle edge.
void idle_edge_install(SessionManager& m);

}  // namespace tarn::session
