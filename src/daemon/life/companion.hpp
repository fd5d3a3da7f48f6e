// The companion task of the supervisor: keeps the rescue companion `keplard` running beside the
// daemon, so the machine stays reachable on the mesh while the daemon is down. It reads the
// companion record (`companion.json`), finds the binary, checks that its `--version` names a
// build, starts it in a session of its own with its output appended to `daemon.log`, restarts it
// with the supervisor's back-off, stands by while another companion holds the machine's door (exit
// code 3), and stops it with the supervisor. The companion is bound to the supervisor's life: a
// killed supervisor takes it down, so no companion keeps presenting the machine's token alone.
//
// One task per supervisor; it shares only the stop flag and the marker files with the daemon loop.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn::daemon {

struct CompanionConfig {
    std::filesystem::path home;
    std::filesystem::path exe;          // the supervisor's program, handed to the companion
    std::filesystem::path log_path;     // <home>/daemon.log
    std::filesystem::path stop_marker;  // <home>/daemon.stop
    std::chrono::milliseconds poll_interval{200};
    std::chrono::milliseconds restart_base{2'000};
    std::chrono::milliseconds stable_uptime{60'000};
    std::chrono::milliseconds standby_wait{30'000};
    std::chrono::milliseconds probe_limit{10'000};
    std::chrono::milliseconds stop_grace{5'000};
    std::chrono::milliseconds log_check{60'000};
};

struct CompanionLaunch {
    std::filesystem::path binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// Where the companion binary may be, in order: TARN_KEPLARD_BIN (when set), <home>/bin/keplard,
// `keplard` beside the running program, then in each PATH directory.
std::vector<std::filesystem::path> companion_candidates(const std::filesystem::path& home,
                                                        const std::filesystem::path& exe);

// Whether a `--version` answer names a build: more than two words, the last beginning with '(' and
// the line ending with ')'.
bool companion_build_line(std::string_view line);

// The task; ends (with the companion stopped and waited for) once the flag is set or the stop
// marker or a gone creator asks.
boost::asio::awaitable<void> companion_supervisor(CompanionConfig cfg, std::shared_ptr<std::atomic<bool>> stop_flag);

}  // namespace tarn::daemon
