// Installing the supervised daemon as a systemd user service, one unit per state directory: the
// binary the service must run, its log and PATH, the boot resolver script that undoes an upgrade
// which never proved itself before the supervisor starts, the unit file, and its registration
// through `systemctl --user`. Also the pieces the tests look at: the script and the unit text.
// Thread-safe; each call works on its own files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::daemon {

// `<dir>/tarn-boot.sh`, the boot script the service form and the self-upgrade write.
std::filesystem::path boot_script_path(const std::filesystem::path& dir);

// `inherited` (the PATH, possibly empty) with `dir` put first unless one of its entries already is
// `dir`; `dir` alone for an empty PATH; unchanged for an empty `dir`.
std::string service_path_value(std::string_view inherited, const std::string& dir);

// The boot resolver for `home` and `binary` (both written into it quoted for the shell).
std::string boot_resolver_script(const std::filesystem::path& home, const std::filesystem::path& binary);

// The unit's name and directory (`service_unit_name`, `user_unit_dir`) live with the upgrade's
// restart, which must find this home's unit: update/upgrade/swapops.hpp.

struct ServiceUnit {
    std::filesystem::path home;
    std::filesystem::path binary;
    std::vector<std::string> command;  // the service command line
    std::string path_value;
    std::filesystem::path log;
};
// The unit text, every value quoted for systemd; an error when a value holds a line break.
Result<std::string> service_unit_text(const ServiceUnit& unit);

// `tarn daemon install` and `tarn daemon uninstall`.
boost::asio::awaitable<Result<void>> daemonservice_install();
boost::asio::awaitable<Result<void>> daemonservice_uninstall();

}  // namespace tarn::daemon
