// `tarn service` (alias `svc`): exposes a local port through the daemon's reverse tunnels, lists
// the tunnels the daemon supervises, and stops one; a thin layer over the daemon's `expose`,
// `list` and `unexpose` control commands. Flags are checked before anything is sent.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

boost::asio::awaitable<Result<void>> service_command(std::vector<std::string> words);

}  // namespace tarn::cli
