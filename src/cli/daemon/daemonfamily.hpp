// `tarn daemon`: the one-workspace shorthand for the machine commands that start, stop, restart
// and install the background daemon of this computer, and report on it. Each verb is one row of its
// table; `auth` refuses until the agent-authentication command exists.
// Thread-safe (the table is immutable).
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

boost::asio::awaitable<Result<void>> daemon_command(std::vector<std::string> rest);

}  // namespace tarn::cli
