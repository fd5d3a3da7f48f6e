#include "machine/methods/services.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "machine/daemonstate.hpp"
#include "machine/dispatch.hpp"
#include "tunnel/connector.hpp"

namespace tarn::machine {

namespace {

using boost::asio::awaitable;

// The daemon's serve operations, or nothing when no daemon stands behind this connection.
const ServeMethods* serve_methods_of(const MachineCallContext& ctx) {
    if (!ctx.daemon || !ctx.daemon->serve_methods.list) return nullptr;
    return &ctx.daemon->serve_methods;
}

bool serve_caller_is_owner(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const ConnectionView v = connection_view(ctx);
    return caller_is_machine_owner(call, v.sharing ? &*v.sharing : nullptr, v.workspace);
}

// The mounts as this caller may see them.
Json serve_mounts_for(const ServeMethods& m, bool owner, Json mounts) {
    if (owner || !mounts.is_array()) return mounts;
    for (Json& row : mounts) row = m.redact(std::move(row));
    return mounts;
}

// `args[0].name`, or `args[0]` itself; only a string counts.
std::optional<std::string> serve_name_arg(const mesh::MeshIncomingCall& call) {
    const Json* first = call_first_arg(call);
    if (!first) return std::nullopt;
    if (first->is_object() && first->contains("name")) first = &(*first)["name"];
    if (!first->is_string()) return std::nullopt;
    return first->get<std::string>();
}

}  // namespace

awaitable<MachineReply> service_list_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const ServeMethods* m = serve_methods_of(ctx);
    if (!m) co_return plain_failure("serviceList: serve manager unavailable");
    const bool owner = serve_caller_is_owner(call, ctx);
    Json list = Json::object();
    list["ok"] = true;
    list["mounts"] = serve_mounts_for(*m, owner, m->list());
    Json out = Json::object();
    out["ok"] = true;
    out["services"] = std::move(list);
    co_return out;
}

awaitable<MachineReply> service_get_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const auto name = serve_name_arg(call);
    if (!name || name->empty()) co_return std::unexpected(svc_error("invalid_args", "serviceGet: 'name' is required"));
    const ServeMethods* m = serve_methods_of(ctx);
    if (!m)
        co_return std::unexpected(
            svc_error("host_unavailable", fmt::format("{}: {} unavailable", "serviceGet", "the serve manager")));
    const bool owner = serve_caller_is_owner(call, ctx);
    Json found = nullptr;
    for (const Json& row : m->list())
        if (json_str(row, "name") == *name) {
            found = owner ? row : m->redact(row);
            break;
        }
    Json out = Json::object();
    out["ok"] = true;
    out["service"] = std::move(found);
    co_return out;
}

awaitable<MachineReply> service_delete_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const std::string name = serve_name_arg(call).value_or("");
    const ServeMethods* m = serve_methods_of(ctx);
    if (!m) co_return plain_failure("serviceDelete: serve manager unavailable");
    auto r = co_await m->remove(name);
    if (!r) co_return plain_failure(r.error().message);
    co_return std::move(*r);
}

awaitable<MachineReply> serve_tunnel_health_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const ServeMethods* m = serve_methods_of(ctx);
    if (!m) co_return plain_failure("serveTunnelHealth: serve manager unavailable");
    Json health = m->health();
    // The report lists the mounts whole: a caller who may not read their link tokens and tunnels
    // in the listing must not read them here either.
    if (health.is_object() && health.contains("mounts") && !serve_caller_is_owner(call, ctx))
        health["mounts"] = serve_mounts_for(*m, false, std::move(health["mounts"]));
    co_return health;
}

awaitable<MachineReply> serve_restart_tunnel_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const ServeMethods* m = serve_methods_of(ctx);
    if (!m) co_return plain_failure("serveRestartTunnel: serve manager unavailable");
    co_await m->restore();
    Json health = m->health();
    // An admin who is not the owner reads what the listing shows them, no more.
    if (health.is_object() && health.contains("mounts") && !serve_caller_is_owner(call, ctx))
        health["mounts"] = serve_mounts_for(*m, false, std::move(health["mounts"]));
    Json out = Json::object();
    out["success"] = true;
    out["health"] = std::move(health);
    co_return out;
}

awaitable<MachineReply> stop_daemon_method(const mesh::MeshIncomingCall&, const MachineCallContext& ctx) {
    if (!ctx.daemon) co_return plain_failure("stop-daemon: daemon handle unavailable");
    if (ctx.daemon->mark_stopping) ctx.daemon->mark_stopping();
    ctx.daemon->shutdown.notify();
    Json out = Json::object();
    out["success"] = true;
    co_return out;
}

awaitable<MachineReply> heartbeat_method(const mesh::MeshIncomingCall&, const MachineCallContext& ctx) {
    Json out = Json::object();
    out["time"] = now_ms();
    out["status"] = nullptr;
    out["machineId"] = nullptr;
    if (ctx.state) {
        std::lock_guard lock(ctx.state->mu);
        out["status"] = ctx.state->state.status;
        out["machineId"] = ctx.state->state.machineId;
    }
    co_return out;
}

awaitable<MachineReply> wake_tunnel_method(const mesh::MeshIncomingCall& call, const MachineCallContext&) {
    const Json* first = call_first_arg(call);
    if (!first || !first->is_string() || first->get<std::string>().empty())
        co_return plain_failure("wakeTunnel requires a tunnel id");
    const std::string id = first->get<std::string>();
    const bool found = tunnel::tunnel_wake(id);
    Json out = Json::object();
    out["ok"] = found;
    out["woke"] = found;
    out["tunnelId"] = id;
    co_return out;
}

}  // namespace tarn::machine
