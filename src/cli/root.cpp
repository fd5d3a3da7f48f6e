#include "cli/root.hpp"

#include <cstdio>
#include <iterator>

#include "base/suggest.hpp"
#include "cli/commands.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

// `doctor`, `fix`, `account` and `version` are left out on purpose, so no suggestion names them.
constexpr std::string_view kSuggestionWords[] = {
    "agent",      "apps",       "art",       "artifact",  "ask",        "attach",    "channel",   "channels",
    "chat",       "collection", "collections", "creation", "creations", "crew",      "daemon",    "detach",
    "device",     "devices",    "domain",    "domains",   "expose",     "feature",   "federate",  "fleet",
    "gate",       "gates",      "gui",       "help",      "hosts",      "install",   "brief",     "briefing",
    "invitation", "invite",     "issue",     "issues",    "lab",        "library",   "list",      "login",
    "logout",     "ls",         "machine",   "manage",    "nav",        "navigator", "org",       "orgs",
    "perm",       "permission", "proc",      "process",   "profile",    "provider",  "proxy",     "release",
    "rescue",     "sandbox",    "scp",       "self",      "serve",      "service",   "session",   "sessions",
    "shared",     "skills",     "ssh",       "start",     "status",     "studio",    "svc",       "token",
    "tunnel",     "tunnels",    "unexpose",  "update",    "user",       "whoami",    "workflow",  "workflows",
    "workspace",  "workspaces", "ws",
};
static_assert(std::size(kSuggestionWords) == 83);

}  // namespace

std::span<const std::string_view> root_suggestion_words() { return kSuggestionWords; }

asio::awaitable<uint32_t> cli_run(std::vector<std::string> args) {
    auto [first, rest] = split_command_line(args);
    if (auto status = answer_help(first, rest)) co_return *status;
    if (const CommandRow* row = find_command(root_table(), first)) {
        co_return co_await run_command(*row, std::move(rest));
    }
    co_return finish_command(fail(unknown_word_message("command", first, "", kSuggestionWords, "`tarn --help`")));
}

}  // namespace tarn::cli
