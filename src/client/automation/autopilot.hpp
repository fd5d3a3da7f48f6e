// `tarn session autopilot` (also `steer`, `auto-pilot`): drives a session round by round with the
// steering service — wait for the agent to be idle, read its last reply, optionally run an
// objective check here with `sh -c`, ask the service what to do, send its text into the session as
// a user turn — and stops when the service, the round cap or an error says so. The round loop runs
// over the operations in `AutopilotDeps` (the session client's own in the command), so that it can
// be driven by test doubles. The stored credential goes to the steering service only over TLS or
// to a loopback address. Thread-safe per call.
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
#include "foundation/credentials/login.hpp"
#include "loop/steer.hpp"

namespace tarn::client {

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
    std::function<boost::asio::awaitable<Result<std::string>>()> locate;  // the service id hosting the session
    std::function<std::optional<std::string>()> this_machine;            // this computer's machine id
    // The last activity word once the agent is idle or the time is up; an error when it cannot be asked.
    std::function<boost::asio::awaitable<Result<std::string>>(uint64_t timeout_s)> wait_idle;
    // The session's transcript entries, oldest first; the error ends the command as it is.
    std::function<boost::asio::awaitable<Result<Json>>()> messages;
    std::function<boost::asio::awaitable<loop::OracleCheck>(const std::string& cmd, uint64_t timeout_s)> check;
    std::function<boost::asio::awaitable<Result<Json>>(const Json& request)> decide;  // the steering service's answer
    // Sends the text as a user turn: nothing when the session's agent took it, else what became of it.
    std::function<boost::asio::awaitable<Result<std::optional<std::string>>>(const std::string& text)> send;
    std::function<void(std::string_view)> print;
    std::string cwd = ".";
};

boost::asio::awaitable<Result<void>> autopilot_run(AutopilotOptions o, AutopilotDeps d);

// The agent's last reply: its assistant texts after the last user message, oldest first, with an
// empty line between messages. An entry's `content` is the message record; an agent record carries
// the model's message at `content.data.message`.
std::string autopilot_last_reply(const Json& messages);

// `sh -c <cmd>` here with standard input closed; a time-out kills the check's whole group.
loop::OracleCheck autopilot_check_run(const std::string& cmd, uint64_t timeout_s);

boost::asio::awaitable<Result<void>> autopilot_command(std::vector<std::string> words);

}  // namespace tarn::client
