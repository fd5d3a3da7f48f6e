#include "daemon/life/supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "daemon/life/companion.hpp"
#include "daemon/life/markers.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "update/upgrade/intent.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr size_t kDescendantCap = 256;
constexpr int kDescendantLevels = 8;

void say(const std::string& text) { std::fprintf(stderr, "[tarnkit-supervisor] %s\n", text.c_str()); }

uint64_t now_secs() { return uint64_t(std::max<int64_t>(unix_now_secs(), 0)); }

std::string pid_list(const std::vector<int32_t>& pids) {
    std::string out = "[";
    for (size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
    return out + "]";
}

int64_t whole_secs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The delay in seconds, halves rounded away from zero.
int64_t rounded_secs(std::chrono::milliseconds d) { return (d.count() + 500) / 1000; }

std::string outcome_name(const Result<plat::PgroupSignal>& o) {
    if (!o) return "NotRunning";
    switch (*o) {
        case plat::PgroupSignal::Signalled: return "Requested";
        case plat::PgroupSignal::Killed: return "Forced";
        case plat::PgroupSignal::Gone: return "NotRunning";
    }
    return "NotRunning";
}

enum class StopReason { Signal, StopMarker, CreatorGone, Exited };

struct Supervisor {
    SupervisorConfig cfg;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    uint32_t own_pid = uint32_t(::getpid());

    bool flagged() const { return stop_flag->load(); }
    bool marker_stops() const { return stop_marker_says_stop(cfg.stop_marker, now_secs()); }

    // Waits `delay`, checking the flag and the marker every poll; true when one of them stopped it.
    asio::awaitable<bool> wait_backoff(std::chrono::milliseconds delay) const {
        const auto deadline = Clock::now() + delay;
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) co_return false;
            if (flagged() || marker_stops()) co_return true;
            co_await sleep_for(std::min<Clock::duration>(deadline - now, cfg.poll_interval));
        }
    }

    // True once the child has ended within `limit` (an unreadable status counts as ended).
    asio::awaitable<bool> wait_child_exit(plat::Child& child, std::chrono::milliseconds limit) const {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (plat::try_wait(child)) co_return true;
            if (Clock::now() >= deadline) co_return false;
            co_await sleep_for(cfg.poll_interval);
        }
    }

    Result<plat::Child> spawn_child() const {
        plat::SpawnOptions o;
        o.argv.push_back(cfg.exe);
        o.argv.insert(o.argv.end(), cfg.child_args.begin(), cfg.child_args.end());
        o.env["TARNKIT_SUPERVISED"] = "1";
        o.new_process_group = true;
        return spawn_into_log(cfg.log_path, std::move(o));
    }

    void write_creator_gone(std::string_view tail) const {
        if (auto w = stop_marker_write(cfg.stop_marker, "creator-gone\n"); !w)
            say(fmt::format("could not write the stop marker at {} ({}) — {}", cfg.stop_marker.string(),
                            w.error().message, tail));
    }

    asio::awaitable<void> reap_orphans() const {
        std::vector<int32_t> candidates;
        for (int32_t pid : plat::marked_pids(kSupervisedChildWord)) {
            if (pid < 1 || uint32_t(pid) == own_pid || plat::parent_pid(pid) == int32_t(own_pid)) continue;
            candidates.push_back(pid);
        }
        if (candidates.empty()) co_return;
        int32_t recorded = 0;
        if (auto text = plat::read_private_file(cfg.home / "daemon.pid"); text && *text) {
            if (auto v = parse_u64_decimal(trim(**text)); v && *v >= 1 && *v <= INT32_MAX) recorded = int32_t(*v);
        }
        auto lines = plat::command_lines_by_pid(candidates);
        auto kept = orphans_choose(candidates, lines, recorded, supervised_child_arg(cfg.home));
        if (kept.empty()) co_return;
        say(fmt::format("reaping {} orphaned daemon(s): {}", kept.size(), pid_list(kept)));
        std::vector<uint32_t> pids(kept.begin(), kept.end());
        co_await stop_pids(std::move(pids), 3s);
    }

    // Stops the child after `reason`; returns once it is gone.
    asio::awaitable<void> stop_child(plat::Child& child, StopReason reason) const {
        const pid_t p = child.pid;
        // A child that has already ended (a stop raced its exit) needs no asking.
        if (plat::try_wait(child)) co_return;
        if (reason != StopReason::StopMarker) {
            say(fmt::format("stop signal — asking daemon (pid {}) to shut down gracefully", p));
            (void)plat::pgroup_interrupt(p);
        }
        if (co_await wait_child_exit(child, cfg.stop_grace)) co_return;
        say(fmt::format("daemon (pid {}) did not exit within {}s of the stop — asking again. Work in flight in its "
                        "sessions may be lost; the next daemon re-drives any interrupted turn.",
                        p, whole_secs(cfg.stop_grace)));
        const std::string outcome = outcome_name(plat::pgroup_interrupt(p));
        if (co_await wait_child_exit(child, std::min<std::chrono::milliseconds>(cfg.stop_grace, 5s))) co_return;
        say(fmt::format("daemon (pid {}) survived the stop ({}) — killing it outright", p, outcome));
        (void)plat::send_signal(child, SIGKILL);
        (void)co_await plat::async_wait(child);
    }

    asio::awaitable<void> run_loop() const {
        uint32_t failures = 0;
        for (;;) {
            if (flagged()) co_return;

            update::restore_leftovers_sweep(cfg.home);
            // Another home's swap of the file this one runs, past its deadline unproven.
            {
                std::string program = cfg.exe;
                if (constexpr std::string_view gone = " (deleted)"; program.ends_with(gone))
                    program.resize(program.size() - gone.size());
                (void)update::target_finalize_intent(cfg.home, program, now_secs());
            }
            if (auto intent = update::parse_upgrade_intent(cfg.home);
                intent && update::upgrade_intent_expired(intent->deadline, now_secs())) {
                say("an upgrade passed its deadline without proving itself — restoring the known-good binary before "
                    "the next start");
                (void)update::boot_finalize_intent(cfg.home);
            }
            (void)update::finish_retired_intent(cfg.home);

            if (creator_lease_unheld(cfg.home)) {
                say("the creator that asked for this daemon is gone (its creator.lease is unheld) — not spawning a "
                    "child (#0502)");
                write_creator_gone("stopping anyway; the unheld lease is the reason and it is still readable");
                co_return;
            }

#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer (test) build only: a supervisor held between its checks and its child's
            // start, so that the tests can send a stop into that moment. The stop's signal ends the
            // hold, so a long hold always has the stop inside it however slowly the test gets there.
            // The marker the stop writes first does not: a supervisor that left on it could meet the
            // signal in the last moments of its exit, past its handlers.
            if (auto ms = parse_u64_decimal(env_var("TARN_TEST_SUPERVISOR_SPAWN_DELAY_MS").value_or(""));
                ms && *ms <= 60'000) {
                const auto until = Clock::now() + std::chrono::milliseconds(*ms);
                while (!flagged() && Clock::now() < until) co_await sleep_for(cfg.poll_interval);
            }
#endif
            // A stop asked for while this pass looked at the rest starts no child it would only end:
            // one started now would first take the whole of its grace to drain.
            if (flagged() || marker_stops()) co_return;
            const auto spawned_at = Clock::now();
            auto spawned = spawn_child();
            if (!spawned) {
                say(fmt::format("failed to spawn daemon: {}", spawned.error().message));
                if (co_await wait_backoff(restart_backoff(cfg.restart_base, failures))) co_return;
                if (failures < UINT32_MAX) ++failures;
                continue;
            }
            plat::Child child = std::move(*spawned);

            StopReason reason = StopReason::Exited;
            auto next_log_check = spawned_at + cfg.log_check;
            for (;;) {
                if (flagged()) {
                    reason = StopReason::Signal;
                    break;
                }
                if (Clock::now() >= next_log_check) {
                    roll_log_in_use(cfg.log_path);
                    next_log_check = Clock::now() + cfg.log_check;
                }
                if (marker_stops()) {
                    reason = StopReason::StopMarker;
                    break;
                }
                if (creator_lease_unheld(cfg.home)) {
                    reason = StopReason::CreatorGone;
                    break;
                }
                if (plat::try_wait(child)) break;
                co_await sleep_for(cfg.poll_interval);
            }
            const auto uptime = Clock::now() - spawned_at;

            if (reason == StopReason::Exited) {
                if (flagged() || marker_stops()) co_return;
                const auto delay = restart_delay_after(uptime, cfg.stable_uptime, cfg.restart_base, failures);
                say(restart_line("daemon", uptime, delay));
                if (co_await wait_backoff(delay)) co_return;
                continue;
            }
            if (reason == StopReason::CreatorGone) {
                say("the creator that asked for this daemon is gone (its creator.lease is unheld) — stopping instead "
                    "of respawning (#0502)");
                write_creator_gone(
                    "this daemon is still stopping and the unheld lease will stop the next one too, but the companion "
                    "may have to be ended by the stop flag alone");
            }
            co_await stop_child(child, reason);
            co_return;
        }
    }
};

