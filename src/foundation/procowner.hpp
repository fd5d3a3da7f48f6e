// Ownership stamps of started process groups: `<state dir>/procowner/<pgid>.<created_ms>.json`,
// which owner (a session) a group belongs to and the witness that shows the owner still needs it.
// Writing only here. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tarn {

std::filesystem::path procowner_dir(const std::filesystem::path& state_dir);

struct OwnerStamp {
    std::string owner;
    int32_t pgid = 0;
    uint64_t created_ms = 0;
    std::string witness_kind;  // "scratch", "worktree", "session" or "output"
    std::string witness_subject;
};

// The compact JSON of a stamp, members in file order.
std::string owner_stamp_json(const OwnerStamp& s);
// Creates the folder (0700) when missing and writes the stamp (0600); answers its path.
Result<std::filesystem::path> owner_stamp_write(const std::filesystem::path& state_dir, const OwnerStamp& s);

}  // namespace tarn
