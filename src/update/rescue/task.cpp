/*
 * Runs the daemon's recurring maintenance as one sequence of awaited steps. `update_loop` keeps
 * the beat and gives each `update_pass` its time, and the pass uses that one time for every step.
 * Steps hand results on through files under `home`: the update check records its outcome there,
 * and `auto_apply` reads that record back, not the value the pass logs. The two refresh steps
 * return nothing on success or a text saying why they were skipped, which the pass logs before
 * going on. Ledger and console caches are replaced by rename, through one shared helper.
 */
#include "update/rescue/task.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/config.hpp"
#include "foundation/console.hpp"
#include "foundation/http/client.hpp"
#include "foundation/incident.hpp"
#include "foundation/host/pressure.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"
#include "update/policy/approval.hpp"
#include "update/policy/check.hpp"
#include "update/policy/settings.hpp"
#include "update/rescue/door.hpp"
#include "update/policy/state.hpp"

namespace tarn::update {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Two hours in seconds, added to the current time when the deadline file turns out to be gone on
// the second read.
constexpr int64_t kNewDeadlineSecs = 7'200;
// Used only in the wording of a message. The real beat is `kUpdatePassInterval` (1800 s, the same
// 30 minutes), so change both together.
constexpr int kRetryMinutes = 30;

// The result has two layers: the read itself can fail, or it can succeed with no content. Both,
// and text that is not a decimal number, come back as no deadline, which callers treat as not
// expired.
std::optional<uint64_t> rescue_deadline_read(const fs::path& home) {
    auto text = plat::read_untrusted_file(rescue_expires_path(home), 64, true);
    if (!text || !*text) return std::nullopt;
    return parse_u64_decimal(trim(**text));
}

bool rescue_pid_alive(const fs::path& home) {
    auto text = plat::read_untrusted_file(rescue_pid_path(home), 64, true);
    if (!text || !*text) return false;
    auto pid = parse_u64_decimal(trim(**text));
    // The number comes from a file, so it is held to 1..2147483647 before it is used as a process
    // id. Zero, larger values and unparsable text all count as not alive.
    return pid && *pid > 0 && *pid <= 0x7fffffff && plat::process_alive(static_cast<int64_t>(*pid));
}

// `home` is taken by value because the coroutine suspends while it still needs the path. An
// always-on door is restarted when dead or expired; a window door is only ever stood down, never
// restarted.
asio::awaitable<void> rescue_upkeep(fs::path home, int64_t now_s) {
    std::error_code ec;
    const bool always_on = rescue_always_on(home);
    const bool pid_file = fs::exists(rescue_pid_path(home), ec);
    const bool running = pid_file && rescue_pid_alive(home);
    const auto deadline = rescue_deadline_read(home);
    // Without a readable deadline this is false. The comparison includes equality: a deadline of
    // 1000 is expired at second 1000, not at 1001.
    const bool expired = deadline && static_cast<uint64_t>(now_s) >= *deadline;
    if (always_on) {
        if (running && !expired) co_return;
        log_line(fmt::format("[rescue] always-on door: restarting — {}",
                             running ? "its access token is close to expiry" : "the rescue node is not running"));
        const RescueOutcome outcome = co_await rescue_command(home);
        log_line(fmt::format("[rescue] always-on door: {}", rescue_status_line(outcome)));
        co_return;
    }
    // This tests the pid file, not `running`: a file left behind by a dead process still leads to
    // `rescue_stop`.
    if (!expired || !pid_file) co_return;
    // A `tarn rescue` in another process may have changed the files since: read them again.
    auto text = plat::read_untrusted_file(rescue_expires_path(home), 64, true);
    if (!text || !*text) {
        (void)plat::write_private_file_atomic(rescue_expires_path(home), std::to_string(now_s + kNewDeadlineSecs));
        log_line(fmt::format("[rescue] a running rescue node had no deadline — gave it {}s", kNewDeadlineSecs));
        co_return;
    }
    auto again = parse_u64_decimal(trim(**text));
    // If the first read gave 1000 at second 1005 and another process has since written 8200, the
    // door was renewed and stays up. Passing this test also keeps the unsigned subtraction in the
    // log line below from wrapping.
    if (!again || static_cast<uint64_t>(now_s) < *again) co_return;
    log_line(fmt::format("[rescue] {} has outlived its window by {}s — standing it down. The daemon running this line "
                         "IS this machine's primary link, so the node it was insuring is no longer needed.",
                         rescue_node_name(rescue_machine_id(home)), static_cast<uint64_t>(now_s) - *again));
    co_await rescue_stop(home);
}

// Returns nothing when the cache was replaced, otherwise the reason it was not. The answer is
// parsed before anything is written, so a body without usable thresholds cannot overwrite an
// earlier good copy.
asio::awaitable<std::optional<std::string>> pressure_refresh(fs::path home) {
    const std::string url = console_endpoint("/machine/pressure-thresholds");
    auto answer = co_await json_request("GET", url, std::nullopt, std::nullopt);
    if (!answer) co_return fmt::format("{}: {}", url, answer.error().message);
    const PressureThresholds read = pressure_thresholds_load(json_compact(*answer), 0, {});
    if (read.source != ThresholdSource::Central) {
        std::string notes;
        for (const std::string& n : read.notes) notes += (notes.empty() ? "" : "; ") + n;
        co_return fmt::format("{} returned a body that set NO threshold field ({}) — cache left unchanged", url,
                              notes.empty() ? "no fields recognised" : notes);
    }
    // The console's answer is stored as received, not the parsed thresholds.
    if (auto w = console_cache_write(pressure_thresholds_path(home), *answer); !w) co_return w.error().message;
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> holds_refresh(fs::path home) {
    const std::string url = console_endpoint("/release/holds");
    auto answer = co_await json_request("GET", url, std::nullopt, std::nullopt);
    if (!answer) co_return fmt::format("{}: {}", url, answer.error().message);
    // The object test comes first, so the member lookup never runs on an array or a plain value.
    // What the `holds` entries contain is not examined here.
    if (!answer->is_object() || !json_arr(*answer, "holds"))
        co_return fmt::format("{} returned no `holds` array — cache left unchanged", url);
    if (auto w = console_cache_write(home / "release-holds.json", *answer); !w) co_return w.error().message;
    co_return std::nullopt;
}

// Acts on the recorded check: no offer ends quietly, a refused plan is logged with its reason, and
// an approved one is counted on disk before the upgrade starts. That order matters, because an
// upgrade that cuts this process short has still used up its attempt.
void auto_apply(const fs::path& home, const UpdatePolicy& policy, int64_t now_ms, int minute,
                const UpdateTaskHooks& hooks) {
    const ApplyView view = apply_view(home, read_update_check(home), policy, now_ms, minute);
    if (!view.offer) return;
    if (!view.plan.apply) {
        log_line(fmt::format("[tarnkit:update] not applying: {}", view.plan.reason));
        return;
    }
    const std::string& component = view.plan.component;
    const std::string& version = view.plan.version;
    std::vector<UpdateAttempt> attempts = view.attempts;
    update_attempt_count(attempts, component, version, now_ms);
    if (auto w = update_attempts_write(home, attempts); !w) {
        // An attempt the ledger cannot count would be retried every pass without bound.
        incident_record("update.attempt.unrecordable", IncidentSeverity::Broken,
                        fmt::format("[tarnkit:update] NOT applying {} {}: could not record the{}attempt ({}) — proceeding "
                                    "would retry it every {} min unbounded",
                                    component, version, std::string(34, ' '), w.error().message, kRetryMinutes));
        return;
    }
    const auto entry = std::ranges::find_if(
        attempts, [&](const UpdateAttempt& a) { return a.component == component && a.version == version; });
    // The entry is looked up again after counting because the trim to 50 entries may have dropped
    // it; 1 then stands in for the number shown.
    const uint32_t count = entry == attempts.end() ? 1 : entry->count;
    const std::string word = view.approval ? std::string(approval_state_word(*view.approval)) : std::string("?");
    log_line(fmt::format("[tarnkit:update] applying {} {} automatically{}(attempt {} of {}) — approved by: {}",
                         component, version, std::string(34, ' '), count, kMaxUpdateAttempts, word));
    // A process that supplies no starter takes the same failure path as a start that went wrong.
    // In both cases the attempt stays counted.
    Result<void> started = hooks.start_upgrade ? hooks.start_upgrade(version)
                                               : Result<void>(fail("no upgrade starter in this process"));
    if (!started)
        incident_record("update.apply.failed", IncidentSeverity::Warn,
                        fmt::format("[tarnkit:update] could not start the automatic upgrade to {}: {}{}(attempt {} is "
                                    "recorded; the next try backs off)",
                                    version, started.error().message, std::string(38, ' '), count));
}

// `bytes` to the temporary `tmp_name` beside `path`, then renamed over it; the directory is made
// first. Errors read "<path>: <why>".
Result<void> write_through(const fs::path& path, const std::string& tmp_name, std::string_view bytes) {
    const fs::path dir = path.parent_path();
    if (auto made = plat::create_missing_dirs(dir); !made) return failf("{}: {}", dir.string(), made.error().message);
    // The temporary sits in the target's own directory so the rename stays within one file system;
    // a reader then finds the old file or the new one, not half of one.
    const fs::path tmp = dir / tmp_name;
    if (auto w = plat::write_private_file(tmp, bytes); !w) return failf("{}: {}", tmp.string(), w.error().message);
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        // The removal has its own error code, so its result cannot replace the rename error
        // reported next.
        fs::remove(tmp, ignored);
        return failf("{}: {}", path.string(), ec.message());
    }
    return {};
}

}  // namespace

