#include "machine/dispatch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "machine/methods/accounts.hpp"
#include "machine/methods/attachments.hpp"
#include "machine/methods/connector.hpp"
#include "machine/run/endpoints.hpp"
#include "machine/methods/env.hpp"
#include "machine/run/exec.hpp"
#include "machine/methods/harness.hpp"
#include "machine/sessions/history.hpp"
#include "machine/methods/host.hpp"
#include "machine/methods/legacy.hpp"
#include "machine/sessions/listing.hpp"
#include "machine/oauth/flows.hpp"
#include "machine/sessions/processes.hpp"
#include "machine/run/proxy.hpp"
#include "machine/methods/services.hpp"
#include "machine/sessions/rpc.hpp"
#include "machine/sessions/activity.hpp"
#include "machine/sessions/sharing.hpp"
#include "machine/run/shell.hpp"
#include "machine/methods/skills.hpp"
#include "machine/sessions/spawn.hpp"
#include "machine/run/terminal.hpp"
#include "machine/methods/update.hpp"
#include "session/livetable.hpp"
#include "session/manager.hpp"

namespace tarn::machine {

namespace {

constexpr std::array<std::string_view, 6> kRoleWords = {"owner", "admin", "member", "viewer", "guest", "scoped"};

bool dispatch_in_list(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The answer of a method the table names but does not serve: the caller learns the name is known
// and refused, rather than an unknown-method error.
boost::asio::awaitable<MachineReply> dispatch_not_available(const mesh::MeshIncomingCall& call,
                                                            const MachineCallContext&) {
    co_return method_not_available(call.method.value_or(""));
}

MachineMethodTable build_method_table() {
    MachineMethodTable t;
    auto row = [&t](std::string_view name, AccessLevel level, MachineHandler handler = dispatch_not_available,
                    Configures configures = Configures::nothing) {
        t.push_back(MachineMethod{name, level, false, std::move(handler), configures});
    };
    auto session_row = [&t](std::string_view name, AccessLevel level, MachineHandler handler) {
        t.push_back(MachineMethod{name, level, false, std::move(handler), Configures::nothing, true});
    };
    const auto computer = Configures::computer, agents = Configures::agents;
    t.push_back(MachineMethod{"proxyOpen", AccessLevel::interact, true, proxy_open_method});
    t.push_back(MachineMethod{"proxyRead", AccessLevel::interact, true, proxy_read_method});
    t.push_back(MachineMethod{"proxyWrite", AccessLevel::interact, true, proxy_write_method});
    t.push_back(MachineMethod{"proxyClose", AccessLevel::interact, true, proxy_close_method});
    row("serviceList", AccessLevel::view, service_list_method);
    row("serviceGet", AccessLevel::view, service_get_method);
    row("serveTunnelHealth", AccessLevel::view, serve_tunnel_health_method);
    row("heartbeat", AccessLevel::view, heartbeat_method);
    row("wakeTunnel", AccessLevel::view, wake_tunnel_method);
    row("serviceDelete", AccessLevel::admin, service_delete_method);
    row("stop-daemon", AccessLevel::admin, stop_daemon_method);
    row("serveRestartTunnel", AccessLevel::admin, serve_restart_tunnel_method);
    row("listSessions", AccessLevel::view, list_sessions_method);
    row("getMachineInfo", AccessLevel::view, get_machine_info_method);
    row("skillsInstalled", AccessLevel::view, skills_installed_method);
    row("harnessStatus", AccessLevel::view, harness_status_method);
    row("skillsInstall", AccessLevel::admin, skills_install_method, computer);
    row("harnessInstall", AccessLevel::admin, harness_install_method, computer);
    row("feedPublish", AccessLevel::interact, feed_publish_method);
    row("listAttachments", AccessLevel::admin, list_attachments_method);
    row("detachWorkspace", AccessLevel::admin, detach_workspace_method);
    row("fileServiceEndpoint", AccessLevel::interact, file_service_endpoint_method);
    row("chatEndpoint", AccessLevel::interact, chat_endpoint_method);
    row("execEndpoint", AccessLevel::interact, exec_endpoint_method);
    row("run", AccessLevel::interact, run_method);
    row("execTail", AccessLevel::interact, exec_tail_method);
    row("execPing", AccessLevel::interact, exec_ping_method);
    row("execStatus", AccessLevel::interact, exec_status_method);
    row("execList", AccessLevel::interact, exec_list_method);
    row("execStop", AccessLevel::interact, exec_stop_method);
    session_row("sessionProcessList", AccessLevel::view, session_process_list_method);
    session_row("sessionProcessLogs", AccessLevel::interact, session_process_logs_method);
    session_row("sessionProcessAction", AccessLevel::interact, session_process_action_method);
    row("legacyScan", AccessLevel::admin, legacy_scan_method);
    for (auto n : {"legacyMigrateCancel", "legacyMigrateStart", "legacyPurgePlan", "legacyPurgeApply"})
        row(n, AccessLevel::admin, legacy_migration_method);
    row("spawnSession", AccessLevel::interact, spawn_session_method);
    row("sharedProjectConfig", AccessLevel::view, shared_project_config_method);
    row("sessionRecoveredHistory", AccessLevel::interact, session_recovered_history_method);
    row("sessionsActivity", AccessLevel::view, sessions_activity_method);
    session_row("sessionRPC", AccessLevel::interact, session_rpc_method);
    row("bash", AccessLevel::interact, bash_method);
    for (auto n : {"terminalStart", "terminalWrite", "terminalResize", "terminalStop", "terminalReattach"})
        row(n, AccessLevel::interact, terminal_method);
    for (auto n : {"listTenants", "tenantStatus", "suspendTenant", "resumeTenant", "removeTenant", "setHostOrg",
                   "listHostAccounts", "destroyHostAccount"})
        row(n, AccessLevel::admin, host_method);
    row("connectorStatus", AccessLevel::view, connector_status_method);
    row("upgradeConnector", AccessLevel::admin, upgrade_connector_method, computer);
    row("updateMachineMetadata", AccessLevel::admin, update_machine_metadata_method, computer);
    row("getUpdateState", AccessLevel::view, get_update_state_method);
    row("setUpdatePolicy", AccessLevel::admin, set_update_policy_method, computer);
    row("approveUpdate", AccessLevel::admin, approve_update_method);
    row("skipUpdate", AccessLevel::admin, skip_update_method);
    row("listBackendAccounts", AccessLevel::admin, list_backend_accounts_method, agents);
    row("setBackendAccount", AccessLevel::admin, set_backend_account_method, agents);
    row("deleteBackendAccount", AccessLevel::admin, delete_backend_account_method, agents);
    row("setDefaultBackendAccount", AccessLevel::admin, set_default_backend_account_method, agents);
    row("testBackendAccount", AccessLevel::admin, test_backend_account_method, agents);
    row("startBackendOAuth", AccessLevel::admin, start_backend_oauth_method, agents);
    row("completeBackendOAuth", AccessLevel::admin, complete_backend_oauth_method, agents);
    row("cancelBackendOAuth", AccessLevel::admin, cancel_backend_oauth_method, agents);
    row("listEnvVars", AccessLevel::admin, list_env_vars_method, agents);
    row("setEnvVar", AccessLevel::admin, set_env_var_method, agents);
    row("deleteEnvVar", AccessLevel::admin, delete_env_var_method, agents);
    row("restoreEnvVar", AccessLevel::admin, restore_env_var_method, agents);
    row("putSecret", AccessLevel::admin, put_secret_method, computer);
    row("deleteSecret", AccessLevel::admin, delete_secret_method, computer);
    row("applyEnvToSessions", AccessLevel::admin, apply_env_to_sessions_method, agents);
    return t;
}

const MachineMethod* dispatch_find(const MachineMethodTable& table, std::string_view name) {
    for (const MachineMethod& m : table)
        if (m.name == name) return &m;
    return nullptr;
}

std::string lower_trimmed(std::string_view s) { return to_lower_ascii(trim(s)); }

std::string_view trimmed_user(const std::optional<std::string>& user) { return user ? trim(*user) : std::string_view{}; }

bool same_workspace(const std::optional<std::string>& ws, const std::optional<std::string>& machine_ws) {
    return ws && machine_ws && !ws->empty() && !machine_ws->empty() && *ws != "*" && *machine_ws != "*" &&
           *ws == *machine_ws;
}

bool sharing_owner_is(const Json* sharing, std::string_view user) {
    if (!sharing || !sharing->is_object()) return false;
    auto owner = json_str(*sharing, "owner");
    return owner && lower_trimmed(*owner) == lower_trimmed(user);
}

// The highest level the caller's "grant:<kind>:<id>:<level>" roles give on any target.
int granted_rank(std::span<const std::string> roles, std::span<const GrantTarget> targets, bool sharing_enabled) {
    int best = -1;
    for (const std::string& role : roles) {
        if (!role.starts_with("grant:")) continue;
        std::string_view rest = std::string_view(role).substr(6);
        size_t first = rest.find(':');
        size_t last = rest.rfind(':');
        if (first == std::string_view::npos || first == last) continue;
        std::string_view kind = rest.substr(0, first);
        std::string_view id = rest.substr(first + 1, last - first - 1);
        int rank = access_level_rank(rest.substr(last + 1));
        for (const auto& [tkind, tid] : targets) {
            if (kind != tkind || id != tid) continue;
            if (tkind == "machine" && !sharing_enabled) continue;
            best = std::max(best, rank);
        }
    }
    return best;
}



// The no-agents gate, then the attached-workspace gate; each reads its flag under the lock alone.
std::optional<std::string> connection_gate_refusal(std::string_view method, Configures configures,
                                                   MachineStateCell& cell) {
    auto flag = [&cell](bool MachineState::*member) {
        std::lock_guard lock(cell.mu);
        return cell.state.*member;
    };
    if (configures == Configures::agents && !flag(&MachineState::agentsHosted))
        return fmt::format(
            "this machine serves this workspace with --no-agents: it accepts remote commands but hosts no agent "
            "sessions here, so '{}' configures nothing reachable from this workspace (the model credentials and "
            "environment it names belong to the computer and are used by the workspaces that DO run sessions on it)",
            method);
    if (configures != Configures::nothing && !flag(&MachineState::ownWorkspace))
        return fmt::format(
            "'{}' configures the COMPUTER, not this workspace. This computer is attached to this workspace, which "
            "lets you use it — it is not this computer's own workspace, so it cannot change the machine's model "
            "credentials, environment, secrets, installed runtimes, name or update policy. Those belong to whoever "
            "owns the computer, on the workspace `tarn login` put it in.",
            method);
    return std::nullopt;
}

}  // namespace

std::string_view access_level_word(AccessLevel level) {
    switch (level) {
        case AccessLevel::view: return "view";
        case AccessLevel::interact: return "interact";
        case AccessLevel::admin: return "admin";
    }
    return "admin";
}

int access_level_rank(std::string_view word) {
    if (word == "view") return 0;
    if (word == "interact") return 1;
    if (word == "admin") return 2;
    return -1;
}

const MachineMethodTable& machine_method_table() {
    static const MachineMethodTable table = build_method_table();
    return table;
}

std::optional<AccessLevel> required_machine_level(std::string_view method) {
    const MachineMethod* m = dispatch_find(machine_method_table(), method);
    if (!m) return std::nullopt;
    return m->level;
}

namespace {

// The names of the rows that configure one of `scopes`, the first scope's rows first.
std::vector<std::string_view> configuration_names(std::initializer_list<Configures> scopes) {
    std::vector<std::string_view> names;
    for (Configures scope : scopes)
        for (const MachineMethod& m : machine_method_table())
            if (m.configures == scope) names.push_back(m.name);
    return names;
}

}  // namespace

std::span<const std::string_view> agent_configuration_methods() {
    static const std::vector<std::string_view> names = configuration_names({Configures::agents});
    return names;
}

std::span<const std::string_view> computer_configuration_methods() {
    static const std::vector<std::string_view> names =
        configuration_names({Configures::agents, Configures::computer});
    return names;
}

std::optional<std::string> ws_role_of(std::span<const std::string> roles) {
    for (const std::string& role : roles) {
        if (!role.starts_with("ws-role:")) continue;
        std::string_view word = std::string_view(role).substr(8);
        if (dispatch_in_list(kRoleWords, word)) return std::string(word);
    }
    return std::nullopt;
}

std::string_view ws_role_level(const std::optional<std::string>& role) {
    if (!role) return "admin";
    if (*role == "owner" || *role == "admin") return "admin";
    if (*role == "member" || *role == "guest") return "interact";
    if (*role == "viewer") return "view";
    return "none";
}

std::optional<std::string> machine_access_check(const Json* sharing, const std::optional<std::string>& user,
                                                const std::optional<std::string>& ws,
                                                const std::optional<std::string>& machine_workspace,
                                                std::span<const std::string> roles, AccessLevel required,
                                                std::span<const GrantTarget> targets) {
    const int need = int(required);
    bool sharing_enabled = false;
    if (sharing && sharing->is_object()) {
        auto enabled = sharing->find("enabled");
        sharing_enabled = enabled != sharing->end() && enabled->is_boolean() && enabled->get<bool>();
    }
    if (granted_rank(roles, targets, sharing_enabled) >= need) return std::nullopt;

    // Only the server's own calls arrive without a user: it stamps one on every call it relays.
    const std::string_view who = trimmed_user(user);
    if (who.empty()) return std::nullopt;

    const auto role = ws_role_of(roles);
    if (same_workspace(ws, machine_workspace)) {
        const std::string_view level = ws_role_level(role);
        if (access_level_rank(level) >= need) return std::nullopt;
        if (role != "scoped")
            return fmt::format("Access denied: your workspace role grants '{}' on this machine, which requires '{}'",
                               level, access_level_word(required));
    }
    if (!sharing || !sharing->is_object()) return std::string("Access denied: this machine has not been shared");
    if (sharing_owner_is(sharing, who)) return std::nullopt;
    return fmt::format(
        "Access denied: {} has no access to this machine — user-to-user machine sharing was removed (#0216); ask for "
        "a workspace invite, or for a machine of your own on this host",
        who);
}

std::string access_denial_message(std::string_view denial, std::string_view method, AccessLevel required) {
    return fmt::format("{} — '{}' requires '{}' machine access", denial, method, access_level_word(required));
}

std::optional<std::string> caller_machine_level(const mesh::MeshIncomingCall& call, MachineStateCell& state) {
    // Read in place under the state's lock: every call asks this, and the sharing record's copy
    // cost more than the answer.
    return with_connection_view(state, [&call](const ConnectionViewRef& v) -> std::optional<std::string> {
        const Json* sharing = v.sharing;
        if (machine_access_check(sharing, call.user, call.ws, v.workspace, call.roles, AccessLevel::view, {}))
            return std::nullopt;
        const std::string_view who = trimmed_user(call.user);
        if (who.empty()) return std::string("admin");
        if (same_workspace(call.ws, v.workspace)) return std::string(ws_role_level(ws_role_of(call.roles)));
        if (!sharing || !sharing->is_object()) return std::string("view");
        return std::string(sharing_owner_is(sharing, who) ? "admin" : "view");
    });
}

bool caller_is_machine_owner(const mesh::MeshIncomingCall& call, const Json* sharing,
                             const std::optional<std::string>& served_workspace) {
    if (!call.user || call.user->empty()) return true;
    if (call.ws && !call.ws->empty() && served_workspace && *call.ws == *served_workspace) return true;
    return sharing_owner_is(sharing, *call.user);
}

const Json* call_first_arg(const mesh::MeshIncomingCall& call) {
    if (!call.args.is_array() || call.args.empty()) return nullptr;
    return &call.args[0];
}

std::optional<session::SessionRow> connection_session_row(const MachineCallContext& ctx, const std::string& id) {
    if (!ctx.sessions) return std::nullopt;
    const ConnectionView v = connection_place(ctx);
    auto row = session::session_registry_get(*ctx.sessions->live, id);
    if (!row || !session::session_in_workspace(*row, v.workspace, v.own)) return std::nullopt;
    return row;
}

std::optional<std::string> call_session_id(const mesh::MeshIncomingCall& call, std::string_view method) {
    const MachineMethod* row = dispatch_find(machine_method_table(), method);
    if (!row || !row->names_session) return std::nullopt;
    const Json* first = call_first_arg(call);
    if (!first) return std::nullopt;
    std::optional<std::string> sid;
    if (first->is_string()) {
        sid = first->get<std::string>();
    } else {
        for (const char* key : {"sessionId", "sid", "session"}) {
            if ((sid = json_str(*first, key))) break;
        }
    }
    if (sid && sid->empty()) return std::nullopt;
    return sid;
}

std::optional<std::pair<std::string, std::string>> project_grant(std::span<const std::string> roles) {
    constexpr std::string_view kPrefix = "grant:project:";
    for (const std::string& role : roles) {
        if (!role.starts_with(kPrefix)) continue;
        std::string_view rest = std::string_view(role).substr(kPrefix.size());
        size_t last = rest.rfind(':');
        if (last == std::string_view::npos) continue;
        std::string_view project = rest.substr(0, last);
        std::string_view level = rest.substr(last + 1);
        if (project.empty() || project.find(':') != std::string_view::npos || level.empty()) continue;
        return std::pair{std::string(project), std::string(level)};
    }
    return std::nullopt;
}

CallerIdentity caller_identity(const mesh::MeshIncomingCall& call) {
    CallerIdentity id;
    id.roles = call.roles;
    id.user = call.user;
    id.ws = call.ws;
    id.from = call.from;
    return id;
}

MachineReply method_not_available(std::string_view method) {
    return plain_failure(fmt::format("'{}' is not available in this build", method));
}

boost::asio::awaitable<MachineReply> machine_rpc_request(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx) {
    return machine_rpc_request(call, ctx, machine_method_table());
}

namespace {

// The gates of machine_rpc_request, which never wait: the row whose handler serves the call, or
// the text that refuses it.
std::expected<const MachineMethod*, std::string> machine_rpc_gate(const mesh::MeshIncomingCall& call,
                                                                  const MachineCallContext& ctx,
                                                                  const MachineMethodTable& table) {
    const std::string_view method = call.method ? std::string_view(*call.method) : std::string_view();
    const MachineMethod* row = dispatch_find(table, method);

    if (row && row->proxy) {
        const auto level = caller_machine_level(call, *ctx.state);
        if (!level) return std::unexpected("Access denied: remote exec requires machine access");
        if (access_level_rank(*level) < int(AccessLevel::interact))
            return std::unexpected("Access denied: remote exec requires interact+ machine access");
        return row;
    }
    if (!row) return std::unexpected(fmt::format("Access denied: '{}' is not an authorized machine method", method));

    const bool project_shortcut =
        (method == "spawnSession" || method == "sharedProjectConfig") && project_grant(call.roles).has_value();
    if (!project_shortcut) {
        // Only a grant role reads the targets: a caller without one is spared building them.
        const bool grants = std::any_of(call.roles.begin(), call.roles.end(),
                                        [](const std::string& r) { return r.starts_with("grant:"); });
        auto denial = with_connection_view(*ctx.state, [&](const ConnectionViewRef& v) {
            std::vector<GrantTarget> targets;
            if (grants) {
                targets.emplace_back("machine", v.machine_id);
                if (auto sid = call_session_id(call, method)) targets.emplace_back("session", std::move(*sid));
            }
            return machine_access_check(v.sharing, call.user, call.ws, v.workspace, call.roles, row->level, targets);
        });
        if (denial) return std::unexpected(access_denial_message(*denial, method, row->level));
    }

    if (auto refused = connection_gate_refusal(method, row->configures, *ctx.state)) return std::unexpected(std::move(*refused));
    return row;
}

boost::asio::awaitable<MachineReply> refused_request(std::string text) { co_return plain_failure(std::move(text)); }

}  // namespace

boost::asio::awaitable<MachineReply> machine_rpc_request(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx,
                                                         const MachineMethodTable& table) {
    // The handler's own task is handed back instead of awaited in one more: the call and its
    // context outlive it in the task that answers the call.
    auto row = machine_rpc_gate(call, ctx, table);
    if (!row) return refused_request(std::move(row.error()));
    return (*row)->handler(call, ctx);
}

}  // namespace tarn::machine
