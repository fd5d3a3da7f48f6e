// The files through which the start, stop and restart commands, the supervisor and the daemon of
// one state directory coordinate: the supervisor's pid lock `supervisor.pid`, the stop marker
// `daemon.stop`, the creator's lease `creator.lease` and the shared `daemon.log` with its one
// rolled generation. Each operation is one short file-system step; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn::daemon {

// The marker word of a supervised daemon's command line, and the supervisor's first word.
inline constexpr std::string_view kSupervisedChildWord = "__tarnkit_supervised_child";
inline constexpr std::string_view kSuperviseWord = "__tarnkit_supervise";

std::filesystem::path supervisor_pid_path(const std::filesystem::path& home);
std::filesystem::path daemon_stop_path(const std::filesystem::path& home);
std::filesystem::path creator_lease_path(const std::filesystem::path& home);
// `__tarnkit_supervised_child=<home>`, the home as given.
std::string supervised_child_arg(const std::filesystem::path& home);

// Whether the stop marker asks for a stop: absent, no; unreadable, yes; "restart <n>" (trimmed,
// n an unsigned decimal), only while `now_secs` is below n; any other text, empty too, yes.
bool stop_marker_says_stop(const std::filesystem::path& marker, uint64_t now_secs);
// Replaces the marker's text (owner-only, atomically).
Result<void> stop_marker_write(const std::filesystem::path& marker, std::string_view text);
// Removes a file, ignoring every error.
void remove_file_quiet(const std::filesystem::path& path);

// True when `<home>/creator.lease` opens and a non-waiting exclusive lock on its first byte is
// granted (and released at once). Holders take an open-file-description lock (or a classic
// fcntl lock) on byte 0; a file that does not open, or a refused lock, counts as held.
bool creator_lease_unheld(const std::filesystem::path& home);

// Whether the process `pid` is a supervisor of the state directory `home`: its command line holds
// the word `__tarnkit_supervise` (the executable is not looked at: a self-update replaces it under
// a running supervisor), and the state directory it uses, read back from the process itself (its
// start environment's TARN_HOME, else `.tarn` in its user's home, against its working directory),
// is `home`. Every home's supervisor carries the word, and a supervisor of any build takes its
// directory the same way. A process whose environment cannot be read (another user's) is none.
bool supervises_home(uint32_t pid, const std::filesystem::path& home);

// `supervisor.pid` read (trimmed, unsigned decimal) and whether it names a live supervisor of
// `home` (supervises_home). Any other file is stale (a dead pid, a pid the system has since given
// to another program, another home's supervisor, text that is no pid) and is removed, so that
// nothing ever signals the process it happens to name.
struct SupervisorLiveness {
    bool alive = false;
    uint32_t pid = 0;
    uint64_t start_ticks = 0;  // with `pid`, the supervisor that was found (plat::ProcessIdentity)
};
SupervisorLiveness supervisor_alive(const std::filesystem::path& home);

// Removes `path` when it still holds exactly `text`: a stale record goes, one rewritten since it
// was read stays. Writers that take the file's shared lock are excluded by taking it around this.
void remove_file_if_unchanged(const std::filesystem::path& path, std::string_view text);

// Taking the pid lock: acquired; held by a live supervisor of the file's directory (`pid`); or a
// stale file (a dead pid, unreadable text, or a live process that is not a supervisor of this
// directory) that was removed (`pid` the one it named, 0 when none).
struct PidLockOutcome {
    enum class Kind { Acquired, Held, StaleRemoved } kind = Kind::Acquired;
    uint32_t pid = 0;
};
// The check and the removal of a stale file run under the file's write lock, so two supervisors
// starting together never both win.
Result<PidLockOutcome> supervisor_pid_lock(const std::filesystem::path& pid_file, uint32_t own_pid);
// Removes the pid file when it still names `own_pid`.
void supervisor_pid_release(const std::filesystem::path& pid_file, uint32_t own_pid);

// Whether `word` occurs in `text` bounded on each side by the text's ends or white space.
bool contains_word(std::string_view text, std::string_view word);

// min(base × 2^min(n, 10), 300 s), saturating.
std::chrono::milliseconds restart_backoff(std::chrono::milliseconds base, uint32_t n);

// The size at which the daemon log is rolled, and the rolled generation's name (`daemon.log.1`).
inline constexpr uint64_t kLogRollBytes = 64ull * 1024 * 1024;
std::filesystem::path rolled_log_path(const std::filesystem::path& log);
// Before a start: a log at the limit is renamed to its rolled name (replacing an older one).
void roll_log_at_start(const std::filesystem::path& log);
// While a child appends to it: a log at the limit is copied to its rolled name and truncated in
// place (the writers append, so the next line lands at the new start).
void roll_log_in_use(const std::filesystem::path& log);

// Opens the daemon log for appending, creating it owner-only; the descriptor is close-on-exec.
Result<int> daemon_log_open(const std::filesystem::path& log);

}  // namespace tarn::daemon
