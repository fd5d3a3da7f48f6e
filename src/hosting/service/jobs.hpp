// Provisioning jobs: a tenancy created in the background runs as a job whose progress lines a
// follower reads by polling for the lines after the last one it saw. The jobs live in one table in
// the daemon's memory (a restart forgets them all), behind one mutex for the whole process.
//
// The lock rule: every access (insert, lookup, flag change, log line, end) holds the table's mutex
// for that one step, never across provisioning or a network request; `with_provision_jobs` is the
// only way in. The pure functions over a `ProvisionJobTable` are called with that lock held (or on
// a table of the caller's own). Thread-safe through that rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarn::hosting {

enum class ProvisionState : uint8_t { Provisioning, Running, Failed, Cancelled };

// "provisioning", "running", "failed" or "cancelled".
std::string_view provision_state_name(ProvisionState state);

struct JobLogEntry {
    std::string text;
    uint64_t seq = 0;  // 1 for a job's first line, never reused
    uint64_t ts = 0;   // Unix milliseconds
};

// The most lines a job keeps; older ones are dropped, their numbers are not reused.
inline constexpr size_t kJobLogCap = 200;

struct ProvisionJob {
    std::string workspace;
    std::deque<JobLogEntry> log;
    std::optional<std::string> machine_id;
    std::string enroller;
    std::optional<std::string> error;  // of a job that ended failed
    std::optional<Json> result;        // of a job that ended running
    uint64_t next_seq = 1;
    uint64_t created_at = 0;
    uint64_t updated_at = 0;
    bool cancel_requested = false;
    ProvisionState state = ProvisionState::Provisioning;
};

// Keyed by job id; std::string compares byte by byte, so an id in other letter case is another id.
using ProvisionJobTable = std::map<std::string, ProvisionJob>;

// Runs `step` with the process-wide table under its mutex. Keep `step` short: no provisioning, no
// request, no helper run inside it.
void with_provision_jobs(const std::function<void(ProvisionJobTable&)>& step);

// "prov-<ms>-<n>": `now_ms` and the process-wide counter, which starts at 0 and grows per id, so
// two ids made in one millisecond differ.
std::string next_job_id(uint64_t now_ms);

// The job with exactly that id, or nullptr.
ProvisionJob* job_lookup(ProvisionJobTable& jobs, std::string_view id);

// When the job exists and is still provisioning: the line gets the next seq and `now_ms`, the job's
// `updatedAt` moves, and past kJobLogCap lines the oldest are dropped. Else nothing.
void append_job_line(ProvisionJobTable& jobs, std::string_view id, std::string_view text, uint64_t now_ms);

// The progress sink of a job: appends the line under the table's lock and answers the stop text
// "cancelled" once a cancel was asked for, else nothing (go on).
std::optional<std::string> job_progress(std::string_view id, std::string_view text);

// Drops ended jobs not updated for 15 minutes, then the least recently updated ended ones until 64
// remain. A job still provisioning is never dropped: its enroller is following it and its work is
// still running.
void prune_jobs(ProvisionJobTable& jobs, uint64_t now_ms);
// True when 64 jobs are still provisioning: the table takes no new one until one ends.
bool jobs_full(const ProvisionJobTable& jobs);

// The kept lines with a seq above `cursor`, oldest first, as {seq, ts, text} objects.
Json job_log_tail(const std::deque<JobLogEntry>& log, uint64_t cursor);

}  // namespace tarn::hosting
