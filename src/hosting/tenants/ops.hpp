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

// The row's home as `ensure_home` gives it, with `created_by_host` from the row's
// `accountCreatedByHost`: the record `set_running`, `daemon_status` and `destroy_home` take.
Result<TenantHome> tenant_start_request(TenantHomes& homes, const Tenant& row);

// One pass's turn at one tenant: the starts lock held for as long as the turn is kept, and the
// row as the file holds it under that lock. Nothing when the row is no longer one a pass starts
// (gone, not active, or still being provisioned) or the lock cannot be had: a pass that read the
// rows before a tenancy was ended never starts it, nor opens (and so re-creates) its account.
struct TenantPassTurn {
    plat::SharedFileLock starts;
    Tenant row;
};
std::optional<TenantPassTurn> tenant_pass_turn(const std::filesystem::path& state_dir, const Tenant& seen);

// The status of the row's daemon, creating nothing: an account that is gone reads as not running
// with a detail saying so.
Result<DaemonStatus> tenant_daemon_status(TenantHomes& homes, const Tenant& row);

// The id a tenant's daemon says it answers under (the status reply's `machine_id`), when that is
// not its row's: a daemon this host did not start (one started by hand in the account, under an
// id taken from the host or another tenancy). Nothing when it matches or was not reported.
std::optional<std::string> tenant_answers_as_other(const Tenant& row, const Json& reply);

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
