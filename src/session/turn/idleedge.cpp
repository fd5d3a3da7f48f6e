/*
 * Turns each activity report of a session into a verdict and reacts to it in a fixed order:
 * automatic summary, then `on: idle` workflows, then waiting letters. idle_edge_install hooks the
 * handler into the manager, and the handler runs the steps for one write. The summary and workflow
 * steps each keep their own per-session table with its own wasBusy flag, so each detects the edge
 * from busy to idle by itself. Summary starts and policy refreshes are spawned detached and
 * workflows go to the blocking pool, so the handler waits only for the letter delivery.
 */
#include "session/turn/idleedge.hpp"

#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/console/summary.hpp"
#include "session/life/holds.hpp"
#include "session/mail/deliver.hpp"

namespace tarn::session {

namespace {

constexpr std::string_view kWorkflowsUnavailable = "workflows are not available in this build";

// Guards g_idle_workflow for both the setter and the runner. The function itself runs after the
// lock is released, because it blocks until the workflows end.
std::mutex g_idle_workflow_mu;
IdleWorkflowFn g_idle_workflow;

// Milliseconds passed, clamped at zero so that a clock set back cannot wrap the unsigned
// subtraction: 500 to 800 gives 300, 800 to 500 gives 0.
uint64_t ms_since(uint64_t then, uint64_t now) { return now > then ? now - then : 0; }

// The policy to use now, spawning a refresh when one is due and none is in flight.
AutoSummaryPolicy summary_policy_current(const ManagerHandle& m) {
    auto& cache = m->idle.summary_policy;
    bool spawn = false;
    AutoSummaryPolicy policy;
    {
        std::lock_guard lk(cache.mu);
        const auto now = std::chrono::steady_clock::now();
        const bool due = !cache.fetched_at || now - *cache.fetched_at >= kSummaryPolicyMaxAge;
        // A stale policy is still served while its refresh runs, and before the first answer the
        // default-constructed one is used, so the caller never waits for the console.
        policy = cache.fetched_at ? cache.policy : AutoSummaryPolicy{};
        if (due && !cache.in_flight) {
            // Set under the same lock as the check, so concurrent writes start one refresh between
            // them. summary_policy_refresh clears it when it stores its result.
            cache.in_flight = true;
            spawn = true;
        }
    }
    if (spawn) asio::co_spawn(runtime().io(), summary_policy_refresh(m), asio::detached);
    return policy;
}

// Takes its arguments by value because it is spawned detached and outlives the caller's
// references. Nobody awaits it, so a failed start is reported here or nowhere.
asio::awaitable<void> auto_summary_start(ManagerHandle m, std::string session_id) {
    Json args = Json::object();
    args["restart"] = true;
    auto started = co_await session_summarize(m, session_id, std::move(args));
    if (!started)
        log_line(fmt::format("[tarnkit:qiro] {}: the automatic summary did not start: {}", session_id,
                             started.error().message));
}

// On each activity write: a round counted on a busy-to-idle edge, and an automatic summary when due.
void auto_summary_on_write(const ManagerHandle& m, const std::string& session_id, bool not_idle,
                           const AutoSummaryPolicy& policy) {
    const uint64_t now = now_ms();
    auto reason = m->idle.auto_summary.with_map([&](auto& map) -> std::optional<std::string_view> {
        auto it = map.find(session_id);
        // A session with no entry yet has no known busy state, so its first write is never an
        // edge, even when it is idle.
        const bool edge = it != map.end() && it->second.wasBusy && !not_idle;
        if (it == map.end()) it = map.emplace(session_id, AutoSummaryEntry{}).first;
        AutoSummaryEntry& e = it->second;
        e.wasBusy = not_idle;
        if (!edge) return std::nullopt;
        if (e.rounds < std::numeric_limits<uint32_t>::max()) ++e.rounds;
        // Decided and reset under one hold of the table lock, so two writes cannot both act on the
        // same counts. Unless a summary is due the counts stay, which lets work done during the
        // cooldown count towards the next one.
        auto why = auto_summary_decide(e.outputChars, e.rounds, policy, e.lastAutoSummaryAt, now);
        if (why) {
            e.rounds = 0;
            e.outputChars = 0;
            e.lastAutoSummaryAt = now;
        }
        return why;
    });
    if (!reason) return;
    log_line(fmt::format("[tarnkit:qiro] {}: auto-summarizing ({} reached the served threshold)", session_id, *reason));
    asio::co_spawn(runtime().io(), auto_summary_start(m, session_id), asio::detached);
}

// After the summary: whether the `on: idle` trigger fires for this write (and, when it does, its time).
bool idle_workflow_fires(SessionManager& m, const std::string& session_id, bool not_idle) {
    const uint64_t now = now_ms();
    return m.idle.idle_workflow.with_map([&](auto& map) {
        auto it = map.find(session_id);
        const bool was_busy = it != map.end() && it->second.wasBusy;
        if (it == map.end()) it = map.emplace(session_id, IdleWorkflowEntry{}).first;
        IdleWorkflowEntry& e = it->second;
        e.wasBusy = not_idle;
        // The flag was already updated above, so an edge that falls inside the cooldown is used
        // up, not postponed. With a cooldown of 60000 and a firing at 0, an edge at 30000 does
        // nothing, and the next chance is the next edge after another busy write.
        if (!was_busy || not_idle) return false;
        if (e.lastFiredAt && ms_since(*e.lastFiredAt, now) < m.workflow_idle_cooldown_ms) return false;
        e.lastFiredAt = now;
        return true;
    });
}

}  // namespace

EdgeVerdict idle_edge_verdict(const ActivityReport& report) {
    // A running lifecycle outranks an idle activity verdict: a session with both counts as
    // working.
    if (report.lifecycleRunning == Tri::yes || report.verdict == Verdict::working) return EdgeVerdict::working;
    if (report.verdict == Verdict::idle) return EdgeVerdict::idle;
    return EdgeVerdict::unknown;
}

std::optional<std::string_view> auto_summary_decide(uint64_t output_chars, uint32_t rounds,
                                                    const AutoSummaryPolicy& policy,
                                                    std::optional<uint64_t> last_auto_summary_at, uint64_t now) {
    if (policy.rounds == 0 && policy.outputChars == 0) return std::nullopt;
    // The cooldown comes before the thresholds. With cooldownMs 600 and a last summary at 1000, a
    // call at 1500 gives none whatever the counts, while one at 1600 goes on to compare them.
    if (last_auto_summary_at && ms_since(*last_auto_summary_at, now) < policy.cooldownMs) return std::nullopt;
    // A threshold of zero switches that criterion off. Without the first test, zero would count as
    // reached at once.
    const bool by_rounds = policy.rounds != 0 && rounds >= policy.rounds;
    const bool by_output = policy.outputChars != 0 && output_chars >= policy.outputChars;
    if (by_rounds && by_output) return "rounds+output";
    if (by_rounds) return "rounds";
    if (by_output) return "output";
    return std::nullopt;
}

void auto_summary_add_output(SessionManager& m, const std::string& session_id, uint64_t chars) {
    m.idle.auto_summary.update(session_id, [&](AutoSummaryEntry& e) {
        // Compares against the room left before adding, since the sum itself could wrap to a small
        // number and lose the count.
        e.outputChars = chars > std::numeric_limits<uint64_t>::max() - e.outputChars
                            ? std::numeric_limits<uint64_t>::max()
                            : e.outputChars + chars;
    });
}

asio::awaitable<void> summary_policy_refresh(ManagerHandle m) {
    // Awaited before the lock is taken, so the mutex is not held across a suspension.
    auto fetched = co_await qiro_policy_fetch(m);
    const AutoSummaryPolicy policy = fetched ? *fetched : AutoSummaryPolicy{};
    const bool fallback = !fetched;
    bool changed = false;
    {
        auto& cache = m->idle.summary_policy;
        std::lock_guard lk(cache.mu);
        changed = !cache.fetched_at || cache.fallback != fallback;
        cache.policy = policy;
        cache.fallback = fallback;
        // Stamped after a failed fetch too, so an unreachable console is asked again after
        // kSummaryPolicyMaxAge and not on every write.
        cache.fetched_at = std::chrono::steady_clock::now();
        cache.in_flight = false;
    }
    if (!changed) co_return;
    if (fetched)
        log_line(fmt::format("[tarnkit:qiro] auto-summary thresholds from the console: rounds={} outputChars={} "
                             "cooldownMs={}",
                             policy.rounds, policy.outputChars, policy.cooldownMs));
    else
        log_line(fmt::format("[tarnkit:qiro] auto-summary thresholds: using the built-in policy ({}) — rounds={} "
                             "outputChars={} cooldownMs={}",
                             fetched.error().message, policy.rounds, policy.outputChars, policy.cooldownMs));
}

void idle_workflow_slot_set(IdleWorkflowFn fn) {
    std::lock_guard lock(g_idle_workflow_mu);
    g_idle_workflow = std::move(fn);
}

Result<void> idle_workflows_run(SessionManager& m, const std::string& directory, const std::string& session_id) {
    IdleWorkflowFn fn;
    {
        std::lock_guard lock(g_idle_workflow_mu);
        fn = g_idle_workflow;
    }
    if (fn) {
        // The job gets its own copies of the strings, because it may run after the caller's
        // references are gone.
        runtime().blocking().submit([fn = std::move(fn), directory, session_id] { fn(directory, session_id); });
        return {};
    }
    // emplace reports true only for a directory not yet in the table, which makes the log line
    // appear once per directory.
    const bool first = m.idle.workflow_dirs_logged.with_map([&](auto& seen) { return seen.emplace(directory, true).second; });
    if (first) log_line(fmt::format("[workflow] {}: `on: idle` {}", directory, kWorkflowsUnavailable));
    return fail(std::string(kWorkflowsUnavailable));
}

asio::awaitable<bool> idle_edge_handler(ManagerHandle m, std::string session_id, EdgeVerdict verdict) {
    // An unknown verdict counts as busy here, so working, unknown, idle yields a single edge, at
    // the idle write.
    const bool not_idle = verdict != EdgeVerdict::idle;
    const AutoSummaryPolicy policy = summary_policy_current(m);
    auto_summary_on_write(m, session_id, not_idle, policy);

    if (idle_workflow_fires(*m, session_id, not_idle)) {
        if (auto held = session_hold_text(*m, session_id)) {
            log_line(fmt::format("[tarnkit:workflow] {}: NOT firing `on: idle` — a person stopped this session and has "
                                 "not sent anything since, so starting a turn now would restart the very work they "
                                 "stopped. It fires again on their next message. They said: {}",
                                 session_id, *held));
        } else if (auto dir = session_directory(*m->live, session_id)) {
            (void)idle_workflows_run(*m, *dir, session_id);
        }
    }

    // Tests the verdict and not the edge: letters are offered on every idle write, so one that
    // arrived while the session was already idle is not left until the next turn.
    if (verdict != EdgeVerdict::idle) co_return false;
    co_return co_await inbox_deliver_when_idle(m, session_id, "idle");
}

void idle_edge_install(SessionManager& m) {
    session_manager_set_idle_edge(m, [](ManagerHandle m, std::string session_id,
                                        ActivityReport report) -> asio::awaitable<void> {
        co_await idle_edge_handler(std::move(m), std::move(session_id), idle_edge_verdict(report));
    });
}

}  // namespace tarn::session
