// The root command runner: the command lines whose first word the dispatcher does not own. It
// runs the root commands of its table, answers the version words and refuses every other word with
// an "unknown command" error that names the nearest known word.
// Runs once per process inside the dispatcher's task; keeps no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn::cli {

// Takes the whole argument list, first word included; returns the exit status, 0 or 1.
boost::asio::awaitable<uint32_t> cli_run(std::vector<std::string> args);

// The command words an "unknown command" answer may suggest, in their fixed order.
std::span<const std::string_view> root_suggestion_words();

}  // namespace tarn::cli
