// `tarn update`: the hand-operated face of self-upgrade for this machine. The pin road
// (`--pin [<version>[@<commit>]]`, `--unpin`) only edits the local update policy: it needs no
// network and no credential, and a bare `--pin` holds the exact build the running daemon reports
// (never this command's own, which is routinely a different one). Runs once per process.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::update {

// Runs `tarn update` with the words after `update`.
boost::asio::awaitable<Result<void>> update_command(std::vector<std::string> words);

}  // namespace tarn::update