asio::awaitable<void> loop_then_stop(const Supervisor& s) {
    co_await s.run_loop();
    s.stop_flag->store(true);
}

bool none_alive(const std::vector<uint32_t>& pids) {
    return std::none_of(pids.begin(), pids.end(), [](uint32_t p) { return plat::process_alive(p); });
}

// Polls every 50 ms, limit / 50 ms passes (at least one), then looks once more.
asio::awaitable<bool> poll_gone(const std::vector<uint32_t>& pids, std::chrono::milliseconds limit) {
    const int64_t passes = std::max<int64_t>(limit.count() / 50, 1);
    for (int64_t i = 0; i < passes; ++i) {
        if (none_alive(pids)) co_return true;
        co_await sleep_for(50ms);
    }
    co_return none_alive(pids);
}

// Read before main runs, while the process is surely still its starter's child.
const pid_t g_birth_parent = ::getppid();

asio::awaitable<void> watch_parent(pid_t parent) {
    bool said = false;
    for (;;) {
        co_await sleep_for(5s);
        if (::getppid() == parent && plat::process_alive(parent)) continue;
        if (!said) std::fprintf(stderr, "[tarnkit] supervisor died — self-stopping\n");
        said = true;
        // Before the endpoint is bound the request finds nobody: ask again at the next tick.
        if (co_await control_send(ControlRequest("stop"))) co_return;
    }
}

}  // namespace

