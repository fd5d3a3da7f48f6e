// `tarn workspace` (alias `ws`): the workspace family, which hands each verb to the service that
// owns it. Only the roster (`members`) is served in this build; every other verb says so rather
// than pretending. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::account {

namespace asio = boost::asio;

// The words after `workspace`; none, "help" or "-h" prints the workspace help.
asio::awaitable<Result<void>> workspace_command(std::vector<std::string> rest);

}  // namespace tarn::account
