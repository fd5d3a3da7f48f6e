// The loop engine's turn-end tick and the operations that move a loop between turns: recording
// agent faults and the machine-wide account block, the done-gate, progress, re-kick back-off by
// fingerprint, the stuck and verification-error rules, parking; and cancel, re-arm, the deferred
// re-kick and the dormant wake. Every change of `loop-state.json` is made under its lock on the
// state as it is then.
// Thread-safe; every operation blocks its thread (files, the oracle, the evaluator) and runs on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "loop/evaluator.hpp"
#include "session/loophook/slot.hpp"
#include "session/manager.hpp"

namespace tarn::loop {

using session::LoopOutcome;
using session::LoopTickInput;

// What the done-gate reads of the issue store: the issues closed since the loop started (`since_ms`,
// 0 for all) and the paused ones of the oracle's scope session (all without one). The issue store
// installs the reader when the daemon starts; without one the gate sees no issues.
struct LoopIssues {
    std::vector<IssueSummary> closed, paused;
};
using LoopIssueReader = std::function<LoopIssues(const std::filesystem::path& root,
                                                 const std::optional<std::string>& scope, uint64_t since_ms)>;
void loop_issue_reader_set(LoopIssueReader reader);
// How many issues of the scope a loop can still drain (what `tarn issue pending` counts). The issue
// store installs the counter at start-up; without one the count is 0 and no dormant loop wakes.
using LoopPendingCounter =
    std::function<uint64_t(const std::filesystem::path& root, const std::optional<std::string>& scope)>;
void loop_pending_counter_set(LoopPendingCounter counter);

struct LoopTiming {
    uint64_t base = 15000;         // TARNKIT_LOOP_REKICK_BASE_MS
    uint64_t cap = 600000;         // TARNKIT_LOOP_REKICK_CAP_MS
    uint64_t working_turn = 60000; // TARNKIT_LOOP_WORKING_TURN_MS
    uint32_t stuck_checkpoints = 3;  // TARNKIT_LOOP_STUCK_CHECKPOINTS, see stuck_checkpoints_from
    uint32_t max_autoresumes = 0;    // TARNKIT_LOOP_MAX_AUTORESUMES
    uint32_t verify_retries = 3;     // TARNKIT_LOOP_VERIFY_ERROR_RETRIES
};
// The timing and the counts a tick needs, each read once from the environment.
LoopTiming loop_timing_from_env();

// base × 2^(n−1), at most max(base, cap); 0 when base or n is 0.
uint64_t rekick_backoff(uint32_t n, uint64_t base, uint64_t cap);
// Whether the fault passes by itself (a rate limit, a quota, an overload).
bool rate_limit_fault(std::string_view text);

struct Fingerprint {
    std::string fingerprint;  // 16 lower-case hex digits
    uint32_t quiet = 0;
    uint64_t delay = 0;
    int kind = 0;  // 0 changed, 1 unchanged after a long turn, 2 unchanged after a short one, 3 delays off
    std::string status;
};
Fingerprint loop_fingerprint(const Json& state, std::string_view last_reply, bool oracle_passed,
                             std::string_view oracle_output, uint64_t pending, const LoopTiming& timing, uint64_t now);

// Samples of `progress` since the pending count last reached a new minimum.
uint32_t stuck_samples(const Json& progress);
// TARNKIT_LOOP_STUCK_CHECKPOINTS: 3 when unset, blank, unparseable or 0; at most 11.
uint32_t stuck_checkpoints_from(const std::optional<std::string>& value);

// The loop a turn's check was started for: its outcome is written only while the loop is still
// active, running and of the same epoch (no stop, pause, archive or re-arm came meanwhile).
struct LoopGuard {
    std::optional<uint64_t> epoch;
};
bool loop_guard_current(const Json& state, const LoopGuard* guard);

// Parks the loop (done, dormant, gave_up); for a final phase switches steering off in the config.
// False when nothing was parked: the guard is no longer current, no state, or the write failed.
bool loop_park(const std::filesystem::path& directory, std::string_view session_id, std::string_view phase,
               const std::optional<std::string>& reason, const LoopGuard* guard = nullptr);

struct SettleDelay {
    std::optional<Fingerprint> fingerprint;
    std::optional<uint64_t> fixed;
};
LoopOutcome loop_settle(const std::filesystem::path& directory, std::string_view session_id, const Json& config,
                        bool continued, uint32_t continues, uint32_t verify_errors, const std::string& reason,
                        const std::string& detail, const SettleDelay& delay, const LoopGuard* guard = nullptr);

// Settling records the next turn in `pending_rekick` with its due time (now for an immediate one);
// none when the guard is no longer current or the state could not be written.
LoopOutcome loop_tick(const LoopTickInput& in, const std::filesystem::path& state_dir, const LoopTiming& timing);
// The tick with the timing read from the environment and the daemon's state directory.
LoopOutcome loop_tick_task(const LoopTickInput& in);

// Cancels the loop (archiving); none when there is no state.
std::optional<Result<void>> loop_cancel(const std::filesystem::path& directory, std::string_view session_id);

// Re-arms a stopped (done, dormant or inactive) loop or clears a deferred re-kick of a running one;
// the goal prompt to feed, nothing (no loop, cancelled, gave_up, no task), or the write's error.
std::optional<Result<std::string>> loop_rearm(const std::filesystem::path& directory, std::string_view session_id);

// The re-kick that came due, to deliver now; nothing when none is due, the loop stopped, or the
// account is blocked (the re-kick then waits for the block's end).
std::optional<std::string> loop_deferred_rekick(const std::filesystem::path& directory, std::string_view session_id,
                                                uint64_t now, const std::filesystem::path& state_dir);

// Whether a dormant loop has pending issue work (never while the issue backlog reads empty).
bool loop_dormant_wake(const std::filesystem::path& directory, std::string_view session_id);

// Per-session jitter below 11 s, so that sessions sharing an account do not re-kick together.
uint64_t session_jitter(std::string_view session_id);

// ---- the daemon's periodic loop pass ----

// How many dormant loops one pass re-arms: the box's gate ceiling in `cap_file`; 0, a missing or
// unreadable file, or one without a number give 1.
size_t rearm_per_pass(const std::filesystem::path& cap_file);

// Re-arms dormant loops with new work (at most `per_pass` a pass, in rotation; skipped while the
// issue store counts no work), syncs each session's project, cancels the loops of archived sessions
// and feeds re-kicks that came due to sessions neither mid-turn nor settling.
// `cursor` rotates the choice among re-arm candidates from one pass to the next.
// Whether the pass leaves the session's due re-kick alone: its agent is mid-turn, or its turn end is
// being judged (the handoff then sends or drops the next turn itself).
bool rekick_pass_skips(const std::string& session_id);

asio::awaitable<void> session_loop_tick(session::ManagerHandle m, uint64_t& cursor);

// Installs the turn-end tick into the session runtime and starts the one periodic pass of this
// daemon (every 2 seconds, never overlapping) over `m`'s sessions.
void loop_engine_start(session::ManagerHandle m);

}  // namespace tarn::loop
