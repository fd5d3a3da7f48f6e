// What this program asks of the computer it runs on: whether it has a terminal (the rule for how
// children start), the computer's host name, and the task that turns the terminal's and the
// system's stop signals into a stop request. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarn::plat {

// True when the process has no controlling terminal (the counterpart of having no console
// window). Safe to call between fork and exec.
bool console_window_absent();

// The computer's host name, trimmed; nothing when it cannot be read or is empty.
std::optional<std::string> computer_dns_name();

// Waits for the first of SIGINT, SIGTERM, SIGHUP and SIGQUIT, sets `stop` to true (once) and
// ends. The signals stay caught for as long as the runtime runs: later ones are absorbed, never
// given their default action, so a repeated stop signal cannot cut a stop short. A signal that
// cannot be watched is skipped. Runs on the executor it is started on.
boost::asio::awaitable<void> interrupt_watch(std::atomic<bool>& stop);
// The same watch, calling `on_stop` with the signal's number in place of setting a flag.
boost::asio::awaitable<void> interrupt_watch(std::function<void(int)> on_stop);

}  // namespace tarn::plat
