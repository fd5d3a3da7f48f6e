#include "update/upgrade/pipeline.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "update/helpers.hpp"
#include "session/agent/claims.hpp"
#include "update/upgrade/casualties.hpp"
#include "update/upgrade/intent.hpp"
#include "update/policy/lineage.hpp"
#include "update/upgrade/preflight.hpp"
#include "update/upgrade/probe.hpp"
#include "update/rescue/door.hpp"
#include "update/policy/status.hpp"
#include "update/upgrade/swapops.hpp"
#include "update/upgrade/teststop.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPipelineLockMax = 64;

SwapOutcome pipeline_aborted(std::string reason) {
    SwapOutcome o;
    o.kind = SwapOutcome::Kind::Aborted;
    o.reason = std::move(reason);
    return o;
}

void pipeline_progress(const ProgressFn& progress, std::string_view phase, std::string_view version) {
    if (progress) progress(phase, version);
}

// The lock that keeps two upgrades of one home apart, with the holder's pid written in it.
struct PipelineLock {
    int fd = -1;
    ~PipelineLock() {
        if (fd >= 0) ::close(fd);
    }
};

// Takes the lock; the refusal naming the holder when another run has it.
Result<void> pipeline_lock_take(const fs::path& home, PipelineLock& lock) {
    std::error_code ec;
    fs::create_directories(home, ec);
    const fs::path path = home / "upgrade.lock";
    lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock.fd < 0) return failf("cannot open {}: {}", path.string(), std::strerror(errno));
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        auto text = plat::read_untrusted_file(path, kPipelineLockMax, true);
        const std::string holder = text && *text ? std::string(trim(**text)) : std::string("unknown");
        return failf("another upgrade of this home is running (pid {})", holder.empty() ? "unknown" : holder);
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(lock.fd, 0) == 0) (void)!::pwrite(lock.fd, pid.data(), pid.size(), 0);
    return {};
}

std::string pipeline_cgroup_line() {
    if (env_var("TARN_CGROUP_ESCAPED"))
        return "[selfupgrade] cgroup: already inside the transient unit this process exec'd itself into "
               "($TARN_CGROUP_ESCAPED=1)";
    const std::string unit = cgroup_service_unit();
    if (!unit.ends_with(".service") || unit.starts_with("user@"))
        return fmt::format("[selfupgrade] cgroup: not inside a service cgroup ({})", unit);
    return fmt::format("[selfupgrade] cgroup: inside {}, but this home's daemon is not service-supervised: the restart "
                       "ahead is a SIGTERM to one supervisor and reaches no cgroup. Escaping here would put the daemon "
                       "we are about to start inside a --collect unit that outlives neither",
                       unit);
}

void pipeline_stale_escapes(const fs::path& home) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / "upgrade", ec)) {
        if (entry.path().extension() != ".env") continue;
        std::error_code rm;
        fs::remove(entry.path(), rm);
        if (rm) log_line(fmt::format("[cgescape] could not remove {}: {}", entry.path().string(), rm.message()));
    }
}

// The session this command runs inside, when the restart would stop it.
boost::asio::awaitable<std::optional<std::string>> pipeline_own_session_doomed(fs::path endpoint, fs::path home) {
    if (env_var("TARN_SESSION_ESCAPED")) co_return std::nullopt;
    const std::string own = env_var("TARNKIT_SESSION_ID").value_or("");
    if (own.empty()) co_return std::nullopt;
    const std::optional<int64_t> daemon = co_await running_daemon_pid_future(endpoint);
    if (!daemon || *daemon < 1) co_return std::nullopt;
    const std::vector<ProcessEdge> table = process_table();
    const std::vector<int32_t> below = process_descendants(static_cast<int32_t>(*daemon), table);
    const std::set<int32_t> pids(below.begin(), below.end());
    for (const std::string& sid : claims_of_descendants(claims_list(home), static_cast<uint32_t>(*daemon), pids))
        if (sid == own) co_return own;
    co_return std::nullopt;
}

bool pipeline_same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    fs::path pa = fs::canonical(a.parent_path().empty() ? "." : a.parent_path(), ec);
    if (ec) pa = a.parent_path();
    fs::path pb = fs::canonical(b.parent_path().empty() ? "." : b.parent_path(), ec);
    if (ec) pb = b.parent_path();
    return pa / a.filename() == pb / b.filename();
}

