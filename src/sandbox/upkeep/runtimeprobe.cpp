/*
 * Turns the default image's readiness into a JSON report and publishes it in a mutex-guarded cell
 * that other threads may read. An endless loop drives the tick, which compares a fingerprint of
 * the inputs with the last one and either returns early or probes, builds one of two reports and
 * replaces the `sandbox` member. The fingerprint, the ledger count and the scratch listing run
 * through run_blocking, which keeps their disk reads off the loop's executor.
 */
#include "sandbox/upkeep/runtimeprobe.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "foundation/config.hpp"
#include "sandbox/guard/enginestate.hpp"
#include "sandbox/upkeep/imagesledger.hpp"
#include "sandbox/upkeep/readiness.hpp"
#include "sandbox/upkeep/reap.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

namespace {

constexpr uint32_t kSandboxProbeEveryTicks = 30;
constexpr std::chrono::seconds kSandboxProbeTick{10};

}  // namespace

bool SandboxStatusCell::replace_member(std::string_view name, const Json& value) {
    std::lock_guard lock(mu_);
    const std::string key(name);
    // Comparing first keeps the counter still when a periodic probe yields the same report, so a
    // changed count means a changed member.
    if (auto it = capabilities_.find(key); it != capabilities_.end() && *it == value) return false;
    capabilities_[key] = value;
    ++changes_;
    return true;
}

Json SandboxStatusCell::capabilities() const {
    std::lock_guard lock(mu_);
    return capabilities_;
}

std::optional<Json> SandboxStatusCell::sandbox() const {
    std::lock_guard lock(mu_);
    if (auto it = capabilities_.find("sandbox"); it != capabilities_.end()) return *it;
    return std::nullopt;
}

// Locks separately from capabilities(), so a write can land between the two calls; reading the
// count first risks one extra refresh, not a missed change.
uint64_t SandboxStatusCell::changes() const {
    std::lock_guard lock(mu_);
    return changes_;
}

Slot<SandboxStatusCellPtr>& sandbox_status_slot() {
    static Slot<SandboxStatusCellPtr> slot;
    return slot;
}

std::string sandbox_probe_fingerprint() {
    std::string out = env_var("TARN_SANDBOX_IMAGE").value_or("");
    out += '\x1f';
    // A missing, unreadable or empty file adds the same nothing; the separators keep text from one
    // input from passing as the other's.
    if (auto text = plat::read_private_file(home_dir() / "sandbox.json"); text && *text) out += **text;
    out += '\x1f';
    out += "runtime=?";
    return out;
}

Json sandbox_report_available(const SandboxSpec& probe, uint64_t tracked_images) {
    Json limits = Json::object();
    // A memory of "0" and a pids limit of 0 or unset are reported as null, not as a limit of zero.
    limits["memory"] = probe.memory == "0" ? Json(nullptr) : Json(probe.memory);
    limits["pidsLimit"] = probe.pidsLimit && *probe.pidsLimit != 0 ? Json(*probe.pidsLimit) : Json(nullptr);
    Json lifetime = Json::object();
    lifetime["imageRetentionDays"] = kImageRetentionMs / kSandboxDayMs;
    lifetime["scratchRetentionDays"] = kScratchGraceMs / kSandboxDayMs;
    lifetime["trackedImages"] = tracked_images;
    lifetime["inspect"] = "tarn sandbox lifetime";
    Json report = Json::object();
    report["available"] = true;
    report["image"] = probe.image;
    report["method"] = "docker";
    report["defaultLimits"] = std::move(limits);
    report["lifetime"] = std::move(lifetime);
    return report;
}

Json sandbox_report_unavailable(const SandboxError& error, const std::optional<std::string>& default_image) {
    Json report = Json::object();
    report["available"] = false;
    report["reason"] = sandbox_error_text(error);
    report["image"] = default_image ? Json(*default_image) : Json(nullptr);
    report["method"] = "docker";
    return report;
}

asio::awaitable<bool> sandbox_probe_tick(SandboxProbeState& state, SandboxStatusCell& cell) {
    auto read_fingerprint = [] { return sandbox_probe_fingerprint(); };
    std::string fingerprint = co_await run_blocking(std::move(read_fingerprint));
    // Stops at the maximum instead of wrapping to 0, so the initial UINT32_MAX still counts as
    // overdue below.
    if (state.ticks < UINT32_MAX) ++state.ticks;
    if (fingerprint == state.fingerprint && state.ticks < kSandboxProbeEveryTicks) co_return false;
    // Stored before the probe suspends, so an edit made meanwhile differs at the next tick and is
    // probed again.
    state.fingerprint = std::move(fingerprint);
    state.ticks = 0;

    auto ready = co_await default_image_readiness(false);
    Json report;
    if (ready) {
        auto count = [] { return uint64_t(sandbox_images_ledger().size()); };
        const uint64_t tracked = co_await run_blocking(std::move(count));
        report = sandbox_report_available(*ready, tracked);
    } else {
        report = sandbox_report_unavailable(ready.error(), sandbox_default_image());
    }
    // A machine set up for sandboxes (a default image it can use, or sessions that ran sandboxed and
    // whose scratch is kept) has what its engine keeps asked now, off any start's path: a start's
    // mount judgement then finds it known, and nothing is asked again while it is.
    bool set_up = ready.has_value();
    if (!set_up) {
        // The directory is listed only when the image is not usable.
        auto held = [] { return sandbox_scratch_held(); };
        set_up = co_await run_blocking(std::move(held));
    }
    if (set_up) sandbox_engine_state_warm();
    // The cell copies the report, so this must come before the move into `state.last`.
    cell.replace_member("sandbox", report);
    state.last = std::move(report);
    co_return true;
}

asio::awaitable<void> sandbox_runtime_probe(SandboxStatusCellPtr cell) {
    SandboxProbeState state;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The deadline is absolute: after a 3 s tick the wait is 7 s, after a 25 s one it ends at
        // once.
        timer.expires_at(next);
        // Without an error code to fill, a cancelled wait throws and so ends the loop.
        co_await timer.async_wait(asio::use_awaitable);
        (void)co_await sandbox_probe_tick(state, *cell);
        // A probe that overran its tick does not make the ticks after it bunch up.
        next = std::max(next + kSandboxProbeTick, std::chrono::steady_clock::now());
    }
}

}  // namespace tarn::hosting