void update_attempt_count(std::vector<UpdateAttempt>& attempts, const std::string& component,
                          const std::string& version, int64_t now_ms) {
    // Component and version together are the key: the same version of another component gets its
    // own entry and its own count.
    auto it = std::ranges::find_if(
        attempts, [&](const UpdateAttempt& a) { return a.component == component && a.version == version; });
    if (it != attempts.end()) {
        it->count += 1;
        it->lastMs = now_ms;
    } else {
        attempts.push_back(UpdateAttempt{component, version, 1, now_ms});
    }
    // Entries are dropped from the front: with 51, one goes. A repeated attempt updates its entry
    // in place without moving it, so age here means when it was first added, not last tried.
    if (attempts.size() > kMaxAttemptEntries)
        attempts.erase(attempts.begin(), attempts.begin() + static_cast<ptrdiff_t>(attempts.size() - kMaxAttemptEntries));
}

Result<void> update_attempts_write(const fs::path& home, const std::vector<UpdateAttempt>& attempts) {
    return write_through(home / "update-attempts.json", "update-attempts.json.tmp", json_pretty(attempts_json(attempts)));
}

Result<void> console_cache_write(const fs::path& path, const Json& answer) {
    fs::path tmp = path.filename();
    // Replaces the extension instead of appending to it: `release-holds.json` becomes
    // `release-holds.json.tmp`.
    tmp.replace_extension(".json.tmp");
    return write_through(path, tmp.string(), json_pretty(answer) + "\n");
}

