// The exec engine: runs one shell command line here (`/bin/sh -c`, stdin /dev/null, in a process
// group of its own), streams its output into the exec's log while it runs, and answers tails,
// status, stops and pings from the log and two in-memory tables. A run with an idempotency key
// starts at most once per key; a run made for a capability can later be read or stopped only by a
// capability with the same owner key.
//
// Every entry point blocks on the disk (call it off the event loop) and is thread-safe: the live
// table and the ledger each have a mutex held for one lookup or update; the only code holding both
// takes the live table's first. A started exec is owned by a thread of its own until its exit record
// is written; it does not end the child when the daemon goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "localapi/exec/log.hpp"

namespace tarn::localapi {

struct ExecConstraints {
    std::optional<std::string> cwd;
    std::optional<std::vector<std::string>> allow;
    std::optional<uint64_t> max_secs;
};

struct ExecRunRequest {
    std::optional<ExecConstraints> constraints;
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> owner;  // absent for mesh callers
    std::optional<std::string> by;
};

struct ExecLedgerEntry {
    std::optional<uint64_t> ended_at;
    std::optional<int64_t> exit_code;
    std::string exec_id;
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::string> by;
    uint64_t started_at = 0;
};

// Asks a running exec to stop; its task polls the flag.
struct ExecStopCell {
    std::atomic<bool> stop{false};
};

inline constexpr size_t kExecLedgerCap = 200;
inline constexpr uint64_t kExecMaxOutputBytesDefault = 64ull * 1024 * 1024;
inline constexpr uint64_t kExecIdemMaxRecordsDefault = 50'000;
// What a live run's newest lines may hold in memory, and how long they are kept once it ended.
inline constexpr size_t kExecRecentBudget = 4 << 20;
inline constexpr uint64_t kExecRecentKeepMs = 10'000;

struct ExecState {
    ExecLogStore logs;
    ExecIdemStore idem;
    ExecOwnerStore owners;
    std::mutex live_mu;
    std::map<std::string, std::shared_ptr<ExecStopCell>> live;
    std::mutex ledger_mu;
    std::deque<ExecLedgerEntry> ledger;  // newest first
    // The newest lines of each live run (and of one that ended a moment ago), by exec id.
    std::mutex recent_mu;
    std::map<std::string, std::shared_ptr<ExecRecent>> recent;
    uint64_t ledger_started_ms = 0;
    uint64_t max_output_bytes = 0;
    // A return of freed heap to the system is waiting to run (exec_heap_return_soon).
    std::atomic<bool> heap_return_pending{false};
};

// The stores under `state_dir` (paths only; directories are made on first use) and the limits
// read from the environment now.
std::shared_ptr<ExecState> exec_state_new(const std::filesystem::path& state_dir);

// Counts the idempotency store's records from its directory on the blocking pool (exec_idem_recount),
// so that the first probe or health report finds the count kept.
void exec_records_count_start(const std::shared_ptr<ExecState>& state);

// Whether the allow-list permits the line: no list or an empty one permits all; otherwise the line
// must begin with a listed entry and hold no shell control character, so a permitted prefix cannot
// chain another command.
bool exec_allowed(const std::optional<ExecConstraints>& constraints, std::string_view command);

// Starts the command, or answers the first run of its idempotency key. The error is the text the
// caller reads ("command not permitted by this capability's allow-list", "spawn failed: …").
Result<Json> exec_run(const std::shared_ptr<ExecState>& state, ExecRunRequest req);
// Each gives nothing when no exec has the id here or `caller` (when given) does not own it.
std::optional<Json> exec_status(ExecState& state, const std::string& id, const std::optional<std::string>& caller);
std::optional<ExecTail> exec_tail(ExecState& state, const std::string& id, uint64_t since,
                                  const std::optional<std::string>& caller);
// How many lines the run's log holds (its index's entries); no owner check: the machine methods'.
uint64_t exec_log_count(ExecState& state, const std::string& id);
// The same, without a look at the disk, for a run whose newest lines are held in memory.
std::optional<uint64_t> exec_recent_count(ExecState& state, const std::string& id);
// The run's newest lines in memory (what tells a waiting reader at once that the run logged more),
// or nothing for a run that has none.
std::shared_ptr<ExecRecent> exec_recent(ExecState& state, const std::string& id);
// The same page with its lines as they stand in the log (lean and room: see exec_log_tail_into),
// after `head` in its text, from memory when the run's newest lines held there reach back far
// enough, else from the file.
std::optional<ExecTailLines> exec_tail_lines(ExecState& state, const std::string& id, uint64_t since,
                                             const std::optional<std::string>& caller, bool lean = false,
                                             size_t room = SIZE_MAX, std::string_view head = {});
std::optional<Json> exec_stop(ExecState& state, const std::string& id, const std::optional<std::string>& caller);
Json exec_ping(ExecState& state);
// Whether `id` is spelled as exec_run mints ids: lower-case hexadecimal start time and counter,
// "-", 32 lower-case hexadecimal digits. Another spelling could reach an exec's files under its
// safe name while missing it in the live table.
bool exec_id_canonical(std::string_view id);
// Live, in the ledger or logged here; never for an id not spelled as exec_run mints them.
bool exec_known(ExecState& state, const std::string& id);

}  // namespace tarn::localapi
