// The machine methods about the machine itself: `connectorStatus` (which build runs here and
// whether the release catalog offers another), `upgradeConnector` (after the admin check and, unless
// forced, the approval of the offer, starts an unattended self-upgrade and answers at once with the
// version it starts from) and `updateMachineMetadata` (replaces the record other machines see, with a
// version check for a safe read-modify-write, and persists its sharing settings and name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "machine/callctx.hpp"
#include "update/trust/manifest.hpp"

namespace tarn::machine {

// The running build as the status names it.
struct RunningBuild {
    std::string version;
    std::string commit;
    std::string connector_tree;
};
RunningBuild running_build();
// This build's target triple, e.g. "x86_64-unknown-linux-gnu".
std::string build_target();

// Starts `tarn __self_upgrade` of this daemon on its own (expecting `expect` when given); the
// error says why it could not be started.
Result<void> connector_upgrade_start(std::optional<std::string> expect, bool allow_downgrade);

// The status object for the running build and, when one could be had, the manifest.
Json connector_status_view(const RunningBuild& current, const std::optional<update::Manifest>& latest);

boost::asio::awaitable<MachineReply> connector_status_method(const mesh::MeshIncomingCall& call,
                                                             const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> upgrade_connector_method(const mesh::MeshIncomingCall& call,
                                                              const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> update_machine_metadata_method(const mesh::MeshIncomingCall& call,
                                                                    const MachineCallContext& ctx);

// Writes `machine-metadata.json` (only `sharing`, an empty object when the metadata has none)
// and, when `display_name` is given, `display-name`, each replaced whole (temporary file, flush,
// rename) so a crash mid-write leaves the old or the new file. Replacements numbered lower than
// one already written are skipped, so concurrent callers never leave an older record on disk.
// Failures are reported on standard error; nothing is returned.
void machine_metadata_persist(uint64_t order, const Json& metadata, const std::optional<std::string>& display_name);

}  // namespace tarn::machine
