// `tarn org policy`: what an organisation decides for its own members on the console — a default
// LLM mount per agent runtime, the guardian backend of its guarded channels, and a clause prepended
// to every contract compiled for them. One setting per verb; the console judges every change (a
// default that would widen access is refused there) and its answer reaches the user verbatim.
// Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"

namespace tarn::workspace {

// The words after `policy`; none lists.
boost::asio::awaitable<Result<void>> org_policy_command(std::vector<std::string> words, FlagMap flags);

// Sets the --org organisation's guardian backend to --backend.
boost::asio::awaitable<Result<void>> org_policy_set_guardian(FlagMap flags);

// Removes the --org organisation's own guardian backend.
boost::asio::awaitable<Result<void>> org_policy_clear(FlagMap flags);

}  // namespace tarn::workspace
