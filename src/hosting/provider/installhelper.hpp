// `tarn provider install-helper`: installs this program as the root-owned helper of the os-user
// provider and the single sudoers line that lets the admin account run it with `sudo -n`. The
// provider command itself is in hosting/provider/command.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::hosting {

// The sudoers file `install-helper` writes (no dot in its name: sudo skips names with one).
inline constexpr std::string_view kHelperSudoersPath = "/etc/sudoers.d/tarn-hostd";

// `<admin> ALL=(root) NOPASSWD: <path> help, <path> __host_helper *`: the helper's verbs and the
// readiness probe (`help`), never the bare program, which would run any tarn command as root.
std::string helper_sudoers_line(std::string_view admin, std::string_view helper_path);

// The flags' installation: `--path` (default the helper's fixed place) and `--admin` (else
// SUDO_USER, else USER). Changes nothing unless this process is root.
Result<void> helper_install(std::string path_flag, std::string admin_flag);

}  // namespace tarn::hosting
