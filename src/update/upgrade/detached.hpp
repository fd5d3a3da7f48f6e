// Starting an unattended upgrade from inside the daemon. The upgrade stops and replaces the very
// daemon that asks for it, so it must outlive it: `tarn __self_upgrade` runs in a session of its
// own with its output appended to the state directory's `upgrade.log`, and, when a user service
// unit holds this home (whose stop would take every process of its cgroup along), as a transient
// unit of its own (`tarn-upgrade-<pid>`, which the restart after the swap recognises).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tarn::update {

struct DetachedUpgrade {
    std::string server;                   // release server base
    std::string target;                   // target triple
    std::filesystem::path binary;         // the program to run and the file to replace
    std::filesystem::path endpoint;       // the daemon's control socket
    std::filesystem::path home;           // its state directory
    std::string from_commit;
    std::string from_version;
    std::optional<std::string> expect_version;  // the approved offer; none when forced
    bool allow_downgrade = false;
};

// The TARN_UPGRADE_* variables describing `u` (EXPECT_VERSION and ALLOW_DOWNGRADE only when set).
std::map<std::string, std::optional<std::string>> detached_upgrade_env(const DetachedUpgrade& u);

// Starts `tarn __self_upgrade` for `u` and returns once it runs on its own; the error says why it
// could not be started.
Result<void> upgrade_start_detached(const DetachedUpgrade& u);

}  // namespace tarn::update
