#include "hosting/upgrade.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "hosting/config.hpp"
#include "hosting/helper/client.hpp"
#include "hosting/helper/homes.hpp"
#include "hosting/tenants/ops.hpp"
#include "hosting/tenants/file.hpp"
#include "platform/files.hpp"
#include "update/policy/status.hpp"
#include "update/upgrade/intent.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpgradeRepairCommand = "sudo tarn provider install-helper";

Result<fs::path> upgrade_running_program() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return path;
}

// The program file's SHA-256, read in pieces: a build is hundreds of megabytes.
Result<std::string> upgrade_program_digest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::error_code(errno, std::generic_category()).message());
    Sha256Stream sha;
    std::string chunk(1 << 20, '\0');
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        sha.update(std::string_view(chunk.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) return fail("read error");
    return sha.finish_hex();
}

// Whether the last self-upgrade of this state directory that was rolled back went to `version`:
// its retired intent names it as `to_version`.
bool upgrade_rolled_back_from(const fs::path& state_dir, std::string_view version) {
    auto text = plat::read_untrusted_file(update::upgrade_intent_expired_path(state_dir), 16 * 1024);
    if (!text || !*text) return false;
    std::optional<std::string> to;
    for (const auto& raw : split(**text, '\n')) {
        std::string_view line = raw;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("to_version=")) to = std::string(line.substr(11));
    }
    return to && *to == version;
}

}  // namespace

std::string hosted_plane_counts(const HostedPlaneResult& result) {
    return fmt::format("{} tenant(s) restarted, {} skipped, {} failed", result.restarted, result.skipped,
                       result.failures.size());
}

std::optional<HostedPlaneResult> hosted_plane_upgrade(const fs::path& state_dir) {
    const HostConfig config = load_host_config(state_dir);
    if (!config.enabled || config.provider == HostProvider::External) return std::nullopt;
    const fs::path helper_path{kHelperProgramPath};
    const std::optional<std::string> canonical = helper_version(helper_path);
    if (!canonical) return std::nullopt;
    const std::string own = buildinfo::version;
    const std::strong_ordering order = version_order(*canonical, own);
    // A helper newer than this build that came from an upgrade which was rolled back: the tenants
    // it starts run a build that never proved itself, so it goes back to the running build.
    const bool rolled_back = order == std::strong_ordering::greater && upgrade_rolled_back_from(state_dir, *canonical);
    if (order != std::strong_ordering::less && !rolled_back) return std::nullopt;
    // This build may itself be rolled back until it has proved itself: tenants moved onto it now
    // could be left on a build that failed. The pass after its commit moves them.
    if (auto armed = update::parse_upgrade_intent(state_dir)) {
        log_line(fmt::format("[host] hosted plane reconcile waits: the upgrade to {} has not proved itself yet, so the "
                             "helper and tenants stay on {} until it commits",
                             armed->to_version, *canonical));
        return std::nullopt;
    }
    auto program = upgrade_running_program();
    if (!program) {
        log_line(fmt::format("[host] hosted plane is behind ({} < {}) but current_exe is unknown: {}", *canonical,
                             own, program.error().message));
        return std::nullopt;
    }
    auto digest = upgrade_program_digest(*program);
    if (!digest) {
        log_line(fmt::format("[host] hosted plane is behind ({} < {}) but cannot read own binary {}: {}", *canonical,
                             own, program->string(), digest.error().message));
        return std::nullopt;
    }
    if (rolled_back)
        log_line(fmt::format("[host] hosted plane ahead of this build after a rolled-back upgrade (canonical {} > own "
                             "{}); reinstalling the helper from {} and restarting tenants",
                             *canonical, own, program->string()));
    else
        log_line(fmt::format("[host] hosted plane behind (canonical {} < own {}); reinstalling the helper from {} and "
                             "restarting tenants",
                             *canonical, own, program->string()));
    auto done = host_upgrade_guard(state_dir, *program, *digest);
    if (!done) {
        if (helper_knows_reinstall_self(helper_path) == std::optional<bool>(false)) {
            log_line(fmt::format(
                "[host] hosted plane reconcile CANNOT PROCEED: the helper at {0} ({1}) predates the `reinstall-self` "
                "verb, so it cannot replace itself and this will fail on every pass. Tenants stay on {1} — including "
                "the code that installs their selected agent runtime. One command, needs root, fixes it: {2}",
                helper_path.string(), *canonical, kUpgradeRepairCommand));
        } else {
            log_line(fmt::format("[host] hosted plane reconcile FAILED (host is on {}, tenants may lag): {}", own,
                                 done.error().message));
        }
        return std::nullopt;
    }
    const std::string failures =
        done->failures.empty() ? std::string() : fmt::format(" ({})", fmt::join(done->failures, "; "));
    log_line(fmt::format("[host] hosted plane reconciled to {}: {} tenant(s) restarted, {} skipped, {} failed{}", own,
                         done->restarted, done->skipped, done->failures.size(), failures));
    hosted_plane_upgrade_reconcile(state_dir, "hosted-plane-done", std::nullopt, own, hosted_plane_counts(*done));
    return std::move(*done);
}

