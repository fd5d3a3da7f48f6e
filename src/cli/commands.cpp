#include "cli/commands.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "account/workspaces/attachcli.hpp"
#include "account/devices/devicecli.hpp"
#include "account/workspaces/domains.hpp"
#include "account/doctor/doctor.hpp"
#include "account/doctor/fix.hpp"
#include "account/login/handover.hpp"
#include "account/help.hpp"
#include "account/login/identity.hpp"
#include "account/login/login.hpp"
#include "account/workspaces/members.hpp"
#include "account/doctor/status.hpp"
#include "account/workspaces/tokens.hpp"
#include "account/tunnel/records.hpp"
#include "account/workspaces/workspace.hpp"
#include "channel/verbs/cli.hpp"
#include "channel/admission/share.hpp"
#include "cli/agents/agentcmd.hpp"
#include "cli/agents/askcmd.hpp"
#include "cli/agents/chatcmd.hpp"
#include "cli/daemon/daemonfamily.hpp"
#include "cli/dispatch.hpp"
#include "cli/daemon/exposecmd.hpp"
#include "cli/fleet/fleet.hpp"
#include "cli/upgrade/selfupgrade.hpp"
#include "cli/agents/librarycmd.hpp"
#include "cli/machine/family.hpp"
#include "cli/daemon/processcmd.hpp"
#include "cli/upgrade/rescuecmd.hpp"
#include "cli/daemon/servecmd.hpp"
#include "cli/daemon/servicecmd.hpp"
#include "cli/version.hpp"
#include "client/talk/console.hpp"
#include "client/sessioncmd.hpp"
#include "collection/artifact/command.hpp"
#include "collection/command.hpp"
#include "collection/publish/target.hpp"
#include "crew/commands.hpp"
#include "daemon/life/rundaemon.hpp"
#include "daemon/life/supervisor.hpp"
#include "foundation/control.hpp"
#include "gate/command.hpp"
#include "hosting/helper/verbs.hpp"
#include "hosting/provider/command.hpp"
#include "sandbox/command.hpp"
#include "issue/command.hpp"
#include "issue/workflows/command.hpp"
#include "loop/mcpsearch.hpp"
#include "skills/command.hpp"
#include "platform/files.hpp"
#include "skills/library/installcmd.hpp"
#include "update/trust/releasecmd.hpp"
#include "update/selfcmd.hpp"
#include "update/upgrade/swapops.hpp"
#include "update/updatecmd.hpp"
#include "workspace/apps.hpp"
#include "workspace/brief.hpp"
#include "workspace/hosts.hpp"
#include "workspace/labcmd.hpp"
#include "workspace/manage/command.hpp"
#include "workspace/nav/command.hpp"
#include "workspace/org/command.hpp"
#include "workspace/probe.hpp"
#include "workspace/proxy.hpp"
#include "workspace/ssh.hpp"
#include "workspace/scp.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

// A page for the user (help, version). One that cannot be written is the command's error: a
// help that never arrived must not end as a success.
CommandResult show_page(std::string_view text) {
    if (auto written = plat::write_standard_output(text); !written)
        return fail(written.error().context("could not write to standard output"));
    return 0u;
}

asio::awaitable<CommandResult> top_level_help(std::vector<std::string>) { co_return show_page(top_level_help_text()); }

asio::awaitable<CommandResult> dispatcher_version(std::vector<std::string>) { co_return show_page(version_line()); }

asio::awaitable<CommandResult> root_version(std::vector<std::string>) { co_return show_page(root_version_line()); }

asio::awaitable<CommandResult> machine_row(std::vector<std::string> rest) {
    co_return co_await machine_command_status(std::move(rest));
}

// This floor's control client, for the areas below that reach this computer's daemon.
asio::awaitable<Result<Json>> daemon_control(std::string cmd, Json members) {
    ControlRequest request(cmd);
    for (const auto& [key, value] : members.items()) request.add(key, value);
    co_return co_await control_call(std::move(request));
}

asio::awaitable<Result<void>> channel_row(std::vector<std::string> words) {
    channel::chancli_set_control(daemon_control);
    co_return co_await channel::channel_cli_command(std::move(words));
}

// A publish asks the daemon for its served mounts and, with --channel, for the channel's address.
void collection_controls_install() {
    channel::chancli_set_control(daemon_control);
    collection::publish_set_control(daemon_control);
}

asio::awaitable<Result<void>> collection_row(std::vector<std::string> words) {
    collection_controls_install();
    co_return co_await collection::collection_command(std::move(words));
}

asio::awaitable<Result<void>> creation_row(std::vector<std::string> words) {
    collection_controls_install();
    co_return co_await collection::creations_command(std::move(words));
}

// The family answers its own help and sets its own exit status (a failed run exits with its step's code).
asio::awaitable<CommandResult> workflow_row(std::vector<std::string> rest) {
    co_return issue::workflow_command(rest);
}

