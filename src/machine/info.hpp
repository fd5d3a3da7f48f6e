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

namespace tarn::machine {

// The machine's state as every connection starts from it (workspace unset, the machine's own).
MachineState machine_info(const std::filesystem::path& state_dir);

// The trimmed non-empty "email" texts of the entries whose "canCreateMachine" is not true.
std::vector<std::string> sharing_legacy_users(const Json& allowed_users);

// {version, commit, channel, arch, os, cohortBucket[, channelError]}.
Json fleet_self_report(const std::filesystem::path& state_dir, std::string_view machine_id);

// SHA-256 of "<component>|<salt>|<machine id>", its first four bytes big-endian, modulo 1000.
uint32_t rollout_bucket(std::string_view component, std::string_view salt, std::string_view machine_id);

}  // namespace tarn::machine
