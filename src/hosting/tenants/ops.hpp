// Small operations the host service, provisioning and the provider commands share about one
// tenancy row: opening its home to start or stop it, asking its daemon's status, the JSON form of
// that status, and the idle-stop marker a tenant daemon leaves when it stopped itself.
//
// The tenant-home calls block (they reach the backend); callers on the event loop run them on the
// blocking pool. Thread-safe: nothing is kept between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "hosting/helper/tenanthomes.hpp"
#include "hosting/tenants/file.hpp"

namespace tarn::hosting {

// The home of an existing tenancy, creating nothing (enrollment, which calls the backend's
// `ensure_home` itself, is the one road that makes an account): an account (or container home) that is gone is
// the error "the account <a> of the tenancy for <w> is no longer on this computer — nothing was
// created; the tenancy must be enrolled again".
Result<TenantHome> tenant_existing_home(TenantHomes& homes, const Tenant& row);

// One turn on one tenancy: its row lock held for as long as the turn is kept, and the row as the
// file holds it under that lock. What a verb or a pass decides on this row, and the helper calls
// it makes for it, hold until it lets the turn go; the row is written (tenant_row_update) before.
struct TenantTurn {
    plat::SharedFileLock lock;
    Tenant row;
};
// Waits for the row's lock (another turn on the same tenancy runs first). The error when the row
// is gone (tenancy_gone_text) or the lock cannot be had.
Result<TenantTurn> tenant_turn(const std::filesystem::path& state_dir, const Tenant& seen);
// A supervisor pass's turn: nothing when a verb holds the row now (it decides the row's state
// itself and the next pass looks again), the lock cannot be had or the row is gone.
std::optional<TenantTurn> tenant_pass_turn(const std::filesystem::path& state_dir, const Tenant& seen);

// The status of the row's daemon, creating nothing: an account that is gone reads as not running
// with a detail saying so.
Result<DaemonStatus> tenant_daemon_status(TenantHomes& homes, const Tenant& row);

// The id a tenant's daemon says it answers under (the status reply's `machine_id`), when that is
// not its row's: a daemon this host did not start (one started by hand in the account, under an
// id taken from the host or another tenancy). A `machine_id` that is not one printable word (a line
// feed, a control character, more than 256 bytes, not text) is a mismatch too. Nothing when it
// matches or was not reported.
std::optional<std::string> tenant_answers_as_other(const Tenant& row, const Json& reply);
// An id a tenant reported, as it is printed: escaped, on one line, at most 256 bytes of it.
std::string tenant_id_shown(std::string_view id);

// Stops a daemon that was started a moment ago for a tenancy that turned out to be over. The
// start returns before the daemon has written its pid, when a stop would find nothing to stop:
// the stop waits until the daemon is seen running (for a bounded time) first.
void stop_just_started(TenantHomes& homes, const TenantHome& home);

// `running`, then `pid` and `detail` when known: what a tenant view shows of a status.
Json daemon_status_json(const DaemonStatus& status);

// `<state_dir>/idle-stopped`.
std::filesystem::path idle_stop_marker_path(const std::filesystem::path& state_dir);

// Removes the idle-stop marker of a state directory the host can enter (a container tenant's),
// ignoring every error. A helper-backed tenant's marker is removed by the helper's start.
void clear_idle_stop_marker(const std::filesystem::path& state_dir);

}  // namespace tarn::hosting
