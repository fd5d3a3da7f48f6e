#include "cli/daemon/daemonfamily.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "account/machine/codexauth.hpp"
#include "account/machine/start.hpp"
#include "account/doctor/status.hpp"
#include "base/args.hpp"
#include "cli/helptables.hpp"
#include "daemon/life/lifecycle.hpp"
#include "daemon/life/service.hpp"
#include "foundation/credentials/claudeauth.hpp"
#include "platform/files.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 4> kDaemonBooleanFlags = {"foreground", "no-agents", "agents", "for-restart"};

// Takes the parsed words and, for a verb that reads its own, the words as typed.
using VerbFn = asio::awaitable<Result<void>> (*)(const ParsedArgs& args, const std::vector<std::string>& typed);

asio::awaitable<Result<void>> verb_start(const ParsedArgs& args, const std::vector<std::string>&) {
    const bool no_agents = args_has_flag(args.flags, "no-agents");
    if (no_agents || args_has_flag(args.flags, "agents")) {
        if (auto applied = account::agents_setting_apply(no_agents); !applied) co_return applied;
    }
    co_return co_await daemon::daemon_start_background();
}

asio::awaitable<Result<void>> verb_stop(const ParsedArgs& args, const std::vector<std::string>&) {
    co_return co_await daemon::daemon_stop(args_has_flag(args.flags, "for-restart"));
}

asio::awaitable<Result<void>> verb_restart(const ParsedArgs&, const std::vector<std::string>&) { co_return co_await daemon::machine_restart(); }

asio::awaitable<Result<void>> verb_status(const ParsedArgs&, const std::vector<std::string>&) { co_return co_await account::cli_status(); }

asio::awaitable<Result<void>> verb_install(const ParsedArgs&, const std::vector<std::string>&) { co_return co_await daemon::daemonservice_install(); }

asio::awaitable<Result<void>> verb_uninstall(const ParsedArgs&, const std::vector<std::string>&) {
    co_return co_await daemon::daemonservice_uninstall();
}

// Reads its own words, as typed.
asio::awaitable<Result<void>> verb_codex_auth(const ParsedArgs&, const std::vector<std::string>& typed) {
    co_return account::codex_auth_command(
        std::vector<std::string>(std::next(std::ranges::find(typed, "codex-auth")), typed.end()));
}

// Reads its own words, as typed.
asio::awaitable<Result<void>> verb_claude_auth(const ParsedArgs&, const std::vector<std::string>& typed) {
    co_return machine_auth_command(std::vector<std::string>(std::next(std::ranges::find(typed, "auth")), typed.end()));
}

struct VerbRow {
    std::string_view word;
    VerbFn run;  // null: not available in this build
};

// In the order the words are compared.
constexpr VerbRow kVerbs[] = {
    {"start", verb_start},       {"start-sync", verb_start}, {"start-supervised", verb_start},
    {"stop", verb_stop},         {"status", verb_status},        {"restart", verb_restart},
    {"auth", verb_claude_auth},         {"codex-auth", verb_codex_auth},    {"install", verb_install},
    {"uninstall", verb_uninstall},
};

}  // namespace

asio::awaitable<Result<void>> daemon_command(std::vector<std::string> rest) {
    const ParsedArgs args = parse_cli_words(rest, kDaemonBooleanFlags);
    const std::string word = args.positionals.empty() ? "" : args.positionals.front();
    // The two auth verbs are whole commands of their own, with help of their own.
    if (args_have_help_flag(rest) && word != "auth" && word != "codex-auth") {
        if (auto shown = plat::write_standard_output(daemon_usage_text()); !shown)
            co_return fail(shown.error().context("could not write to standard output"));
        co_return Result<void>{};
    }
    if (args_has_flag(args.flags, "foreground"))
        co_return fail("`--foreground` moved: run `tarn machine start` (foreground is its default).\n"
                       "  tarn machine start --daemon   runs it supervised, in the background");
    auto row = std::find_if(std::begin(kVerbs), std::end(kVerbs), [&](const VerbRow& r) { return r.word == word; });
    if (row == std::end(kVerbs))
        co_return failf("usage: tarn daemon <start|stop|status|restart|install|uninstall|auth|codex-auth> (got '{}')\n"
                        "  start [--no-agents|--agents]  --no-agents: accept remote commands, host no agent sessions",
                        word);
    if (!row->run) co_return failf("`tarn daemon {}` is not available in this build", word);
    co_return co_await row->run(args, rest);
}

}  // namespace tarn::cli