Result<HostedPlaneResult> host_upgrade_guard(const fs::path& state_dir, const fs::path& program,
                                             std::string_view sha256_hex) {
    const HostConfig config = load_host_config(state_dir);
    if (!config.enabled) return fail("this machine is not a host (hosting disabled) — nothing to upgrade");
    // The reconcile's rule: tenants move only onto a build that has proved itself.
    if (auto armed = update::parse_upgrade_intent(state_dir))
        return failf("waits: the upgrade to {} has not proved itself yet, so the helper and tenants stay on their "
                     "build until it commits (the hosted plane's next pass moves them then)",
                     terminal_safe(armed->to_version));
    auto helper = std::make_shared<const HostHelper>(host_helper_path());
    if (auto r = helper->reinstall_self(program, sha256_hex); !r) return fail(r.error());
    // Tenants of this kind are accounts, started by the helper from its own (now new) program.
    HelperHomes homes(helper);
    HostedPlaneResult result;
    for (const Tenant& listed : load_tenants(state_dir)) {
        // The restart waits its turn on a row a verb is acting on, then goes by what it finds:
        // a row being provisioned is its provisioning's to start, a suspended one its owner's.
        auto turn = tenant_turn(state_dir, listed);
        if (!turn || turn->row.state != TenantState::Active || turn->row.provisioning) {
            ++result.skipped;
            continue;
        }
        const Tenant& row = turn->row;
        auto found = tenant_helper_call(homes, row);
        if (!found) {
            result.failures.push_back(fmt::format("{}: {}", row.os_user, found.error().message));
            continue;
        }
        if (!*found) {
            ++result.skipped;
            continue;
        }
        (void)homes.set_running(**found, TenantRun::stop, config.idle_timeout_sec);
        if (auto started = homes.set_running(**found, TenantRun::start, config.idle_timeout_sec); !started) {
            result.failures.push_back(fmt::format("{}: {}", row.os_user, started.error().message));
            continue;
        }
        ++result.restarted;
    }
    return result;
}

bool hosted_plane_upgrade_reconcile(const fs::path& state_dir, std::string_view phase,
                                    const std::optional<std::string>& from, const std::string& to,
                                    const std::string& detail) {
    const std::optional<Json> current = update::read_upgrade_status(state_dir);
    update::UpgradeCommits commits;
    if (current && !upgrade_record_is_terminal(*current)) commits = update::upgrade_status_commits(*current);
    Json record = update::upgrade_status_record(phase, from, to, detail, static_cast<int64_t>(now_ms()));
    record = update::upgrade_status_with_commits(std::move(record), commits.from, commits.to);
    return update::record_upgrade_status(state_dir, record, fmt::format("upgrade progress ({})", phase));
}

bool upgrade_record_is_terminal(const Json& record) {
    if (!record.is_object()) return false;
    auto it = record.find("phase");
    return it != record.end() && it->is_string() && update::upgrade_phase_terminal(it->get<std::string>());
}

