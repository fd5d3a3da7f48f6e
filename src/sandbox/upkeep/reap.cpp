#include "sandbox/upkeep/reap.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/config.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/egress/egress.hpp"
#include "sandbox/guard/settings.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSweepProxyImage = "nginx:alpine";
constexpr std::chrono::seconds kSweepInterval{3600};

uint64_t sweep_since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

bool sweep_reserved_name(std::string_view name) {
    return name == "_proxy" || name == "doctor" || name.starts_with('_');
}

// Ledger rows whose image was removed, unless a pull or a use refreshed the row since the plan
// read it: that image is back, and its row must stay.
Result<void> sweep_rows_drop(const std::vector<std::string>& gone, const SandboxImagesLedger& seen) {
    return sandbox_images_ledger_update([&](SandboxImagesLedger& ledger) {
        bool changed = false;
        for (const auto& image : gone) {
            auto row = ledger.find(image);
            auto before = seen.find(image);
            if (row == ledger.end()) continue;
            if (before != seen.end() && row->second.lastUsedMs != before->second.lastUsedMs) continue;
            ledger.erase(row);
            changed = true;
        }
        return changed;
    });
}

struct SweepDirEntry {
    std::string name;
    uint64_t modified_ms = 0;
    bool exact = true;  // the name is the directory's own (no invalid UTF-8 replaced)
};

// The real directories directly inside `dir`, in listing order. lstat, not stat: a link to a
// directory is not one of ours, whatever it points at.
std::vector<SweepDirEntry> sweep_dirs_list(const fs::path& dir, uint64_t now) {
    std::vector<SweepDirEntry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const int64_t ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        const std::string raw = it->path().filename().native();
        SweepDirEntry entry{utf8_lossy(raw), ms > 0 ? uint64_t(ms) : now, is_valid_utf8(raw)};
        out.push_back(std::move(entry));
    }
    return out;
}

// Scratch directories: reserved and live ones kept, young ones kept for their grace, and none
// removed while a served workspace has not rebuilt its sessions yet.
void sweep_scratch(const SweepSessions& sessions, uint64_t now, SweepOutcome& out) {
    const std::set<std::string> live(sessions.live.begin(), sessions.live.end());
    const uint64_t grace_days = kScratchGraceMs / kSandboxDayMs;
    std::vector<std::string> candidates;
    for (const auto& entry : sweep_dirs_list(home_dir() / "sandboxes", now)) {
        if (sweep_reserved_name(entry.name)) {
            out.kept.emplace_back(entry.name, "reserved — not a session");
            continue;
        }
        if (live.contains(entry.name)) {
            out.kept.emplace_back(entry.name, "its session still exists");
            continue;
        }
        // A replaced name would remove some other entry of that name, never this one.
        if (!entry.exact) {
            out.kept.emplace_back(entry.name, "not a session id — its name is not valid UTF-8");
            continue;
        }
        if (!sessions.reconciled) {
            out.kept.emplace_back(entry.name, "no session known yet — this daemon has not finished rebuilding its "
                                              "sessions, and a session it has not restored looks exactly like a gone "
                                              "one");
            continue;
        }
        const uint64_t age = sweep_since(now, entry.modified_ms);
        if (age >= kScratchGraceMs) {
            candidates.push_back(entry.name);
            continue;
        }
        out.kept.emplace_back(entry.name, fmt::format("no session, but only {}d old and the grace period is {}d — a "
                                                      "session this daemon has not reconciled yet looks exactly like "
                                                      "a gone one",
                                                      age / kSandboxDayMs, grace_days));
    }
    for (const auto& name : candidates) {
        if (!sessions.remove_scratch) {
            out.refused.emplace_back(name, "no scratch removal is installed in this process");
            continue;
        }
        auto removed = sessions.remove_scratch(name);
        if (!removed)
            out.refused.emplace_back(name, removed.error().message);
        else if (*removed)
            out.removed.emplace_back(name, fmt::format("no session, untouched for over {}d", grace_days));
    }
}

}  // namespace

bool sandbox_scratch_held() {
    for (const auto& entry : sweep_dirs_list(home_dir() / "sandboxes", now_ms()))
        if (!sweep_reserved_name(entry.name)) return true;
    return false;
}

std::set<std::string> pinned_images() {
    std::set<std::string> pinned{std::string(kSweepProxyImage)};
    if (auto image = sandbox_default_image()) {
        std::string trimmed(trim(*image));
        if (!trimmed.empty()) pinned.insert(std::move(trimmed));
    }
    return pinned;
}

SweepPlan sweep_plan(const SandboxImagesLedger& ledger, const std::set<std::string>& pinned, uint64_t now,
                     uint64_t retention_ms) {
    SweepPlan plan;
    for (const auto& [image, row] : ledger) {
        if (pinned.contains(image)) {
            plan.kept.emplace_back(image, "pinned — this machine's default sandbox image or the proxy sidecar's");
            continue;
        }
        const uint64_t idle = sweep_since(now, row.lastUsedMs);
        if (idle >= retention_ms) {
            plan.due.push_back(image);
            continue;
        }
        plan.kept.emplace_back(image, fmt::format("last used {}d ago, retention is {}d", idle / kSandboxDayMs,
                                                  retention_ms / kSandboxDayMs));
    }
    return plan;
}

