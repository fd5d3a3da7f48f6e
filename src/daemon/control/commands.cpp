#include "daemon/control/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/control/chat.hpp"
#include "daemon/control/endpoint.hpp"
#include "daemon/expose.hpp"
#include "daemon/fileservice.hpp"
#include "daemon/proc/manager.hpp"
#include "daemon/control/reviewresolve.hpp"
#include "daemon/serve/mounts.hpp"
#include "daemon/control/status.hpp"
#include "foundation/config.hpp"
#include "machine/links.hpp"
#include "mesh/link/link.hpp"
#include "platform/proctable.hpp"
#include "session/mail/sender.hpp"
#include "tunnel/http.hpp"
#include "tunnel/session.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;

namespace {

// A member read leniently: missing or of another type reads as the empty text.
std::string text_member(const Json& request, std::string_view key) { return json_str(request, key).value_or(""); }

CommandOutcome reply(Json j) { return CommandOutcome{std::move(j), false}; }

Json ok_object() {
    Json j = Json::object();
    j["ok"] = true;
    return j;
}

asio::awaitable<CommandOutcome> cmd_ping(DaemonContextPtr, Json) { co_return reply(ping_reply()); }

asio::awaitable<CommandOutcome> cmd_detach(DaemonContextPtr, Json request) {
    std::string workspace = text_member(request, "workspace");
    if (workspace.empty()) co_return reply(control_error_reply("detach: no workspace named"));
    bool stopped = daemon_detach_workspace(workspace);
    Json j = ok_object();
    j["workspace"] = workspace;
    j["stopped"] = stopped;
    co_return reply(std::move(j));
}

asio::awaitable<CommandOutcome> cmd_credential_reload(DaemonContextPtr, Json request) {
    std::string reason = text_member(request, "reason");
    if (reason.empty()) reason = "the stored credential was replaced";
    std::vector<std::string> cycled;
    for (auto& [name, link] : machine::live_links_take_all()) {
        if (!link || mesh::mesh_link_closed(*link)) continue;
        mesh::mesh_teardown(link, reason);
        cycled.push_back(name);
    }
    std::sort(cycled.begin(), cycled.end());
    Json j = ok_object();
    j["cycled"] = cycled;
    co_return reply(std::move(j));
}

asio::awaitable<CommandOutcome> cmd_status(DaemonContextPtr ctx, Json) { co_return reply(status_reply(*ctx)); }

asio::awaitable<CommandOutcome> cmd_list(DaemonContextPtr ctx, Json) {
    std::vector<Json> rows;
    {
        std::lock_guard lock(ctx->tunnels.mu);
        for (const auto& [name, record] : ctx->tunnels.records) rows.push_back(tunnel_row_json(record));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return json_str(a, "name").value_or("") < json_str(b, "name").value_or("");
    });
    Json file_service = nullptr;
    {
        std::lock_guard lock(ctx->file_service.mu);
        if (ctx->file_service.service) {
            file_service = Json::object();
            file_service["port"] = ctx->file_service.service->port;
            file_service["published"] = ctx->file_service.service->published;
        }
    }
    Json j = ok_object();
    j["tunnels"] = rows;
    j["file_service"] = std::move(file_service);
    co_return reply(std::move(j));
}

asio::awaitable<CommandOutcome> cmd_process_list(DaemonContextPtr ctx, Json) {
    Json j = ok_object();
    j["processes"] = daemon_process_list(*ctx);
    co_return reply(std::move(j));
}

CommandOutcome outcome_of(Result<Json> r) {
    return reply(r ? std::move(*r) : control_error_reply(r.error().message));
}

// `lines`: a non-negative integer, 200 when absent or anything else.
uint64_t lines_member(const Json& request) {
    const Json* v = request.is_object() && request.contains("lines") ? &request["lines"] : nullptr;
    if (v && v->is_number_unsigned()) return v->get<uint64_t>();
    if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
    return 200;
}

asio::awaitable<CommandOutcome> cmd_expose(DaemonContextPtr ctx, Json request) {
    co_return outcome_of(co_await expose_tunnel(ctx, std::move(request)));
}

asio::awaitable<CommandOutcome> cmd_unexpose(DaemonContextPtr ctx, Json request) {
    co_return outcome_of(co_await daemon_unexpose(ctx, text_member(request, "name")));
}

