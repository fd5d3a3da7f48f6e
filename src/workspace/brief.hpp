// `tarn brief`: what needs a person in this workspace, what runs and what can be opened, as text
// or JSON. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::workspace {

// The words after `brief`.
boost::asio::awaitable<Result<void>> brief_command(std::vector<std::string> rest);

}  // namespace tarn::workspace
