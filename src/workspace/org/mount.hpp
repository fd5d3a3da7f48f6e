// What an organisation holds: `tarn org mount|unmount <kind> <ref>` and `tarn org mounts`. A mount
// (organisation, kind, reference) confers nothing by itself; it makes attested membership decide
// every use of what it names. The kinds mountable from here are second doors onto the llm and
// policy verbs (no mechanism of their own); the others say why not, and where the act belongs.
// The holdings view asks the mesh and the console one after another and shows a source that could
// not be asked as that, never as empty. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"

namespace tarn::workspace {

// The words after `mount` (mounting) or `unmount`.
boost::asio::awaitable<Result<void>> org_mount_command(bool mounting, std::vector<std::string> words, FlagMap flags);

// `tarn org mounts --org <slug> [--json]`: fails only without an organisation.
boost::asio::awaitable<Result<void>> org_mounts_view(FlagMap flags);

}  // namespace tarn::workspace
