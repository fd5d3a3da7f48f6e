// `tarn expose`, `tarn unexpose` and `tarn list` (`ls`): the tunnels this computer's daemon opens
// and keeps. Each sends one control request and prints the answer; the daemon does the network
// work and enforces the access tier. Every expose says which tier the port got, and the listing
// names the tunnels no visitor check stands in front of. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::cli {

// Each takes the words after its root word.
boost::asio::awaitable<Result<void>> expose_command(std::vector<std::string> words);
boost::asio::awaitable<Result<void>> unexpose_command(std::vector<std::string> words);
boost::asio::awaitable<Result<void>> list_command(std::vector<std::string> words);

// The expose request for the words, or the usage or access error; nothing is sent.
Result<Json> expose_request(const std::vector<std::string>& words);
// The three lines printed for an expose reply; `target` as typed.
std::string expose_report(const Json& reply, const std::string& target);
// The listing printed for a `list` reply.
std::string tunnel_list_report(const Json& reply);

}  // namespace tarn::cli
