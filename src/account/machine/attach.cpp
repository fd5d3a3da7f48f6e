#include "account/machine/attach.hpp"

#include <fmt/format.h>

#include "account/login/login.hpp"
#include "account/machine/machinenames.hpp"
#include "account/manage.hpp"
#include "account/machine/start.hpp"
#include "account/machine/verbs.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "daemon/life/lifecycle.hpp"
#include "foundation/attachment.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "foundation/http/client.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace asio = boost::asio;

namespace {

std::string attach_agents_text(bool agents) { return agents ? "agent sessions + commands" : "commands only"; }

std::optional<int64_t> attach_expiry(const Json& reply) {
    auto expires_in = json_i64(reply, "expires_in");
    if (!expires_in || *expires_in < 0) return std::nullopt;
    int64_t exp = 0;
    if (__builtin_add_overflow(unix_now_secs(), *expires_in, &exp)) return std::nullopt;
    return exp;
}

// A text member only when it is a non-empty string.
std::optional<std::string> attach_text(const Json& reply, std::string_view key) {
    auto v = json_str(reply, key);
    if (v && v->empty()) return std::nullopt;
    return v;
}

bool attach_own_workspace(std::string_view ws) { return login_workspace_is(home_dir(), ws); }

std::string attach_target(const std::vector<std::string>& positionals, const FlagMap& flags) {
    if (!positionals.empty() && !positionals.front().empty()) return positionals.front();
    return args_value_of(flags, "workspace").value_or("");
}

constexpr std::string_view kNotWorkspaceId = "'{}' is not a workspace id (expected something like ws-lab-1a2b)";

// The key form: redeem, check the workspace the key is for, record. Nothing on "already".
asio::awaitable<Result<bool>> attach_with_key(std::string ws, std::string code, bool agents, FlagMap flags,
                                             std::string via) {
    if (!is_usable_workspace_id(ws)) co_return fail(fmt::format(fmt::runtime(kNotWorkspaceId), ws));
    if (workspace_attached(home_dir(), ws)) co_return false;
    std::string server = args_value_of(flags, "server").value_or("");
    if (server.empty()) {
        if (auto login = credentials_load()) server = login->server;
    }
    if (server.empty()) server = env_nonblank("VEXIL_MESH_SERVER_URL").value_or("");
    if (server.empty()) server = account::kDefaultServerUrl;
    server = auth_base(server);

    const Json body = key_redeem_request(code, agents);
    auto reply = co_await json_request("POST", server + "/auth/links/redeem", std::nullopt, json_compact(body));
    if (!reply) co_return failf("this key was refused: {}", reply.error().message);
    auto access = json_str(*reply, "access_token");
    if (!access) co_return fail("the server accepted the key but returned no credential");
    const std::string for_ws = json_str(*reply, "workspace_id").value_or("");
    if (for_ws != ws)
        co_return failf("this key is for {0}, not {1} — nothing was attached.\n  tarn machine attach {0} --key <code>   "
                        "attach the workspace the key is actually for",
                        for_ws, ws);
    Credentials creds{server, *access, attach_text(*reply, "refresh_token"), attach_expiry(*reply),
                      attach_text(*reply, "device_id")};
    auto written = attachment_record_write(home_dir(), ws, creds, agents,
                                           attachment_provenance(via, creds.device_id));
    if (!written) co_return fail(written.error());
    plat::print_out(fmt::format("this computer now serves {} ({}), on a key minted there\n"
                                "  that workspace can call this computer; this credential can read nothing else there\n",
                                ws, attach_agents_text(agents)));
    co_return true;
}

// The derived form. Nothing on "already".
asio::awaitable<Result<bool>> attach_derived(std::string ws, bool agents, std::string via) {
    if (!is_usable_workspace_id(ws)) co_return fail(fmt::format(fmt::runtime(kNotWorkspaceId), ws));
    auto login = credentials_load();
    if (!login) co_return fail("this computer is not logged in yet — run `tarn login` first");
    if (jwt_workspace_named(login->token) == ws) co_return false;
    auto path = attached_workspace_path(home_dir(), ws);
    if (!path) co_return fail(path.error());
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) co_return false;
    auto creds = co_await derive_workspace_credential(ws, *login);
    if (!creds) co_return fail(creds.error());
    auto written = attachment_record_write(home_dir(), ws, *creds, agents,
                                           attachment_provenance(via, login->device_id));
    if (!written) co_return fail(written.error());
    plat::print_out(fmt::format("this computer now serves {} ({})\n"
                                "  it appears there as the SAME machine — one computer, one identity\n",
                                ws, attach_agents_text(agents)));
    co_return true;
}

}  // namespace

Json key_redeem_request(std::string_view code, bool agents) {
    const std::string host = computer_hostname();
    Json body = Json::object();
    body["code"] = code;
    body["machine_id"] = machine_id_for(host);
    body["node_name"] = host;
    body["hostname"] = host;
    body["platform"] = "linux";
    body["agents"] = agents;
    return body;
}

asio::awaitable<Result<Credentials>> derive_workspace_credential(std::string workspace, Credentials login) {
    const std::string refresh = std::string(trim(login.refresh_token.value_or("")));
    if (refresh.empty())
        co_return fail("this computer's credential does not rotate, so it cannot derive another workspace (a `--token` "
                       "login is the CI shape). Run `tarn login` to enrol it properly.");
    Json body = Json::object();
    body["refresh_token"] = *login.refresh_token;
    body["workspace_id"] = workspace;
    auto reply = co_await json_request("POST", auth_base(login.server) + "/auth/device/enrol-workspace",
                                       std::nullopt, json_compact(body));
    if (!reply) co_return failf("could not attach {}: {}", workspace, reply.error().message);
    auto access = json_str(*reply, "access_token");
    if (!access) co_return failf("the server did not return a credential for {}", workspace);
    co_return Credentials{login.server, *access, json_str(*reply, "refresh_token"), attach_expiry(*reply),
                          json_str(*reply, "device_id")};
}

