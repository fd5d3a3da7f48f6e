// What the release choice knows about this machine: the fleet self-report of the running build
// (version, commit, channel, arch, os, rollout bucket), the machine's update tags, the
// deterministic rollout bucket, the capability words a catalog declares, and the last step of a
// check that turns an offer into a blocked result while the workspace halts that version centrally.
// Reads the environment and the state directory only; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "update/policy/holds.hpp"

namespace tarn::update {

struct ReleaseFacts {
    std::string machine_id;
    std::string version;
    std::string commit;
    std::string channel;
    std::string os;
    std::string arch;
    std::vector<std::string> tags;
    std::optional<std::string> workspace;
};

// {version, commit, channel, arch, os, cohortBucket[, channelError]}.
Json fleet_self_report(const std::filesystem::path& state_dir, std::string_view machine_id);

// SHA-256 of "<component>|<salt>|<machine id>", its first four bytes big-endian, modulo 1000.
uint32_t rollout_bucket(std::string_view component, std::string_view salt, std::string_view machine_id);

// The words of `<state>/update-tags` in file order; empty when the file is absent or unreadable.
std::vector<std::string> update_tags_read(const std::filesystem::path& state_dir);

// The facts of this build, with `build` (version, commit) replacing its own when given and the
// channel the caller names (the policy's) replacing the report's.
ReleaseFacts release_facts(const std::filesystem::path& state_dir, std::string_view machine_id,
                           std::optional<std::string> workspace, std::string_view channel,
                           const std::optional<std::pair<std::string, std::string>>& build);

// The string elements of the document's `capabilities` array; none when it is not an array or the
// bytes are not a JSON object.
std::optional<std::vector<std::string>> catalog_capabilities(std::string_view document);

struct ReleaseDecision;

// An offer that is not deliberate and whose component and version a hold names becomes blocked;
// every other decision is returned unchanged.
ReleaseDecision apply_central_holds(ReleaseDecision decision, std::span<const ReleaseHold> holds);

}  // namespace tarn::update
