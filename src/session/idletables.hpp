// The session manager's tables for what a session does on its own once it settles idle: the
// cached thresholds of automatic summaries and QIRO policy, each session's busy flag and work counters since its
// last automatic summary, the `on: idle` workflow trigger, the guard and failure count of letter
// announcements, and the summary job records. Each table has its own lock, held for one lookup or
// update and never across an await. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "session/tables.hpp"

namespace tarn::session {

// The thresholds of automatic summaries; the defaults are the built-in policy.
struct AutoSummaryPolicy {
    uint32_t rounds = 12;           // idle edges since the last automatic summary; 0 disables
    uint64_t outputChars = 60'000;  // agent output characters since then; 0 disables
    uint64_t cooldownMs = 900'000;  // least time between two automatic summaries of one session
    bool operator==(const AutoSummaryPolicy&) const = default;
};

// The policy this manager uses, and whether a fetch of the console's is under way.
struct SummaryPolicyCache {
    std::mutex mu;
    AutoSummaryPolicy policy;
    std::optional<std::chrono::steady_clock::time_point> fetched_at;  // none before the first fetch
    bool fallback = false;  // the stored policy is the built-in one because the fetch failed
    bool in_flight = false;
};

struct QiroPolicy;
// The console's QIRO policy as last fetched, for the jobs that run per message: they fetch it again
// only once it is older than its lifetime.
struct QiroPolicyCache {
    std::mutex mu;
    std::shared_ptr<const QiroPolicy> policy;  // none before the first fetch
    std::chrono::steady_clock::time_point fetched_at;
};

// A session's automatic-summary bookkeeping.
struct AutoSummaryEntry {
    bool wasBusy = false;
    uint32_t rounds = 0;       // saturating
    uint64_t outputChars = 0;  // saturating
    std::optional<uint64_t> lastAutoSummaryAt;  // Unix ms
};

// A session's `on: idle` trigger.
struct IdleWorkflowEntry {
    bool wasBusy = false;
    std::optional<uint64_t> lastFiredAt;  // Unix ms
};

// What the console's summary job produced.
struct SessionSummary {
    std::string text;
    std::optional<std::string> html;
    std::optional<std::string> topic;
    std::string planSource;
    std::optional<std::string> model;
    uint32_t messagesRead = 0;
    uint32_t messagesTotal = 0;
    bool markerMissing = false;
};

// Shared between a running job and its pollers: 1 transcript, 2 model, 3 writeback, else config.
struct SummaryProgress {
    std::atomic<uint8_t> phase{0};
    std::atomic<uint32_t> messages{0};
};

// One session's summary job: running since `at`, or finished (done or failed) at `at`.
struct SummaryJob {
    enum class State { running, done, failed };
    State state = State::running;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<SummaryProgress> progress;  // running only
    std::optional<SessionSummary> summary;      // done only
    std::optional<std::string> error;           // failed only; none when the reason was lost
};

struct IdleTables {
    SummaryPolicyCache summary_policy;
    QiroPolicyCache qiro_policy;
    SessionTable<AutoSummaryEntry> auto_summary;
    SessionTable<IdleWorkflowEntry> idle_workflow;
    // Working directories whose missing workflows were already logged.
    SessionTable<bool> workflow_dirs_logged;
    // Sessions whose letter delivery is running now.
    std::mutex delivering_mu;
    std::unordered_set<std::string> inbox_delivering;
    // Announcements in a row that did not reach the agent.
    SessionTable<uint32_t> inbox_failures;
    SessionTable<SummaryJob> summary_jobs;
};

}  // namespace tarn::session
