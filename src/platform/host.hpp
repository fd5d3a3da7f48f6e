// What this program asks of the computer it runs on: whether it has a terminal (the rule for how
// children start), the computer's host name, and the task that turns the terminal's and the
// system's stop signals into a stop request. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace tarn::plat {

// True when the process has no controlling terminal (the counterpart of having no console
// window). Safe to call between fork and exec.
bool console_window_absent();

// The computer's host name, trimmed; nothing when it cannot be read or is empty.
std::optional<std::string> computer_dns_name();

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT from the moment it returns and calls `on_stop`
// (on `ex`) with the first one's number. The signals stay caught for as long as the runtime runs:
// later ones are absorbed, never given their default action, so a repeated stop signal cannot
// cut a stop short. A signal that cannot be watched is skipped. The handlers are in place before
// it returns, not once a task first runs: a process that has just started a child and is asked
// to stop in that moment must not die of the signal's default action and leave the child behind.
void interrupt_watch_start(const boost::asio::any_io_executor& ex, std::function<void(int)> on_stop);

}  // namespace tarn::plat
