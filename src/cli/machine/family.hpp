// `tarn machine`: the front of the machine family and the dispatcher of the verbs about this
// computer. The front rewrites the short flags, hands the eighteen words about this computer to
// `machinecli_dispatch` and answers the verbs that reach other machines; the dispatcher runs its
// gates (own-argv verbs, help, the per-verb flag check) and routes each verb to its handler, one
// row per verb with its accepted flags beside the handler. Thread-safe (the tables are immutable).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

// The machine help text (94 lines).
std::string_view machine_help_text();
void print_machine_help();

// The verbs about this computer, with the whole argument list after `machine` (short flags
// already rewritten).
boost::asio::awaitable<Result<void>> machinecli_dispatch(std::vector<std::string> raw);

// `tarn machine` with the words after `machine`.
boost::asio::awaitable<Result<void>> machine_command(std::vector<std::string> rest);
// The same, with the exit status a verb chose (`exec` passes on the remote command's).
boost::asio::awaitable<Result<uint32_t>> machine_command_status(std::vector<std::string> rest);

}  // namespace tarn::cli
