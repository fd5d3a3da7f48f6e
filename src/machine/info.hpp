// This machine's information record, built once when the daemon starts and copied into every
// connection it serves: the machine id, display name and the metadata a workspace reads back with
// `getMachineInfo` (host, build, address, update position, sharing, hosting, limits). Also the
// fleet self-report of the build and its rollout bucket. Reads the environment and the state
// directory; never fails (an unreadable source gives its default) and writes only its warnings to
// standard error. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "machine/descriptor.hpp"
#include "update/policy/facts.hpp"

namespace tarn::machine {

// The machine's state as every connection starts from it (workspace unset, the machine's own).
MachineState machine_info(const std::filesystem::path& state_dir);
// Sets or removes `upgradePending` in a description's metadata as the upgrade intent of `state_dir`
// stands now: the description is built at start, and the intent is committed or rolled back later.
void upgrade_pending_refresh(Json& metadata, const std::filesystem::path& state_dir);

// The trimmed non-empty "email" texts of the entries whose "canCreateMachine" is not true.
std::vector<std::string> sharing_legacy_users(const Json& allowed_users);

// The build's self-report and rollout bucket belong to the release choice; the record reports them.
using update::fleet_self_report;
using update::rollout_bucket;

}  // namespace tarn::machine
