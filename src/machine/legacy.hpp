// Session stores of the earlier product (`.quarn` directories under a user's projects): the scan
// that counts what is there without touching anything, and the machine methods around it. The
// scan over the default root (HOME) is cached for two minutes; migration and purge only refuse,
// after the connection's workspace is known, so an unattached machine says that first.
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

// The `.quarn` stores at or below the roots: each root made canonical (as typed when that fails);
// a root that is not a directory is ignored, a root named `.quarn` is a store, any other is walked
// at most seven levels deep without following links, skipping build and cache folders and never
// descending into a store. Sorted, each once.
std::vector<std::filesystem::path> legacy_store_walk(const std::vector<std::string>& roots);

// The scan summary: `installed`, `stores`, `sessions`, `bytes`, `migratedStores`,
// `migratedSessions`, `storePaths`. A session is a direct subfolder of a store holding
// `session.json`; its `messages.jsonl` size counts toward `bytes`.
Json legacy_scan(const std::vector<std::string>& roots);

boost::asio::awaitable<MachineReply> legacy_scan_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
// legacyMigrateStart, legacyMigrateCancel, legacyPurgePlan, legacyPurgeApply.
boost::asio::awaitable<MachineReply> legacy_migration_method(const mesh::MeshIncomingCall& call,
                                                             const MachineCallContext& ctx);

}  // namespace tarn::machine