asio::awaitable<Result<void>> machine_attach(std::vector<std::string> positionals, std::string command,
                                             FlagMap flags) {
    const std::string ws = attach_target(positionals, flags);
    if (ws.empty()) co_return failf("usage: {} <workspace> [--no-agent] [--key <code>] [--no-restart]", command);
    const bool agents = !no_agents_requested(flags);
    const std::string key = args_value_of(flags, "key").value_or("");
    Result<bool> attached = false;
    if (key.empty())
        attached = co_await attach_derived(ws, agents, command);
    else
        attached = co_await attach_with_key(ws, key, agents, flags, command);
    if (!attached) co_return fail(attached.error());
    if (!*attached) plat::print_out(fmt::format("this computer already serves {}\n", ws));

    if (attach_own_workspace(ws) && (no_agents_requested(flags) || args_has_flag(flags, "agents"))) {
        if (auto saved = persist_agents_setting(no_agents_requested(flags)); !saved) co_return saved;
    }

    const bool running = (co_await foreground_refusal()).has_value();
    const bool restart = !args_has_flag(flags, "no-restart");
    if (args_has_flag(flags, "restart") || args_has_flag(flags, "background"))
        plat::print_out("  (--restart is the default now — you can stop passing it)\n");
    if (!running && restart) {
        plat::print_out(fmt::format("  starting the daemon so it serves {} now…\n", ws));
        co_return co_await daemon::daemon_start_background();
    }
    if (!running) {
        plat::print_out(fmt::format("  --no-restart: nothing is running here, so {} is recorded but not served — run "
                                    "`tarn machine start --daemon` when it suits you\n",
                                    ws));
        co_return Result<void>{};
    }
    if (restart) {
        plat::print_out(fmt::format("  cycling the daemon so it serves {} now…\n", ws));
        if (auto stopped = co_await daemon::daemon_stop(false); !stopped) co_return stopped;
        co_return co_await daemon::daemon_start_background();
    }
    plat::print_out("  --no-restart: the attachment is recorded but NOT yet served — run `tarn machine restart` when it "
                    "suits you\n");
    co_return Result<void>{};
}

asio::awaitable<Result<void>> machine_detach(std::vector<std::string> positionals, std::string command,
                                             FlagMap flags) {
    const std::string ws = attach_target(positionals, flags);
    if (ws.empty()) co_return failf("usage: {} <workspace> [--no-restart]", command);
    const bool restart = !args_has_flag(flags, "no-restart");
    if (attach_own_workspace(ws))
        co_return failf("{} is this computer's OWN workspace — the one `tarn login` put it in, not an attachment.\n"
                        "  tarn logout      sign this computer out entirely",
                        ws);
    auto removed = attachment_remove(home_dir(), ws);
    if (!removed) co_return fail(removed.error());
    if (!*removed) co_return failf("this computer does not serve {} (run `tarn workspaces` to see what it does serve)", ws);
    plat::print_out(fmt::format("this computer no longer serves {}\n  the workspace itself, and anything in it, is "
                                "untouched\n",
                                ws));

    ControlRequest request("detach");
    request.add("workspace", ws);
    auto reply = co_await control_send(std::move(request));
    std::string reason;
    if (reply && json_bool(*reply, "ok") == true) {
        plat::print_out(json_bool(*reply, "stopped") == true
                            ? "  its connection is closed — this computer has left that workspace now\n"
                            : "  no connection was running for it\n");
        co_return Result<void>{};
    }
    if (!(co_await foreground_refusal())) {
        plat::print_out("  nothing is running here, so there was no connection to close\n");
        co_return Result<void>{};
    }
    if (reply)
        reason = fmt::format("the LIVE CONNECTION is still open ({})", json_str(*reply, "error").value_or("the daemon refused"));
    else
        reason = fmt::format("the LIVE CONNECTION could not be closed ({})", reply.error().message);
    co_await leave_finish(ws, reason, restart);
    co_return Result<void>{};
}

asio::awaitable<void> leave_finish(std::string workspace, std::string reason, bool restart) {
    if (!restart) {
        plat::print_out(fmt::format("  ⚠ the record is removed but {} — --no-restart, so this computer is still in {} "
                                    "until you run `tarn machine restart`\n",
                                    reason, workspace));
        co_return;
    }
    plat::print_out(fmt::format("  ⚠ the record is removed but {}\n  cycling the daemon to finish leaving {}…\n", reason,
                                workspace));
    auto cycled = co_await daemon::daemon_stop(false);
    if (cycled) cycled = co_await daemon::daemon_start_background();
    if (!cycled)
        plat::print_out(fmt::format("  ⚠ the restart did not come back up ({}) — this computer may still be in {}; run "
                                    "`tarn machine restart`\n",
                                    cycled.error().message, workspace));
    else
        plat::print_out(fmt::format("  this computer has left {} now\n", workspace));
}

void swap_note(std::string_view message, std::optional<std::string_view> detail) {
    std::string line = fmt::format("[swap] {}", message);
    if (detail) line += fmt::format(" {}", *detail);
    log_line(line);
}

}  // namespace tarn::account
