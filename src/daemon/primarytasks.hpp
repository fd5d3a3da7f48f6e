// The daemon's additions to its primary workspace's task: the boot finalize of an upgrade the
// previous daemon started (its record `upgrade-status.json`), the companion record for the rescue
// door (`companion.json`, owner-only: it holds the token), the idle self-stop, and the start of
// the sweeps of the shared sessions and held chat rows. Installed once into the machine service
// at start-up; each step reports its own failures and never stops the daemon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "machine/daemonstate.hpp"

namespace tarn::session {
class LiveSessions;
}

namespace tarn::daemon {

// The outcome the running build gives a record that is not final, or none (nothing to record).
std::optional<Json> upgrade_finalize_record(const Json& record, std::string_view version, std::string_view commit,
                                            uint64_t now_ms);
// Reads, decides, records and says so.
void upgrade_boot_finalize(const std::filesystem::path& home, std::string_view version, std::string_view commit);

// For the primary workspace: the record from the stored login, or the line saying why there is none.
void companion_record_step(const std::filesystem::path& home, std::string_view server, const std::string& workspace,
                         const std::string& machine_id);

// `TARN_IDLE_STOP_SEC` as a positive whole number; none for unset, junk or 0.
std::optional<uint64_t> idle_stop_secs();
void write_idle_stopped(const std::filesystem::path& home);
// Ticks every 30 s (the first at once); with no live session and no machine call for `secs`
// seconds, leaves the marker and the line, then stops the daemon through its shutdown notice so
// that the drain ends what it runs.
boost::asio::awaitable<void> idle_self_stop(std::filesystem::path home, std::shared_ptr<session::LiveSessions> live,
                                            uint64_t secs, std::shared_ptr<machine::DaemonContext> daemon,
                                            std::chrono::milliseconds tick = std::chrono::seconds(30));

// Installs the steps into the primary workspace's task.
void primary_tasks_install();

}  // namespace tarn::daemon
