// The system's processes as this program sees them, read from /proc: the (pid, parent) list, each
// process's state, group, age and command line, and the signals that ask a process group to stop
// or end a process outright. A zombie (an exited process nobody has reaped) is never alive here.
// Functions that wait (`pgroups_stop`) block the calling thread; run them on the blocking pool.
// Thread-safe: nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::plat {

// This program's own path (/proc/self/exe); nothing when it cannot be read.
std::optional<std::string> own_executable();

struct ProcessPair {
    int32_t pid = 0;
    int32_t ppid = 0;
};

// Every process as (pid, parent pid), in /proc's order; an error when /proc cannot be listed.
Result<std::vector<ProcessPair>> process_snapshot();

// Every process with its short name (/proc/<pid>/comm: at most 15 bytes, as the kernel keeps it); a
// process that ended between the listing and the read has no name. An error when /proc cannot be
// listed.
struct ProcessName {
    int32_t pid = 0;
    std::optional<std::string> name;
};
Result<std::vector<ProcessName>> process_names();

struct ProcessRow {
    int32_t pid = 0;
    int32_t pgid = 0;
    std::optional<uint64_t> age_secs;  // when its start time can be read
};
// Every process with its group and age; empty when the snapshot fails.
std::vector<ProcessRow> process_table_with_age();

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', …); nothing when it cannot be read.
std::optional<char> process_state(int64_t pid);

// The real user id of the process (the first number of the "Uid:" line of /proc/<pid>/status);
// nothing when it cannot be read (it has ended).
std::optional<uint32_t> process_real_uid(int64_t pid);
// The pids of the processes whose real user id is `uid`, zombies included (they still hold the
// account until reaped); an error when /proc cannot be listed.
Result<std::vector<int32_t>> processes_of_uid(uint32_t uid);
// True when the process exists and has not exited: a pid below 1 is not alive, one that cannot be
// signalled only for lack of rights is, and a zombie is not.
bool process_alive(int64_t pid);

// True while the process group `pgid` has a member that has not exited (a group whose members
// are all zombies is gone). A pgid below 2 is never alive here.
bool pgroup_alive(int64_t pgid);

// The inodes of the sockets that live members of the process group `pgid` hold open (the
// "socket:[N]" entries of their /proc/<pid>/fd); empty for a pgid below 2. A member whose
// descriptors cannot be read (it has just exited) adds nothing.
std::set<uint64_t> pgroup_socket_inodes(int64_t pgid);

// One process over time: its pid and its start time in clock ticks after boot (/proc/<pid>/stat).
// A pid the system hands out again belongs to a process that started later, so the pair names
// exactly one process.
struct ProcessIdentity {
    int32_t pid = 0;
    uint64_t start_ticks = 0;
    bool operator==(const ProcessIdentity&) const = default;
};
// The identity of a live process; nothing when it is not alive or its start time cannot be read.
std::optional<ProcessIdentity> process_identity(int64_t pid);
// True while that very process is alive (its pid is alive and still started at the same time).
bool process_identity_alive(const ProcessIdentity& id);

// The parent's pid; 0 when unknown.
int32_t parent_pid(int64_t pid);

// The command line: its arguments joined by single blanks; nothing when it cannot be read or is
// empty (a kernel thread, a zombie).
std::optional<std::string> process_command_line(int64_t pid);

// The environment the process was started with (/proc/<pid>/environ: what its exec was given, not
// what it changed since), by name; nothing when it cannot be read (another user's process, or one
// that has gone). A later repeat of a name does not replace the first, as getenv finds the first.
std::optional<std::map<std::string, std::string>> process_environment(int64_t pid);

// The process's working directory (/proc/<pid>/cwd); nothing when it cannot be read.
std::optional<std::filesystem::path> process_working_dir(int64_t pid);

// The command lines of those pids that have one.
std::map<int32_t, std::string> command_lines_by_pid(std::span<const int32_t> pids);

// The ids of every other process (not this one, none below 1) whose command line contains `text`.
std::vector<int32_t> marked_pids(std::string_view text);

// The outcome of asking a group to stop.
enum class PgroupSignal { Signalled, Killed, Gone };

// SIGTERM to the process group `pgid`: `Gone` for a pgid below 1 or a group (or, for an id that
// leads none, a process) with no live member, `Signalled` when the signal was delivered, else the
// leader is killed outright (`Killed`) or the error says why it could not be.
Result<PgroupSignal> pgroup_interrupt(int64_t pgid);

// SIGKILL to the process. Nothing for a pid below 1; a process already gone is no error.
Result<void> process_kill(int64_t pid);

// Asks each group to stop, waits up to `grace` for all to end, kills every group that still has a
// live member (SIGKILL to the whole group; a process alone when its id leads no group) and waits
// 2 s more; returns the pgids whose group or process is still alive. Failures are reported on
// standard error, behind "[tarn]".
std::vector<int32_t> pgroups_stop(std::span<const int32_t> pgids, std::chrono::seconds grace);

// The descendants of `pid` (children, their children, …) in the order a breadth-first walk of one
// snapshot finds them; empty when there are none or /proc cannot be listed.
std::vector<int32_t> process_descendants(int64_t pid);

// How long pids_stop_with_grace waits in each phase.
struct StopTimings {
    std::chrono::milliseconds grace{3'000};       // after the interrupt, before the kill
    std::chrono::milliseconds after_kill{2'000};  // after the kill
};

// Stops processes in two steps: SIGTERM to each (to its whole group when it leads one), a poll
// every 50 ms (at least one) until all are gone or the grace has passed, then SIGKILL to each
// survivor (its group likewise) and polls every 50 ms for up to `after_kill`. True when every
// process (and every group one of them led) is gone. Ids below 2 or beyond 32 bits, this process
// and its own group are never signalled.
boost::asio::awaitable<bool> pids_stop_with_grace(std::vector<int64_t> pids, StopTimings timings);

}  // namespace tarn::plat
