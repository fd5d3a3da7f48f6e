#include "machine/services.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/meshsvc.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/neighbours.hpp"
#include "hosting/service/methods.hpp"
#include "machine/daemonstate.hpp"
#include "machine/dispatch.hpp"
#include "machine/methods/host.hpp"
#include "machine/sessions/sharing.hpp"
#include "mesh/link/call.hpp"
#include "mesh/link/link.hpp"
#include "mesh/link/reannounce.hpp"
#include "session/manager.hpp"
#include "session/send/path.hpp"
#include "skills/harness/projecttools.hpp"

namespace tarn::machine {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::atomic<uint64_t> g_last_call_ms{0};


awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The six methods the channel service answers on whichever service they arrive.
bool is_channel_method(std::string_view m) {
    static constexpr std::array<std::string_view, 6> kMethods = {"list", "send", "receive", "describe",
                                                                 "channelHosted", "channelHttp"};
    return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

// The `project-tools` service: `ping` answers anyone; every other method names a session, which
// the caller must have some access to and which must live on this connection's workspace.
awaitable<MachineReply> project_tools_handler(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const std::string method = call.method.value_or("");
    if (method == "ping") co_return skills::project_tools_ping();
    Json args = skills::project_tools_args(call.args);
    auto session_id = skills::project_tools_session(args);
    if (!session_id) co_return std::unexpected(skills::svc_err_required(method, "session"));
    auto level = co_await session_access_of_call(call, ctx, *session_id);
    if (!level || access_level_rank(*level) < 0)
        co_return std::unexpected(
            skills::svc_err_denied(fmt::format("Access denied: not authorized for session '{}'", *session_id)));
    std::optional<session::SessionRow> row;
    if (ctx.sessions) row = co_await session::session_registry_get_after_restore(ctx.sessions, *session_id);
    // A session of another workspace served here is as absent as one this machine never held.
    if (row) {
        const ConnectionView view = connection_view(ctx);
        if (!session::session_in_workspace(*row, view.workspace, view.own)) row.reset();
    }
    if (!row) co_return std::unexpected(skills::svc_err_not_found(method, "session", *session_id));
    co_return co_await skills::project_tools_run(method, *session_id, row->directory, std::move(args));
}

// The machine's `tarnkit-channels` service, over the daemon's channel services and the session
// manager of the connection the call came on.
awaitable<MachineReply> channels_handler(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    channel::ChannelServiceContext c;
    c.manager = ctx.sessions;
    if (ctx.daemon) {
        c.services = ctx.daemon->channels;
        std::lock_guard lock(ctx.daemon->file_service.mu);
        if (ctx.daemon->file_service.service)
            c.file_tunnel_url = ctx.daemon->file_service.service->published_url.value_or("");
    }
    if (ctx.state) {
        std::lock_guard lock(ctx.state->mu);
        c.machine_id = ctx.state->state.machineId;
    }
    auto answer = co_await channel::chan_service_call(call.method.value_or(""),
                                                      channel::chan_service_args(call.args, call.kwargs), std::move(c));
    if (!answer.ok) co_return std::unexpected(SvcError{Json::object(), std::move(answer.error)});
    co_return std::move(answer.result);
}

// Hands on the request's own task rather than awaiting it in one more: the call and its context
// live in the task that answers the call.
awaitable<MachineReply> machine_handler(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    return machine_rpc_request(call, ctx, machine_method_table());
}

// The answer of a handler that threw: the caller would otherwise wait out its time-out for a reply
// that never comes.
MachineReply thrown_answer(const mesh::MeshIncomingCall& call, std::string_view what) {
    std::string text = fmt::format("internal error in {}: {}", call.method.value_or(""), what);
    log_line(fmt::format("[tarnkit:machine] {}", text));
    return plain_failure(std::move(text));
}

// The reply's send, made outside the task that awaits it: its arguments then live in the send's
// own frame, not in the task's beside everything else, and the task's frame stays small enough
// for the runtime to reuse instead of a large block from the heap for every call.
awaitable<Result<void>> reply_send(mesh::MeshClientPtr link, const std::string& cid, MachineReply& reply,
                                   std::string& framed, size_t opening) {
    if (reply && framed.size() > opening) return mesh::mesh_reply_framed(std::move(link), cid, std::move(framed));
    if (reply) return mesh::mesh_reply(std::move(link), cid, true, std::move(*reply), std::nullopt);
    return mesh::mesh_reply(std::move(link), cid, false, std::move(reply.error().data),
                            std::move(reply.error().message));
}

}  // namespace

awaitable<void> call_task(mesh::MeshClientPtr link, mesh::MeshIncomingCall call, MachineCallContext ctx,
                          MachineHandler handler) {
    std::optional<std::string> thrown;
    std::optional<MachineReply> answer;
    std::string framed = mesh::mesh_reply_opening(call.cid);
    const size_t opening = framed.size();
    ctx.written_frame = &framed;
    ctx.takeable_args = &call.args;
    try {
        answer.emplace(co_await handler(call, ctx));
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "an unknown exception";
    }
    if (thrown) answer.emplace(thrown_answer(call, *thrown));
    // A reply on a link that closed meanwhile is simply lost.
    (void)co_await reply_send(std::move(link), call.cid, *answer, framed, opening);
}

std::optional<std::string> device_pubkey_hex() {
    auto key = device_identity_key();
    if (!key) return std::nullopt;
    return hex_lower(key->public_key);
}

awaitable<bool> machine_service_register(mesh::MeshClientPtr link, CompanionJob job, CompanionRetry retry) {
    auto registered = co_await mesh::mesh_register(link, job.descriptor);
    if (registered) co_return true;
    incident_record("service.register.failed", IncidentSeverity::Warn,
                    fmt::format("{} register failed: {}; {}", job.label, registered.error().message, job.unavailable));
    asio::co_spawn(co_await asio::this_coro::executor, companion_register_retry(std::move(link), std::move(job), retry),
                   asio::detached);
    co_return false;
}

awaitable<void> companion_register_retry(mesh::MeshClientPtr link, CompanionJob job, CompanionRetry retry) {
    const size_t attempts = retry.delays.size();
    for (size_t k = 1; k <= attempts; ++k) {
        co_await sleep_for(retry.delays[k - 1]);
        if (!link || mesh::mesh_link_closed(*link)) {
            log_line(fmt::format("{} register not retried — this connection is gone; the next one registers from "
                                   "scratch",
                                   job.label));
            co_return;
        }
        auto registered = co_await mesh::mesh_register(link, job.descriptor);
        if (registered) {
            log_line(fmt::format("{} register RECOVERED on retry {} — {} no longer applies", job.label, k,
                                   job.unavailable));
            co_return;
        }
        log_line(fmt::format("{} register retry {} of {} failed: {}", job.label, k, attempts,
                               registered.error().message));
    }
    incident_record("service.register.unrecovered", IncidentSeverity::Broken,
                    fmt::format("{} register failed {} times and did not recover; {} — until this link is replaced, "
                                "which happens on the next reconnect",
                                job.label, attempts + 1, job.unavailable));
}

awaitable<Result<ConnectionServices>> register_connection_services(mesh::MeshClientPtr link, MachineStatePtr state,
                                                                   CompanionRetry retry) {
    // The key is read before the state is locked: it may touch the disk.
    const std::optional<std::string> pubkey = device_pubkey_hex();
    Json machine_desc, channels_desc, tools_desc;
    {
        std::lock_guard lock(state->mu);
        const MachineState& s = state->state;
        machine_desc = machine_service_descriptor(s.machineId, s.displayName, s.agentsHosted, pubkey,
                                                  json_obj(s.metadata, "inventory"),
                                                  json_obj(s.metadata, "capabilities"));
        channels_desc = channels_descriptor(s.machineId, s.displayName);
        tools_desc = project_tools_descriptor(s.machineId, s.displayName);
    }
    ConnectionServices services;
    services.machine_id = json_str(machine_desc, "id").value_or("");
    services.channels_id = json_str(channels_desc, "id").value_or("");
    services.project_tools_id = json_str(tools_desc, "id").value_or("");

    auto registered = co_await mesh::mesh_register(link, machine_desc);
    if (!registered) co_return fail(registered.error());

    auto ex = co_await asio::this_coro::executor;
    if (!services.machine_id.empty()) {
        asio::co_spawn(ex, mesh::reannounce_audit(services.machine_id, machine_desc, link, retry.reannounce_period), asio::detached);
    }
    CompanionJob channels{"[tarnkit:channels]", "channels unavailable this connection", std::move(channels_desc)};
    (void)co_await machine_service_register(link, std::move(channels), retry);
    CompanionJob tools{"[tarnkit:project-tools]", "project tools unavailable this connection", std::move(tools_desc)};
    (void)co_await machine_service_register(link, std::move(tools), retry);
    // The enrolment service, while this computer offers hosting. Its context is built once here and
    // shared by the service's calls for the life of the connection.
    std::string host_machine_id;
    std::optional<std::string> host_owner;
    {
        std::lock_guard lock(state->mu);
        host_machine_id = state->state.machineId;
        if (const Json* sharing = json_obj(state->state.metadata, "sharing")) host_owner = json_str(*sharing, "owner");
    }
    const std::filesystem::path state_dir = home_dir();
    auto build_host = [&host_machine_id, &host_owner, &state_dir] {
        return hosting::host_context(host_machine_id, host_owner, state_dir);
    };
    std::shared_ptr<const hosting::HostContext> host = co_await run_blocking(build_host);
    if (host) {
        auto read_label = [&state_dir] { return hosting::load_host_config(state_dir).label; };
        const std::optional<std::string> label = co_await run_blocking(read_label);
        Json enroll_desc = hosting::host_enroll_descriptor(host->machine_id, label);
        const std::string enroll_id = json_str(enroll_desc, "id").value_or("");
        CompanionJob enroll{"[host] enrollment", "hosting unavailable this connection", std::move(enroll_desc)};
        if (co_await machine_service_register(link, std::move(enroll), retry))
            log_line(fmt::format("[host] offering hosting — enrollment service {} is live", enroll_id));
        services.enroll_id = enroll_id;
        services.host = std::move(host);
    }
    co_return services;
}

std::optional<ProgressCallback> progress_callback_of(const Json& args) {
    if (!args.is_array()) return std::nullopt;
    for (const Json& arg : args) {
        const Json* cb = json_obj(arg, "on_progress");
        if (!cb) continue;
        auto flag = cb->find("__callback__");
        if (flag == cb->end() || !flag->is_boolean() || !flag->get<bool>()) continue;
        auto target = json_str(*cb, "target");
        auto cb_id = json_str(*cb, "cb_id");
        if (!target || target->empty() || !cb_id || cb_id->empty()) continue;
        return ProgressCallback{*target, *cb_id};
    }
    return std::nullopt;
}

CallRoute call_route(const mesh::MeshIncomingCall& call, const ConnectionServices& services) {
    const std::string_view sid = call.service_id ? std::string_view(*call.service_id) : std::string_view();
    const std::string_view method = call.method ? std::string_view(*call.method) : std::string_view();
    if (sid == services.project_tools_id) return CallRoute::ProjectTools;
    if (sid == services.channels_id) return CallRoute::Channels;
    if (is_channel_method(method)) return CallRoute::Channels;
    if (services.enroll_id && sid == *services.enroll_id) return CallRoute::Enrollment;
    return CallRoute::Machine;
}

uint64_t last_machine_call_ms() { return g_last_call_ms.load(); }

void dispatch_inbound_call(mesh::MeshIncomingCall call, const ConnectionServices& services, mesh::MeshClientPtr link,
                           MachineCallContext ctx) {
    g_last_call_ms.store(now_ms());
    // On the link's strand: the reply goes to the link's writer, and the call came from its reader,
    // so a call that does not wait is read, answered and written by one thread. Calls still run
    // side by side, each resuming there when what it waits for is done; work that blocks goes to
    // the blocking pool as everywhere.
    auto ex = mesh::mesh_link_executor(*link);
    MachineHandler handler = &machine_handler;
    const CallRoute route = call_route(call, services);
    // Only the machine's own methods read a call's data where the link's reader left it.
    if (route != CallRoute::Machine) mesh::mesh_bulk_restore(call);
    switch (route) {
        case CallRoute::ProjectTools:
            handler = &project_tools_handler;
            break;
        case CallRoute::Channels:
            handler = &channels_handler;
            break;
        case CallRoute::Enrollment:
            handler = [host = services.host](const mesh::MeshIncomingCall& c, const MachineCallContext&) {
                return enrollment_handler(host, c);
            };
            break;
        case CallRoute::Machine:
            break;
    }
    asio::co_spawn(ex, call_task(std::move(link), std::move(call), std::move(ctx), std::move(handler)),
                   asio::detached);
}

awaitable<void> serve_inbound_calls(mesh::InboundQueuePtr queue, ConnectionServices services, mesh::MeshClientPtr link,
                                    MachineCallContext ctx) {
    // The serve function holds the connection's context; the ended link lets it go.
    return mesh::mesh_serve_calls(std::move(queue), std::move(link),
                                  [services = std::move(services), ctx = std::move(ctx)](
                                      mesh::MeshClientPtr l, mesh::MeshIncomingCall call) {
                                      dispatch_inbound_call(std::move(call), services, std::move(l), ctx);
                                  });
}

}  // namespace tarn::machine