void supervised_watchdog_start() {
    if (!opt_str_is_one(env_var("TARNKIT_SUPERVISED"))) return;
    // The parent this process was born to, not the one it has now: a supervisor that died while
    // the daemon still started (the binary install alone can take seconds) has already handed it
    // to another parent, and that daemon must stop too.
    const pid_t parent = g_birth_parent;
    if (parent <= 1) return;
    asio::co_spawn(runtime().io(), watch_parent(parent), asio::detached);
}

Result<plat::Child> spawn_into_log(const fs::path& log_path, plat::SpawnOptions o) {
    roll_log_at_start(log_path);
    auto fd = daemon_log_open(log_path);
    if (!fd) return fail(fd.error());
    plat::UniqueFd log(*fd);
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::file;
    o.err = plat::Stdio::file;
    o.files[1] = log.get();
    o.files[2] = log.get();
    return plat::spawn(o);
}

std::chrono::milliseconds restart_delay_after(Clock::duration uptime, std::chrono::milliseconds stable,
                                              std::chrono::milliseconds base, uint32_t& attempt) {
    if (uptime > stable) attempt = 0;
    else if (attempt < UINT32_MAX) ++attempt;
    return restart_backoff(base, attempt);
}

std::string restart_line(std::string_view what, Clock::duration uptime, std::chrono::milliseconds delay) {
    return fmt::format("{} exited (uptime {}s) — restarting in {}s", what, whole_secs(uptime), rounded_secs(delay));
}

Result<SupervisorConfig> supervisor_config(const fs::path& home) {
    auto exe = plat::own_executable();
    if (!exe) return fail("cannot find the path of this program (/proc/self/exe)");
    SupervisorConfig cfg;
    cfg.home = home;
    cfg.pid_file = supervisor_pid_path(home);
    cfg.stop_marker = daemon_stop_path(home);
    cfg.log_path = home / "daemon.log";
    cfg.exe = *exe;
    cfg.child_args = {"__daemon_serve", supervised_child_arg(home)};
    return cfg;
}