constexpr CommandRow kDispatchTable[] = {
    // Entry points of this same program, started by the daemon and the upgrade plane as their
    // own processes; they appear in no help text.
    {"__daemon_serve", {}, family_command<&daemon::daemon_serve_command>},
    {"__tarnkit_supervise", {}, family_command<&daemon::supervise_command>},
    {"__self_upgrade", {}, family_command<&self_upgrade_command>},
    {update::kRestartChildWord, {}, status_command<&update::restart_child_command>},
    {"__mcp_search", {}, family_command<&loop::mcp_search_command>},
    {"login", {}, family_command<&account::login_command>},
    {"logout", {}, family_command<&account::logout_command>},
    {"daemon", {}, family_command<&daemon_command>},
    {"process", {"proc"}, family_command<&cli_process>},
    {"session", {"sessions"}, family_command<&client::session_command>},
    {"lab", {}, family_command<&workspace::lab_cli_command>},
    {"brief", {"briefing"}, family_command<&workspace::brief_command>},
    {"channel", {"channels"}, family_command<&channel_row>},
    {"manage", {}, family_command<&workspace::manage_command>},
    {"ask", {}, family_command<&ask_command>},
    {"issue", {"issues"}, issue::issue_command},
    {"machine", {}, machine_row},
    {"gate", {"gates"}, sync_command<&gate::gate_command>},
    {"fleet", {}, fleet_command},
    {"skills", {}, family_command<&skills::skills_command>},
    {"library", {}, family_command<&library_family>},
    {"service", {"svc"}, family_command<&service_command>},
    {"serve", {}, family_command<&serve_command>},
    {"apps", {}, family_command<&workspace::apps_command>},
    {"workflow", {"workflows"}, workflow_row},
    {"feature", {"crew"}, family_command<&crew::cmd_crew>},
    {"chat", {}, family_command<&chat_command>},
    {"org", {"orgs"}, family_command<&workspace::org_command>, workspace::org_help},
    {"rescue", {}, family_command<&rescue_cli_command>},
    {"sandbox", {}, family_command<&hosting::sandbox_command>},
    {"ssh", {}, workspace::ssh_command},
    {"scp", {}, workspace::scp_cli_command},
    {"proxy", {}, workspace::proxy_command},
    {"hosts", {}, family_command<&workspace::hosts_command>},
    {"attach", {}, },
    {"detach", {}, },
    {"studio", {}, },
    {"workspaces", {}, family_command<&account::workspaces_command>},
    {"nav", {"navigator"}, family_command<&workspace::nav_command>},
    {"device", {"devices"}, family_command<&account::device_cli>},
    {"provider", {}, family_command<&hosting::provider_command>},
    {"__host_helper", {}, family_command<&hosting::host_helper_command>},
    {"agent", {}, family_command<&agent_command>},
    {"self", {}, family_command<&update::self_command>},
    {"update", {}, family_command<&update::update_command>},
    {"release", {}, family_command<&update::release_command>},
    {"install", {}, sync_command<&skills::install_command>},
    {"--help", {"-h", "help"}, top_level_help},
    {"--version", {"-v"}, dispatcher_version},
    // An empty command line starts a session exactly as `start` does.
    {"start", {""}, family_command<&client::session_start_or_attach>},
};

constexpr CommandRow kRootTable[] = {
    {"expose", {}, family_command<&expose_command>},
    {"unexpose", {}, family_command<&unexpose_command>},
    {"list", {"ls"}, family_command<&list_command>},
    {"status", {}, family_command<&account::status_report_command>},
    {"doctor", {}, account::doctor_command},
    {"fix", {}, family_command<&account::fix_command>},
    {"workspace", {"ws"}, family_command<&account::workspace_command>, account::workspace_help},
    {"shared", {}, family_command<&account::shared_command>},
    {"profile", {}, family_command<&account::profile_command>, account::profile_help},
    {"invitation", {"invite"}, family_command<&account::invitation_command>},
    {"token", {}, family_command<&account::token_command>, account::token_help},
    {"domain", {"domains"}, family_command<&account::domain_command>, account::domain_help},
    {"tunnel", {"tunnels"}, account::tunnel_command, account::tunnel_help},
    {"permission", {"perm"}, family_command<&account::permission_command>, account::permission_help},
    {"artifact", {"art"}, family_command<&collection::artifact_command>, collection::artifact_help},
    // No help page on these rows: `tarn collection create --help` is a `create`, not a request for help.
    {"collection", {"collections"}, family_command<&collection_row>},
    {"creation", {"creations"}, family_command<&creation_row>},
    {"user", {}, family_command<&account::user_command>, account::user_help},
    {"account", {}, family_command<&account::account_command>},
    {"whoami", {}, family_command<&account::whoami_cli>},
    {"version", {"--version", "-V"}, root_version},
};

}  // namespace

std::span<const CommandRow> dispatch_table() { return kDispatchTable; }

std::span<const CommandRow> root_table() { return kRootTable; }

const CommandRow* find_command(std::span<const CommandRow> table, std::string_view word) {
    for (const CommandRow& row : table) {
        if (row.word == word) return &row;
        for (const char* alias : row.aliases) {
            if (!alias) break;
            if (alias == word) return &row;
        }
    }
    return nullptr;
}

CommandLine split_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    if (!args.empty()) {
        line.first = args[0];
        line.rest.assign(args.begin() + 1, args.end());
    }
    return line;
}

asio::awaitable<uint32_t> run_command(const CommandRow& row, std::vector<std::string> rest) {
    if (!row.run) co_return finish_command(fail(std::string(retired_word_message(row.word).value_or("this word was retired"))));
    co_return finish_command(co_await row.run(std::move(rest)));
}

uint32_t finish_command(const CommandResult& r) {
    if (r) return *r;
    // A reader that closed the pipe early took only what it wanted: no error is owed to it.
    if (plat::stdout_reader_gone(r.error())) return plat::kStdoutReaderGoneStatus;
    std::fflush(stdout);
    std::string line = fmt::format("error: {}\n", r.error().message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
}

std::optional<uint32_t> answer_help(const std::string& first, const std::vector<std::string>& rest) {
    if (auto page = family_help(first, rest)) return finish_command(show_page((*page)()));
    if (auto text = builtin_command_help(first, rest)) return finish_command(show_page(*text));
    return std::nullopt;
}

}  // namespace tarn::cli
