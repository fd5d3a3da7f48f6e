// Ownership stamps of started process groups: `<state dir>/procowner/<pgid>.<created_ms>.json`,
// which owner (a session) a group belongs to and the witness that shows the owner still needs it;
// and the reap that stops every stamped group of an owner that has gone away.
// Thread-safe (no shared state); the reap blocks, so it runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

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

// A stamp as read back, with the file it came from.
struct StampRecord {
    OwnerStamp stamp;
    std::filesystem::path path;
};
// The readable stamps of the state directory's procowner folder, by pgid then created_ms; files
// that are not stamps are skipped, and a folder that cannot be listed gives none.
std::vector<StampRecord> procowner_records_load(const std::filesystem::path& state_dir);

enum class ReapKind { vanished, kept, failed, reaped };
struct ReapOutcome {
    ReapKind kind = ReapKind::vanished;
    std::string line;
};

// Stops every stamped group of `owner` (SIGTERM to the group, SIGKILL after 2 s) and drops the
// stamps of groups that are gone; a group holding this process is never touched, and a group
// that survives keeps its stamp for the next pass. A group whose leader started after its stamp
// was written (beyond the few seconds the start and the age's whole seconds account for) is
// another tree that took the id: it is never signalled, and the stamp, whose tree is gone, is
// dropped. Only stamps written at or before `written_until` (ms) are taken: a later one belongs to
// a process started since the caller decided to reap. Prints each outcome as
// "[tarnkit:procowner] {label}: {line}". Blocks.
std::vector<ReapOutcome> reap_owner_now(const std::filesystem::path& state_dir, const std::string& owner,
                                        const std::string& label,
                                        uint64_t written_until = std::numeric_limits<uint64_t>::max());

}  // namespace tarn
