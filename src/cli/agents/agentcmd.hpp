// `tarn agent`: names the local coding agents that can run as tool servers, and answers every
// request to start an interactive local agent with a refusal that names the command line it would
// have run and points to `tarn session spawn` (this program runs agents only as daemon-managed
// sessions). Pure apart from printing; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

struct KnownAgent {
    std::string_view name;
    std::string_view command;
    std::span<const std::string_view> fixed_args;
    std::string_view kind;
};

// The known agents, in the order `list` shows them.
std::span<const KnownAgent> known_agents();

std::string_view agent_usage_text();

// The text of `tarn agent list`.
std::string agent_list_text();

// The refusal of a start request (the words after `agent`, the first not `list`).
Error agent_start_refusal(const std::vector<std::string>& words);

boost::asio::awaitable<Result<void>> agent_command(std::vector<std::string> words);

}  // namespace tarn::cli
