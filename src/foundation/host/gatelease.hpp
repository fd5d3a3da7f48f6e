// The box-wide test-gate lease queue as its readers see it: where the slots live, which slots are
// held by a live process, and the compact age form the gate reports print. A slot is a directory
// `slot-*` holding the text files `pid`, `session` and `worktree`; the gate that took it removes it.
// Reading never changes the queue. The directory sits in a temporary folder every user can write,
// so a slot is read only when it is a real directory of this user, and its files only as small
// regular files: a FIFO, a device, a link or a huge file planted there is skipped, never waited on.
// Thread-safe: nothing is cached.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// `$TMPDIR/cargo-test-gate.slots`, or `/tmp/cargo-test-gate.slots` when TMPDIR is unset or empty.
std::filesystem::path gate_slots_dir();

struct LeaseHolder {
    std::string name;  // the slot's entry name, e.g. "slot-1"
    std::string session;
    std::string worktree;
    int32_t pid = 0;
    // The slot directory's mtime (Unix seconds) as the listing saw it, when the taking of the slot
    // is dated; nothing when `name` is not the entry's own bytes (a name that is not UTF-8).
    std::optional<int64_t> takenAt;
};

// The largest lease file read: a pid, a session id or a worktree path.
inline constexpr size_t kLeaseFileMax = 4096;

// Whether the entry at `path`, looked at without following a link, is a directory this user owns.
// Slots and queue tickets of other users (or links posing as them) are not read.
bool own_lease_entry(const std::filesystem::path& path);
// The same for the entry `name` of the open directory `dirfd`; its status goes to `st` when given.
bool own_lease_entry_at(int dirfd, const char* name, struct stat* st = nullptr);

// The text file `name` of a slot or ticket directory, trimmed; empty when it is missing, cannot
// be read, or is not a regular file of this user of at most kLeaseFileMax bytes.
std::string lease_file_text(const std::filesystem::path& dir, const char* name);
// The same for the file `name` of the entry `entry` of the open directory `dirfd`.
std::string lease_file_text_at(int dirfd, std::string_view entry, const char* name);

// Whether a pid names a live process. A reading that names one gate from several places (its
// registration, its slot, its queue ticket) passes one that remembers, so each pid is probed once.
using PidAlive = std::function<bool(int32_t)>;

// The slots of `dir` whose `pid` parses as a signed 32-bit number naming a live process, ordered by
// name (bytewise, so slot-10 before slot-2). Only this user's slots count (own_lease_entry); their
// files are read as lease_file_text; a directory that cannot be listed holds no lease. `alive`
// answers for the pids when given, else the process table is asked. `detail`, when given, says for
// which pids the session and worktree are read: a holder whose pid it refuses has them empty (a
// roster reader already holds them from the gate's registration).
std::vector<LeaseHolder> gate_lease_queue_read(const std::filesystem::path& dir, const PidAlive& alive = {},
                                               const std::function<bool(int32_t)>& detail = {});

// "{}s" below 90 s, "{}m" in whole minutes up to 5399 s, "{}h" in whole hours up to 172799 s,
// "{}d" in whole days beyond.
std::string age_compact(uint64_t secs);

}  // namespace tarn
