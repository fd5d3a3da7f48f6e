// `tarn session autopilot` (also `steer`, `auto-pilot`): drives a session round by round with the
// steering service — wait for the agent to be idle, read its last reply, optionally run an
// objective check here with `sh -c`, ask the service what to do, send its text as a letter — and
// stops when the service, the round cap or an error says so. The round loop runs over the
// operations in `AutopilotDeps`, so that it can be driven by test doubles.
// Thread-safe per call; `autopilot_run` blocks its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "loop/steer.hpp"

namespace tarn::cli {

struct AutopilotOptions {
    std::string session;
    std::string goal;
    std::string mode = "smart";
    uint32_t max = 20;
    std::optional<std::string> oracle;
    uint64_t oracle_timeout = 120;
    bool human = false;
    bool dry_run = false;
    bool json = false;
    uint64_t timeout = 900;
};

// The options of the words after the verb; `--help` is the caller's to handle first.
Result<AutopilotOptions> autopilot_options(const std::vector<std::string>& words);
bool autopilot_wants_help(const std::vector<std::string>& words);
const std::string& autopilot_help();

// What the command needs from the world, one operation each.
struct AutopilotDeps {
    std::function<Result<std::string>()> locate;                  // the machine hosting the session
    std::function<std::optional<std::string>()> this_machine;     // this computer's machine id
    std::function<std::string(uint64_t timeout_s)> wait_idle;     // the last activity word
    std::function<Result<Json>()> messages;                       // the session's recorded messages
    std::function<loop::OracleCheck(const std::string& cmd, uint64_t timeout_s)> check;
    std::function<Result<Json>(const Json& request)> decide;      // the steering service's answer
    // Sends a letter: nothing when delivered, else the session's refusal (no agent runs it).
    std::function<Result<std::optional<std::string>>(const std::string& text)> send;
    std::function<void(std::string_view)> print;
    std::string cwd = ".";
};

Result<void> autopilot_run(const AutopilotOptions& o, const AutopilotDeps& d);

// The agent's last reply: its assistant texts after the last user message, oldest first, with an
// empty line between messages.
std::string autopilot_last_reply(const Json& messages);

// `sh -c <cmd>` here with standard input closed; a time-out kills the check's whole group.
loop::OracleCheck autopilot_check_run(const std::string& cmd, uint64_t timeout_s);

boost::asio::awaitable<Result<void>> autopilot_command(std::vector<std::string> words);

}  // namespace tarn::cli
