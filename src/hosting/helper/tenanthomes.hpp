// A tenant home: where one machine hosted here for someone else keeps its state directory, its
// credential and its running daemon. The host service, provisioning and the provider commands
// reach tenant homes only through `TenantHomes`, so the same code serves every way a home can be
// realised (an operating-system account run through the privileged helper, or a directory and a
// container); which one a host uses follows from its provider setting.
//
// Every operation blocks (it runs programs and touches files), so callers on the event loop run
// it on the blocking pool. Implementations are safe to call from several threads at once; each
// call stands alone and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::hosting {

// Who the wanted home belongs to, from the tenancy row: its workspace, the account (the row's
// `osUser`; for containers the tenant name) and the machine id the tenant's daemon joins under.
struct TenantKey {
    std::string workspace;
    std::string account;
    std::string machine_id;
};

struct TenantHome {
    std::string account;
    std::filesystem::path home;
    std::filesystem::path state_dir;  // `home/.tarn`: the tenant daemon's state directory
    uint32_t uid = 0;
    // The host made this home (rather than adopting one that was there), so it may also remove it.
    bool created_by_host = false;
    // The id of the tenancy this home serves, from the row: a daemon started here answers under it
    // whatever the tenant wrote into its own state directory. Empty when not known.
    std::string machine_id;

    bool operator==(const TenantHome&) const = default;
};

// A tenant daemon's process as its backend sees it (also the privileged helper's `daemon-status`
// reply). `pid` and `detail` are absent when unknown; the helper adds whether the daemon stopped
// itself for idleness and, when it could read them, the tenant's harnesses.
struct DaemonStatus {
    bool running = false;
    std::optional<uint32_t> pid;
    std::optional<std::string> detail;  // "supervised" while the supervisor lives
    std::optional<bool> idle_stopped;
    std::optional<std::vector<std::string>> harnesses;

    bool operator==(const DaemonStatus&) const = default;
};

// What a tenant's mesh probe gives the tenant view: the daemon's status reply (whose `mesh_links`
// the view reads), or, when nothing could be measured, why. A backend that cannot reach the
// daemon says so here rather than guessing, so the view shows the link as unknown, never as up.
struct MeshProbe {
    std::optional<Json> reply;
    std::string unmeasured;  // the reason, when `reply` is absent

    bool measured() const { return reply.has_value(); }
};

enum class TenantRun : uint8_t { start, stop };

// The tenant-home operations. Each gives success or the error text the caller reports.
class TenantHomes {
public:
    virtual ~TenantHomes() = default;

    // Creates the home when missing (or adopts the one there) and gives it.
    virtual Result<TenantHome> ensure_home(const TenantKey& key) = 0;
    // The existing home (`created_by_host` false: the record alone cannot tell), or nothing.
    virtual Result<std::optional<TenantHome>> find_home(const TenantKey& key) = 0;
    // The tenant daemon's credential files: the server and token, the machine id when not blank,
    // the display name when given and not blank. A blank token is refused before anything is written.
    virtual Result<void> place_credential(const TenantHome& home, std::string_view server, std::string_view token,
                                          std::string_view machine_id,
                                          const std::optional<std::string>& display_name) = 0;
    // Starts the tenant's daemon (stopping for idleness after `idle_timeout_secs`), under the home's
    // `machine_id` when it has one, or stops it.
    virtual Result<void> set_running(const TenantHome& home, TenantRun run, uint64_t idle_timeout_secs) = 0;
    virtual Result<DaemonStatus> daemon_status(const TenantHome& home) = 0;
    virtual MeshProbe probe_mesh_link(const TenantHome& home) = 0;
    // Ends every process of the tenant, whoever started it: for a tenancy the host suspended for
    // what its own processes did, not only its daemon. A backend that cannot tell the tenant's
    // processes apart stops what it runs for it.
    virtual Result<void> end_processes(const TenantHome& home) { return set_running(home, TenantRun::stop, 0); }
    // Stops the tenant and, with `remove_files`, removes its home, but only one this host created.
    virtual Result<void> destroy_home(const TenantHome& home, bool remove_files) = 0;
    // Removes what no tenancy row refers to and gives the names removed. `known` is the names the
    // rows hold, or nothing when they could not be read: then nothing is removed, since every
    // tenant would look like an orphan.
    virtual Result<std::vector<std::string>> sweep_orphans(const std::optional<std::set<std::string>>& known) = 0;
    // Removes a tenant known only by name (no row, no home record).
    virtual Result<void> destroy_by_name(std::string_view name) = 0;
    // Provenance (`hosted-by.json`), written as given.
    virtual Result<void> write_hosted_by(const TenantHome& home, std::string_view bytes) = 0;
    virtual Result<void> write_pi_extensions(const TenantHome& home, const std::vector<std::string>& ids) = 0;
    virtual Result<void> write_harnesses(const TenantHome& home, const std::vector<std::string>& ids) = 0;
    // Tells the tenant which sandbox image its contained sessions use.
    virtual Result<void> give_sandbox_image(const TenantHome& home, std::string_view image) = 0;
};

}  // namespace tarn::hosting
