#include "daemon/control/status.hpp"

#include <unistd.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/health.hpp"
#include "machine/links.hpp"
#include "machine/node.hpp"

namespace tarn::daemon {

std::string_view daemon_version() { return buildinfo::version; }
std::string_view daemon_commit() { return buildinfo::commit; }

namespace {

Json refresh_json(const RefreshHealth& h) {
    Json j = Json::object();
    j["consecutiveFailures"] = h.consecutive_failures;
    if (h.first_failure_at) j["firstFailureAt"] = *h.first_failure_at;
    if (h.last_success_at) j["lastSuccessAt"] = *h.last_success_at;
    return j;
}

}  // namespace

Json status_reply(DaemonContext& ctx) {
    size_t tunnel_count = 0;
    {
        std::lock_guard lock(ctx.tunnels.mu);
        tunnel_count = ctx.tunnels.records.size();
    }
    const size_t process_count = daemon_process_list(ctx).size();
    const std::optional<Credentials> creds = credentials_load();

    Json j = Json::object();
    j["ok"] = true;
    j["pid"] = ::getpid();
    j["version"] = daemon_version();
    j["commit"] = daemon_commit();
    j["uptime_s"] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.started_at)
                        .count();
    j["tunnel_count"] = tunnel_count;
    j["process_count"] = process_count;
    j["logged_in"] = creds.has_value();
    if (creds && creds->access_exp) j["cred_expires_in_s"] = *creds->access_exp - unix_now_secs();
    else j["cred_expires_in_s"] = nullptr;
    j["cred_rotates"] = creds ? Json(creds->refresh_token.has_value()) : Json(nullptr);
    std::optional<std::string> workspace = creds ? machine::resolve_workspace(creds->token) : std::nullopt;
    j["cred_workspace"] = workspace ? Json(*workspace) : Json(nullptr);
    j["refresh"] = refresh_json(refresh_health_read());
    j["server"] = creds ? Json(creds->server) : Json(nullptr);
    j["mesh_links"] = mesh::link_states_to_json(machine::link_states_snapshot());
    auto health = credential_health_json();
    j["credential"] = health ? std::move(*health) : Json(nullptr);
    // The id this daemon joined its workspace under, once it has: a host compares it with the
    // tenancy it runs for.
    {
        std::lock_guard lock(ctx.mesh.mu);
        if (ctx.mesh.machine_id) j["machine_id"] = *ctx.mesh.machine_id;
    }
    return j;
}

}  // namespace tarn::daemon
