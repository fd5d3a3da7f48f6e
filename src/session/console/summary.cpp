/*
 * Runs each session's summary as a detached task and answers polls from a shared table of job
 * records. A call sweeps old records, decides and inserts under one lock, then spawns the task
 * once the lock is released; the task comes back through the same lock to store its outcome. The
 * progress object made at the start is both the live status a poll reads and the identity that
 * ties a task to its record.
 */
#include "session/console/summary.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "session/console/qiro.hpp"

namespace tarn::session {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    // The result is unsigned, so a negative span would wrap to a huge number; it is given as 0
    // instead. Parts of a millisecond are dropped: 1,999 microseconds give 1.
    if (to <= from) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Json running_answer(const SummaryJob& job, Clock::time_point now) {
    Json out = Json::object();
    out["status"] = "running";
    out["elapsedMs"] = ms_between(job.at, now);
    out["phase"] = summary_phase_word(job.progress ? job.progress->phase.load() : 0);
    out["messages"] = job.progress ? job.progress->messages.load() : 0;
    return out;
}

}  // namespace

std::string_view summary_phase_word(uint8_t phase) {
    switch (phase) {
        case 1: return "transcript";
        case 2: return "model";
        case 3: return "writeback";
        default: return "config";
    }
}

Json session_summary_json(const SessionSummary& s) {
    Json out = Json::object();
    out["text"] = s.text;
    if (s.html) out["html"] = *s.html;
    if (s.topic) out["topic"] = *s.topic;
    out["planSource"] = s.planSource;
    if (s.model) out["model"] = *s.model;
    out["messagesRead"] = s.messagesRead;
    out["messagesTotal"] = s.messagesTotal;
    out["markerMissing"] = s.markerMissing;
    return out;
}

SummarizeStep summary_jobs_step(std::unordered_map<std::string, SummaryJob>& jobs, const std::string& session_id,
                                bool restart, Clock::time_point now) {
    // Sweeps the records of all sessions, not just this one. A running job stays however old it
    // is. With the limit of 3,600 s, a record finished 3,599 s ago is still answered below, while
    // one finished 3,600 s ago is gone and the call starts a new job.
    std::erase_if(jobs, [&](const auto& kv) {
        const SummaryJob& job = kv.second;
        return job.state != SummaryJob::State::running && now >= job.at && now - job.at >= kSummaryRecordKept;
    });
    if (auto it = jobs.find(session_id); it != jobs.end()) {
        const SummaryJob& job = it->second;
        // Comes before any look at `restart`: a restart during a run joins that run instead of
        // starting a second one.
        if (job.state == SummaryJob::State::running) return {running_answer(job, now), nullptr};
        if (!restart && job.state == SummaryJob::State::failed) {
            Json out = Json::object();
            out["status"] = "failed";
            out["error"] = job.error.value_or("the summarizer failed and the reason was lost");
            return {out, nullptr};
        }
        if (!restart) {
            if (!job.summary) return {fail("the summary vanished between decision and read"), nullptr};
            Json out = Json::object();
            out["status"] = "done";
            out["summary"] = session_summary_json(*job.summary);
            return {out, nullptr};
        }
    }
    auto progress = std::make_shared<SummaryProgress>();
    jobs.insert_or_assign(session_id, SummaryJob{SummaryJob::State::running, now, progress, {}, {}});
    Json out = Json::object();
    out["status"] = "running";
    out["elapsedMs"] = 0;
    return {out, progress};
}

asio::awaitable<Result<Json>> session_summarize(ManagerHandle m, std::string session_id, Json args) {
    const bool restart = json_bool(args, "restart") == true;
    auto locale = json_str(args, "locale");
    auto step = m->idle.summary_jobs.with_map(
        [&](auto& jobs) { return summary_jobs_step(jobs, session_id, restart, Clock::now()); });
    // `started` is null when the step only reported on an existing record. The task gets its own
    // copies of the id and the manager handle because it outlives this call.
    if (step.started)
        asio::co_spawn(runtime().io(), qiro_summary_job(session_id, m, step.started, std::move(locale)),
                       asio::detached);
    co_return std::move(step.answer);
}

void summary_job_finish(SessionManager& m, const std::string& session_id,
                        const std::shared_ptr<SummaryProgress>& progress, Result<SessionSummary> outcome) {
    m.idle.summary_jobs.with_map([&](auto& jobs) {
        auto it = jobs.find(session_id);
        // Only the job this task runs: a record that was replaced meanwhile is not ours to end.
        if (it == jobs.end() || it->second.state != SummaryJob::State::running || it->second.progress != progress)
            return;
        SummaryJob done;
        // The time a record is kept counts from the end of the job, not its start. `progress`
        // stays null in the finished record, which only a running one needs.
        done.at = Clock::now();
        if (outcome) {
            done.state = SummaryJob::State::done;
            done.summary = std::move(*outcome);
        } else {
            done.state = SummaryJob::State::failed;
            done.error = outcome.error().message;
        }
        it->second = std::move(done);
    });
}

asio::awaitable<Result<AutoSummaryPolicy>> qiro_policy_fetch(ManagerHandle m) {
    const QiroPolicy policy = co_await qiro_policy_get(m);
    // Passed on as an error, so the caller can tell a failed fetch from a console policy that
    // merely sets no thresholds; both would otherwise look like the same defaults.
    if (policy.error) co_return fail(*policy.error);
    // A console policy without thresholds leaves the automatic summary on the built-in ones.
    if (!policy.auto_summary) co_return AutoSummaryPolicy{};
    co_return AutoSummaryPolicy{policy.rounds, policy.outputChars, policy.cooldownMs};
}

asio::awaitable<void> qiro_summary_job(std::string session_id, ManagerHandle m,
                                       std::shared_ptr<SummaryProgress> progress, std::optional<std::string> locale) {
    auto outcome = co_await qiro_summary_run(m, session_id, std::move(locale), progress);
    summary_job_finish(*m, session_id, progress, std::move(outcome));
}

}  // namespace tarn::session