bool pipeline_same_build(std::string_view reported, std::string_view commit) {
    return reported == commit || commits_match(reported, commit);
}

// Why the upgrade must not go on from `ctx`: the install target no longer reports the build it
// started from (another upgrade or swap replaced it while this one read the manifest or
// downloaded), so the backup would name other bytes for that build and the rollback would restore
// them. Nothing when it still reports it.
boost::asio::awaitable<std::optional<std::string>> pipeline_moved_on(const UpgradeContext& ctx) {
    auto line = co_await binary_version_line(ctx.install_target);
    if (!line)
        co_return fmt::format("cannot ask {} which build it is ({}), so nothing proves it is still {}, the build this "
                           "upgrade started from",
                           ctx.install_target.string(), line.error().message, commit_short12(ctx.running_commit));
    const std::optional<std::string> commit = version_line_commit(*line);
    if (commit && pipeline_same_build(*commit, ctx.running_commit)) co_return std::nullopt;
    co_return fmt::format("{} now reports '{}', not {} — the build this upgrade started from. Another upgrade or swap "
                       "replaced it meanwhile; nothing was changed. Run the upgrade again to start from what is "
                       "installed.",
                       ctx.install_target.string(), terminal_safe(*line), commit_short12(ctx.running_commit));
}

// The known-good copy of `binary`, named for the build its bytes report: the copy is made to one
// temporary name beside the backups, asked for its `--version`, and renamed to ".bak-<commit>"
// only then (over an existing copy, which may share its inode with a binary that runs). The
// install target must report `commit`; another target (the boot resolver's copy) may hold
// another build, which is kept under its own name. Nothing is left behind on any error.
boost::asio::awaitable<Result<fs::path>> pipeline_backup(fs::path binary, std::string commit, bool must_be_commit) {
    const fs::path dir = binary.parent_path();
    const std::string name = binary.filename().empty() ? std::string("tarn") : binary.filename().string();
    // What a run of an earlier build left under its per-process names.
    sweep_dead_pid_entries(dir.empty() ? fs::path(".") : dir, name + ".bak-" + commit_short12(commit) + ".tmp-");
    const fs::path tmp = dir / (name + ".bak.upgrade-tmp");
    if (auto r = copy_to_temporary(binary, tmp, 0755); !r) co_return fail(r.error());
    auto drop = [&](Error e) -> Result<fs::path> {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(std::move(e));
    };
    auto line = co_await binary_version_line(tmp);
    if (!line)
        co_return drop(Error(fmt::format("cannot ask the copy of {} which build it is: {}", binary.string(),
                                         line.error().message)));
    const std::optional<std::string> reported = version_line_commit(*line);
    fs::path backup;
    if (reported && pipeline_same_build(*reported, commit))
        backup = backup_path_for(binary, commit);
    else if (reported && !must_be_commit && commit_known(*reported))
        backup = backup_path_for(binary, *reported);
    else
        co_return drop(Error(fmt::format("refusing to keep a copy of {} as the known-good {}: its bytes report '{}'",
                                         binary.string(), commit_short12(commit), terminal_safe(*line))));
    if (std::error_code ec = rename_path(tmp, backup))
        co_return drop(Error(fmt::format("{}: {}", backup.string(), ec.message())));
    flush_directory(dir);
    co_return backup;
}

struct PipelineRollback {
    CommitProbe probe;
    std::string health;
};

// Puts the known-good binaries back and restarts on them; an error only for a failed reinstall.
boost::asio::awaitable<Result<PipelineRollback>> pipeline_roll_back(const UpgradeContext& ctx,
                                                                    const std::vector<KnownGoodCopy>& copies) {
    auto restarted = co_await daemon_roll_back_and_restart(ctx.install_target, ctx.state_dir, copies);
    if (!restarted) co_return fail(restarted.error());
    test_stop_point(ctx.state_dir, "rollback-restart");
    PipelineRollback out;
    if (!*restarted) {
        log_line(fmt::format("[selfupgrade] the rollback restart itself failed: {}", restarted->error().message));
    } else {
        const fs::path endpoint = ctx.control_endpoint;
        const std::string want = ctx.running_commit;
        out.probe = co_await selfupgrade_expect_commit_default(endpoint, want);
    }
    out.health = daemon_answer_text(out.probe);
    log_line(fmt::format("[selfupgrade] post-rollback health: {}", out.health));
    co_return out;
}

