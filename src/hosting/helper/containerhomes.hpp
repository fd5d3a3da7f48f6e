// Tenant homes as containers: each tenant is a directory `tenants/<name>` in the host's state
// directory and a long-running container `tarnkit-tenant-<name>`, started from this machine's
// sandbox image with the tenant's `home` mounted at /home/tarn, where the image runs the tenant's
// own daemon. Everything the runtime is asked goes through `docker` under a deadline.
//
// Tenants must not reach each other. The shared network `tarnkit-tenants` is created with
// inter-container traffic off, but not every runtime honours that (podman accepts the option and
// ignores it), so its options are read back before each start and, where the traffic is not off,
// the tenant gets a network of its own, `tarnkit-tenant-net-<name>`, removed with the tenant.
//
// The tenant's home is writable from inside its container, so nothing below it is trusted: files
// are written and directories removed without following a link, and what is read there is read
// bounded, as a regular file. Removal never acts on what it could not prove is this host's: a
// tenant directory it did not create, a container without this machine's label.
//
// Blocking and thread-safe: nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hosting/helper/tenanthomes.hpp"

namespace tarn::hosting {

inline constexpr std::string_view kTenantContainerPrefix = "tarnkit-tenant-";
inline constexpr std::string_view kTenantNetwork = "tarnkit-tenants";
// The network of one tenant: `tarnkit-tenant-net-<name>`.
inline constexpr std::string_view kTenantNetworkPrefix = "tarnkit-tenant-net-";
inline constexpr std::string_view kTenantMount = "/home/tarn";
// The deadline of starting and stopping a tenant container; every other call has 10 s.
inline constexpr uint32_t kTenantRunTimeoutSecs = 60;

// One finished `docker` run: `ok` is a zero exit, `text` the standard output when ok, else the
// standard error, decoded leniently and trimmed.
struct TenantRunOutput {
    bool ok = false;
    std::string text;
};

// Runs `docker` with `args`, standard input closed, `DOCKER_HOST` pointed at a rootless runtime's
// socket where needed. At the deadline the child's group is killed and reaped, and the run fails
// with "docker <first arg>: `docker <args>` did not answer within <n>s (daemon wedged?)"; a run
// that cannot start fails with "docker <first arg>: <why>".
Result<TenantRunOutput> tenant_docker(const std::vector<std::string>& args, uint32_t timeout_secs);

// `docker inspect --format <template> <object>` (10 s): the text, nothing when the runtime has no
// such object, else "docker inspect <object>: <text>".
Result<std::optional<std::string>> tenant_inspect_format(std::string_view format, std::string_view object);

// Writes `bytes` as `path` with `mode`, creating its missing folders (0700), where `path` lies
// below `root` and nothing below `root` is followed when it is a link: a link where a folder or
// the file goes is refused or replaced, never written through. The file is replaced by rename, so
// a reader never sees it half-written. Errors: "creating <dir>: <why>", "writing <path>: <why>".
Result<void> tenant_write_file(const std::filesystem::path& root, const std::filesystem::path& path,
                               std::string_view bytes, uint32_t mode);

// Removes a tenant directory with everything in it, never through a link: trailing "/" and "\"
// are dropped, an empty path is refused, a missing one is success, a link is refused ("refusing to
// remove <path> — it is a symlink, and removing through one destroys its target"), and a link met
// inside is removed as a link.
Result<void> tenant_remove_dir(const std::filesystem::path& path);

// A name usable as a tenant directory and a container name: 1-64 bytes of [A-Za-z0-9_.-], a letter
// or digit first, no "..". The refusal shows the name as an escaped string literal.
Result<void> tenant_name_check(std::string_view name);

// "--label io.vexil.tarn.sandbox=<kind>" and, with a machine id, "--label io.vexil.tarn.machine=<id>".
std::vector<std::string> tenant_container_labels(std::string_view kind, const std::optional<std::string>& machine_id);

class ContainerTenantHomes final : public TenantHomes {
public:
    // `image` is empty when the machine names no default sandbox image; `tenants_root` is made
    // absolute, since the runtime reads a relative mount source as a volume name.
    ContainerTenantHomes(std::string image, std::filesystem::path tenants_root, std::optional<std::string> machine_id);

    const std::string& image() const { return image_; }
    const std::filesystem::path& tenants_root() const { return root_; }

    Result<TenantHome> ensure_home(const TenantKey& key) override;
    Result<std::optional<TenantHome>> find_home(const TenantKey& key) override;
    Result<void> place_credential(const TenantHome& home, std::string_view server, std::string_view token,
                                  std::string_view machine_id, const std::optional<std::string>& display_name) override;
    Result<void> set_running(const TenantHome& home, TenantRun run, uint64_t idle_timeout_secs) override;
    Result<DaemonStatus> daemon_status(const TenantHome& home) override;
    MeshProbe probe_mesh_link(const TenantHome& home) override;
    Result<void> destroy_home(const TenantHome& home, bool remove_files) override;
    Result<std::vector<std::string>> sweep_orphans(const std::optional<std::set<std::string>>& known) override;
    Result<void> destroy_by_name(std::string_view name) override;
    Result<void> write_hosted_by(const TenantHome& home, std::string_view bytes) override;
    Result<void> write_pi_extensions(const TenantHome& home, const std::vector<std::string>& ids) override;
    Result<void> write_harnesses(const TenantHome& home, const std::vector<std::string>& ids) override;
    Result<void> give_sandbox_image(const TenantHome& home, std::string_view image) override;

private:
    Result<void> start(const TenantHome& home, uint64_t idle_timeout_secs);
    Result<void> stop(const TenantHome& home);
    Result<std::string> network_for(const std::string& name);
    Result<void> write_state_file(const TenantHome& home, std::string_view file, std::string_view bytes, uint32_t mode);

    std::string image_;
    std::filesystem::path root_;
    std::optional<std::string> machine_id_;
};

// The container realisation for the state directory `state_dir`: its `tenants`, the machine's
// default sandbox image at this moment (empty when none is named), this host's machine id.
ContainerTenantHomes container_tenant_homes(const std::filesystem::path& state_dir,
                                            std::optional<std::string> machine_id);

}  // namespace tarn::hosting
