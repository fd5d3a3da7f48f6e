// The command-line front end's entry points used by start-up: the first-word dispatcher, which
// hands each command family the words after its word, answers the top-level help, the version and
// the retired words, and passes every other command line to the root command runner.
// Runs once per process on the shared runtime; keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/helptables.hpp"  // builtin_command_help

namespace tarn::cli {

// Hands the whole argument list to the family that owns its first word; returns the exit code.
boost::asio::awaitable<uint32_t> dispatch_command_line(std::vector<std::string> args);

// The top-level help (`tarn --help`, `tarn -h`, `tarn help`).
std::string_view top_level_help_text();

// What a retired first word (`attach`, `detach`, `studio`) answers instead of running, or nothing.
std::optional<std::string_view> retired_word_message(std::string_view word);

}  // namespace tarn::cli
