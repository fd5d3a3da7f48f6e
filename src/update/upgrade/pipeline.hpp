// The self-upgrade: replaces the binary this machine's daemon runs with a staged candidate and
// proves from outside which build answers afterwards. It is a row of gates: everything that can
// refuse runs before the daemon is stopped or a file is overwritten; every overwrite comes after
// a known-good backup and a written upgrade intent (so a crash at any point leaves a machine that
// boots a runnable tarn); and every run ends in one terminal line on standard error.
//
// One run per state directory at a time: an exclusive lock on `upgrade.lock` is held for the
// whole run, and a second run is refused before it looks at anything; then the lock of every install
// target (`target_lock_take`), which a run from another home whose daemon runs the same file takes
// too, refused in the same way naming the holder. What its caller read before
// the lock (the running build, while it downloaded) may be stale: under the lock the install
// target is asked for its build again, and a run whose starting build was replaced meanwhile stops.
// A known-good copy is named for the build its own bytes report. Runs in the short-lived command
// process, never in the daemon it replaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "foundation/host/bininstall.hpp"  // boot_script_binary

namespace tarn::update {

// What the upgrade knows about this machine.
struct UpgradeContext {
    std::string server_base;
    std::string target_triple = "x86_64-unknown-linux-gnu";
    std::filesystem::path install_target;    // the binary the running daemon was launched from
    std::filesystem::path control_endpoint;  // of the running daemon
    std::filesystem::path state_dir;         // of that daemon
    std::string running_commit;
    std::string running_version;
    std::optional<std::string> approved_version;
    bool allow_downgrade = false;
};

struct SwapOutcome {
    enum class Kind { Live, RolledBack, Down, Aborted };
    Kind kind = Kind::Aborted;
    std::string commit;             // Live: what the new daemon reports
    std::vector<int32_t> stubborn;  // Live: outgoing processes that survived SIGKILL
    std::string reason;             // the other three
};

// Told each phase word ("preflight", "swapping", "restarting") with the target version.
using ProgressFn = std::function<void(std::string_view phase, std::string_view version)>;

// The install target, then the boot binary when it is another file (the same path, or the same
// once each parent directory is made canonical, is one file).
std::vector<std::filesystem::path> upgrade_install_targets(const std::filesystem::path& install_target,
                                                           const std::optional<std::filesystem::path>& boot);
// Every file a swap of `install_target` from `home` writes: the install target and the file the
// home's boot resolver execs (`boot_script_binary`).
std::vector<std::filesystem::path> upgrade_swap_targets(const std::filesystem::path& home,
                                                        const std::filesystem::path& install_target);

// "[selfupgrade] terminal: …" for an outcome, or FAILED with an error.
std::string swap_terminal_line(const Result<SwapOutcome>& result);

// The whole run; every path ends with the terminal line and without `daemon.stop` in the home.
boost::asio::awaitable<Result<SwapOutcome>> selfupgrade_swap(std::filesystem::path staged, std::string target_commit,
                                                             std::string target_version, ProgressFn progress,
                                                             UpgradeContext ctx);

}  // namespace tarn::update
