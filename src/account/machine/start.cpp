#include "account/machine/start.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "account/lending/lend.hpp"
#include "account/lending/machinedocker.hpp"
#include "account/machine/machinenames.hpp"
#include "account/manage.hpp"
#include "account/doctor/status.hpp"
#include "account/machine/verbs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon/life/lifecycle.hpp"
#include "daemon/life/markers.hpp"
#include "daemon/life/rundaemon.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "foundation/env/file.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoAgentsVar = "TARN_NO_AGENTS";

bool start_line_sets_no_agents(std::string_view line) {
    std::string_view t = trim_start(line);
    return t.starts_with(kNoAgentsVar) && t.substr(kNoAgentsVar.size()).starts_with('=');
}

}  // namespace

std::string agents_env_text(std::string_view old, bool disabled) {
    std::vector<std::string> lines = split(old, '\n');
    // The empty piece after a final line break is no line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::vector<std::string_view> kept;
    for (std::string_view line : lines) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!start_line_sets_no_agents(line)) kept.push_back(line);
    }
    if (disabled) kept.push_back("TARN_NO_AGENTS=1");
    while (!kept.empty() && trim(kept.back()).empty()) kept.pop_back();
    std::string out;
    for (std::string_view line : kept) {
        out += line;
        out += '\n';
    }
    if (kept.empty()) out = "\n";
    return out;
}

Result<void> persist_agents_setting(bool disabled) {
    return env_file_rewrite([disabled](std::string_view old) { return agents_env_text(old, disabled); });
}

Result<void> agents_setting_apply(bool no_agents) {
    if (auto saved = persist_agents_setting(no_agents); !saved) return saved;
    if (no_agents) {
        ::setenv("TARN_NO_AGENTS", "1", 1);
        plat::print_out("agent sessions disabled on this machine — it will accept remote commands only\n");
    } else {
        ::unsetenv("TARN_NO_AGENTS");
        plat::print_out("agent sessions enabled on this machine\n");
    }
    return {};
}

asio::awaitable<std::optional<std::string>> foreground_refusal() {
    if (auto sup = daemon::supervisor_alive(home_dir()); sup.alive)
        co_return fmt::format("a supervised machine is already running (pid {})", sup.pid);
    if (co_await daemon_ping()) co_return "this computer is already being served (its control socket is answering)";
    co_return std::nullopt;
}

asio::awaitable<Result<void>> machine_start(std::vector<std::string> raw, FlagMap flags) {
    if (args_has_flag(flags, "docker")) co_return co_await run_contributed_container(std::move(raw), std::move(flags));
    const bool daemon = args_has_flag(flags, "daemon") || args_has_flag(flags, "background");
    const bool no_agents = no_agents_requested(flags);

    std::string key = std::string(trim(args_value_of(flags, "key").value_or("")));
    if (key.empty()) key = env_nonblank("TARN_KEY").value_or("");
    if (!key.empty()) co_return co_await lend_with_key(std::move(key), daemon, no_agents, std::move(flags));

    const std::string ws = args_value_of(flags, "workspace").value_or("");
    if (!ws.empty()) {
        if (!workspace_attached(home_dir(), ws))
            co_return failf("this computer is not attached to {0}, and `start` no longer attaches it.\n"
                            "Attaching gives that workspace a shell on this computer, so it is its own decision now:\n"
                            "  tarn machine attach {0}          attach, then run start again\n"
                            "  tarn workspaces                   what this computer already serves",
                            ws);
        if (daemon) {
            auto reply = co_await control_send(ControlRequest("ping"));
            if (reply && json_bool(*reply, "ok") == true) {
                const Json* served = json_arr(*reply, "workspaces");
                bool cycle = true;
                if (!served) {
                    plat::print_out(fmt::format("cycling the machine so it serves {} now… (the running daemon "
                                                "predates `workspaces` reporting)\n",
                                                ws));
                } else if (std::find(served->begin(), served->end(), Json(ws)) != served->end()) {
                    plat::print_out(fmt::format("already serving {}\n", ws));
                    cycle = false;
                } else {
                    plat::print_out(fmt::format("cycling the machine so it serves {} now…\n", ws));
                }
                if (cycle) (void)co_await daemon::daemon_stop(false);
            }
        }
    } else if (no_agents || args_has_flag(flags, "agents")) {
        if (auto applied = agents_setting_apply(no_agents); !applied) co_return applied;
    }

    if (daemon) {
        co_return co_await daemon::daemon_start_background(cli_restart_health);
    }
    if (auto reason = co_await foreground_refusal())
        co_return failf("{}.\nTwo processes cannot serve one computer — they share its machine id, and the mesh would "
                        "flap between them.\n  tarn machine stop     stop it, then run this again in the foreground\n"
                        "  tarn machine status   see what it is doing",
                        *reason);
    plat::print_out("serving this computer in the foreground — Ctrl-C (or closing this window) stops it\n");
    co_return co_await daemon::daemon_run();
}

}  // namespace tarn::account
