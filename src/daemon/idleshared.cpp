#include "daemon/idleshared.hpp"

#include <set>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "session/chatlog/notices.hpp"
#include "session/livetable.hpp"
#include "session/manager.hpp"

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

std::optional<SharedOrigin> shared_origin(const Json& metadata) {
    if (!metadata.is_object()) return std::nullopt;
    auto it = metadata.find("sharedOrigin");
    if (it == metadata.end() || !it->is_object()) return std::nullopt;
    auto text = [&](const char* k) {
        auto m = it->find(k);
        return m != it->end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    SharedOrigin o{text("embedId"), text("channelId")};
    if (o.embed_id.empty()) return std::nullopt;
    return o;
}

std::vector<std::string> chanspawn_sweep(const session::SessionManager& m, bool primary,
                                         std::set<std::string>& told) {
    for (const auto& row : own_rows(m, primary)) {
        auto origin = shared_origin(row.metadata);
        if (!origin) continue;
        if (auto a = row.metadata.find("archived"); a != row.metadata.end() && a->is_boolean() && a->get<bool>())
            continue;
        // Without channel records there is no idle limit to apply; reaping on a guess would end
        // someone's work. Said once per session, not at every sweep.
        if (!told.insert(row.sessionId).second) continue;
        log_line(fmt::format("[tarnkit:chanspawn] {} was started through channel {}, but channel records are not "
                             "available in this build — leaving it alone",
                             row.sessionId, origin->channel_id));
    }
    return {};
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
    std::set<std::string> told;
    for (;;) {
        co_await sleep_ms(period);
        (void)chanspawn_sweep(*m, primary, told);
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
