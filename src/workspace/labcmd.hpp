// `tarn lab`: the verb table of the shared workspace's command (the overview, one kind, resolving a
// ref, pinning and unpinning), its help, and `get`, which resolves a ref into what it names: a
// node's, session's, service's or mount's record, an artifact's content, or for a pin whatever its
// target names, one hop only. Flags may stand anywhere; flags no verb reads are ignored. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "remote/roster.hpp"
#include "workspace/labref.hpp"

namespace tarn::workspace {

// The help text, ending with one newline.
std::string_view lab_help();

// The words after `lab`.
boost::asio::awaitable<Result<void>> lab_cli_command(std::vector<std::string> words);

// Resolves a ref that is not a pin and prints what it names.
boost::asio::awaitable<Result<void>> lab_get_command(remote::CredsAndWs login, LabRef ref, FlagMap flags);

}  // namespace tarn::workspace
