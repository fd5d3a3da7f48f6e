#include "hosting/supervisor.hpp"

#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "hosting/config.hpp"
#include "hosting/tenants/file.hpp"
#include "hosting/upgrade.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> supervisor_self_register(const HostContext& ctx) {
    auto load = [] { return credentials_load(); };
    const std::optional<Credentials> creds = co_await run_blocking(load);
    if (!creds) co_return;
    const std::filesystem::path state_dir = ctx.state_dir;
    auto read_label = [&state_dir] { return load_host_config(state_dir).label; };
    const std::optional<std::string> label = co_await run_blocking(read_label);
    std::string server = ctx.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    std::string url = server + "/auth/hosts/self-register";
    std::optional<std::string> token = creds->token;
    std::optional<std::string> body = json_compact(host_self_register_body(ctx.machine_id, label));
    auto reply = co_await json_request("POST", std::move(url), std::move(token), std::move(body));
    if (!reply)
        log_line(fmt::format("[host] hosting is on but this host could not be added to the owner's index: {}",
                             reply.error().message));
}

// The automatic reconcile; it reports for itself, so its outcome is not looked at.
asio::awaitable<void> supervisor_upgrade_pass(const HostContext& ctx) {
    const std::filesystem::path state_dir = ctx.state_dir;
    auto pass = [&state_dir] { (void)hosted_plane_upgrade(state_dir); };
    try {
        co_await run_blocking(pass);
    } catch (...) {
    }
}

asio::awaitable<std::optional<SupervisionCounts>> supervisor_tenant_pass(const HostContext& ctx) {
    const std::filesystem::path state_dir = ctx.state_dir;
    std::shared_ptr<TenantHomes> homes = ctx.homes;
    const std::string host_id = ctx.machine_id;
    auto pass = [&state_dir, &homes, &host_id] { return supervise_tenants_at_start(state_dir, *homes, host_id); };
    try {
        co_return co_await run_blocking(pass);
    } catch (...) {
        co_return std::nullopt;
    }
}

asio::awaitable<void> supervisor_orphan_pass(const HostContext& ctx) {
    const std::filesystem::path state_dir = ctx.state_dir;
    std::shared_ptr<TenantHomes> homes = ctx.homes;
    auto pass = [&state_dir, &homes]() -> Result<std::vector<std::string>> {
        const std::vector<Tenant> tenants = load_tenants(state_dir);
        const std::optional<std::set<std::string>> known = claimed_accounts(tenants, tenants_file_exists(state_dir));
        return homes->sweep_orphans(known);
    };
    Result<std::vector<std::string>> swept = fail("the sweep did not finish");
    try {
        swept = co_await run_blocking(pass);
    } catch (const std::exception& e) {
        swept = fail(e.what());
    } catch (...) {
    }
    if (auto line = host_orphan_sweep_line(swept)) log_line(*line);
}

}  // namespace

Json host_self_register_body(std::string_view machine_id, const std::optional<std::string>& label) {
    Json body = Json::object();
    body["host_id"] = std::string(machine_id);
    body["label"] = label ? Json(*label) : Json(nullptr);
    return body;
}

std::optional<std::string> host_orphan_sweep_line(const Result<std::vector<std::string>>& swept) {
    if (!swept) return fmt::format("[host] orphan sweep failed: {}", swept.error().message);
    if (swept->empty()) return std::nullopt;
    return fmt::format("[host] orphan sweep reclaimed {} object(s): {}", swept->size(), fmt::join(*swept, ", "));
}

asio::awaitable<void> host_supervisor(std::shared_ptr<const HostContext> ctx, std::chrono::milliseconds period) {
    if (!ctx || !ctx->homes) co_return;
    co_await supervisor_self_register(*ctx);
    co_await supervisor_upgrade_pass(*ctx);
    if (auto counts = co_await supervisor_tenant_pass(*ctx); counts && counts->supervised != 0)
        log_line(fmt::format("[host] supervising {} tenant(s); restarted {} at startup", counts->supervised,
                             counts->restarted));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        co_await supervisor_upgrade_pass(*ctx);
        (void)co_await supervisor_tenant_pass(*ctx);
        co_await supervisor_orphan_pass(*ctx);
        // Ticks that fell inside a long pass lapse: the next pass waits for the next whole period.
        next += period;
        const auto now = std::chrono::steady_clock::now();
        while (next <= now) next += period;
    }
}

}  // namespace tarn::hosting
