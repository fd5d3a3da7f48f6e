#include "machine/sessions/rpc.hpp"

#include <fmt/format.h>

#include "machine/dispatch.hpp"
#include "machine/sessions/sharing.hpp"
#include "session/livetable.hpp"
#include "session/send/path.hpp"
#include "sessionrpc/dispatch.hpp"

namespace tarn::machine {

namespace {

enum class Reach { ours, foreign, unheld };

// Whether the session is one this connection may reach: the live table is shared by every served
// workspace, so a session of another workspace must look exactly like one that does not exist. An
// id no session holds is unheld, unless a session of another workspace lives in the folder the id
// names (ids of one safe name share a folder): its mailbox is not reached through another id.
boost::asio::awaitable<Reach> session_rpc_reach(const std::string& session_id, const MachineCallContext& ctx,
                                               const ConnectionView& v) {
    const std::optional<std::string>& workspace = v.workspace;
    const bool home = v.own;
    // Only the row's workspace is looked at: every call of a session asks this, and a row's
    // metadata can be large.
    auto row_workspace = co_await session::session_workspace_after_restore(ctx.sessions, session_id);
    if (row_workspace)
        co_return session::session_in_workspace(*row_workspace, workspace, home) ? Reach::ours : Reach::foreign;
    const std::string folder = session::safe_name(session_id);
    for (const std::string& other : session::session_registry_ids(*ctx.sessions->live)) {
        if (session::safe_name(other) != folder) continue;
        auto held = ctx.sessions->live->workspace(other);
        if (held && !session::session_in_workspace(*held, workspace, home)) co_return Reach::foreign;
    }
    co_return Reach::unheld;
}

// The call's text argument at `at`, read where it lies; nothing when absent, not text or empty.
std::optional<std::string_view> session_rpc_text_arg(const Json& args, size_t at) {
    if (!args.is_array() || args.size() <= at || !args[at].is_string()) return std::nullopt;
    const std::string& text = args[at].get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

// The two tasks below are made here rather than in session_rpc_method: what they are given then
// lives in their own frames, and the method's frame, which every session call allocates, stays
// small enough for the runtime to reuse.

// The caller's role on the session, for the methods that take one; a send keeps the state
// document it was read from in `state`.
boost::asio::awaitable<Result<std::optional<std::string>>> session_rpc_role(const mesh::MeshIncomingCall& call,
                                                                            const MachineCallContext& ctx,
                                                                            const ConnectionView& place,
                                                                            const CallerIdentity& caller,
                                                                            const std::string& session_id,
                                                                            std::string_view method,
                                                                            std::optional<Json>& state) {
    RoleInputs in;
    in.user = call.user;
    in.ws = call.ws;
    in.machine_workspace = place.workspace;
    in.roles = call.roles;
    in.machine_level = caller.level;
    return session_role_of_call(ctx, std::move(in), session_id, method == "getEffectiveRole",
                                method == "sendMessage" ? &state : nullptr);
}

// A send (from the state document already read when there is one), or any other session method.
boost::asio::awaitable<Result<Json>> session_rpc_run(const MachineCallContext& ctx, std::string& session_id,
                                                     std::string_view method, Json& params, CallerIdentity& caller,
                                                     std::optional<Json>& state) {
    if (method != "sendMessage")
        return sessionrpc::session_rpc_dispatch(ctx.sessions, std::move(session_id), std::string(method),
                                                std::move(params), std::move(caller));
    session::SendCaller sender = std::move(caller);
    if (state)
        return session::session_send_read(ctx.sessions, std::move(session_id), std::move(params), std::move(sender),
                                          std::move(*state));
    return session::session_send(ctx.sessions, std::move(session_id), std::move(params), std::move(sender), false);
}

}  // namespace

boost::asio::awaitable<MachineReply> session_rpc_method(const mesh::MeshIncomingCall& call,
                                                        const MachineCallContext& ctx) {
    const auto id_arg = session_rpc_text_arg(call.args, 0);
    const auto method_arg = session_rpc_text_arg(call.args, 1);
    if (!id_arg || !method_arg)
        co_return std::unexpected(svc_error("invalid_args", "sessionRPC requires [sessionId, method, params]"));
    std::string session_id(*id_arg);
    const std::string_view method = *method_arg;
    // The parameters are taken over from the call where its task lets them go (a message's text is
    // not copied), else copied.
    Json params = Json::object();
    if (call.args.size() > 2)
        params = ctx.takeable_args == &call.args ? std::move((*ctx.takeable_args)[2]) : call.args[2];

    // No refusal here: the machine gate already asked for interact, and each session method judges
    // the identity by its own rule; the methods that take a role get the caller's role below. Where
    // the connection stands and the caller's level on the machine are read once for all of it.
    CallerIdentity caller = caller_identity(call);
    caller.level = ctx.state ? caller_machine_level(call, *ctx.state) : std::optional<std::string>("admin");
    const ConnectionView place = connection_place(ctx);

    // The mailbox methods work on the folder named after the id, so a letter to a session not
    // restored yet is queued; every other method needs a session of this workspace.
    Reach reach = Reach::ours;
    if (ctx.sessions) reach = co_await session_rpc_reach(session_id, ctx, place);
    if (reach == Reach::foreign || (reach == Reach::unheld && !sessionrpc::session_rpc_mailbox_method(method)))
        co_return plain_failure(fmt::format("no such session '{}'", session_id));

    // These four are answered here, with the caller's role on the session; every other name goes
    // to the session method table.
    const bool role_methods = method == "getEffectiveRole" || method == "sendMessage" || method == "editMessage" ||
                              method == "refineLastReply";
    // A send opens the chat log's key from the same read of the state document.
    std::optional<Json> state;
    if (role_methods) {
        auto role = co_await session_rpc_role(call, ctx, place, caller, session_id, method, state);
        if (!role) co_return plain_failure(std::move(role.error().message));
        if (method == "getEffectiveRole") {
            Json reply = Json::object();
            reply["role"] = *role ? Json(**role) : Json();
            co_return reply;
        }
        caller.level = std::move(*role);
    }
    if (!ctx.sessions)
        co_return std::unexpected(svc_error("host_unavailable", "sessionRPC: the session manager unavailable"));
    auto reply = co_await session_rpc_run(ctx, session_id, method, params, caller, state);
    if (!reply) co_return plain_failure(std::move(reply.error().message));
    co_return std::move(*reply);
}

}  // namespace tarn::machine
