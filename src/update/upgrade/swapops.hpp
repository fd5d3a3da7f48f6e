// The file and process operations a self-upgrade leans on: matching build commits, naming the
// known-good backup of a binary, replacing a binary that may be running without ever leaving its
// path empty, restarting this home's daemon the way it is supervised (a systemd user unit, or the
// supervisor `daemon start` forks), describing what answered after a restart, and reading the
// process table and the agent claims to see which sessions a restart stops.
//
// Crash guarantee of the swap: the target path always names a whole binary, old or new. The
// candidate is copied to a temporary beside it, flushed, and renamed over it; the directory is
// flushed after the rename. Thread-safe: nothing is shared; each call works on the files named.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "update/policy/status.hpp"

namespace tarn::session {
struct Claim;
}

namespace tarn::update {

// "{file name}.bak-{first 12 characters of commit}" beside `binary` ("tarn" when it has no name).
std::filesystem::path backup_path_for(const std::filesystem::path& binary, std::string_view commit);

// Copies `from` to `to` (created or truncated, not through a link at `to`) with permission bits
// `mode` and flushes it to disk. Errors name the path that failed.
Result<void> copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);
// Where copy_open_file writes: `name` within the folder open at `dir` (AT_FDCWD for a path), shown
// as `shown` in errors; `fresh` when the name must not exist yet (created exclusively, never reused).
struct OutName {
    int dir;
    std::filesystem::path name;
    std::filesystem::path shown;
    bool fresh;
};
// The same for the regular file open at `in` (the caller's, left open; `from` names it in errors),
// forced to disk only with `flush`.
Result<void> copy_open_file(int in, const std::filesystem::path& from, const OutName& to, unsigned mode, bool flush);
// Copies `from` to `tmp`, the one temporary name its caller keeps beside the file it means to put
// in place: a leftover there (an earlier attempt that was killed) is removed first, and on any
// error (a full disk among them) the temporary is removed again, so a failed copy leaves nothing.
Result<void> copy_to_temporary(const std::filesystem::path& from, const std::filesystem::path& tmp, unsigned mode);
// Flushes the directory entry changes of `dir` (after a rename into it); errors are ignored.
void flush_directory(const std::filesystem::path& dir);

// The first line `binary --version` prints ("" when nothing; 30 s at most), an error when it cannot
// run; and the build commit in such a line: the text after its first "(" up to the next "(" or ")"
// or the end, nothing without a "(". The binary runs as a child the runtime waits on, so no thread
// is held while it answers.
boost::asio::awaitable<Result<std::string>> binary_version_line(std::filesystem::path binary);
std::optional<std::string> version_line_commit(std::string_view line);

// A target of the swap and the known-good copy a rollback puts back over it.
struct KnownGoodCopy {
    std::filesystem::path target;
    std::filesystem::path copy;
};

// The rename the swap uses; tests put an error in its place.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Installs `candidate` over `target`: copied to the target's path with the extension
// `upgrade-tmp` (mode 0755, flushed; see copy_to_temporary) and renamed over it. On this platform a running executable
// can be renamed over, so moving the old file aside to "{name}.old-{n}" (n < 64, after sweeping
// the leftovers that can be removed) happens only when the rename is refused for permission. Every
// failure after the move puts the old file back; the target is never missing.
Result<void> swap_binary_in_place(const std::filesystem::path& candidate, const std::filesystem::path& target,
                                  const RenameFn& rename = rename_path);

