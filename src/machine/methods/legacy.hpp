// The machine methods around the session stores of the earlier product (`.quarn` directories under
// a user's projects; walked and counted by skills/legacy, migrated and purged by skills/migratesvc).
// The scan over the default root (HOME) is cached for two minutes and forgotten when a purge
// deletes folders; a migration is started in the background and answered for at once. Migration
// and purge need the connection's workspace; the scan and a cancel do not.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "machine/callctx.hpp"

namespace tarn::machine {

inline constexpr std::chrono::seconds kLegacyScanCacheFor{120};

boost::asio::awaitable<MachineReply> legacy_scan_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
// legacyMigrateStart, legacyMigrateCancel, legacyPurgePlan, legacyPurgeApply.
boost::asio::awaitable<MachineReply> legacy_migration_method(const mesh::MeshIncomingCall& call,
                                                             const MachineCallContext& ctx);

}  // namespace tarn::machine
