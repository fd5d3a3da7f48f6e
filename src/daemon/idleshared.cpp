#include "daemon/idleshared.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "channel/record.hpp"
#include "channel/store.hpp"
#include "session/chatlog/notices.hpp"
#include "session/livetable.hpp"
#include "session/sharedorigin.hpp"
#include "session/statewriter.hpp"
#include "session/manager.hpp"
#include "sessionrpc/lifecycle.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sleep_ms(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The rows of this workspace's sessions, in the table's order.
std::vector<session::SessionRow> own_rows(const session::SessionManager& m, bool primary) {
    std::vector<session::SessionRow> out;
    for (const std::string& id : session::session_registry_ids(*m.live)) {
        auto row = session::session_registry_get(*m.live, id);
        if (row && session::session_in_workspace(*row, m.workspace, primary)) out.push_back(std::move(*row));
    }
    return out;
}

}  // namespace

asio::awaitable<std::vector<std::string>> chanspawn_sweep(std::shared_ptr<session::SessionManager> m, bool primary,
                                                          uint64_t start) {
    std::vector<std::string> reaped;
    for (const auto& row : own_rows(*m, primary)) {
        auto origin = session::shared_origin(row.metadata);
        if (!origin) continue;
        if (!session::metadata_not_archived(row.metadata)) continue;
        const std::string directory = row.directory, channel_id = origin->channel_id;
        auto load = [directory, channel_id]() -> std::optional<Json> {
            if (directory.empty()) return std::nullopt;
            return channel::chan_load_by_id(channel::chan_store_at(directory), channel_id);
        };
        const std::optional<Json> record = co_await run_blocking(load);
        if (!record) {
            log_line(fmt::format("[tarnkit:chanspawn] {} was started through channel {}, which is no longer on disk — "
                                 "leaving it alone rather than reaping work on a policy nobody can read. Its "
                                 "credential is revoked with the channel; this is only about the session.",
                                 row.sessionId, channel_id));
            continue;
        }
        auto last = json_u64(row.metadata, "lastActivityAt");
        if (!last)
            if (const Json* o = json_obj(row.metadata, "sharedOrigin")) last = json_u64(*o, "startedAt");
        if (!last) continue;
        const uint64_t limit = channel::contract_idle_reap_minutes(*record);
        const uint64_t idle = start > *last ? start - *last : 0;
        const uint64_t limit_ms = limit > UINT64_MAX / 60'000 ? UINT64_MAX : limit * 60'000;
        if (idle < limit_ms) continue;
        // Archived rather than deleted: the agent stops and its resources go, the work stays.
        (void)co_await sessionrpc::archive_session(m, row.sessionId);
        Json reason = Json::object();
        reason["at"] = start;
        reason["reason"] = "idle";
        reason["idleMinutes"] = limit;
        reason["message"] = fmt::format("this session was closed after {} minutes with nothing happening. Your work is "
                                        "not lost — start another session on the shared project to continue.",
                                        limit);
        Json patch = Json::object();
        patch["archived"] = true;
        patch["stopped"] = true;
        patch["lifecycleState"] = "idle";
        patch["sharedReaped"] = std::move(reason);
        auto told = co_await session::session_state_patch(m, row.sessionId, std::move(patch));
        if (!told)
            log_line(fmt::format("[tarnkit:chanspawn] {} was reaped after {} idle minutes but the reason could not be "
                                 "recorded ({}) — its receiver will see it ended without being told why",
                                 row.sessionId, limit, told.error().message));
        reaped.push_back(row.sessionId);
    }
    if (!reaped.empty()) {
        std::string ids;
        for (const auto& id : reaped) ids += (ids.empty() ? "" : ", ") + id;
        log_line(fmt::format("[tarnkit:chanspawn] reaped {} idle shared session(s): {}", reaped.size(), ids));
    }
    co_return reaped;
}

asio::awaitable<size_t> held_row_replay_once(std::shared_ptr<session::SessionManager> m, bool primary) {
    size_t total = 0;
    // Only this workspace's sessions: replayed through another workspace's manager, a row would
    // land in the wrong workspace's log.
    for (const auto& row : own_rows(*m, primary)) total += co_await session::chat_spool_replay(m, row.sessionId);
    if (total != 0) log_line(fmt::format("[tarnkit:agent] replayed {} held chat row(s) from the unsent-chat spool", total));
    co_return total;
}

asio::awaitable<void> chanspawn_reaper(std::shared_ptr<session::SessionManager> m, bool primary,
                                       std::chrono::milliseconds period) {
    for (;;) {
        co_await sleep_ms(period);
        (void)co_await chanspawn_sweep(m, primary, now_ms());
    }
}

asio::awaitable<void> held_row_replay_sweep(std::shared_ptr<session::SessionManager> m, bool primary,
                                            std::chrono::milliseconds period) {
    for (;;) {
        co_await sleep_ms(test_period("TARN_TEST_REPLAY_SWEEP_MS", period));
        (void)co_await held_row_replay_once(m, primary);
    }
}

void idle_shared_sweeps_start(std::shared_ptr<session::SessionManager> m, bool primary) {
    asio::co_spawn(runtime().io(), chanspawn_reaper(m, primary), asio::detached);
    asio::co_spawn(runtime().io(), held_row_replay_sweep(std::move(m), primary), asio::detached);
}

}  // namespace tarn::daemon