asio::awaitable<CommandOutcome> cmd_process_apply(DaemonContextPtr ctx, Json request) {
    Json spec = request.is_object() && request.contains("spec") ? request["spec"] : Json(nullptr);
    co_return outcome_of(co_await process_apply(ctx, std::move(spec)));
}

asio::awaitable<CommandOutcome> cmd_process_logs(DaemonContextPtr ctx, Json request) {
    co_return outcome_of(daemon_process_logs(*ctx, text_member(request, "id"), lines_member(request)));
}

asio::awaitable<CommandOutcome> cmd_process_stop(DaemonContextPtr ctx, Json request) {
    co_return outcome_of(co_await daemon_process_stop(ctx, text_member(request, "id")));
}

asio::awaitable<CommandOutcome> cmd_process_restart(DaemonContextPtr ctx, Json request) {
    co_return outcome_of(co_await daemon_process_restart(ctx, text_member(request, "id")));
}

asio::awaitable<CommandOutcome> cmd_process_delete(DaemonContextPtr ctx, Json request) {
    co_return outcome_of(co_await daemon_process_delete(ctx, text_member(request, "id")));
}

asio::awaitable<CommandOutcome> cmd_serve_add(DaemonContextPtr, Json request) {
    co_return outcome_of(co_await serve_add(daemon_serve_table(), std::move(request)));
}

asio::awaitable<CommandOutcome> cmd_serve_list(DaemonContextPtr, Json) { co_return outcome_of(co_await daemon_serve_list()); }

asio::awaitable<CommandOutcome> cmd_serve_remove(DaemonContextPtr, Json request) {
    co_return outcome_of(co_await daemon_serve_remove(text_member(request, "name")));
}

asio::awaitable<CommandOutcome> cmd_stop(DaemonContextPtr, Json) {
    daemon_stopping_set();
    Json j = ok_object();
    j["stopping"] = true;
    co_return CommandOutcome{std::move(j), true};
}

// Only the JSON value true asks: a text "yes" or a 1 is no request to publish anything.
bool true_member(const Json& request, std::string_view key) {
    return request.is_object() && request.contains(key) && request[key].is_boolean() && request[key].get<bool>();
}

// The public base channels are served under and this machine's id. With `provision` the files
// tunnel is published in the background, so the reply never waits on the relay; a failure only
// reaches the daemon's log, because channel messages do not need it.
asio::awaitable<CommandOutcome> cmd_chan_url(DaemonContextPtr ctx, Json request) {
    if (true_member(request, "provision")) {
        mark_files_tunnel_wanted();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [ctx]() -> asio::awaitable<void> {
                auto url = co_await publish_file_service(ctx);
                if (!url)
                    std::fputs(fmt::format("[chan_url] the tarnkit-files tunnel did not publish: {} — channel messages "
                                           "are unaffected; attachment bytes have nowhere to go until it does\n",
                                           url.error().message)
                                   .c_str(),
                               stderr);
            },
            asio::detached);
    } else if (true_member(request, "has_channels")) {
        mark_files_tunnel_wanted();
    }
    std::string ws_base, machine_id;
    {
        std::lock_guard lock(ctx->mesh.mu);
        ws_base = ctx->mesh.ws_base.value_or("");
        machine_id = ctx->mesh.machine_id.value_or("");
    }
    Json j = ok_object();
    j["ws_base"] = ws_base;
    j["machine_id"] = machine_id;
    j["reason"] = ws_base.empty() || machine_id.empty() ? "this machine is not attached to a workspace yet" : "";
    co_return reply(std::move(j));
}

asio::awaitable<CommandOutcome> cmd_chan_review_resolve(DaemonContextPtr ctx, Json request) {
    std::weak_ptr<DaemonContext> weak = ctx;
    ReviewResolveDeps deps;
    deps.manager = [weak]() -> session::ManagerHandle {
        auto c = weak.lock();
        if (!c) return nullptr;
        auto sender = c->session_manager.get();
        return sender ? sender->manager_handle() : nullptr;
    };
    deps.deliver = [weak](std::string session, Json letter) -> asio::awaitable<Result<Json>> {
        auto c = weak.lock();
        if (!c) co_return fail("no session manager registered for inbox delivery");
        co_return co_await session::daemon_deliver_inbox(c->session_manager, std::move(session), std::move(letter));
    };
    auto resolved = co_await chan_review_resolve(std::move(deps), std::move(request));
    if (!resolved) co_return reply(control_error_reply(resolved.error().message));
    Json j = ok_object();
    j["review"] = std::move(*resolved);
    co_return reply(std::move(j));
}

