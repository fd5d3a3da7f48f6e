#include "machine/sharing.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "machine/dispatch.hpp"
#include "session/conncache.hpp"
#include "session/manager.hpp"

namespace tarn::machine {

namespace {

// Absent below "none", which is below every level.
int role_rank(const std::optional<std::string>& role) {
    if (!role) return -2;
    return access_level_rank(*role);  // -1 for "none" and any other word
}

// The higher of two roles; on equal rank the first.
std::optional<std::string> higher_role(std::optional<std::string> a, std::optional<std::string> b) {
    return role_rank(b) > role_rank(a) ? b : a;
}

std::string norm_id(std::string_view id) { return to_lower_ascii(trim(id)); }

// The highest level among the caller's "grant:session:<id>:<level>" roles.
std::optional<std::string> session_grant_level(std::span<const std::string> roles, const std::string& session_id) {
    const std::string prefix = "grant:session:" + session_id + ":";
    std::optional<std::string> best;
    for (const std::string& role : roles) {
        if (!role.starts_with(prefix)) continue;
        std::string level = role.substr(prefix.size());
        if (access_level_rank(level) < 0) continue;
        if (role_rank(level) > role_rank(best)) best = std::move(level);
    }
    return best;
}

bool same_ws(const std::optional<std::string>& ws, const std::optional<std::string>& machine_ws) {
    return ws && machine_ws && !ws->empty() && !machine_ws->empty() && *ws != "*" && *machine_ws != "*" &&
           *ws == *machine_ws;
}

std::optional<std::string> connection_workspace(const MachineCallContext& ctx) {
    if (ctx.state) {
        std::lock_guard lock(ctx.state->mu);
        return ctx.state->state.workspace;
    }
    if (!ctx.sessions) return std::nullopt;
    return std::optional<std::string>(ctx.sessions->workspace);
}

MachineReply access_denied(std::string text) { return std::unexpected(svc_error("access_denied", std::move(text))); }

}  // namespace

std::optional<std::string> session_effective_role(const Json& sharing, const RoleInputs& in,
                                                  const std::string& session_id) {
    std::optional<std::string> role;
    const std::string user = norm_id(in.user.value_or(""));
    if (user.empty()) {
        role = "admin";
    } else if (same_ws(in.ws, in.machine_workspace)) {
        // Grants on the session count only for callers of this workspace.
        role = higher_role(std::string(ws_role_level(ws_role_of(in.roles))), session_grant_level(in.roles, session_id));
    } else if (sharing.is_object()) {
        auto owner = json_str(sharing, "owner");
        if (owner && norm_id(*owner) == user) {
            role = "admin";
        } else if (json_bool(sharing, "enabled") == true) {
            // Public access reaches interact at most: administering a session is never public.
            auto pub = json_str(sharing, "publicAccess");
            if (pub && access_level_rank(*pub) >= 0)
                role = access_level_rank(*pub) > access_level_rank("interact") ? std::string("interact") : *pub;
        }
    }
    return higher_role(role, in.machine_level);
}

boost::asio::awaitable<Result<std::optional<std::string>>> session_role_of_call(const mesh::MeshIncomingCall& call,
                                                                                const MachineCallContext& ctx,
                                                                                const std::string& session_id,
                                                                                bool strict) {
    Json sharing;
    if (ctx.sessions) {
        auto conn = co_await session::doc_conn(ctx.sessions->docs, "session-" + session_id);
        if (!conn && strict) co_return fail(conn.error());
        // A document that cannot be read counts as one without sharing settings.
        if (conn)
            if (auto doc = co_await mesh::doc_get(std::move(*conn)); doc)
                if (const Json* s = json_obj(doc->first, "sharing")) sharing = *s;
    }
    RoleInputs in;
    in.user = call.user;
    in.ws = call.ws;
    in.machine_workspace = connection_workspace(ctx);
    in.roles = call.roles;
    in.machine_level = ctx.state ? caller_machine_level(call, *ctx.state) : std::optional<std::string>("admin");
    co_return session_effective_role(sharing, in, session_id);
}

boost::asio::awaitable<MachineReply> shared_project_config_method(const mesh::MeshIncomingCall& call,
                                                                  const MachineCallContext&) {
    if (!project_grant(call.roles))
        co_return access_denied("this call carries no shared-project grant, so there is no shared project to describe.");
    const std::string user = call.user.value_or("");
    if (!user.starts_with("embed:") || user.size() == 6)
        co_return access_denied(
            "a shared project's configuration is answered for the receiver who asked, and this call carries no embed "
            "to answer for.");
    const bool channel = std::any_of(call.roles.begin(), call.roles.end(), [](const std::string& r) {
        return r.starts_with("channel:") && r.size() > 8;
    });
    if (!channel)
        co_return access_denied(
            "this share does not say which channel governs it, so the owner's machine cannot tell what a session here "
            "would be. Ask the owner for a link minted by a current version of `tarn channel share`.");
    co_return std::unexpected(SvcError{Json::object(), "shared projects are not available in this build"});
}

}  // namespace tarn::machine
