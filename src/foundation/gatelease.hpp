// The box-wide test-gate lease queue as its readers see it: where the slots live, which slots are
// held by a live process, and the compact age form the gate reports print. A slot is a directory
// `slot-*` holding the text files `pid`, `session` and `worktree`; the gate that took it removes it.
// Reading never changes the queue. Thread-safe: nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarn {

// `$TMPDIR/cargo-test-gate.slots`, or `/tmp/cargo-test-gate.slots` when TMPDIR is unset or empty.
std::filesystem::path gate_slots_dir();

struct LeaseHolder {
    std::string name;  // the slot's entry name, e.g. "slot-1"
    std::string session;
    std::string worktree;
    int32_t pid = 0;
};

// The slots of `dir` whose `pid` parses as a signed 32-bit number naming a live process, ordered by
// name (bytewise, so slot-10 before slot-2). A file that is missing or unreadable reads as empty
// text, surrounding white space is trimmed; a directory that cannot be listed holds no lease.
std::vector<LeaseHolder> gate_lease_queue_read(const std::filesystem::path& dir);

// "{}s" below 90 s, "{}m" in whole minutes up to 5399 s, "{}h" in whole hours up to 172799 s,
// "{}d" in whole days beyond.
std::string age_compact(uint64_t secs);

}  // namespace tarn
