// `tarn fleet`: acting on every machine of the workspace. `carries` compares each machine's
// published build with a commit of the local checkout; the fan-out verbs run one shell command on
// every (or the matching) machine through the exec fan-out, every value placed in a command quoted
// as one shell word; `roll` asks each machine for its own signed self-upgrade; `record` appends a
// row to the deploy ledger. The verbs that would pipe a downloaded installer into a shell unchecked
// are refused until the update plane can verify what it runs. No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

std::string_view fleet_help_text();
std::string_view fleet_record_help_text();

// The remote command line of a fan-out verb, or the usage error; nothing for a verb that is not one.
std::optional<Result<std::string>> fleet_fanout_command(const std::vector<std::string>& args);

// Whether a published commit may be handed to git: 7 to 40 hexadecimal digits.
bool commit_id_plausible(std::string_view commit);

// The names of `roll` (the -m value first): the machine, or the refusal when more than one.
Result<std::optional<std::string>> fleet_roll_target(const std::vector<std::string>& after_verb,
                                                     const std::optional<std::string>& machine);

// Runs `command` on every machine matching `machine` (all without one), one table line each, and
// sums them up with `summary_word`; the exit status is 1 when any machine failed.
boost::asio::awaitable<Result<uint32_t>> fleet_fanout(std::string command, std::string summary_word,
                                                      std::optional<std::string> machine);

// `tarn fleet` with the words after `fleet`; returns the exit status.
boost::asio::awaitable<Result<uint32_t>> fleet_command(std::vector<std::string> args);

}  // namespace tarn::cli
