// Lending this computer to a workspace with a contribution key: the key is redeemed for a machine
// credential, the daemon serves that workspace in the foreground from a private temporary state
// directory, and at the end the machine is unregistered and the directory removed. The user's own
// state directory is never read or written on the way. Changes this process's environment (it
// moves TARN_HOME), so it runs once per process, from the command line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"

namespace tarn::account {

// `<system temporary directory>/tarn-contrib-<pid>`.
std::filesystem::path lend_home_path(int pid);

// The mesh address a lent machine leaves through: the server base with its "http" scheme made
// "ws" ("https" → "wss"), followed by "/ws".
std::string lend_mesh_url(std::string_view server);

// The whole lending run with a non-blank `key`; the result of the daemon's run, or why nothing
// was started.
boost::asio::awaitable<Result<void>> lend_with_key(std::string key, bool daemon, bool no_agents, FlagMap flags);

}  // namespace tarn::account
