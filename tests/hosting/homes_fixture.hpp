// A tenant backend that succeeds at everything and does nothing: tests derive from it and
// override only the operations their case is about.
#pragma once

#include "hosting/helper/tenanthomes.hpp"

namespace tarn::hosting {

struct QuietTenantHomes : TenantHomes {
    Result<TenantHome> ensure_home(const TenantKey& key) override {
        return TenantHome{key.account, "/nonexistent/" + key.account, "/nonexistent/" + key.account + "/.tarn", 1001,
                          false};
    }
    Result<std::optional<TenantHome>> find_home(const TenantKey&) override { return std::optional<TenantHome>(); }
    Result<void> place_credential(const TenantHome&, std::string_view, std::string_view, std::string_view,
                                  const std::optional<std::string>&) override { return {}; }
    Result<void> set_running(const TenantHome&, TenantRun, uint64_t) override { return {}; }
    Result<DaemonStatus> daemon_status(const TenantHome&) override { return DaemonStatus{}; }
    MeshProbe probe_mesh_link(const TenantHome&) override { return {}; }
    Result<void> destroy_home(const TenantHome&, bool) override { return {}; }
    Result<std::vector<std::string>> sweep_orphans(const std::optional<std::set<std::string>>&) override {
        return std::vector<std::string>{};
    }
    Result<void> destroy_by_name(std::string_view) override { return {}; }
    Result<void> write_hosted_by(const TenantHome&, std::string_view) override { return {}; }
    Result<void> write_pi_extensions(const TenantHome&, const std::vector<std::string>&) override { return {}; }
    Result<void> write_harnesses(const TenantHome&, const std::vector<std::string>&) override { return {}; }
    Result<void> give_sandbox_image(const TenantHome&, std::string_view) override { return {}; }
};

}  // namespace tarn::hosting
