#include "cli/commands.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "account/handover.hpp"
#include "account/identity.hpp"
#include "account/login.hpp"
#include "cli/accounthelp.hpp"
#include "cli/daemonfamily.hpp"
#include "cli/dispatch.hpp"
#include "cli/machinefamily.hpp"
#include "cli/statuscmd.hpp"
#include "cli/version.hpp"
#include "daemon/rundaemon.hpp"
#include "daemon/supervisor.hpp"
#include "platform/files.hpp"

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

// The parameters are copied into the coroutine frame, so the handler does not depend on the
// lifetime of the std::function that started it.
asio::awaitable<CommandResult> refuse(std::string message) { co_return fail(std::move(message)); }

std::vector<CommandRow> make_dispatch_table() {
    auto na = not_available;
    return {
        // Entry points of this same program, started by the daemon and the upgrade plane as their
        // own processes; they appear in no help text.
        {"__daemon_serve", {}, family_command<&daemon::daemon_serve_command>},
        {"__tarnkit_supervise", {}, family_command<&daemon::supervise_command>},
        {"__self_upgrade", {}, na("__self_upgrade")},
        {"__mcp_search", {}, na("__mcp_search")},
        {"login", {}, family_command<&account::login_command>},
        {"logout", {}, family_command<&account::logout_command>},
        {"daemon", {}, family_command<&daemon_command>},
        {"process", {"proc"}, na("process")},
        {"session", {"sessions"}, na("session")},
        {"lab", {}, na("lab")},
        {"brief", {"briefing"}, na("brief")},
        {"channel", {"channels"}, na("channel")},
        {"manage", {}, na("manage")},
        {"ask", {}, na("ask")},
        {"issue", {"issues"}, na("issue")},
        {"machine", {}, family_command<&machine_command>},
        {"gate", {"gates"}, na("gate")},
        {"fleet", {}, na("fleet")},
        {"skills", {}, na("skills")},
        {"library", {}, na("library")},
        {"service", {"svc"}, na("service")},
        {"serve", {}, na("serve")},
        {"apps", {}, na("apps")},
        {"workflow", {"workflows"}, na("workflow")},
        {"feature", {"crew"}, na("feature")},
        {"chat", {}, na("chat")},
        {"org", {"orgs"}, na("org")},
        {"rescue", {}, na("rescue")},
        {"sandbox", {}, na("sandbox")},
        {"ssh", {}, na("ssh")},
        {"scp", {}, na("scp")},
        {"proxy", {}, na("proxy")},
        {"hosts", {}, na("hosts")},
        {"attach", {}, refuse_with(*retired_word_message("attach"))},
        {"detach", {}, refuse_with(*retired_word_message("detach"))},
        {"studio", {}, refuse_with(*retired_word_message("studio"))},
        {"workspaces", {}, na("workspaces")},
        {"nav", {"navigator"}, na("nav")},
        {"device", {"devices"}, na("device")},
        {"provider", {}, na("provider")},
        {"__host_helper", {}, na("__host_helper")},
        {"agent", {}, na("agent")},
        {"self", {}, na("self")},
        {"update", {}, na("update")},
        {"release", {}, na("release")},
        {"install", {}, na("install")},
        {"--help", {"-h", "help"}, top_level_help},
        {"--version", {"-v"}, dispatcher_version},
        // An empty command line starts a session exactly as `start` does.
        {"start", {""}, na("start")},
    };
}

std::vector<CommandRow> make_root_table() {
    auto na = not_available;
    return {
        {"expose", {}, na("expose")},
        {"unexpose", {}, na("unexpose")},
        {"list", {"ls"}, na("list")},
        {"status", {}, family_command<&status_report_command>},
        {"doctor", {}, na("doctor")},
        {"fix", {}, na("fix")},
        {"workspace", {"ws"}, na("workspace"), workspace_help},
        {"shared", {}, na("shared")},
        {"profile", {}, na("profile"), profile_help},
        {"invitation", {"invite"}, na("invitation")},
        {"token", {}, na("token"), token_help},
        {"domain", {"domains"}, na("domain"), domain_help},
        {"tunnel", {"tunnels"}, na("tunnel"), tunnel_help},
        {"permission", {"perm"}, na("permission"), permission_help},
        {"artifact", {"art"}, na("artifact")},
        {"collection", {"collections"}, na("collection")},
        {"creation", {"creations"}, na("creation")},
        {"user", {}, family_command<&account::user_command>, user_help},
        {"account", {}, family_command<&account::account_command>},
        {"whoami", {}, family_command<&account::whoami_cli>},
        {"version", {"--version", "-V"}, root_version},
    };
}

}  // namespace

std::span<const CommandRow> dispatch_table() {
    static const std::vector<CommandRow> table = make_dispatch_table();
    return table;
}

std::span<const CommandRow> root_table() {
    static const std::vector<CommandRow> table = make_root_table();
    return table;
}

const CommandRow* find_command(std::span<const CommandRow> table, std::string_view word) {
    for (const CommandRow& row : table) {
        if (row.word == word) return &row;
        for (std::string_view alias : row.aliases) {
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

CommandFn not_available(std::string_view label) {
    std::string message = fmt::format("`tarn {}` is not available in this build", label);
    return [message](std::vector<std::string>) { return refuse(message); };
}

CommandFn refuse_with(std::string_view message) {
    return [message = std::string(message)](std::vector<std::string>) { return refuse(message); };
}

}  // namespace tarn::cli
