// The supervisor (`tarn __tarnkit_supervise`): a small long-lived process that keeps exactly one
// daemon child (`__daemon_serve`) running for one state directory. It takes the pid lock, reaps
// daemons an earlier supervisor left behind, starts the child with its output appended to
// `daemon.log`, restarts it with a growing delay when it exits, stops it when a signal, the stop
// marker or the creator's vanished lease asks, and ends. Also the two process-tree operations
// other stop paths use: `stop_pids` and `collect_descendants`.
//
// One supervisor runs per process; its loop is one task, sharing only an atomic stop flag with
// the signal watcher. `stop_pids` and `collect_descendants` are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"

namespace tarn::daemon {

struct SupervisorConfig {
    std::filesystem::path home;
    std::filesystem::path pid_file;     // <home>/supervisor.pid
    std::filesystem::path stop_marker;  // <home>/daemon.stop
    std::filesystem::path log_path;     // <home>/daemon.log
    std::string exe;                    // this program
    std::vector<std::string> child_args;
    std::chrono::milliseconds restart_base{2'000};
    std::chrono::milliseconds stable_uptime{60'000};
    std::chrono::milliseconds poll_interval{200};
    std::chrono::milliseconds stop_grace{25'000};
    std::chrono::milliseconds log_check{60'000};
};

// Starts a supervised child with its standard output and error appended to `log` (rolled first
// when it reached its size limit) and standard input empty; an unopenable log is a failed start.
Result<plat::Child> spawn_into_log(const std::filesystem::path& log, plat::SpawnOptions o);

// After a child ran for `uptime`: `attempt` goes back to 0 (a run longer than `stable`) or up by
// one, and the delay before the next start is the back-off of that attempt.
std::chrono::milliseconds restart_delay_after(std::chrono::steady_clock::duration uptime,
                                              std::chrono::milliseconds stable, std::chrono::milliseconds base,
                                              uint32_t& attempt);
// "{what} exited (uptime {s}s) — restarting in {d}s", whole seconds and the delay rounded.
std::string restart_line(std::string_view what, std::chrono::steady_clock::duration uptime,
                         std::chrono::milliseconds delay);

// The configuration for `home` with this program's own path; an error when that cannot be found.
Result<SupervisorConfig> supervisor_config(const std::filesystem::path& home);

// The whole supervisor: success after an orderly stop and when another supervisor holds the
// state directory; an error when the pid lock fails for another reason.
boost::asio::awaitable<Result<void>> run_supervisor(SupervisorConfig cfg, std::shared_ptr<std::atomic<bool>> stop_flag);

// `tarn __tarnkit_supervise` for this process's state directory; later words are ignored.
boost::asio::awaitable<Result<void>> supervise_command(std::vector<std::string> rest);

// Started by the daemon's run: when TARNKIT_SUPERVISED is "1" and the pid of the parent the process
// was born to is above 1, a task checks that parent every 5 s and, once it has gone (this process
// was handed to another parent, even before the task started), says "[tarnkit] supervisor died — self-stopping" and sends `stop` to its own control
// endpoint. Otherwise it does nothing.
void supervised_watchdog_start();

// Which of the candidates are daemons an earlier supervisor of `home` left behind: those whose
// command line holds `__tarnkit_supervised_child=<home>` as a word, and the pid recorded in
// `daemon.pid` (`recorded`, 0 for none) when its command line is unknown or names no state
// directory with a `__tarnkit_supervised_child=` word.
std::vector<int32_t> orphans_choose(const std::vector<int32_t>& candidates,
                                    const std::map<int32_t, std::string>& command_lines, int32_t recorded,
                                    const std::string& wanted_word);

// Asks each pid's group to stop, waits up to `grace` (polling every 50 ms), kills the survivors and
// waits 2 s more. True when none is left alive; an empty list is true at once.
boost::asio::awaitable<bool> stop_pids(std::vector<uint32_t> pids, std::chrono::milliseconds grace);

// The descendants of `root` (not `root`), level by level in snapshot order, at most 8 levels and
// 256 pids; runs on the blocking pool.
boost::asio::awaitable<std::vector<uint32_t>> collect_descendants(uint32_t root);
// The same walk over the snapshots `snapshot` takes (one per pid whose children are listed).
using SnapshotFn = std::function<Result<std::vector<plat::ProcessPair>>()>;
std::vector<uint32_t> collect_descendants_with(uint32_t root, const SnapshotFn& snapshot);

}  // namespace tarn::daemon
