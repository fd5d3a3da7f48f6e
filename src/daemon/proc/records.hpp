// The child records: how a daemon killed outright still has its children ended. Every child the
// daemon starts in a process group of its own to run for long (a stored process, a managed
// mount's program) is recorded in `<state dir>/procrun/` as its pid and start time, with the pid
// and start time of the daemon that started it; the record goes when the child's group has ended.
// At its start the next daemon ends the groups whose daemon is gone, and never a process that was
// merely handed the pid since: a live leader must have the recorded start time.
//
// Thread-safe: writing and removing one record are single file steps (the record is replaced
// atomically, so a crash leaves it whole or absent); ending leftovers blocks (run it on the
// blocking pool) and runs one pass at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tarn::daemon {

// `<state dir>/procrun`.
std::filesystem::path process_records_dir();

// The record name of a managed mount's child: `serve.<pid>`, which no stored process's id (letters,
// digits, '-' and '_') can be.
std::string managed_record_name(pid_t pid);

// Records the live child `pid` (the leader of its group) under `name` in `dir`, which is created
// owner-only (0700) when missing and narrowed when it is ours; failures are logged, the child runs
// on. An empty `dir` records nothing.
void child_record_write(const std::filesystem::path& dir, const std::string& name, pid_t pid);
// Removes the record; a missing one is no error.
void child_record_remove(const std::filesystem::path& dir, const std::string& name);

// Ends the process groups that a daemon killed outright left running: for every record whose
// daemon is no longer alive, a leader still alive with the recorded start time, or a leader gone
// whose group still has members, has its group stopped (SIGTERM, SIGKILL after 2 s); those records
// are removed. Records of a live daemon (this one among them) are left alone.
void process_leftovers_end(const std::filesystem::path& dir);

}  // namespace tarn::daemon