boost::asio::awaitable<Result<SwapOutcome>> pipeline_run(fs::path staged, std::string target_commit,
                                                         std::string target_version, ProgressFn progress,
                                                         UpgradeContext ctx, std::vector<fs::path> targets) {
    const fs::path& home = ctx.state_dir;
    // The known-good copy is the last build that proved itself: never one still waiting to, from
    // this home's swap or another's of the same file.
    if (auto wait = upgrade_waits_for_proof(home, targets, now_ms() / 1000)) co_return pipeline_aborted(*wait);
    // Asked again under the lock: what was read before it (the running commit) may be stale.
    const std::optional<std::string> moved = co_await pipeline_moved_on(ctx);
    if (moved) co_return pipeline_aborted(*moved);
    // 1. Never backwards unless asked.
    if (!ctx.allow_downgrade) {
        const TargetLineage lineage = commit_lineage(target_commit, ctx.running_commit);
        if (lineage == TargetLineage::behind) {
            std::string why = backwards_refusal(ctx.running_commit, target_version, target_commit, lineage, false)
                                  .value_or(fmt::format("refusing to install {} — it is behind the build running "
                                                        "here ({})",
                                                        commit_short12(target_commit),
                                                        commit_short12(ctx.running_commit)));
            co_return pipeline_aborted(why + " Pass --allow-downgrade to roll back deliberately.");
        }
    }
    // 2–3.
    log_line(pipeline_cgroup_line());
    pipeline_stale_escapes(home);
    // 4. A command inside one of the sessions the restart stops would be stopped with it.
    if (auto sid = co_await pipeline_own_session_doomed(ctx.control_endpoint, home))
        co_return pipeline_aborted(fmt::format(
            "stage not reached: post-swap verification. {}. This process runs inside agent session {}, which this "
            "upgrade's restart stops, so continuing would leave the bytes installed with no daemon and no rescue node "
            "(#1325). Nothing has been staged, stopped or swapped — re-run it from a shell that is not an agent "
            "session, or from another machine with `tarn ssh`.",
            "leaving a drained session requires a unix platform", *sid));
    // 5.
    const CasualtyMap casualties = co_await casualty_map_build(ctx.control_endpoint, home);
    for (const std::string& line : casualty_warnings(casualties, env_var("TARNKIT_SESSION_ID").value_or("")))
        log_line(line);
    // 6.
    pipeline_progress(progress, "preflight", target_version);
    const fs::path preflight_base = "/tmp";
    const PreflightTimings preflight_timings;
    const PreflightVerdict verdict = co_await preflight_run(staged, target_commit, home, preflight_base, preflight_timings);
    const std::string verdict_line = preflight_outcome_line(verdict);
    log_line("[selfupgrade] " + verdict_line);
    if (verdict.kind == PreflightVerdict::Kind::Refused) co_return pipeline_aborted(verdict_line);
    // 7. Everything the machine may boot from gets a known-good copy first.
    const fs::path boot_target = targets.back();
    if (targets.size() > 1)
        log_line(fmt::format("[selfupgrade] the boot resolver execs {} but the install target is {} — writing the "
                             "candidate to BOTH, and arming the rollback on the one that boots",
                             targets[1].string(), targets[0].string()));
    std::vector<KnownGoodCopy> copies;
    for (const fs::path& t : targets) {
        const bool install_target = t == targets.front();
        auto backup = co_await pipeline_backup(t, ctx.running_commit, install_target);
        if (!backup) co_return fail(backup.error());
        copies.push_back({t, *backup});
    }
    test_stop_point(home, "backup");
    // 8. An unattended run has recorded its phases already; a finished one is replaced.
    std::optional<Json> record = read_upgrade_status(home);
    if (!record || upgrade_phase_terminal(json_str(*record, "phase").value_or("")))
        record = upgrade_status_record("started", std::nullopt, std::nullopt, std::nullopt,
                                       static_cast<int64_t>(now_ms()));
    (void)record_upgrade_status(home, upgrade_status_with_commits(*record, ctx.running_commit, target_commit),
                                "the upgrade's commits");
    test_stop_point(home, "status");
    // 9. A build that could not be proven needs a second way in before the daemon stops.
    const RescueOutcome rescue = co_await rescue_command(home);
    log_line("[selfupgrade] " + rescue_status_line(rescue));
    if (rescue.kind == RescueOutcome::Kind::NoSecondConnection) {
        if (verdict.kind == PreflightVerdict::Kind::CouldNotRun)
            co_return pipeline_aborted(fmt::format(
                "refusing to stop the daemon: no second connection to this machine ({}) AND the preflight could not "
                "prove the staged build serves. Nothing would prove the new build comes up, and nothing would get us "
                "back in if it did not. Retrying later.",
                rescue.text));
        log_line(fmt::format("[rescue] proceeding WITHOUT a second connection: {}. The preflight proved the staged "
                             "build serves, so the swap is covered by that plus the armed rollback — but if it fails "
                             "anyway, this box has no remote way back in.",
                             rescue.text));
    }
    // 10. Armed before the swap: from here on a crash is rolled back at boot.
    UpgradeIntent intent;
    intent.bin_path = boot_target.string();
    intent.known_good = copies.back().copy.string();
    intent.from_version = ctx.running_version;
    intent.to_version = target_version;
    intent.deadline = now_ms() / 1000 + kUpgradeIntentGraceSecs;
    intent.to_commit = target_commit;
    for (const KnownGoodCopy& c : copies) intent.targets.push_back({c.target.string(), c.copy.string()});
    // A rollback retired before this upgrade is history; left, an unfinished one would be finished
    // over this upgrade's targets.
    std::error_code retired_ec;
    fs::remove(upgrade_intent_expired_path(home), retired_ec);
    if (auto r = upgrade_intent_write(home, intent); !r) co_return fail(r.error());
    // Beside each target too, for every other home whose daemon runs it; without them nothing is
    // swapped, and so nothing stays armed.
    if (auto r = target_intents_write(home, intent); !r) {
        target_intents_remove(intent);
        std::error_code ec;
        fs::remove(upgrade_intent_path(home), ec);
        co_return fail(r.error());
    }
    test_stop_point(home, "intent");
    // 11.
    pipeline_progress(progress, "swapping", target_version);
    for (const fs::path& t : targets) {
        if (auto r = swap_binary_in_place(staged, t); !r) {
            // Nothing was replaced (the swap leaves its target whole on failure): the intent arms a
            // rollback of nothing, and left it would hold every later upgrade back for its proof.
            if (t == targets.front()) {
                if (auto armed = parse_upgrade_intent(home)) target_intents_remove(*armed);
                std::error_code ec;
                fs::remove(upgrade_intent_path(home), ec);
            }
            co_return fail(r.error());
        }
        if (t != targets.back()) test_stop_point(home, "swap-first");
    }
    test_stop_point(home, "swap");
    // 12.
    co_await drain_report(casualties, ctx.install_target, home);
    test_stop_point(home, "drain");
    // 13.
    pipeline_progress(progress, "restarting", target_version);
    std::string health;
    auto restarted = co_await daemon_restart_after_swap(ctx.install_target, home);
    test_stop_point(home, "restart");
    if (!restarted) {
        health = fmt::format("the restart itself failed: {}", restarted.error().message);
        log_line(fmt::format("[selfupgrade] post-swap health: {}", health));
    } else {
        const fs::path endpoint = ctx.control_endpoint;
        const std::string want = target_commit;
        const CommitProbe probe = co_await selfupgrade_expect_commit_default(endpoint, want);
        health = daemon_answer_text(probe);
        log_line(fmt::format("[selfupgrade] post-swap health: {}", health));
        test_stop_point(home, "verify");
        if (probe.kind == CommitProbe::Kind::Serving) {
            SwapOutcome live;
            live.kind = SwapOutcome::Kind::Live;
            live.commit = probe.commit;
            // 14.
            live.stubborn = co_await leftovers_stop(casualties, target_version, target_commit);
            if (rescue.kind == RescueOutcome::Kind::Present)
                log_line(fmt::format("[selfupgrade] upgrade OK and the rescue keplard is LEFT UP for up to 2h so this "
                                     "box stays reachable while its sessions are gone: tarn ssh {} \"<cmd>\" (it reaps "
                                     "itself; `tarn rescue stop` to take it down now)",
                                     rescue.text));
            co_return live;
        }
    }
    auto back = co_await pipeline_roll_back(ctx, copies);
    if (!back) co_return fail(back.error());
    SwapOutcome out;
    if (back->probe.kind == CommitProbe::Kind::Serving) {
        clear_upgrade_intent(home, true);
        co_await rescue_stop(home);
        out.kind = SwapOutcome::Kind::RolledBack;
        out.reason = fmt::format("target {} did not come up ({}); restored {}", commit_short12(target_commit), health,
                                 commit_short12(ctx.running_commit));
        co_return out;
    }
    if (rescue.kind == RescueOutcome::Kind::Present)
        log_line(fmt::format("[selfupgrade] the machine is DOWN but still reachable: tarn ssh {} \"<cmd>\" (rescue node "
                             "left running on purpose; `tarn rescue stop` once this box is fixed)",
                             rescue.text));
    out.kind = SwapOutcome::Kind::Down;
    out.reason = fmt::format("target {} did not come up ({}) AND rollback to {} did not either ({}); machine is down",
                             commit_short12(target_commit), health, commit_short12(ctx.running_commit), back->health);
    co_return out;
}

}  // namespace

