#include "machine/sessions/sharing.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/store.hpp"
#include "foundation/ids/project.hpp"
#include "sandbox/guard/settings.hpp"
#include "machine/dispatch.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/conncache.hpp"
#include "session/manager.hpp"
#include "sessionrpc/probes.hpp"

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

boost::asio::awaitable<Result<std::optional<std::string>>> session_role_of_call(const MachineCallContext& ctx,
                                                                                RoleInputs in,
                                                                                const std::string& session_id,
                                                                                bool strict,
                                                                                std::optional<Json>* state) {
    Json sharing;
    if (ctx.sessions) {
        auto conn = co_await session::doc_conn(ctx.sessions->docs, "session-" + session_id);
        if (!conn && strict) co_return fail(conn.error());
        // Only the members the role and the chat log's key are read from are built: the rest of a
        // state document (its model list, its paths) is never looked at here.
        static constexpr std::array<std::string_view, 1 + session::kSealMembers.size()> kRead = [] {
            std::array<std::string_view, 1 + session::kSealMembers.size()> names{"sharing"};
            std::copy(session::kSealMembers.begin(), session::kSealMembers.end(), names.begin() + 1);
            return names;
        }();
        // A document that cannot be read counts as one without sharing settings.
        if (conn)
            if (auto doc = co_await mesh::doc_get_members(std::move(*conn), kRead); doc) {
                if (const Json* s = json_obj(doc->first, "sharing")) sharing = *s;
                if (state) *state = std::move(doc->first);
            }
    }
    co_return session_effective_role(sharing, in, session_id);
}

std::optional<std::string> session_access_level(const Json& state, const std::optional<std::string>& user) {
    const std::string who = norm_id(user.value_or(""));
    if (who.empty()) return std::string("admin");
    std::optional<std::string> role;
    if (const Json* sharing = json_obj(state, "sharing")) {
        auto owner = json_str(*sharing, "owner");
        if (owner && norm_id(*owner) == who) {
            role = "admin";
        } else if (json_bool(*sharing, "enabled") == true) {
            auto pub = json_str(*sharing, "publicAccess");
            if (pub && access_level_rank(*pub) >= 0)
                role = access_level_rank(*pub) > access_level_rank("interact") ? std::string("interact") : *pub;
        }
    }
    if (!role)
        if (auto owner = json_str(state, "ownerUserId"); owner && norm_id(*owner) == who) role = "admin";
    return role;
}

boost::asio::awaitable<std::optional<std::string>> session_access_of_call(const mesh::MeshIncomingCall& call,
                                                                          const MachineCallContext& ctx,
                                                                          const std::string& session_id) {
    Json state = Json::object();
    if (ctx.sessions)
        if (auto conn = co_await session::doc_conn(ctx.sessions->docs, "session-" + session_id); conn)
            if (auto doc = co_await mesh::doc_get(std::move(*conn)); doc) state = std::move(doc->first);
    co_return session_access_level(state, call.user);
}

