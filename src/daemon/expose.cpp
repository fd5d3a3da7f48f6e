#include "daemon/expose.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "daemon/control/commands.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/ids/machine.hpp"
#include "machine/node.hpp"
#include "tunnel/connector.hpp"
#include "tunnel/http.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;

namespace {

std::string server_base(std::string_view server) {
    std::string s(server);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::optional<std::string> stored_workspace() {
    auto creds = credentials_load();
    if (!creds) return std::nullopt;
    return machine::resolve_workspace(creds->token);
}

std::optional<std::string> nested_str(const Json& j, std::string_view outer, std::string_view key) {
    const Json* o = json_obj(j, outer);
    return o ? json_str(*o, key) : std::nullopt;
}

}  // namespace

Result<std::string> normalize_local_target(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return fail("missing local target (a port like 8000, or host:port)");
    bool digits = true;
    for (char c : t) digits = digits && c >= '0' && c <= '9';
    if (digits) return "127.0.0.1:" + std::string(t);
    if (t.find(':') != std::string_view::npos) return std::string(t);
    return failf("local target '{0}' needs a port (e.g. {0}:80 or 127.0.0.1:8000)", t);
}

std::string default_tunnel_name(std::string_view target) {
    std::string_view tail = target.substr(target.rfind(':') + 1);
    return tail.empty() ? std::string("tunnel") : "port-" + std::string(tail);
}

std::string tunnel_public_url(std::string_view url, const std::optional<std::string>& host) {
    const char* scheme = url.starts_with("wss://") || url.starts_with("https://") ? "https" : "http";
    if (host) return fmt::format("{}://{}", scheme, *host);
    std::string_view rest = url;
    for (std::string_view prefix : {"wss://", "ws://", "https://", "http://"})
        if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    return fmt::format("{}://{}", scheme, rest.substr(0, rest.find('/')));
}

void tunnel_park_config(tunnel::TunnelConfig& config, std::string_view tunnel_id) {
    tunnel::tunnel_sleep_setup(config, tunnel_id, stored_workspace(), machine_id_for(machine_hostname()));
}

asio::awaitable<Result<Json>> expose_tunnel(DaemonContextPtr ctx, Json args) {
    auto local = normalize_local_target(json_str(args, "local").value_or(""));
    if (!local) co_return fail(local.error());
    std::string name;
    if (auto n = json_str(args, "name"); n && !trim(*n).empty()) name = std::string(trim(*n));
    else name = default_tunnel_name(*local);
    {
        std::lock_guard lock(ctx->tunnels.mu);
        if (ctx->tunnels.records.contains(name)) co_return failf("a tunnel named '{}' is already exposed", name);
    }
    const std::string access(trim(json_str(args, "access").value_or("")));
    const std::optional<std::string> owner_email = json_str(args, "owner_email");
    const bool gated = mount_access_gated(tunnel::parse_mount_access(access, owner_email));
    const std::optional<std::string> workspace = stored_workspace();

    std::string ws_url, public_url;
    std::optional<std::string> token, tunnel_host, tunnel_id;
    if (auto supplied = json_str(args, "tunnel_url")) {
        token = json_str(args, "token");
        tunnel_host = json_str(args, "tunnel_host");
        public_url = tunnel_public_url(*supplied, tunnel_host);
        if (gated)
            std::fprintf(stderr,
                         "expose: '%s' was given --access %s, but it is proxying a tunnel you supplied with "
                         "--tunnel-url. That tunnel has no access row of ours at the edge, so the EDGE will not ask "
                         "visitors to sign in \u2014 an anonymous request reaches this daemon, which then refuses it "
                         "(401). The tier is enforced, by one layer rather than two, and a visitor who IS signed in "
                         "elsewhere may not be attested to us at all. Provision through `tarn login` instead to have "
                         "the edge gate it too.\n",
                         name.c_str(), access.c_str());
        ws_url = *supplied;
    } else {
        auto creds = co_await credentials_fresh();
        if (!creds) co_return fail("not logged in and no --tunnel-url given (run `tarn login` first)");
        if (access == "workspace" && !workspace)
            std::fprintf(stderr,
                         "expose: '%s' was published as --access workspace, but this daemon has no resolvable "
                         "workspace (not logged in, or a token with no workspace claim). The tunnel will REFUSE every "
                         "visitor until it is re-exposed while signed in.\n",
                         name.c_str());
        Json body = Json::object();
        body["name"] = name;
        body["access"] = access;
        body["gated"] = gated;
        body["workspace"] = workspace ? Json(*workspace) : Json(nullptr);
        const std::string server = server_base(creds->server);
        auto reply = co_await json_request("POST", server + "/auth/tunnels", creds->token, json_compact(body));
        if (!reply) co_return failf("provision failed ({})", reply.error().message);
        auto host = nested_str(*reply, "tunnel", "host");
        if (!host) co_return fail("provision: server response missing tunnel.host");
        token = json_str(*reply, "token");
        if (!token) co_return fail("provision: server response missing token");
        tunnel_id = nested_str(*reply, "tunnel", "tunnel_id");
        if (!tunnel_id) co_return fail("provision: server response missing tunnel.tunnel_id");
        const bool secure = server.starts_with("https://");
        ws_url = fmt::format("{}://{}/connect", secure ? "wss" : "ws", *host);
        public_url = fmt::format("{}://{}", secure ? "https" : "http", *host);
    }

    tunnel::TunnelConfig config;
    config.url = ws_url;
    config.local_addr = *local;
    config.gate.access = access;
    config.gate.workspace = workspace.value_or("");
    config.gate.owner = owner_email;
    config.token = token;
    config.tunnel_host = tunnel_host;
    config.reconnect_delay = std::chrono::milliseconds(json_u64(args, "reconnect_ms").value_or(2000));
    config.ping_interval = std::chrono::seconds(20);
    if (tunnel_id) tunnel_park_config(config, *tunnel_id);

    auto status = tunnel::tunnel_status_new();
    TunnelRecord record;
    record.name = name;
    record.local = *local;
    record.public_url = public_url;
    record.tunnel_url = ws_url;
    record.access = access;
    record.owner_email = owner_email;
    record.tunnel_id = tunnel_id;
    record.status = status;
    record.task = tunnel::spawn_tunnel_client(std::move(config), name, status);
    std::shared_ptr<tunnel::Task> displaced;
    {
        std::lock_guard lock(ctx->tunnels.mu);
        auto [it, inserted] = ctx->tunnels.records.try_emplace(name, record);
        if (!inserted) {
            displaced = std::move(it->second.task);
            it->second = record;
        }
    }
    if (displaced) displaced->abort();

    Json out = Json::object();
    out["ok"] = true;
    out["name"] = name;
    out["local"] = *local;
    out["public_url"] = public_url;
    out["access"] = access;
    out["gated"] = gated;
    out["owner_email"] = owner_email ? Json(*owner_email) : Json(nullptr);
    co_return out;
}

asio::awaitable<Result<Json>> daemon_unexpose(DaemonContextPtr ctx, std::string name) {
    std::optional<TunnelRecord> entry;
    {
        std::lock_guard lock(ctx->tunnels.mu);
        auto it = ctx->tunnels.records.find(name);
        if (it != ctx->tunnels.records.end()) {
            entry = std::move(it->second);
            ctx->tunnels.records.erase(it);
        }
    }
    if (!entry) co_return failf("no tunnel named '{}'", name);
    if (entry->task) entry->task->abort();
    Json out = Json::object();
    out["ok"] = true;
    out["name"] = name;
    if (entry->tunnel_id) {
        std::string revoke_error;
        auto creds = co_await credentials_fresh();
        if (!creds) {
            revoke_error = "not logged in";
        } else {
            Json body = Json::object();
            body["tunnel_id"] = *entry->tunnel_id;
            auto r = co_await json_request("POST", server_base(creds->server) + "/auth/tunnels/revoke", creds->token,
                                           json_compact(body));
            if (!r) revoke_error = fmt::format("revoke failed ({})", r.error().message);
        }
        if (revoke_error.empty()) {
            out["revoked"] = *entry->tunnel_id;
        } else {
            std::fprintf(stderr,
                         "[daemon] stopped '%s' locally but could not revoke %s (%s); the URL may still resolve \u2014 "
                         "revoke it with `tarn tunnel revoke %s`\n",
                         name.c_str(), entry->tunnel_id->c_str(), revoke_error.c_str(), entry->tunnel_id->c_str());
            out["revoke_error"] = revoke_error;
        }
    }
    co_return out;
}

}  // namespace tarn::daemon