std::vector<ControlCommandRow> make_table() {
    return {
        {"ping", cmd_ping},
        {"detach", cmd_detach},
        {"credential_reload", cmd_credential_reload},
        {"status", cmd_status},
        {"list", cmd_list},
        {"expose", cmd_expose},
        {"unexpose", cmd_unexpose},
        {"process_apply", cmd_process_apply},
        {"process_list", cmd_process_list},
        {"process_logs", cmd_process_logs},
        {"process_stop", cmd_process_stop},
        {"process_restart", cmd_process_restart},
        {"process_delete", cmd_process_delete},
        {"chat_reply", cmd_chat_reply},
        {"chat_recv", cmd_chat_recv},
        {"chat_close", cmd_chat_close},
        {"chan_url", cmd_chan_url},
        {"chan_review_resolve", cmd_chan_review_resolve},
        {"serve_add", cmd_serve_add},
        {"serve_list", cmd_serve_list},
        {"serve_remove", cmd_serve_remove},
        {"stop", cmd_stop},
    };
}

}  // namespace

std::span<const ControlCommandRow> control_command_table() {
    static const std::vector<ControlCommandRow> table = make_table();
    return table;
}

asio::awaitable<CommandOutcome> control_command_run(DaemonContextPtr ctx, Json request) {
    const std::string cmd = text_member(request, "cmd");
    // A preflight daemon exists to answer one question: which build it is.
    if (cmd != "ping" && env_var("TARN_IN_PREFLIGHT"))
        co_return reply(control_error_reply(fmt::format("`{}` is not served by a preflight daemon", cmd)));
    for (const ControlCommandRow& row : control_command_table()) {
        if (row.cmd == cmd) co_return co_await row.run(std::move(ctx), std::move(request));
    }
    co_return reply(control_error_reply(fmt::format("unknown command: {}", cmd)));
}

Json ping_reply() {
    Json j = ok_object();
    j["pid"] = ::getpid();
    j["version"] = daemon_version();
    j["commit"] = daemon_commit();
    auto exe = plat::own_executable();
    j["exe"] = exe ? Json(*exe) : Json(nullptr);
    j["workspaces"] = served_workspace_names();
    return j;
}

std::string mount_access_describe(const tunnel::MountAccess& access) {
    switch (access.kind) {
    case tunnel::MountAccess::public_: return "public — anyone, no secret at all";
    case tunnel::MountAccess::link: return "link — anyone with the URL (the URL IS the secret; forwarding it grants access)";
    case tunnel::MountAccess::workspace: return "workspace — any signed-in member of this workspace";
    case tunnel::MountAccess::list: break;
    }
    if (access.entries.empty()) return "nobody (an empty access list)";
    std::string names;
    for (const auto& e : access.entries) {
        if (!names.empty()) names += ", ";
        names += e.value;
    }
    return names + " — signed in as one of them";
}

bool mount_access_gated(const tunnel::MountAccess& access) {
    return access.kind == tunnel::MountAccess::workspace || access.kind == tunnel::MountAccess::list;
}

std::string mount_access_note(const tunnel::MountAccess& access) {
    std::string note = mount_access_describe(access);
    if (mount_access_gated(access))
        note += " · two layers: the edge signs the visitor in, and this daemon re-checks every request before your "
                "port sees it (#0690)";
    return note;
}

Json tunnel_row_json(const TunnelRecord& r) {
    const tunnel::MountAccess access = tunnel::parse_mount_access(r.access, r.owner_email);
    Json j = Json::object();
    j["name"] = r.name;
    j["local"] = r.local;
    j["public_url"] = r.public_url;
    j["tunnel_url"] = r.tunnel_url;
    // A state this listing does not know reads as connecting.
    const uint8_t state = r.status ? r.status->state.load() : 0;
    j["status"] = tunnel::tunnel_state_word(state <= 4 ? state : 0);
    j["requests"] = r.status ? r.status->requests.load() : 0;
    j["connects"] = r.status ? r.status->connects.load() : 0;
    j["access"] = r.access;
    j["gated"] = mount_access_gated(access);
    j["access_note"] = mount_access_note(access);
    return j;
}

}  // namespace tarn::daemon
