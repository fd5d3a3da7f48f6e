/*
 * Keeps the progress and outcome of background provisioning and decides how long ended jobs stay
 * readable. Work reports through job_progress, which appends a line and learns in the same step
 * whether to stop; followers read the lines back through job_log_tail with their last seq as
 * cursor. The table and its mutex are one process-wide pair, reached through with_provision_jobs,
 * while the other table functions take no lock themselves.
 */
#include "hosting/service/jobs.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"

namespace tarn::hosting {

namespace {

constexpr uint64_t kJobsEndedKeepMs = 15 * 60 * 1000;
constexpr size_t kJobsMaxKept = 64;

struct JobsShared {
    std::mutex mu;
    ProvisionJobTable table;
};

JobsShared& jobs_shared() {
    // Built on first use; C++ makes that initialisation thread-safe, so two first callers share
    // one table and one mutex.
    static JobsShared shared;
    return shared;
}

std::atomic<uint64_t> jobs_counter{0};

}  // namespace

std::string_view provision_state_name(ProvisionState state) {
    switch (state) {
        case ProvisionState::Provisioning: return "provisioning";
        case ProvisionState::Running: return "running";
        case ProvisionState::Failed: return "failed";
        case ProvisionState::Cancelled: break;
    }
    return "cancelled";
}

void with_provision_jobs(const std::function<void(ProvisionJobTable&)>& step) {
    JobsShared& shared = jobs_shared();
    // An exception of `step` releases the lock as it unwinds, so the table stays usable.
    std::lock_guard lock(shared.mu);
    // The mutex is not recursive: a `step` that calls with_provision_jobs or job_progress again
    // would deadlock.
    step(shared.table);
}

std::string next_job_id(uint64_t now_ms) {
    return fmt::format("prov-{}-{}", now_ms, jobs_counter.fetch_add(1));
}

ProvisionJob* job_lookup(ProvisionJobTable& jobs, std::string_view id) {
    auto it = jobs.find(std::string(id));
    return it == jobs.end() ? nullptr : &it->second;
}

void append_job_line(ProvisionJobTable& jobs, std::string_view id, std::string_view text, uint64_t now_ms) {
    ProvisionJob* job = job_lookup(jobs, id);
    if (!job || job->state != ProvisionState::Provisioning) return;
    // The number is taken before old lines are trimmed. After 250 lines the log holds seq 51 to
    // 250, and the next line gets 251.
    job->log.push_back(JobLogEntry{std::string(text), job->next_seq++, now_ms});
    job->updated_at = now_ms;
    while (job->log.size() > kJobLogCap) job->log.pop_front();
}

std::optional<std::string> job_progress(std::string_view id, std::string_view text) {
    bool stop = false;
    with_provision_jobs([&](ProvisionJobTable& jobs) {
        append_job_line(jobs, id, text, now_ms());
        const ProvisionJob* job = job_lookup(jobs, id);
        // A job no longer in the table gives no stop, so its work goes on.
        stop = job && job->cancel_requested;
    });
    if (stop) return std::string("cancelled");
    return std::nullopt;
}

void prune_jobs(ProvisionJobTable& jobs, uint64_t now_ms) {
    auto ended = [](const auto& entry) { return entry.second.state != ProvisionState::Provisioning; };
    std::erase_if(jobs, [&](const auto& entry) {
        const ProvisionJob& job = entry.second;
        // The first comparison keeps the unsigned subtraction from wrapping when the clock has
        // stepped back. The limit is 900000 ms: a job idle for exactly that long stays, one
        // millisecond more drops it.
        return ended(entry) && now_ms > job.updated_at && now_ms - job.updated_at > kJobsEndedKeepMs;
    });
    while (jobs.size() > kJobsMaxKept) {
        auto oldest = jobs.end();
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if (ended(*it) && (oldest == jobs.end() || it->second.updated_at < oldest->second.updated_at)) oldest = it;
        // Only provisioning jobs are left, so the table may stay above the limit.
        if (oldest == jobs.end()) return;
        jobs.erase(oldest);
    }
}

bool jobs_full(const ProvisionJobTable& jobs) {
    size_t busy = 0;
    for (const auto& [id, job] : jobs)
        if (job.state == ProvisionState::Provisioning) ++busy;
    return busy >= kJobsMaxKept;
}

Json job_log_tail(const std::deque<JobLogEntry>& log, uint64_t cursor) {
    Json out = Json::array();
    for (const JobLogEntry& e : log) {
        if (e.seq <= cursor) continue;
        Json line = Json::object();
        line["seq"] = e.seq;
        line["ts"] = e.ts;
        line["text"] = e.text;
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace tarn::hosting