std::vector<fs::path> upgrade_install_targets(const fs::path& install_target, const std::optional<fs::path>& boot) {
    std::vector<fs::path> out{install_target};
    if (boot && !pipeline_same_file(install_target, *boot)) out.push_back(*boot);
    return out;
}

std::vector<fs::path> upgrade_swap_targets(const fs::path& home, const fs::path& install_target) {
    return upgrade_install_targets(install_target, boot_script_binary(home));
}

std::string swap_terminal_line(const Result<SwapOutcome>& result) {
    if (!result) return fmt::format("[selfupgrade] terminal: FAILED — {}", result.error().message);
    const SwapOutcome& o = *result;
    switch (o.kind) {
    case SwapOutcome::Kind::Live:
        if (o.stubborn.empty()) return fmt::format("[selfupgrade] terminal: LIVE — {} is serving", commit_short12(o.commit));
        return fmt::format("[selfupgrade] terminal: LIVE — {} is serving, but {} process{} the outgoing daemon owned "
                           "survived SIGKILL: {}",
                           commit_short12(o.commit), o.stubborn.size(), o.stubborn.size() == 1 ? "" : "es",
                           pid_list_text(o.stubborn));
    case SwapOutcome::Kind::RolledBack: return fmt::format("[selfupgrade] terminal: ROLLED BACK — {}", o.reason);
    case SwapOutcome::Kind::Down: return fmt::format("[selfupgrade] terminal: DOWN — {}", o.reason);
    case SwapOutcome::Kind::Aborted: break;
    }
    return fmt::format("[selfupgrade] terminal: ABORTED — {}", o.reason);
}