std::optional<std::string> embed_of_caller(const std::optional<std::string>& user) {
    if (!user || !user->starts_with("embed:")) return std::nullopt;
    std::string id(trim(std::string_view(*user).substr(6)));
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<std::string> channel_of_grants(std::span<const std::string> roles) {
    for (const std::string& role : roles) {
        if (!role.starts_with("channel:")) continue;
        std::string id(trim(std::string_view(role).substr(8)));
        if (id.empty()) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> shared_project_folder(const session::SessionManager& m,
                                                          std::string_view project) {
    if (trim(project).empty()) return std::nullopt;
    std::vector<std::string> seen;
    for (const std::string& id : session::session_registry_ids(*m.live)) {
        auto row = session::session_registry_get(*m.live, id);
        if (!row) continue;
        std::vector<std::string> folders{row->directory};
        if (auto root = json_str(row->metadata, "projectRoot"); root && !root->empty()) folders.push_back(*root);
        for (std::string& f : folders) {
            if (f.empty() || std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
            seen.push_back(f);
            if (project_id(m.machineId, f) == project) return std::filesystem::path(f);
        }
    }
    return std::nullopt;
}

SharedCounts shared_session_counts(const session::SessionManager& m, std::string_view embed_id,
                                   std::string_view channel_id) {
    SharedCounts n;
    for (const std::string& id : session::session_registry_ids(*m.live)) {
        auto row = session::session_registry_get(*m.live, id);
        if (!row || json_bool(row->metadata, "archived") == true) continue;
        const Json* origin = json_obj(row->metadata, "sharedOrigin");
        const auto embed = origin ? json_str(*origin, "embedId") : std::nullopt;
        if (!embed || embed->empty()) continue;
        if (*embed == embed_id) ++n.yours;
        if (json_str(*origin, "channelId") == channel_id) ++n.channel;
    }
    return n;
}

std::optional<std::string> shared_project_refusal(const Json& record) {
    const std::string label = json_str(record, "label").value_or("this shared project");
    if (json_bool(record, "enabled") == false)
        return fmt::format("the owner has turned off `{}`, so no session can be started right now. Nothing is queued — "
                           "it will work again if they turn it back on.",
                           label);
    const std::string scope = channel::chan_scope(record);
    if (scope != "per_caller")
        return fmt::format("`{}` is {}, not a shared project — it does not let its receivers start their own sessions "
                           "here.",
                           label,
                           scope == "singleton" ? "answered by ONE session shared by everyone who calls it"
                                                : "a door into one session's context");
    return std::nullopt;
}

std::optional<std::string> shared_project_limit_refusal(const Json& record, uint64_t yours, uint64_t channel) {
    const uint64_t mine = channel::contract_max_sessions(record), total = channel::contract_max_sessions_total(record);
    if (yours >= mine)
        return fmt::format("this shared project allows {} session{} at a time and you already have {}. Close one of "
                           "yours and start another — nothing is queued, so nobody is waiting on a slot for you.",
                           mine, mine == 1 ? "" : "s", yours);
    if (channel >= total)
        return fmt::format("this shared project is at its limit of {} running session{} across everyone it is shared "
                           "with ({} right now), so no new one was started. It is not queued — try again once one of "
                           "them ends, or ask the owner to raise the limit (`tarn channel limits <id> "
                           "--max-sessions-total N`).",
                           total, total == 1 ? "" : "s", channel);
    return std::nullopt;
}

Json shared_project_sandbox_view(const std::expected<std::optional<Json>, std::string>& step, bool required) {
    if (!step) return Json{{"state", "unavailable"}, {"detail", step.error()}};
    auto plan = hosting::sandbox_spec_with_default(*step);
    if (auto* error = std::get_if<hosting::SandboxError>(&plan))
        return Json{{"state", "unavailable"}, {"detail", hosting::sandbox_error_text(*error)}};
    auto* wanted = std::get_if<hosting::SandboxSpec>(&plan);
    if (!wanted) return Json{{"state", "unconfined"}};
    return Json{{"state", "confined"},
                {"image", wanted->image},
                {"egress", hosting::sandbox_network_name(wanted->network)},
                {"required", required}};
}

boost::asio::awaitable<MachineReply> shared_project_config_method(const mesh::MeshIncomingCall& call,
                                                                  const MachineCallContext& ctx) {
    const auto grant = project_grant(call.roles);
    if (!grant)
        co_return access_denied("this call carries no shared-project grant, so there is no shared project to describe.");
    const auto embed_id = embed_of_caller(call.user);
    if (!embed_id)
        co_return access_denied(
            "a shared project's configuration is answered for the receiver who asked, and this call carries no embed "
            "to answer for.");
    const std::string& embed = *embed_id;
    const auto channel_of_call = channel_of_grants(call.roles);
    if (!channel_of_call)
        co_return access_denied(
            "this share does not say which channel governs it, so the owner's machine cannot tell what a session here "
            "would be. Ask the owner for a link minted by a current version of `tarn channel share`.");
    const std::string& channel_id = *channel_of_call;
    if (!ctx.sessions)
        co_return std::unexpected(svc_error("host_unavailable", "sharedProjectConfig: the session manager unavailable"));
    const session::SessionManager& m = *ctx.sessions;
    auto folder = shared_project_folder(m, grant->first);
    if (!folder)
        co_return plain_failure(
            "this shared project does not name a folder on the machine that answered. (The owner's machine resolves the "
            "share by project id; if they have moved or renamed the folder, the share has to be made again.)");
    auto record = co_await run_blocking(
        [&] { return channel::chan_load_by_id(channel::chan_store_at(*folder), channel_id); });
    if (!record)
        co_return plain_failure(fmt::format("the shared project you are using is no longer configured on the owner's "
                                            "machine (channel {} is gone). Ask them for a new link.",
                                            channel_id));
    const Json& r = *record;
    const std::string label = json_str(r, "label").value_or(channel_id);
    Json governing = r;
    auto step = co_await sessionrpc::shared_project_sandbox_ensure(ctx.sessions, std::move(governing), label);
    Json sandbox = shared_project_sandbox_view(step, channel::channel_sandbox_field(r).required);
    const SharedCounts n = shared_session_counts(m, embed, channel_id);
    std::optional<std::string> refusal = shared_project_refusal(r);
    if (!refusal) refusal = shared_project_limit_refusal(r, n.yours, n.channel);
    if (!refusal && json_str(sandbox, "state") == "unavailable") refusal = json_str(sandbox, "detail");

    const Json* g = json_obj(r, "guardian");
    const bool armed = channel::chan_guardian_armed(r);
    Json summary;
    if (armed) {
        summary = "";
        for (const std::string& line : split(json_str(*g, "contract").value_or(""), '\n'))
            if (!trim(line).empty()) {
                summary = line;
                break;
            }
    }
    auto stored_or_null = [&](const Json* j, const char* k) {
        return j && j->is_object() && j->contains(k) ? (*j)[k] : Json();
    };
    Json reply = Json::object();
    reply["label"] = stored_or_null(&r, "label");
    reply["description"] = stored_or_null(&r, "description");
    reply["editable"] = false;
    reply["agent"] = "claude";
    reply["sandbox"] = std::move(sandbox);
    reply["guardian"] = Json{{"enabled", armed}, {"contractSummary", summary},
                             {"contractHash", stored_or_null(g, "contract_hash")}};
    reply["workspaceAfter"] = channel::workspace_after_mode(r);
    const uint64_t mine = channel::contract_max_sessions(r), total = channel::contract_max_sessions_total(r);
    reply["limits"] = Json{{"maxSessions", mine}, {"maxSessionsTotal", total},
                           {"idleReapMinutes", channel::contract_idle_reap_minutes(r)}};
    reply["allowance"] = Json{{"yours", n.yours}, {"yoursMax", mine}, {"channel", n.channel}, {"channelMax", total}};
    reply["canCreate"] = !refusal.has_value();
    reply["refusal"] = json_or_null(refusal);
    co_return reply;
}

}  // namespace tarn::machine
