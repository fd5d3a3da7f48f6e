#include "machine/oauth/refresh.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/accounts.hpp"
#include "foundation/credentials/backendoauth.hpp"

namespace tarn::machine {

namespace {

constexpr uint64_t kRefreshWindowMs = 600'000;
constexpr auto kPeriod = std::chrono::seconds(300);

}  // namespace

asio::awaitable<void> oauth_refresh_pass(std::filesystem::path state_dir) {
    const uint64_t now = now_ms();
    auto accounts = co_await run_blocking([&] { return accounts_load_or_empty(state_dir); });
    for (const BackendAccount& a : accounts) {
        if (!account_token_due(a, now, kRefreshWindowMs)) continue;
        AccountRefresh r = co_await account_refresh_if_due(state_dir, a.id, kRefreshWindowMs);
        if (r.refreshed)
            log_line(fmt::format("[oauth] refreshed anthropic-oauth account {}", a.label));
        else if (r.error)
            log_line(fmt::format("[oauth] refresh failed for account {}: {}", a.label, *r.error));
    }
}

asio::awaitable<void> oauth_refresh_task(std::filesystem::path state_dir) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await oauth_refresh_pass(state_dir);
        timer.expires_after(kPeriod);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void oauth_refresh_start(const std::filesystem::path& state_dir, const asio::any_io_executor& ex) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    asio::co_spawn(ex, oauth_refresh_task(state_dir), asio::detached);
}

}  // namespace tarn::machine
