/*
 * Pins the words a user sees from the agent and ask commands by calling their text and parsing
 * helpers directly, so no agent session is started. A start request becomes a refusal that shows
 * the command line it would have run and points to `tarn session spawn`. The known-agent listing
 * is compared whole, and the ask timeout is checked at its fallback and at one accepted value.
 */
#include <gtest/gtest.h>

#include "cli/agents/agentcmd.hpp"
#include "cli/agents/askcmd.hpp"

namespace tarn::cli {
namespace {

// A known name expands to its full command: codex gains `mcp-server` and pi gains `--mode rpc`
// before the user's words. After `--` nothing is inserted, so `-- codex a` shows just `codex a`.
TEST(AgentCommand, StartRequestsAreRefusedNamingKindAndCommandLine) {
    struct Case {
        std::vector<std::string> words;
        const char* head;  // the refusal up to the command line's closing backtick
    } cases[] = {
        {{"codex", "--json"}, "`tarn agent codex` would start an INTERACTIVE local MCP agent session (`codex mcp-server --json`)"},
        {{"claude"}, "`tarn agent claude` would start an INTERACTIVE local custom agent session (`claude`)"},
        {{"pi", "", "--x"}, "`tarn agent pi` would start an INTERACTIVE local native-RPC agent session (`pi --mode rpc --x`)"},
        // After "--" the word is both name and command; a known name still gives its kind.
        {{"--", "codex", "a"}, "`tarn agent codex` would start an INTERACTIVE local MCP agent session (`codex a`)"},
        {{"--", "my-agent"}, "`tarn agent my-agent` would start an INTERACTIVE local custom agent session (`my-agent`)"},
        // Empty words are kept for any agent but pi.
        {{"mine", ""}, "`tarn agent mine` would start an INTERACTIVE local custom agent session (`mine `)"},
    };
    for (const Case& c : cases) {
        const std::string message = agent_start_refusal(c.words).message;
        EXPECT_TRUE(message.starts_with(c.head)) << message;
        // The suggested name is the second word when the first is `--`, otherwise the first. The
        // closing backtick follows it directly, so the user's arguments are not carried into the
        // suggestion.
        EXPECT_NE(message.find("Use `tarn session spawn " + c.words[c.words[0] == "--" ? 1 : 0] + "` for a"),
                  std::string::npos)
            << message;
    }
    for (const std::vector<std::string>& words : {std::vector<std::string>{"--"}, std::vector<std::string>{"--", ""}})
        EXPECT_EQ(agent_start_refusal(words).message,
                  "Missing command after \"--\". Usage: tarn agent -- <command> [args]");
}

// Full equality makes the order, column padding and blank line part of the contract.
TEST(AgentCommand, ListNamesCodexThenPi) {
    EXPECT_EQ(agent_list_text(),
              "Known agents:\n"
              "  codex        codex mcp-server  (MCP)\n"
              "  pi           pi --mode rpc  (native RPC)\n"
              "\n"
              "Use \"tarn agent <name>\" to start an interactive session.\n"
              "Use \"tarn agent -- <command> [args]\" for a custom agent command.\n");
}

// The entire flag must parse, so `1.5` does not become 1, and zero gives the default instead of an
// immediate timeout. The nullopt case stands for a flag that was not given.
TEST(AskCommand, TimeoutFallsBackTo180UnlessAWholeNumberAboveZero) {
    struct Case {
        std::optional<std::string> flag;
        uint64_t secs;
    } cases[] = {{std::nullopt, 180}, {"0", 180}, {"soon", 180}, {"-5", 180}, {"1.5", 180}, {"", 180}, {"30", 30}};
    for (const Case& c : cases) EXPECT_EQ(ask_timeout_secs(c.flag), c.secs) << c.flag.value_or("(none)");
}

}  // namespace
}  // namespace tarn::cli
