// Bringing the hosted plane up to this build, and keeping the tenants that should run running.
//
// Every tenant daemon on an operating-system-account host is started by the privileged helper, a
// root-owned copy of this program, from the helper's own program file. When this program is
// upgraded the helper and the tenants stay on the old build until the helper replaces itself and
// each tenant is restarted; the reconcile notices that the installed helper is older than this
// build, has it reinstall itself from the running program and restarts the tenants, and records
// the outcome in the upgrade status record. The supervision pass starts every active tenant whose
// daemon is down, unless that daemon stopped itself for idleness.
//
// A suspended tenancy is never started here, not even by the upgrade's restart: its owner stopped
// it, and it starts from the helper's new program when it is resumed. Each row is looked at in a
// turn of its own (tenant_turn), so a pass never acts on a row a verb is changing.
//
// Everything here blocks (it runs the helper, one tenant at a time); callers on the event loop run
// it on the blocking pool. Nothing is kept between calls; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "hosting/helper/tenanthomes.hpp"

namespace tarn::hosting {

struct HostedPlaneResult {
    uint64_t restarted = 0;
    uint64_t skipped = 0;
    std::vector<std::string> failures;  // "<account>: <error>"
};

// "N tenant(s) restarted, M skipped, K failed".
std::string hosted_plane_counts(const HostedPlaneResult& result);

// The automatic reconcile: when hosting is on (not the external provider) and the installed helper
// reports a version older than this build's, reinstalls it from the running program, restarts the
// tenants and records "hosted-plane-done". Says what it did or why it could not on standard error;
// nothing when there was nothing to do or it failed.
std::optional<HostedPlaneResult> hosted_plane_upgrade(const std::filesystem::path& state_dir);

// Reinstalls the helper from `program` (whose SHA-256 is `sha256_hex`) and restarts every active
// tenant whose account exists; removed and suspended tenancies are skipped. A failed reinstall is
// the error and touches no tenant; one tenant's failure is listed and the others go on. While an
// upgrade of `state_dir` waits for its proof nothing is touched, and the error says so.
Result<HostedPlaneResult> host_upgrade_guard(const std::filesystem::path& state_dir,
                                             const std::filesystem::path& program, std::string_view sha256_hex);

// Records one phase of an upgrade: the commits of a record still in progress are kept, those of a
// finished one are not carried into the new record.
bool hosted_plane_upgrade_reconcile(const std::filesystem::path& state_dir, std::string_view phase,
                                    const std::optional<std::string>& from, const std::string& to,
                                    const std::string& detail);

// The record has a text `phase` that ends an upgrade.
bool upgrade_record_is_terminal(const Json& record);

struct SupervisionCounts {
    uint64_t supervised = 0;  // active tenants looked at
    uint64_t restarted = 0;
};

// One turn on each row whose lock no verb holds now, enforcing its state: an active tenant whose
// daemon is not running and did not stop itself for idleness (the status's own word when the
// backend gives it, else the marker file) is started, logging "[host] restarted daemon for
// <account> (<workspace>)"; one answering under another id is stopped and started under its own,
// and, when the id was `host_id` or another row's for the second time within the window, suspended
// with every process of its account ended; a suspended or ended tenancy's daemon found running is
// stopped. An account that is gone is passed over, never made again.
SupervisionCounts supervise_tenants_at_start(const std::filesystem::path& state_dir, TenantHomes& homes,
                                             std::string_view host_id = {});

}  // namespace tarn::hosting