asio::awaitable<void> update_pass(fs::path home, int64_t now_ms, UpdateTaskHooks hooks) {
    const int64_t now_s = now_ms / 1000;
    co_await rescue_upkeep(home, now_s);
    if (auto skipped = co_await pressure_refresh(home))
        log_line(fmt::format("[tarnkit:pressure] threshold refresh skipped — {}", *skipped));
    if (auto skipped = co_await holds_refresh(home))
        log_line(fmt::format("[tarnkit:update] release-hold refresh skipped — {}", *skipped));
    // The daemon passes neither a catalog source nor a serving build, unlike `tarn self check`,
    // which passes its own.
    const UpdateCheckOutcome checked = co_await update_check(std::nullopt, std::nullopt, home, now_ms);
    if (checked.kind == CheckKind::checked)
        log_line(fmt::format("[tarnkit:update] catalog v{} checked", checked.catalog_version));
    else
        log_line(fmt::format("[tarnkit:update] check state: {}", check_state_word(checked.kind)));
    const UpdatePolicy policy = read_update_policy(home);
    const int minute = minute_of_day(now_ms, local_utc_offset_minutes());
    // The apply plan may ask git about the build's lineage: not on a thread that serves connections.
    Json state = co_await run_blocking([&] { return update_state(home, policy, now_ms, minute); });
    if (hooks.publish) hooks.publish(state);
    co_await run_blocking([&] { auto_apply(home, policy, now_ms, minute, hooks); });
}

asio::awaitable<void> update_loop(UpdateTaskHooks hooks) {
    const fs::path home = home_dir();
    const auto interval = test_period("TARN_TEST_UPDATE_PASS_MS", kUpdatePassInterval);
    // Passes keep to a fixed beat from the start; one that overruns the beat skips the ticks it
    // missed rather than running again at once.
    auto tick = std::chrono::steady_clock::now();
    for (;;) {
        co_await update_pass(home, static_cast<int64_t>(tarn::now_ms()), hooks);
        const auto now = std::chrono::steady_clock::now();
        tick += interval;
        // With a beat of 1800 s, a pass ending at second 4000 finds the tick at 1800. The overrun
        // of 2200 holds one whole beat, so two are added: the next pass is due at 5400, after a
        // sleep of 1400. The extra beat also keeps the sleep above zero when tick and now are
        // equal.
        if (tick <= now) tick += ((now - tick) / interval + 1) * interval;
        co_await sleep_for(tick - now);
    }
}

}  // namespace tarn::update
