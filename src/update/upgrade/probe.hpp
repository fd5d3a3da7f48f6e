// Questions to the running daemon at a given control endpoint: who it is (pid, launch file,
// commit, version) and, after a restart, whether the expected build or at least a new process
// answers. The upgrade never trusts what the invoking binary knows about itself: the build that
// matters is the one the daemon reports. Every probe is the endpoint's ping (2 s reply deadline);
// the waits are timer sleeps in the calling task. Nothing is shared; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "update/upgrade/swapops.hpp"

namespace tarn::update {

// The reply's `pid` when it is a non-negative integer; nothing without an answer.
boost::asio::awaitable<std::optional<int64_t>> running_daemon_pid(std::filesystem::path endpoint);
// The same, for callers that poll it.
inline boost::asio::awaitable<std::optional<int64_t>> running_daemon_pid_future(std::filesystem::path endpoint) {
    return running_daemon_pid(std::move(endpoint));
}
// The reply's `exe` when it is a non-empty text.
boost::asio::awaitable<std::optional<std::filesystem::path>> running_daemon_exe(std::filesystem::path endpoint);

struct DaemonBuild {
    std::string commit;
    std::string version;  // "unknown" when the reply has none
};
// The reply's `commit` (required) and `version`.
boost::asio::awaitable<std::optional<DaemonBuild>> running_daemon_build(std::filesystem::path endpoint);

// The pause between two probes, and how many a wait makes.
inline constexpr std::chrono::milliseconds kDaemonProbeInterval{2000};
inline constexpr uint32_t kDaemonProbePolls = 30;

// Pings `polls` times, `interval` apart (the first after one interval): `Serving` as soon as a
// daemon reports a commit matching `want` (any commit when `want` is too short to identify a
// build, which is said once on standard error), else `Mismatch` with the last commit seen, else
// `NoAnswer`.
boost::asio::awaitable<CommitProbe> selfupgrade_expect_commit(std::chrono::milliseconds interval,
                                                              std::filesystem::path endpoint, std::string want,
                                                              uint32_t polls);
// Every 2 s for a minute.
boost::asio::awaitable<CommitProbe> selfupgrade_expect_commit_default(std::filesystem::path endpoint,
                                                                      std::string want);

// Polls (30 times, `interval` apart, 2 s unless a test shortens it) until a pid other than
// `old_pid` answers; that pid, or the error saying the old daemon kept serving or nothing answered.
boost::asio::awaitable<Result<int64_t>> selfupgrade_wait_new_daemon(
    std::filesystem::path endpoint, int64_t old_pid, std::chrono::milliseconds interval = kDaemonProbeInterval);

}  // namespace tarn::update
