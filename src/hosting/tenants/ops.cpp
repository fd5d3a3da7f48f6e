#include "hosting/tenants/ops.hpp"

#include <fcntl.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "hosting/helper/homes.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdleStopMarker = "idle-stopped";

}  // namespace

Result<TenantHome> tenant_start_request(TenantHomes& homes, const Tenant& row) {
    auto home = homes.ensure_home(TenantKey{row.workspace, row.os_user, row.machine_id});
    if (!home) return fail(home.error());
    home->created_by_host = row.account_created_by_host;
    return home;
}

std::optional<TenantPassTurn> tenant_pass_turn(const fs::path& state_dir, const Tenant& seen) {
    auto starts = tenant_starts_lock(state_dir);
    if (!starts) return std::nullopt;
    std::optional<Tenant> now = tenant_row_now(state_dir, seen);
    if (!now || now->state != TenantState::Active || now->provisioning) return std::nullopt;
    return TenantPassTurn{std::move(*starts), std::move(*now)};
}

Result<DaemonStatus> tenant_daemon_status(TenantHomes& homes, const Tenant& row) {
    auto home = tenant_helper_call(homes, row);
    if (!home) return fail(home.error());
    if (!*home)
        return DaemonStatus{false, std::nullopt, fmt::format("account {} is no longer on this computer", row.os_user)};
    return homes.daemon_status(**home);
}

std::optional<std::string> tenant_answers_as_other(const Tenant& row, const Json& reply) {
    std::optional<std::string> reported = json_str(reply, "machine_id");
    if (!reported || *reported == row.machine_id) return std::nullopt;
    return reported;
}

void stop_just_started(TenantHomes& homes, const TenantHome& home) {
    // Long enough for a loaded machine to start the daemon's supervisor; a start that failed
    // never shows it, and is stopped all the same.
    constexpr int kLooks = 120;
    constexpr auto kPause = std::chrono::milliseconds(250);
    for (int i = 0; i < kLooks; ++i) {
        auto status = homes.daemon_status(home);
        if (status && status->running) break;
        std::this_thread::sleep_for(kPause);
    }
    (void)homes.set_running(home, TenantRun::stop, 0);
}

Json daemon_status_json(const DaemonStatus& status) {
    Json j = Json::object();
    j["running"] = status.running;
    if (status.pid) j["pid"] = *status.pid;
    if (status.detail) j["detail"] = *status.detail;
    return j;
}

fs::path idle_stop_marker_path(const fs::path& state_dir) { return state_dir / kIdleStopMarker; }

void clear_idle_stop_marker(const fs::path& state_dir) {
    // The tenant can write in its state directory: the directory is opened without following a
    // link at its name, and the marker's entry is removed there, never whatever a link names.
    plat::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    (void)::unlinkat(dir.get(), kIdleStopMarker, 0);
}

}  // namespace tarn::hosting
