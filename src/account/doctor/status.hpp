// `tarn status` (also `tarn daemon status` and `tarn machine status`): one report on whether this
// computer's daemon answers, what it serves, how its credential stands and whether the workspace
// roster carries this machine; and the health read that follows a restart. The report is written
// to standard output line by line as it is built. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::account {

// The report. Only a control exchange that fails for another reason than an absent daemon is an
// error, and then nothing has been printed.
boost::asio::awaitable<Result<void>> cli_status();
// `tarn status` with the words after it (which are ignored).
boost::asio::awaitable<Result<void>> status_report_command(std::vector<std::string> rest);

// After a restart: waits up to 15 s for the daemon's mesh links to settle (500 ms between asks),
// warns when they did not, then prints the report. Never fails.
boost::asio::awaitable<void> cli_restart_health();

}  // namespace tarn::account
