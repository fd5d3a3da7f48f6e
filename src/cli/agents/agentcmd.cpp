/*
 * Answers `tarn agent` with the usage page, the list of known agents, or an error naming the
 * command line a start request stands for. A small constant table supplies each known agent's
 * command and fixed arguments to both the list and the refusal. No process is started on any path,
 * so a start request always ends as a failed result.
 */
#include "cli/agents/agentcmd.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/args.hpp"
#include "platform/files.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

// The table below holds spans over these arrays, not copies, so they need static storage for as
// long as the table is used.
constexpr std::string_view kCodexArgs[] = {"mcp-server"};
constexpr std::string_view kPiArgs[] = {"--mode", "rpc"};

constexpr KnownAgent kKnownAgents[] = {
    {"codex", "codex", kCodexArgs, "MCP"},
    {"pi", "pi", kPiArgs, "native-RPC"},
};

constexpr std::string_view kAgentUsage = R"TXT(tarn agent — start a local agent session (no daemon needed)

Usage:
  tarn agent list            List known agents (MCP + native RPC)
  tarn agent <name>          Start an interactive agent session (claude, codex, pi)
  tarn agent -- <cmd> [args] Start a custom agent command

Options:
  -d, --directory <dir>       Working directory for the agent (default: cwd)
)TXT";

const KnownAgent* known_agent(std::string_view name) {
    // Compares whole names, case included. The pointer refers to the constant table, so it stays
    // valid and must not be freed; null means the name is not known.
    auto it = std::ranges::find(kKnownAgents, name, &KnownAgent::name);
    return it == std::end(kKnownAgents) ? nullptr : &*it;
}

}  // namespace

std::span<const KnownAgent> known_agents() { return kKnownAgents; }

std::string_view agent_usage_text() { return kAgentUsage; }

std::string agent_list_text() {
    std::string out = "Known agents:\n";
    for (const KnownAgent& agent : kKnownAgents) {
        std::string args;
        for (std::string_view a : agent.fixed_args) args += (args.empty() ? "" : " ") + std::string(a);
        out += fmt::format("  {:<12} {} {}  ({})\n", agent.name, agent.command, args,
                           agent.name == "codex" ? "MCP" : "native RPC");
    }
    out += "\nUse \"tarn agent <name>\" to start an interactive session.\n"
           "Use \"tarn agent -- <command> [args]\" for a custom agent command.\n";
    return out;
}

// Rebuilds the command line from the typed words. `codex -x` becomes "codex mcp-server -x", the
// fixed arguments coming before the user's own, while `-- foo -v` becomes "foo -v" with nothing
// added. A name not in the table is taken as the command itself.
Error agent_start_refusal(const std::vector<std::string>& words) {
    std::string name, command;
    std::vector<std::string> args;
    if (!words.empty() && words[0] == "--") {
        // The size test must come first, because `words[1]` does not exist when "--" stands alone.
        if (words.size() < 2 || words[1].empty())
            return Error("Missing command after \"--\". Usage: tarn agent -- <command> [args]");
        name = command = words[1];
        args.assign(words.begin() + 2, words.end());
    } else {
        name = words.empty() ? std::string() : words[0];
        const KnownAgent* known = known_agent(name);
        command = known ? std::string(known->command) : name;
        if (known)
            for (std::string_view a : known->fixed_args) args.emplace_back(a);
        for (size_t i = 1; i < words.size(); ++i) {
            // Empty words are dropped for "pi" alone; for another agent they stay and show up as
            // an extra space in the line.
            if (name == "pi" && words[i].empty()) continue;
            args.push_back(words[i]);
        }
    }
    const KnownAgent* known = known_agent(name);
    const std::string_view kind = known ? known->kind : std::string_view("custom");
    std::string line = command;
    // This line is only shown in the message. Arguments are joined without quoting, so one that
    // contains spaces looks like several.
    for (const std::string& a : args) line += " " + a;
    return Error(fmt::format(
        "`tarn agent {}` would start an INTERACTIVE local {} agent session (`{}`), but the in-process interactive "
        "agent backend is not ported to this build of tarn (#0062) — this daemon has no in-process agent client "
        "(channels route to a session instead; locked design). Use `tarn session spawn {}` for a daemon-managed "
        "agent session, or run the agent CLI directly. `tarn agent list` shows the known agents.",
        name, kind, line, name));
}

asio::awaitable<Result<void>> agent_command(std::vector<std::string> words) {
    // Help is tested before anything else, which also guarantees that `words[0]` exists below.
    if (words.empty() || args_have_help_flag(words)) co_return plat::write_standard_output(kAgentUsage);
    if (words[0] == "list") co_return plat::write_standard_output(agent_list_text());
    co_return fail(agent_start_refusal(words));
}

}  // namespace tarn::cli
