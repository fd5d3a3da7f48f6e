// The command-line front end's entry points used by start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn::cli {

// Hands the whole argument list to the family that owns its first word; returns the exit code.
boost::asio::awaitable<uint32_t> dispatch_command_line(std::vector<std::string> args);

// The per-command help text when a later word is "--help" or "-h" and the first word is a simple
// command with its own help entry; else nothing.
std::optional<std::string> builtin_command_help(const std::string& first, const std::vector<std::string>& rest);

}  // namespace tarn::cli
