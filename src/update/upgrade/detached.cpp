/*
 * Launches `__self_upgrade` so that it survives the daemon that asked for it.
 * upgrade_start_detached picks the route: a transient systemd unit when a service unit holds the
 * home, otherwise a detached child process. Both routes get their parameters from
 * detached_upgrade_env and append their output to the same log.
 */
#include "update/upgrade/detached.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "update/upgrade/swapops.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

// O_APPEND keeps the output of earlier runs, and 0600 leaves a newly created log to its owner. A
// symbolic link at that name makes the open fail.
Result<plat::UniqueFd> detached_log_open(const fs::path& home) {
    const fs::path log = home / "upgrade.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return failf("cannot open {}: {}", log.string(), std::generic_category().message(errno));
    return plat::UniqueFd(fd);
}

// Under a service unit: a transient unit of its own, so stopping the daemon's unit spares it.
Result<void> detached_start_unit(const DetachedUpgrade& u) {
    const fs::path log = u.home / "upgrade.log";
    plat::SpawnOptions o;
    // The unit carries this process's pid, so a second start from the same daemon fails while the
    // first unit is loaded; `--collect` unloads it even after a failed run.
    o.argv = {"systemd-run", "--user", "--collect", "--quiet", "--unit", fmt::format("tarn-upgrade-{}", ::getpid()),
              fmt::format("--property=StandardOutput=append:{}", log.string()),
              fmt::format("--property=StandardError=append:{}", log.string())};
    // The unit does not inherit this process's environment, so variables without a value need no
    // mention.
    for (const auto& [name, value] : detached_upgrade_env(u))
        if (value) o.argv.push_back(fmt::format("--setenv={}={}", name, *value));
    o.argv.push_back("--setenv=TARN_CGROUP_ESCAPED=1");
    o.argv.push_back(u.binary.string());
    o.argv.push_back("__self_upgrade");
    o.in = plat::Stdio::null;
    // Waits for systemd-run, which returns once the unit has started, not when the upgrade is
    // done.
    auto ran = plat::run_capture(std::move(o));
    if (!ran) return fail(ran.error());
    if (!ran->status.success())
        return failf("systemd-run failed ({}): {}", plat::describe(ran->status), terminal_safe(trim(ran->err)));
    return {};
}

}  // namespace

// An entry without a value stands for a variable the upgrade must not see.
std::map<std::string, std::optional<std::string>> detached_upgrade_env(const DetachedUpgrade& u) {
    std::map<std::string, std::optional<std::string>> env;
    env["TARN_UPGRADE_SERVER"] = u.server;
    env["TARN_UPGRADE_TARGET"] = u.target;
    env["TARN_UPGRADE_BIN"] = u.binary.string();
    env["TARN_UPGRADE_SOCK"] = u.endpoint.string();
    env["TARN_UPGRADE_HOME"] = u.home.string();
    env["TARN_UPGRADE_FROM_COMMIT"] = u.from_commit;
    env["TARN_UPGRADE_FROM_VERSION"] = u.from_version;
    // A value this daemon inherited must not leak into a forced run.
    env["TARN_UPGRADE_EXPECT_VERSION"] = u.expect_version;
    env["TARN_UPGRADE_ALLOW_DOWNGRADE"] =
        u.allow_downgrade ? std::optional<std::string>("1") : std::optional<std::string>();
    return env;
}

Result<void> upgrade_start_detached(const DetachedUpgrade& u) {
    if (home_service_unit_holds(u.home)) return detached_start_unit(u);
    auto log = detached_log_open(u.home);
    if (!log) return fail(log.error());
    plat::SpawnOptions o;
    o.argv = {u.binary.string(), "__self_upgrade"};
    o.env = detached_upgrade_env(u);
    o.env["TARN_HOME"] = u.home.string();
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::file;
    o.err = plat::Stdio::file;
    // Both streams share one open file, which has to stay open until spawn returns.
    o.files[1] = log->get();
    o.files[2] = log->get();
    o.detached = true;
    auto child = plat::spawn(o);
    if (!child) return fail(child.error());
    // The upgrade outlives this process when it replaces it; while this process lives, a thread
    // reaps it so an upgrade that ends without a restart leaves no zombie behind.
    std::thread([c = std::move(*child)]() mutable { (void)plat::wait(c); }).detach();
    return {};
}

}  // namespace tarn::update
