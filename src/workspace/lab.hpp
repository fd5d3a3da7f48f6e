// The workspace inventory that `tarn lab` and `tarn brief` read: every source of the workspace
// gathered into one record. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "loop/brief.hpp"

namespace tarn::workspace {

// Gathers the inventory for the command's parsed arguments. With no inventory source to read, it
// answers the error saying so: an empty inventory would read as a workspace with nothing in it.
boost::asio::awaitable<Result<loop::WorkspaceInventory>> lab_gather(ParsedArgs args);

}  // namespace tarn::workspace
