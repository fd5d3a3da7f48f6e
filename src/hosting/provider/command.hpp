// `tarn provider`: how the owner of this computer offers machines to other people and looks after
// them. The verb table and the refusal to run under sudo, `enable` with its three ways of
// provisioning (containers, an operating-system account per machine through the privileged
// helper, or an outside provisioner that answers enrollment) and `disable`. The two reports
// (`list` and `doctor`) are in hosting/provider/report.hpp.
//
// Every verb works on the state directory of the user running it, which is why it refuses to run
// under sudo for anyone but root: it would change root's settings, which no daemon reads. Each
// verb saves the host configuration only after all of its checks passed. Runs once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::hosting {

// Runs `tarn provider` with the words after `provider`.
boost::asio::awaitable<Result<void>> provider_command(std::vector<std::string> words);

// The family's help page, without its final newline.
std::string_view provider_help_text();

// The tenant image `enable` falls back to when none is configured (a build setting).
std::string_view published_tenant_image();

// The container runtime's server version (`docker version`, 10 s, pointed at the runtime the
// sandbox probe found), or the refusal text saying why containers cannot be provisioned.
boost::asio::awaitable<Result<std::string>> docker_server_version();

// ---- Can machines hosted here run a sandboxed session? ----------------------------------------

enum class HostPlatform : uint8_t { Linux, MacOS, Windows };

// "Linux", "macOS" or "Windows".
std::string_view host_platform_name(HostPlatform platform);

struct SubstrateFacts {
    HostPlatform platform = HostPlatform::Linux;
    bool newuidmap = false;
    // Unprivileged user namespaces: usable, blocked, or unknown (neither setting readable).
    std::optional<bool> userns_usable;
    // "apt-get", "dnf" or "pacman", the first present; empty when none is.
    std::string package_manager;
    bool elevated = false;
};

// Usable unless the AppArmor restriction reads 1 or the clone switch reads 0 (each trimmed);
// unknown when neither could be read.
std::optional<bool> userns_usable_from(const std::optional<std::string>& apparmor_restrict,
                                       const std::optional<std::string>& userns_clone);

// The facts of this computer: `newuidmap` looked up on PATH, the two kernel settings read from
// /proc/sys/kernel, the package manager by its fixed path.
SubstrateFacts host_substrate_facts();

struct SubstrateCheck {
    std::optional<std::string> unsupported;  // the reason, on a platform that cannot host
    std::vector<std::string> problems;
    // Commands to run as root, and comments (beginning with "#") to show beside them.
    std::vector<std::string> fixes;
    bool clean() const { return !unsupported && problems.empty(); }
    // The problems joined with "; ".
    std::string problem_text() const;
};

SubstrateCheck host_substrate_check(const SubstrateFacts& facts);

}  // namespace tarn::hosting