namespace {

// A second stop for a taken id within this long of the first suspends the tenancy: a daemon the
// tenant keeps starting again under someone else's id is not one to keep stopping every pass.
constexpr uint64_t kIdTakenWindowMs = 30 * 60 * 1000;

// Whether `id` is this host's or another tenancy's: an id taken to be answered as someone else.
bool supervise_id_taken(std::string_view id, std::string_view host_id, const std::vector<Tenant>& rows,
                        const Tenant& own) {
    if (!host_id.empty() && id == host_id) return true;
    return std::ranges::any_of(rows, [&](const Tenant& r) {
        return r.machine_id == id && !(r.workspace == own.workspace && r.os_user == own.os_user);
    });
}

// A suspended or ended tenancy runs no daemon, whoever started it: one found running is stopped.
// A tenancy the host suspended itself runs nothing at all: every process of its account is ended
// on every pass, whether or not one listens on its control socket, since a daemon started under
// another state directory (under the id it was suspended for) answers nowhere the host looks.
void supervise_keep_stopped(TenantHomes& homes, const Tenant& row) {
    auto found = tenant_helper_call(homes, row);
    if (!found || !*found) return;
    auto status = homes.daemon_status(**found);
    const bool running = status && status->running;
    if (!running && !row.suspended_for) return;
    const std::string_view state = tenant_state_name(row.state);
    auto stopped = row.suspended_for ? homes.end_processes(**found) : homes.set_running(**found, TenantRun::stop, 0);
    if (!stopped) {
        log_line(fmt::format("[host] could not stop the daemon of {} ({}), whose tenancy is {}: {}",
                             terminal_safe_line(row.os_user), terminal_safe_line(row.workspace), state,
                             stopped.error().message));
        return;
    }
    if (!running) return;
    log_line(fmt::format("[host] stopped the daemon of {} ({}): its tenancy is {}", terminal_safe_line(row.os_user),
                         terminal_safe_line(row.workspace), state));
}

// The host's answer to a daemon found answering under `other`: stopped (the caller starts the
// tenant again under its own id) and, when `other` is the host's or another tenancy's, counted on
// the row; the second time within the window the tenancy is suspended instead and every process of
// its account ended. True when the caller may start the tenant again.
bool supervise_wrong_id(TenantHomes& homes, const std::filesystem::path& state_dir, const Tenant& row,
                        const TenantHome& home, std::string_view other, std::string_view host_id,
                        uint64_t idle_timeout_secs) {
    const std::string shown = tenant_id_shown(other);
    const std::string account = terminal_safe_line(row.os_user);
    const std::string workspace = terminal_safe_line(row.workspace);
    const bool taken = supervise_id_taken(other, host_id, load_tenants(state_dir), row);
    const uint64_t now = now_ms();
    if (taken && row.id_taken_at && now >= *row.id_taken_at && now - *row.id_taken_at <= kIdTakenWindowMs) {
        const std::string reason = fmt::format("answered as {} again after being stopped", shown);
        // Recorded first: cut short here, the row already reads suspended, and every pass keeps it stopped.
        auto suspended = tenant_row_update(state_dir, row, [&](Tenant& r) -> Result<bool> {
            r.state = TenantState::Suspended;
            r.suspended_for = reason;
            r.id_taken_at = now;
            return false;
        });
        if (!suspended) {
            log_line(fmt::format("[host] could not suspend {} ({}): {}", account, workspace, suspended.error().message));
            return false;
        }
        auto ended = homes.end_processes(home);
        log_line(fmt::format("[host] {} ({}) suspended: {} — {}; `tarn provider resume {}` starts it again", account,
                             workspace, reason,
                             ended ? std::string("every process of the account was ended")
                                   : fmt::format("its processes could not all be ended: {}", ended.error().message),
                             workspace));
        return false;
    }
    log_line(fmt::format("[host] stopped the daemon of {} ({}): it answered as {}, not as its tenancy's {}", account,
                         workspace, shown, terminal_safe_line(row.machine_id)));
    if (auto stopped = homes.set_running(home, TenantRun::stop, idle_timeout_secs); !stopped) {
        log_line(fmt::format("[host] could not stop the daemon of {}: {}", account, stopped.error().message));
        return false;
    }
    if (taken)
        if (auto counted = tenant_row_update(state_dir, row, [&](Tenant& r) -> Result<bool> {
                r.id_taken_at = now;
                return false;
            });
            !counted)
            log_line(fmt::format("[host] could not record on {}'s row that it took another id: {}", account,
                                 counted.error().message));
    return true;
}

}  // namespace

SupervisionCounts supervise_tenants_at_start(const fs::path& state_dir, TenantHomes& homes, std::string_view host_id) {
    const HostConfig config = load_host_config(state_dir);
    SupervisionCounts counts;
    for (const Tenant& listed : load_tenants(state_dir)) {
        // The row as it is under its turn: a verb acting on it now decides it, and this pass
        // looks again next time.
        const std::optional<TenantTurn> turn = tenant_pass_turn(state_dir, listed);
        if (!turn) continue;
        const Tenant& row = turn->row;
        // A row being provisioned is its provisioning's to start or stop.
        if (row.provisioning) continue;
        if (row.state != TenantState::Active) {
            supervise_keep_stopped(homes, row);
            continue;
        }
        ++counts.supervised;
        // An account that is gone is not made again here: only an enrollment creates one.
        auto home = tenant_existing_home(homes, row);
        if (!home) continue;
        auto status = homes.daemon_status(*home);
        if (status && status->running) {
            // A daemon answering under another id was started by hand in the account, under an id
            // that is not this tenancy's (the host's, another tenant's): it is stopped, and the
            // tenant starts again under its own.
            const MeshProbe probe = homes.probe_mesh_link(*home);
            const std::optional<std::string> other =
                probe.reply ? tenant_answers_as_other(row, *probe.reply) : std::nullopt;
            if (!other) continue;
            if (!supervise_wrong_id(homes, state_dir, row, *home, *other, host_id, config.idle_timeout_sec)) continue;
        } else {
            bool idle_stopped = false;
            if (status && status->idle_stopped) {
                idle_stopped = *status->idle_stopped;
            } else {
                std::error_code ec;
                idle_stopped = fs::exists(idle_stop_marker_path(home->state_dir), ec);
            }
            if (idle_stopped) continue;
        }
        if (!homes.set_running(*home, TenantRun::start, config.idle_timeout_sec)) continue;
        ++counts.restarted;
        log_line(fmt::format("[host] restarted daemon for {} ({})", row.os_user, row.workspace));
    }
    return counts;
}

}  // namespace tarn::hosting