boost::asio::awaitable<Result<SwapOutcome>> selfupgrade_swap(fs::path staged, std::string target_commit,
                                                             std::string target_version, ProgressFn progress,
                                                             UpgradeContext ctx) {
    PipelineLock lock;
    if (auto taken = pipeline_lock_take(ctx.state_dir, lock); !taken) {
        // The home belongs to the run that holds the lock: its `daemon.stop` is left alone.
        Result<SwapOutcome> refused = pipeline_aborted(taken.error().message);
        log_line(swap_terminal_line(refused));
        co_return refused;
    }
    const fs::path home = ctx.state_dir;
    // Then every file the swap writes: another home whose daemon runs one of them is kept out of
    // it, and whatever this run makes beside them is made under their locks. A folder where no
    // lock can be made (read-only) is refused here, before anything is made or stopped.
    std::vector<fs::path> targets = upgrade_swap_targets(home, ctx.install_target);
    auto target_locks = target_locks_take(targets);
    if (!target_locks) {
        Result<SwapOutcome> refused = pipeline_aborted(target_locks.error().message);
        log_line(swap_terminal_line(refused));
        co_return refused;
    }
    Result<SwapOutcome> result =
        co_await pipeline_run(std::move(staged), std::move(target_commit), std::move(target_version),
                              std::move(progress), std::move(ctx), std::move(targets));
    std::error_code ec;
    fs::remove(home / "daemon.stop", ec);
    log_line(swap_terminal_line(result));
    co_return result;
}

}  // namespace tarn::update
