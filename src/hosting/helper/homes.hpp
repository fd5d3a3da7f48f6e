// Tenant homes as operating-system accounts, every privileged step done by the privileged helper:
// the account is created (only `tarnkit-*`) or adopted, the tenant's files are written into
// `<home>/.tarn` as the account, its daemon is started, stopped and asked about as the account,
// and the account is removed only when this host created it. The host never enters a tenant's
// state directory itself: whatever it needs from there (whether the daemon stopped for idleness,
// the tenant's agent harnesses) comes with the helper's status reply.
//
// Blocking and thread-safe: each operation runs helper processes and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hosting/config.hpp"
#include "hosting/helper/client.hpp"
#include "hosting/helper/tenanthomes.hpp"
#include "hosting/tenants/file.hpp"

namespace tarn::hosting {

// The home of an account record: `state_dir` is `<home>/.tarn`. An account below uid 1000 is refused.
Result<TenantHome> tenant_home_from_user(const UserInfo& user);

class HelperHomes final : public TenantHomes {
public:
    explicit HelperHomes(std::shared_ptr<const HostHelper> helper) : helper_(std::move(helper)) {}

    const HostHelper& helper() const { return *helper_; }

    Result<TenantHome> ensure_home(const TenantKey& key) override;
    Result<std::optional<TenantHome>> find_home(const TenantKey& key) override;
    Result<void> place_credential(const TenantHome& home, std::string_view server, std::string_view token,
                                  std::string_view machine_id, const std::optional<std::string>& display_name) override;
    // Starting first gives the tenant this computer's default sandbox image, when it names one; a
    // failure there is reported on standard error and the start goes on.
    Result<void> set_running(const TenantHome& home, TenantRun run, uint64_t idle_timeout_secs) override;
    Result<DaemonStatus> daemon_status(const TenantHome& home) override;
    MeshProbe probe_mesh_link(const TenantHome& home) override;
    Result<void> end_processes(const TenantHome& home) override;
    // An adopted account is only ever stopped: asked to remove it, this refuses after the stop.
    Result<void> destroy_home(const TenantHome& home, bool remove_files) override;
    // Accounts are never swept in bulk; an orphan is reclaimed one by one, after its checks.
    Result<std::vector<std::string>> sweep_orphans(const std::optional<std::set<std::string>>& known) override;
    Result<void> destroy_by_name(std::string_view name) override;
    Result<void> write_hosted_by(const TenantHome& home, std::string_view bytes) override;
    Result<void> write_pi_extensions(const TenantHome& home, const std::vector<std::string>& ids) override;
    Result<void> write_harnesses(const TenantHome& home, const std::vector<std::string>& ids) override;
    Result<void> give_sandbox_image(const TenantHome& home, std::string_view image) override;

private:
    Result<void> write_state_file(const TenantHome& home, std::string_view file, std::string_view bytes,
                                  uint32_t mode);

    std::shared_ptr<const HostHelper> helper_;
};

// The tenant homes of the configured provider: accounts through `helper` for os-user and external,
// containers under `<state_dir>/tenants` for container (the helper is not kept).
std::shared_ptr<TenantHomes> tenant_backend_for(HostProvider provider, std::shared_ptr<const HostHelper> helper,
                                                const std::filesystem::path& state_dir,
                                                std::optional<std::string> machine_id);

// The home of an existing tenancy, created nothing: `find_home` for the row's workspace, account
// and machine id, with `created_by_host` taken from the row (the account record alone cannot tell).
Result<std::optional<TenantHome>> tenant_helper_call(TenantHomes& homes, const Tenant& row);

}  // namespace tarn::hosting
