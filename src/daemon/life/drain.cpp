#include "daemon/life/drain.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/timer.hpp"
#include "daemon/context.hpp"
#include "daemon/proc/manager.hpp"
#include "foundation/config.hpp"
#include "platform/proctable.hpp"
#include "session/activity.hpp"
#include "session/life/shutdown.hpp"
#include "session/turn/ledger.hpp"
#include "tunnel/io.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

std::vector<ActivityEntry> AgentRuntime::activity_snapshot() { return {}; }

std::vector<LiveSession> AgentRuntime::activity_of_sessions(const std::vector<std::string>&) { return {}; }

asio::awaitable<AgentRelease> AgentRuntime::agent_shutdown_release(std::string session_id, std::chrono::milliseconds,
                                                                   LiveSessionHandle, bool mid_turn) {
    co_return AgentRelease{std::move(session_id), mid_turn, ReleaseOutcome::NotResident, 0};
}

void AgentRuntime::interruption_record(const fs::path&, const std::string&, std::string_view, uint64_t) {}

namespace {

std::mutex g_runtime_mu;
std::shared_ptr<AgentRuntime> g_runtime;

// The session runtime's tables behind the drain's interface; a handle is the session's manager.
class SessionAgentRuntime : public AgentRuntime {
public:
    // The ledger the next daemon continues turns from; a cause word it does not know is logged and
    // nothing is recorded.
    void interruption_record(const fs::path& state_dir, const std::string& session_id, std::string_view cause,
                             uint64_t at_ms) override {
        auto parsed = session::interruption_cause_parse(cause);
        if (!parsed) {
            log_line(fmt::format("[tarnkit:resume] could not record the interrupted turn for {}: {}", session_id,
                                 parsed.error().message));
            return;
        }
        session::interruption_record(state_dir, session_id, *parsed, at_ms);
    }
    std::vector<ActivityEntry> activity_snapshot() override {
        std::vector<ActivityEntry> out;
        for (auto& row : session::activity_snapshot())
            out.push_back({std::move(row.session_id), row.idle_since, row.running, row.mid_turn});
        return out;
    }
    std::vector<LiveSession> activity_of_sessions(const std::vector<std::string>& ids) override {
        std::vector<LiveSession> out;
        for (auto& [id, manager] : session::activity_of_sessions(ids)) out.push_back({id, manager});
        return out;
    }
    asio::awaitable<AgentRelease> agent_shutdown_release(std::string session_id, std::chrono::milliseconds deadline,
                                                         LiveSessionHandle handle, bool mid_turn) override {
        AgentRelease out{session_id, mid_turn, ReleaseOutcome::NotResident, 0};
        auto manager = std::static_pointer_cast<session::SessionManager>(handle);
        if (!manager) co_return out;
        auto r = co_await session::agent_shutdown_release(std::move(manager), std::move(session_id), deadline, mid_turn);
        out.outcome = ReleaseOutcome(int(r.outcome));
        out.pid = r.pid;
        co_return out;
    }
};

// One release of the drain's concurrent batch; its result lands in `slot`.
struct ReleaseBatch {
    explicit ReleaseBatch(const asio::any_io_executor& ex, size_t n) : done(ex, n), results(n) {}
    asio::experimental::concurrent_channel<void(error_code)> done;
    std::mutex mu;
    std::vector<AgentRelease> results;
};

asio::awaitable<void> release_one(std::shared_ptr<AgentRuntime> rt, std::shared_ptr<ReleaseBatch> batch, size_t slot,
                                  LiveSession session, std::chrono::milliseconds deadline, bool mid_turn) {
    AgentRelease result{session.session_id, mid_turn, ReleaseOutcome::NotResident, 0};
    try {
        result = co_await rt->agent_shutdown_release(session.session_id, deadline, session.handle, mid_turn);
    } catch (const std::exception& e) {
        log_line(fmt::format("[tarnkit:shutdown] {}: release failed: {}", session.session_id, e.what()));
    }
    {
        std::lock_guard lock(batch->mu);
        batch->results[slot] = std::move(result);
    }
    batch->done.try_send(error_code{});
}

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

asio::awaitable<void> drain_agents(const DrainTimings& timings) {
    auto rt = agent_runtime();
    const std::vector<ActivityEntry> snapshot = rt->activity_snapshot();
    if (snapshot.empty()) {
        log_line("[tarnkit:shutdown] no resident agents to release");
        co_return;
    }
    std::vector<std::string> ids;
    std::vector<std::string> mid_turn;
    for (const auto& e : snapshot) {
        ids.push_back(e.session_id);
        if ((e.running || e.mid_turn) && std::find(mid_turn.begin(), mid_turn.end(), e.session_id) == mid_turn.end())
            mid_turn.push_back(e.session_id);
    }
    log_line(fmt::format("[tarnkit:shutdown] releasing {} resident agent(s) before exit ({} mid-turn)", ids.size(),
                         mid_turn.size()));

    const std::vector<LiveSession> live = rt->activity_of_sessions(ids);
    auto ex = co_await asio::this_coro::executor;
    auto batch = std::make_shared<ReleaseBatch>(ex, live.size());
    for (size_t i = 0; i < live.size(); ++i) {
        bool in_flight = std::find(mid_turn.begin(), mid_turn.end(), live[i].session_id) != mid_turn.end();
        asio::co_spawn(ex, release_one(rt, batch, i, live[i], timings.release_deadline, in_flight), asio::detached);
    }
    for (size_t i = 0; i < live.size(); ++i) co_await batch->done.async_receive(asio::use_awaitable);

    std::vector<AgentRelease> results;
    {
        std::lock_guard lock(batch->mu);
        results = std::move(batch->results);
    }
    size_t released = 0;
    std::vector<int64_t> ending;
    for (const AgentRelease& r : results) {
        std::string suffix;
        if (r.mid_turn) {
            rt->interruption_record(home_dir(), r.session_id, "daemon-stop", now_ms());
            suffix = " — a turn was IN FLIGHT; recorded as interrupted, the next daemon continues it";
        }
        switch (r.outcome) {
        case ReleaseOutcome::StillRunning:
            log_line(fmt::format("[tarnkit:shutdown] {}: agent (pid {}) still working after {} — ending it{}",
                                 r.session_id, r.pid, seconds_text(timings.release_deadline), suffix));
            ending.push_back(r.pid);
            ++released;
            break;
        case ReleaseOutcome::Exited:
            log_line(fmt::format("[tarnkit:shutdown] {}: agent finished and exited{}", r.session_id, suffix));
            ++released;
            break;
        case ReleaseOutcome::NotResident:
            log_line(fmt::format("[tarnkit:shutdown] {}: no agent process was resident{}", r.session_id, suffix));
            break;
        }
    }
    if (!ending.empty()) {
        log_line(fmt::format("[tarnkit:shutdown] ending {} agent(s) that outlasted the drain; their turns are recorded "
                             "as interrupted and the next daemon continues them",
                             ending.size()));
        co_await pids_end_with_grace(std::move(ending), timings.grace, timings.after_kill);
    }
    log_line(fmt::format("[tarnkit:shutdown] released {}/{} agent(s)", released, results.size()));
}

}  // namespace

