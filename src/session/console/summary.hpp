// Session summary jobs: a summary of a session's conversation is made by the console in the
// background; a caller starts one job per session and polls it. Finished records are kept for an
// hour. The table lock is held across the lookup, the decision and the insert, so two concurrent
// calls for one session start at most one job. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// How long a finished job's record is kept.
inline constexpr auto kSummaryRecordKept = std::chrono::seconds(3600);

// "transcript", "model", "writeback", else "config".
std::string_view summary_phase_word(uint8_t phase);
// {text, html?, topic?, planSource, model?, messagesRead, messagesTotal, markerMissing}.
Json session_summary_json(const SessionSummary& s);

// Starts or polls the session's summary job. Arguments: `restart` (only the boolean true counts)
// and `locale` (handed to a job this call starts). Answers {status: "running", elapsedMs, phase,
// messages} for a running job, {status: "failed", error} or {status: "done", summary} for a
// finished one unless restarting, and {status: "running", elapsedMs: 0} when it started one.
asio::awaitable<Result<Json>> session_summarize(ManagerHandle m, std::string session_id, Json args);

// The decision of session_summarize on a table already locked, at `now`: the answer, and whether
// a job was put in as running (the caller then starts its task with the returned progress).
struct SummarizeStep {
    Result<Json> answer;
    std::shared_ptr<SummaryProgress> started;
};
SummarizeStep summary_jobs_step(std::unordered_map<std::string, SummaryJob>& jobs, const std::string& session_id,
                                bool restart, std::chrono::steady_clock::time_point now);

// The console's summary thresholds; an error (why the built-in policy is in force) when the policy
// could not be fetched or read.
asio::awaitable<Result<AutoSummaryPolicy>> qiro_policy_fetch(ManagerHandle m);
// The console's summary job for one session; ends the session's running record with its outcome.
asio::awaitable<void> qiro_summary_job(std::string session_id, ManagerHandle m,
                                       std::shared_ptr<SummaryProgress> progress, std::optional<std::string> locale);
// Ends the session's running record (only the one `progress` belongs to) as done or failed.
void summary_job_finish(SessionManager& m, const std::string& session_id, const std::shared_ptr<SummaryProgress>& progress,
                        Result<SessionSummary> outcome);

}  // namespace tarn::session
