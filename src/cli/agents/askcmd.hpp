// `tarn ask "<text>"`: puts a question or an instruction to the workspace's manager agent (the
// session "workspace-manager", on whichever machine hosts it) and prints its answer. A thin layer
// over the session client: locate the host, send one user turn, wait for the reply to it.
// No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

inline constexpr std::string_view kManagerSessionId = "workspace-manager";

std::string_view ask_help_text();

// The wait for the answer in seconds: a whole number above 0, else 180.
uint64_t ask_timeout_secs(const std::optional<std::string>& flag);

boost::asio::awaitable<Result<void>> ask_command(std::vector<std::string> words);

}  // namespace tarn::cli
