// The daemon itself: one run that brings it up in a fixed order, takes the control endpoint of its
// state directory, serves control connections until a client asks it to stop, then drains and
// returns. Every line it writes goes to standard error. One run per process.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::daemon {

// Success after an orderly stop, or the error that stopped the start-up: another daemon serving
// this state directory ("a daemon is already running on this control endpoint"), the state
// directory, the bind or `daemon.pid` failing.
boost::asio::awaitable<Result<void>> daemon_run();

// `tarn __daemon_serve`: the run in this process; the words after it are not read.
boost::asio::awaitable<Result<void>> daemon_serve_command(std::vector<std::string> rest);

// Writes the clock banner and starts the task that writes a clock line every 60 s, for ever.
void daemon_clock_start();
// The uptime of a clock line: hours as a plain number, minutes and seconds as two digits ("1h02m03s").
std::string clock_uptime_text(std::chrono::seconds uptime);

// Installs the two slash commands into `.claude/commands` of the user's home (HOME, else
// USERPROFILE, else the working directory) and says so; a failure is logged and ends the step.
// Does nothing when TARN_IN_PREFLIGHT is set.
void slash_commands_install();

}  // namespace tarn::daemon
