#include "cli/commands.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "account/handover.hpp"
#include "account/help.hpp"
#include "account/identity.hpp"
#include "account/login.hpp"
#include "account/status.hpp"
#include "channel/cli.hpp"
#include "channel/share.hpp"
#include "cli/chatcmd.hpp"
#include "cli/daemonfamily.hpp"
#include "cli/dispatch.hpp"
#include "cli/fleet.hpp"
#include "cli/machine/family.hpp"
#include "cli/processcmd.hpp"
#include "cli/servecmd.hpp"
#include "cli/servicecmd.hpp"
#include "cli/version.hpp"
#include "client/console.hpp"
#include "client/sessioncmd.hpp"
#include "crew/commands.hpp"
#include "daemon/control.hpp"
#include "daemon/rundaemon.hpp"
#include "daemon/supervisor.hpp"
#include "issue/command.hpp"
#include "loop/mcpsearch.hpp"
#include "platform/files.hpp"
#include "workspace/brief.hpp"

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

constexpr Refusal retired = Refusal::retired;

asio::awaitable<CommandResult> machine_row(std::vector<std::string> rest) {
    co_return co_await machine_command_status(std::move(rest));
}

// The channel verbs reach this computer's daemon through this floor's control client.
asio::awaitable<Result<void>> channel_row(std::vector<std::string> words) {
    channel::chancli_set_control([](std::string cmd, Json members) -> asio::awaitable<Result<Json>> {
        daemon::ControlRequest request(cmd);
        for (const auto& [key, value] : members.items()) request.add(key, value);
        co_return co_await daemon::control_call(std::move(request));
    });
    co_return co_await channel::channel_cli_command(std::move(words));
}

constexpr CommandRow kDispatchTable[] = {
    // Entry points of this same program, started by the daemon and the upgrade plane as their
    // own processes; they appear in no help text.
    {"__daemon_serve", {}, family_command<&daemon::daemon_serve_command>},
    {"__tarnkit_supervise", {}, family_command<&daemon::supervise_command>},
    {"__self_upgrade", {}},
    {"__mcp_search", {}, family_command<&loop::mcp_search_command>},
    {"login", {}, family_command<&account::login_command>},
    {"logout", {}, family_command<&account::logout_command>},
    {"daemon", {}, family_command<&daemon_command>},
    {"process", {"proc"}, family_command<&cli_process>},
    {"session", {"sessions"}, family_command<&client::session_command>},
    {"lab", {}},
    {"brief", {"briefing"}, family_command<&workspace::brief_command>},
    {"channel", {"channels"}, family_command<&channel_row>},
    {"manage", {}},
    {"ask", {}},
    {"issue", {"issues"}, issue::issue_command},
    {"machine", {}, machine_row},
    {"gate", {"gates"}},
    {"fleet", {}, fleet_command},
    {"skills", {}},
    {"library", {}},
    {"service", {"svc"}, family_command<&service_command>},
    {"serve", {}, family_command<&serve_command>},
    {"apps", {}},
    {"workflow", {"workflows"}},
    {"feature", {"crew"}, family_command<&crew::cmd_crew>},
    {"chat", {}, family_command<&chat_command>},
    {"org", {"orgs"}},
    {"rescue", {}},
    {"sandbox", {}},
    {"ssh", {}},
    {"scp", {}},
    {"proxy", {}},
    {"hosts", {}},
    {"attach", {}, nullptr, nullptr, retired},
    {"detach", {}, nullptr, nullptr, retired},
    {"studio", {}, nullptr, nullptr, retired},
    {"workspaces", {}},
    {"nav", {"navigator"}},
    {"device", {"devices"}},
    {"provider", {}},
    {"__host_helper", {}},
    {"agent", {}},
    {"self", {}},
    {"update", {}},
    {"release", {}},
    {"install", {}},
    {"--help", {"-h", "help"}, top_level_help},
    {"--version", {"-v"}, dispatcher_version},
    // An empty command line starts a session exactly as `start` does.
    {"start", {""}, family_command<&client::session_start_or_attach>},
};

constexpr CommandRow kRootTable[] = {
    {"expose", {}},
    {"unexpose", {}},
    {"list", {"ls"}},
    {"status", {}, family_command<&account::status_report_command>},
    {"doctor", {}},
    {"fix", {}},
    {"workspace", {"ws"}, nullptr, account::workspace_help},
    {"shared", {}},
    {"profile", {}, nullptr, account::profile_help},
    {"invitation", {"invite"}},
    {"token", {}, nullptr, account::token_help},
    {"domain", {"domains"}, nullptr, account::domain_help},
    {"tunnel", {"tunnels"}, nullptr, account::tunnel_help},
    {"permission", {"perm"}, nullptr, account::permission_help},
    {"artifact", {"art"}},
    {"collection", {"collections"}},
    {"creation", {"creations"}},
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
    if (!row.run) {
        if (row.refusal == Refusal::retired) co_return finish_command(fail(std::string(*retired_word_message(row.word))));
        co_return finish_command(fail(not_available_message(row.word)));
    }
    co_return finish_command(co_await row.run(std::move(rest)));
}

uint32_t finish_command(const CommandResult& r) {
    if (r) return *r;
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

std::string not_available_message(std::string_view label) {
    return fmt::format("`tarn {}` is not available in this build", label);
}

}  // namespace tarn::cli