asio::awaitable<Result<void>> run_supervisor(SupervisorConfig cfg, std::shared_ptr<std::atomic<bool>> stop_flag) {
    Supervisor s{std::move(cfg), std::move(stop_flag)};

    auto lock = supervisor_pid_lock(s.cfg.pid_file, s.own_pid);
    if (lock && lock->kind == PidLockOutcome::Kind::StaleRemoved) lock = supervisor_pid_lock(s.cfg.pid_file, s.own_pid);
    if (!lock) co_return fail(lock.error());
    if (lock->kind != PidLockOutcome::Kind::Acquired) {
        say(fmt::format("another supervisor already running (pid {}) — exiting", lock->pid));
        co_return Result<void>{};
    }

    if (!opt_str_is_one(env_var("TARNKIT_SKIP_ORPHAN_SCAN"))) co_await s.reap_orphans();
    remove_file_quiet(s.cfg.stop_marker);
    // The companion runs beside the daemon loop; when the loop ends the flag ends the companion too,
    // and the supervisor returns only once it is stopped.
    CompanionConfig companion;
    companion.home = s.cfg.home;
    companion.exe = s.cfg.exe;
    companion.log_path = s.cfg.log_path;
    companion.stop_marker = s.cfg.stop_marker;
    companion.poll_interval = s.cfg.poll_interval;
    companion.restart_base = s.cfg.restart_base;
    companion.stable_uptime = s.cfg.stable_uptime;
    companion.log_check = s.cfg.log_check;
    co_await (loop_then_stop(s) && companion_supervisor(std::move(companion), s.stop_flag));

    supervisor_pid_release(s.cfg.pid_file, s.own_pid);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> supervise_command(std::vector<std::string>) {
    auto cfg = supervisor_config(home_dir());
    if (!cfg) co_return fail(cfg.error());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Caught before the pid file names this supervisor: a stop that finds the file may signal it
    // at once, even while the first child is being started. (The executor is fetched on a line of
    // its own: g++ 12 mishandles a temporary in a full expression that also holds a co_await.)
    const auto ex = co_await asio::this_coro::executor;
    plat::interrupt_watch_start(ex, [flag](int) { flag->store(true); });
    co_return co_await run_supervisor(std::move(*cfg), flag);
}

std::vector<int32_t> orphans_choose(const std::vector<int32_t>& candidates,
                                    const std::map<int32_t, std::string>& command_lines, int32_t recorded,
                                    const std::string& wanted_word) {
    const std::string prefix = fmt::format("{}=", kSupervisedChildWord);
    std::vector<int32_t> kept;
    for (int32_t pid : candidates) {
        auto it = command_lines.find(pid);
        const std::string* line = it == command_lines.end() ? nullptr : &it->second;
        if (line && contains_word(*line, wanted_word)) {
            kept.push_back(pid);
            continue;
        }
        if (recorded < 1 || pid != recorded) continue;
        bool names_other = false;
        if (line) {
            std::string_view rest = *line;
            while (!rest.empty() && !names_other) {
                size_t start = rest.find_first_not_of(" \t\n\r\f\v");
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                size_t end = rest.find_first_of(" \t\n\r\f\v");
                names_other = rest.substr(0, end).starts_with(prefix);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
            }
        }
        if (!names_other) kept.push_back(pid);
    }
    return kept;
}

asio::awaitable<bool> stop_pids(std::vector<uint32_t> pids, std::chrono::milliseconds grace) {
    if (pids.empty()) co_return true;
    for (uint32_t p : pids) (void)plat::pgroup_interrupt(p);
    if (co_await poll_gone(pids, grace)) co_return true;
    for (uint32_t p : pids) {
        if (plat::process_alive(p)) (void)plat::process_kill(p);
    }
    co_return co_await poll_gone(pids, 2s);
}

std::vector<uint32_t> collect_descendants_with(uint32_t root, const SnapshotFn& snapshot) {
    std::vector<uint32_t> found;
    std::vector<uint32_t> level{root};
    for (int depth = 0; depth < kDescendantLevels && !level.empty(); ++depth) {
        std::vector<uint32_t> next;
        for (uint32_t parent : level) {
            auto snap = snapshot();
            if (!snap) {
                std::fprintf(stderr, "[quarn-supervisor] could not list children of %u; stopping only what was found\n",
                             parent);
                return found;
            }
            for (const plat::ProcessPair& p : *snap) {
                const uint32_t pid = uint32_t(p.pid);
                if (p.pid < 1 || uint32_t(p.ppid) != parent || pid == parent || pid == root) continue;
                if (std::find(found.begin(), found.end(), pid) != found.end()) continue;
                found.push_back(pid);
                next.push_back(pid);
            }
            if (found.size() >= kDescendantCap) {
                std::fprintf(stderr, "[quarn-supervisor] pid %u has more than %zu descendants; stopping the first %zu\n",
                             root, kDescendantCap, kDescendantCap);
                found.resize(kDescendantCap);
                return found;
            }
        }
        level = std::move(next);
    }
    return found;
}

asio::awaitable<std::vector<uint32_t>> collect_descendants(uint32_t root) {
    co_return co_await run_blocking([root] { return collect_descendants_with(root, plat::process_snapshot); });
}

}  // namespace tarn::daemon
