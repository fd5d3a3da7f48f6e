// Central release holds: the workspace's own stops on the rollout of one version of one component,
// kept by the daemon in `release-holds.json` of the state directory. Read here, only the holds
// still in force are kept, and each is worded for people. (A catalog's recall entries, which have
// the same shape, are read by `catalog_recalls_parse`.) File reads only; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn::update {

struct ReleaseHold {
    std::string component;
    std::string version;
    std::string reason;  // may be empty
    std::string by;      // may be empty
    int64_t until = 0;   // Unix ms
};

std::filesystem::path release_holds_path(const std::filesystem::path& home);

// The holds in force at `now_ms`, in file order: entries without a component or version, or whose
// `until` is not a "Z" timestamp or is not later than now, are dropped. A missing, unreadable or
// malformed file holds nothing; it is never an error.
std::vector<ReleaseHold> release_holds_read(const std::filesystem::path& home, int64_t now_ms);

// The file's `generation` when it is a non-negative integer.
std::optional<uint64_t> release_holds_generation(const std::filesystem::path& home);

// "{component} {version} is HELD until {until} by {by|unknown}: {reason|no reason given}".
std::string release_hold_line(const ReleaseHold& hold);

}  // namespace tarn::update