void agent_runtime_register(std::shared_ptr<AgentRuntime> runtime) {
    std::lock_guard lock(g_runtime_mu);
    g_runtime = std::move(runtime);
}

std::shared_ptr<AgentRuntime> session_agent_runtime() { return std::make_shared<SessionAgentRuntime>(); }

std::shared_ptr<AgentRuntime> agent_runtime() {
    std::lock_guard lock(g_runtime_mu);
    if (!g_runtime) g_runtime = std::make_shared<AgentRuntime>();
    return g_runtime;
}

asio::awaitable<bool> pids_end_with_grace(std::vector<int64_t> pids, std::chrono::milliseconds grace,
                                          std::chrono::milliseconds after_kill) {
    co_return co_await plat::pids_stop_with_grace(std::move(pids), plat::StopTimings{grace, after_kill});
}

asio::awaitable<void> shutdown_drain(DaemonContextPtr ctx, DrainTimings timings) {
    co_await drain_agents(timings);

    std::map<std::string, TunnelRecord> tunnels;
    {
        std::lock_guard lock(ctx->tunnels.mu);
        tunnels = std::exchange(ctx->tunnels.records, {});
    }
    for (auto& [name, record] : tunnels)
        if (record.task) record.task->abort();

    co_await process_table_stop_all(ctx);

    std::error_code ec;
    fs::remove(daemon_pid_path(), ec);
}

}  // namespace tarn::daemon
