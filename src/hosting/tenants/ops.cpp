/*
 * Takes a tenancy's turn, finds its account and asks or stops its daemon. tenant_turn waits for
 * the account's lock while tenant_pass_turn gives up at once; both return the lock together with
 * the row reread under it, so the TenantTurn must live until the row is written. The home and
 * status lookups tell a failed helper call from an account that is gone.
 */
#include "hosting/tenants/ops.hpp"

#include <fcntl.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "hosting/helper/homes.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdleStopMarker = "idle-stopped";

}  // namespace

Result<TenantHome> tenant_existing_home(TenantHomes& homes, const Tenant& row) {
    auto found = tenant_helper_call(homes, row);
    if (!found) return fail(found.error());
    if (!*found)
        return failf("the account {} of the tenancy for {} is no longer on this computer — nothing was created; the "
                     "tenancy must be enrolled again",
                     terminal_safe_line(row.os_user), terminal_safe_line(row.workspace));
    return std::move(**found);
}

Result<TenantTurn> tenant_turn(const fs::path& state_dir, const Tenant& seen) {
    auto lock = tenant_row_lock(state_dir, seen.os_user);
    if (!lock) return fail(lock.error());
    // Read after the lock is held: `seen` may date from before another turn that suspended or
    // removed the tenancy.
    std::optional<Tenant> now = tenant_row_now(state_dir, seen);
    if (!now) return fail(tenancy_gone_text(seen));
    return TenantTurn{std::move(*lock), std::move(*now)};
}

std::optional<TenantTurn> tenant_pass_turn(const fs::path& state_dir, const Tenant& seen) {
    auto lock = tenant_row_try_lock(state_dir, seen.os_user);
    // The outer test is a lock that failed, the inner one a lock held elsewhere. Both just skip
    // this pass.
    if (!lock || !*lock) return std::nullopt;
    std::optional<Tenant> now = tenant_row_now(state_dir, seen);
    if (!now) return std::nullopt;
    return TenantTurn{std::move(**lock), std::move(*now)};
}

Result<DaemonStatus> tenant_daemon_status(TenantHomes& homes, const Tenant& row) {
    auto home = tenant_helper_call(homes, row);
    if (!home) return fail(home.error());
    // An account that is gone is an answer, not an error: not running, with the reason as detail.
    if (!*home)
        return DaemonStatus{false, std::nullopt, fmt::format("account {} is no longer on this computer", row.os_user)};
    return homes.daemon_status(**home);
}

std::optional<std::string> tenant_answers_as_other(const Tenant& row, const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("machine_id");
    if (it == reply.end()) return std::nullopt;
    // An id that is no string can never equal the row's, so it counts as another's: a reply with 7
    // returns "7". A reply without the member proves nothing and returns nothing.
    if (!it->is_string()) return std::string(it->dump());
    const std::string& reported = it->get_ref<const std::string&>();
    if (reported == row.machine_id) return std::nullopt;
    return reported;
}

std::string tenant_id_shown(std::string_view id) {
    constexpr size_t kShownMax = 256;
    std::string shown = terminal_safe_line(utf8_clip(id, kShownMax, ""));
    // Measured on the id as received, before escaping: one of 300 bytes ends in "… (300 bytes)".
    if (id.size() > kShownMax) shown += fmt::format("… ({} bytes)", id.size());
    return shown;
}

void stop_just_started(TenantHomes& homes, const TenantHome& home) {
    // Long enough for a loaded machine to start the daemon's supervisor; a start that failed
    // never shows it, and is stopped all the same.
    constexpr int kLooks = 120;
    // 120 looks with 250 ms between them make about 30 seconds, plus the time the status calls
    // take. Stopping earlier could miss a daemon that is still coming up.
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