std::string sandbox_reap_summary(const SweepOutcome& outcome) {
    std::string line = fmt::format("removed {} · kept {}", outcome.removed.size(), outcome.kept.size());
    if (!outcome.removed.empty()) {
        std::vector<std::string> names;
        for (const auto& [name, why] : outcome.removed) names.push_back(name);
        line += fmt::format(" — removed: {}", fmt::join(names, ", "));
    }
    for (const auto& [name, why] : outcome.refused) line += fmt::format(" — REFUSED {}: {}", name, why);
    return line;
}

asio::awaitable<SweepOutcome> sandbox_images_reap(SweepPlan plan, SandboxImagesLedger seen, uint64_t retention_ms) {
    SweepOutcome out;
    out.kept = std::move(plan.kept);
    std::vector<std::string> gone;
    for (const std::string& image : plan.due) {
        // The ledger names what session settings asked for; a reference that reads as an option
        // would change what `image rm` does, so it is never passed.
        if (image.starts_with('-')) {
            out.refused.emplace_back(image, "not an image reference — it would be read as an option of `image rm`");
            continue;
        }
        std::vector<std::string> args{"image", "rm", image};
        auto run = co_await docker_output(std::move(args));
        if (!run) {
            out.refused.emplace_back(image, run.error().message);
            continue;
        }
        if (run->success) {
            out.removed.emplace_back(image, fmt::format("unused for over {}d, pulled by this daemon",
                                                        retention_ms / kSandboxDayMs));
            gone.push_back(image);
            continue;
        }
        std::string detail = command_failure_detail(run->err);
        const std::string lower = to_lower_ascii(detail);
        // Docker says "No such image"; podman says "image not known". Either way the row is stale.
        if (lower.find("no such image") != std::string::npos || lower.find("image not known") != std::string::npos) {
            out.removed.emplace_back(image, "already absent — the ledger row was stale and has been dropped");
            gone.push_back(image);
            continue;
        }
        out.refused.emplace_back(image, std::move(detail));
    }
    if (!gone.empty()) {
        auto drop = [&gone, &seen] { return sweep_rows_drop(gone, seen); };
        auto saved = co_await run_blocking(drop);
        if (!saved)
            log_line(fmt::format("[tarnkit:sandbox] reaped images but could not rewrite {} ({}) — the next reap will "
                                 "retry removals that already happened and report them as already-absent",
                                 sandbox_images_ledger_path().string(), saved.error().message));
    }
    co_return out;
}

asio::awaitable<SweepOutcome> sandbox_sweep_once(SweepSessions sessions, uint64_t now) {
    auto load = [] { return std::make_pair(sandbox_images_ledger(), pinned_images()); };
    auto [ledger, pinned] = co_await run_blocking(load);
    SweepPlan plan = sweep_plan(ledger, pinned, now, kImageRetentionMs);
    SweepOutcome out = co_await sandbox_images_reap(std::move(plan), std::move(ledger), kImageRetentionMs);
    SweepOutcome scratch;
    auto sweep = [&sessions, now, &scratch] { sweep_scratch(sessions, now, scratch); };
    co_await run_blocking(sweep);
    out.removed.insert(out.removed.end(), scratch.removed.begin(), scratch.removed.end());
    out.kept.insert(out.kept.end(), scratch.kept.begin(), scratch.kept.end());
    out.refused.insert(out.refused.end(), scratch.refused.begin(), scratch.refused.end());
    if (!out.removed.empty() || !out.refused.empty())
        log_line(terminal_safe(fmt::format("[tarnkit:sandbox] docker lifetime sweep: {}", sandbox_reap_summary(out))));
    co_return out;
}

asio::awaitable<void> sandbox_image_reap(std::function<SweepSessions()> sessions) {
    // Like an interval whose first, immediate tick is spent: the first sweep an hour after the start.
    const auto period = test_period("TARN_SANDBOX_SWEEP_MS", kSweepInterval);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += period;
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        SweepSessions known;
        if (sessions) known = sessions();
        const uint64_t at = now_ms();
        (void)co_await sandbox_sweep_once(std::move(known), at);
        // A relay whose session is gone (a start killed between its relay and its container) and
        // a sidecar no relay names any more: this process's live starts hold their own.
        std::string routes;
        const auto swept = co_await sandbox_routes_sweep(std::chrono::seconds(0));
        for (const auto& name : swept) routes += (routes.empty() ? "" : " ") + name;
        if (!routes.empty())
            log_line(fmt::format("[tarnkit:sandbox] docker lifetime sweep: removed the relays and sidecars of sessions "
                                 "that are gone: {}",
                                 routes));
        // A sweep that overran its hour starts the next one at once, not a burst of them.
        next = std::max(next, std::chrono::steady_clock::now() - period);
    }
}

}  // namespace tarn::hosting