// The lock of one install target: "<file name>.upgrade-lock" beside it, so every state directory
// whose daemon runs that file takes the same one, whichever home it swaps from. Every swap,
// rollback, restore and boot resolution of the target holds it (after the home's `upgrade.lock`),
// and every temporary beside the target is made under it. The file holds the holder's pid and
// stays: removing it would let the next taker lock a new file beside a holder of the old one.
// Opened as the platform's lock files are (no link followed, no FIFO blocked on, nothing but a
// plain file of its own locked); released when the object goes or the process ends.
using TargetLock = plat::SharedFileLock;
std::filesystem::path target_lock_path(const std::filesystem::path& target);
// Takes the lock of `target`, trying again for up to `wait`; a folder where the lock cannot be
// made (read-only, missing) is an error naming it, and a lock held past `wait` the refusal
// "another upgrade of <target> is running (pid <holder>)".
Result<TargetLock> target_lock_take(const std::filesystem::path& target,
                                    std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// Takes the locks of several targets, in the order of their paths (so two takers never hold one
// each while waiting for the other); the first failure releases those taken.
Result<std::vector<TargetLock>> target_locks_take(std::vector<std::filesystem::path> targets,
                                                  std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Removes the staging copies a killed restore left beside `target` ("<target>.restore" from the
// daemon's or supervisor's rollback, "<target>.boot-restore" from the boot resolver's): a regular
// file or a link, which is removed itself, never followed; anything else is left. Callers hold
// the target's lock, so no restore in flight loses its copy. The swap's own ".upgrade-tmp" is not
// one of them: the next swap removes it.
void restore_leftovers_remove(const std::filesystem::path& target);

// Removes what a killed process left in `dir`: the entries named "<prefix><pid>" or
// "<prefix><pid>-…" whose pid is gone, each a directory or regular file of this user (never
// followed through a link). Entries of live pids, of this process and of others are left alone.
void sweep_dead_pid_entries(const std::filesystem::path& dir, std::string_view prefix);

// The refusal for a daemon whose `exe` reads "<path> (deleted)": its binary was replaced on disk
// since it started, so the file now at the path is not the build that runs, and neither its backup
// nor the swap could be named for the right commit. Nothing for any other `exe`.
std::optional<std::string> replaced_binary_refusal(std::string_view exe);

// `tarn-daemon-<hash of the home's text>.service`, the unit `daemon install` writes for `home`.
std::string service_unit_name(const std::filesystem::path& home);
// `$XDG_CONFIG_HOME/systemd/user`, else `~/.config/systemd/user`; an error when neither is known.
Result<std::filesystem::path> user_unit_dir();

// The home a unit or launch agent text names (its first `Environment=TARN_HOME=` line, read back
// through the quoting `daemon install` writes, else the `<string>` after `<key>TARN_HOME</key>`).
std::optional<std::string> unit_text_home(std::string_view text);
// Two homes are one: equal as text, or once trailing "/" are removed and each is made canonical.
bool same_home(std::string_view a, std::string_view b);
// Whether the user unit of this home (under `user_unit_dir`) names it.
bool home_service_unit_holds(const std::filesystem::path& home);

// Runs `binary daemon <verb> <extra…>` with TARN_HOME set to `home` and waits; a non-zero exit is
// "`<binary> daemon <verb>` failed (<status>)".
boost::asio::awaitable<Result<void>> daemon_verb_run(std::filesystem::path binary, std::filesystem::path home,
                                                     std::string verb, std::vector<std::string> extra = {});

// The service unit a cgroup file's text names: in each line the part after the last ":" and the
// last non-empty component of its path, when that ends ".service" and does not start "user@";
// the first line that yields one wins.
std::optional<std::string> cgroup_unit_of(std::string_view cgroup_text);
// This process's unit from /proc/self/cgroup, else the file's first line, else "(no cgroup)".
std::string cgroup_service_unit();
std::string cgroup_service_unit_from(std::string_view cgroup_text);

// Restarts the daemon of `home` on `binary` as the home is supervised: through its user unit when
// one holds it, else `daemon stop --for-restart` then `daemon start`. Refuses (and changes
// nothing) inside the upgrade's own transient unit and when the old supervisor outlives its stop.
boost::asio::awaitable<Result<void>> daemon_restart_after_swap(std::filesystem::path binary,
                                                               std::filesystem::path home);

// The rollback of a swap that did not come up: `daemon stop --for-restart`, each target replaced
// by its known-good copy, then the restart as
// `daemon_restart_after_swap` runs it. When no service unit holds the home, all of it runs in the
// restart child, so a command cut anywhere after the stop still ends with a daemon on the restored
// build. The outer error is a known-good copy that could not be put back; the inner one a restart
// that failed after the copies were back.
boost::asio::awaitable<Result<Result<void>>> daemon_roll_back_and_restart(std::filesystem::path binary,
                                                                          std::filesystem::path home,
                                                                          std::vector<KnownGoodCopy> copies);

// The stop and start of a home no service unit holds, as the restart child runs them: `daemon stop
// --for-restart`, a refusal when the old supervisor outlived it, then `daemon start`.
boost::asio::awaitable<Result<void>> daemon_stop_then_start(std::filesystem::path binary,
                                                            std::filesystem::path home);
// `tarn __restart_daemon <binary> <home> [--restore <target> <copy>…]`: the restart child,
// started by this program itself in a session of its own so that it outlives the command that
// waits for it; with `--restore`, the rollback's stop and reinstall come first. Exit status 0 once
// the daemon was started; 2 when a known-good copy could not be put back; else 1. The error goes
// as one line on standard output.
inline constexpr std::string_view kRestartChildWord = "__restart_daemon";
boost::asio::awaitable<int> restart_child_command(std::vector<std::string> words);
// The program the restart child runs: this program's own file (/proc/self/exe) unless set. A test
// binary, which has no such entry, sets the built `tarn` here before it restarts a daemon.
void restart_child_program_set(std::filesystem::path program);

// What waiting for a build after a restart found.
struct CommitProbe {
    enum class Kind { Serving, Mismatch, NoAnswer };
    Kind kind = Kind::NoAnswer;
    std::string commit;  // the commit that answered (Serving) or the last one seen (Mismatch)
};
// The one-line description of a probe's outcome, commits shortened to 12 characters.
std::string daemon_answer_text(const CommitProbe& probe);

struct ProcessEdge {
    int32_t pid = 0;
    int32_t ppid = 0;
};
// Every process and its parent from one snapshot; empty when the snapshot fails.
std::vector<ProcessEdge> process_table();
// Every descendant of `root` in `table`, breadth first, at most 64 generations.
std::vector<int32_t> process_descendants(int32_t root, const std::vector<ProcessEdge>& table);
std::string pid_list_text(const std::vector<int32_t>& pids);

// Every readable claim of `home`'s agent-claims directory, sorted by session id, then pid.
std::vector<session::Claim> claims_list(const std::filesystem::path& home);
// The session ids of the claims held by `daemon_pid` whose agent pid is in `pids`, in claim order.
std::vector<std::string> claims_of_descendants(const std::vector<session::Claim>& claims, uint32_t daemon_pid,
                                               const std::set<int32_t>& pids);
// The other processes (pid > 0) whose command line contains `text`.
std::vector<int32_t> pids_by_command_line(std::string_view text);

}  // namespace tarn::update
