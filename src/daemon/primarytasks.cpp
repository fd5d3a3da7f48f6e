#include "daemon/primarytasks.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "channel/review/holds.hpp"
#include "channel/calls/hooks.hpp"
#include "daemon/idleshared.hpp"
#include "daemon/control/reviewresolve.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "hosting/partgc.hpp"
#include "hosting/service/methods.hpp"
#include "hosting/supervisor.hpp"
#include "machine/meshsvc.hpp"
#include "machine/services.hpp"
#include "platform/files.hpp"
#include "update/rescue/companion.hpp"
#include "session/livetable.hpp"
#include "session/mail/sender.hpp"
#include "session/manager.hpp"
#include "update/policy/status.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using update::commit_short12;
using update::commit_valid;
using update::commits_match;
using update::read_upgrade_status;
using update::record_upgrade_status;
using update::upgrade_phase_terminal;

namespace {

std::optional<std::string> record_text(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json status_record(std::string_view phase, const std::optional<std::string>& from, const std::optional<std::string>& to,
                   const std::string& detail, uint64_t at, const std::optional<std::string>& from_commit,
                   const std::optional<std::string>& to_commit) {
    return update::upgrade_status_with_commits(update::upgrade_status_record(phase, from, to, detail, int64_t(at)),
                                                from_commit, to_commit);
}

}  // namespace

std::optional<Json> upgrade_finalize_record(const Json& record, std::string_view version, std::string_view running,
                                            uint64_t now) {
    auto phase = record_text(record, "phase");
    if (!phase || upgrade_phase_terminal(*phase)) return std::nullopt;
    auto from = record_text(record, "from");
    auto to = record_text(record, "to");
    auto from_commit = record_text(record, "fromCommit");
    auto to_commit = record_text(record, "toCommit");

    std::string new_phase, detail;
    if (commit_valid(running) && to_commit) {
        if (commits_match(*to_commit, running)) {
            new_phase = "live";
            detail = fmt::format("live on {} ({})", version, commit_short12(running));
        } else if (from_commit && commits_match(*from_commit, running)) {
            new_phase = "rolled-back";
            detail = fmt::format("the target commit {} is not what came up — running {}, the build this{}upgrade "
                                 "started from",
                                 commit_short12(*to_commit), commit_short12(running), std::string(26, ' '));
        } else if (to.value_or("") != version) {
            return std::nullopt;
        } else {
            new_phase = "failed";
            detail = fmt::format("version {} matches the target but the commit does not:{}expected {}, running {}",
                                 version, std::string(26, ' '), commit_short12(*to_commit), commit_short12(running));
        }
    } else if (to && *to == version) {
        new_phase = "live";
        detail = fmt::format("live on {}", version);
    } else if (from && *from == version) {
        new_phase = "rolled-back";
        detail = "the new binary did not come up; restored the previous one";
    } else {
        return std::nullopt;
    }
    return status_record(new_phase, from, to, detail, now, from_commit, to_commit);
}

void upgrade_boot_finalize(const fs::path& home, std::string_view version, std::string_view commit) {
    auto record = read_upgrade_status(home);
    if (!record) return;
    auto next = upgrade_finalize_record(*record, version, commit, now_ms());
    if (!next) return;
    if (record_upgrade_status(home, *next, "the boot finalize"))
        log_line(fmt::format("[tarnkit:upgrade] boot finalize: upgrade is {} (running {})", (*next)["phase"].get<std::string>(),
                             version));
}

void companion_record_step(const fs::path& home, std::string_view server, const std::string& workspace,
                         const std::string& machine_id) {
    auto creds = credentials_load();
    if (!creds) {
        log_line("[tarnkit] not logged in, so no companion record was written — this machine will have no rescue keplard");
        return;
    }
    std::string base(server);
    while (!base.empty() && base.back() == '/') base.pop_back();
    update::CompanionSpec program{base, workspace, machine_id, machine_id + "-rescue", creds->token, now_ms()};
    if (auto r = update::companion_spec_write(home, program); !r)
        log_line(fmt::format("[tarnkit] could not write the companion record: {} — this machine will have no rescue "
                             "keplard",
                             r.error().message));
}

std::optional<uint64_t> idle_stop_secs() {
    auto v = env_var("TARN_IDLE_STOP_SEC");
    if (!v) return std::nullopt;
    auto n = parse_u64_decimal(trim(*v));
    if (!n || *n == 0) return std::nullopt;
    return n;
}

void write_idle_stopped(const fs::path& home) {
    (void)plat::write_private_file_atomic(home / "idle-stopped", fmt::format("{}\n", now_ms()));
}

asio::awaitable<void> idle_self_stop(fs::path home, std::shared_ptr<session::LiveSessions> live, uint64_t secs,
                                     std::shared_ptr<machine::DaemonContext> daemon, std::chrono::milliseconds tick) {
    const uint64_t start = now_ms();
    const uint64_t limit = secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const uint64_t last_call = machine::last_machine_call_ms();
        const size_t sessions = live ? session::session_registry_ids(*live).size() : 0;
        const uint64_t now = now_ms();
        const uint64_t since = last_call != 0 ? last_call : start;
        if (sessions == 0 && now >= since && now - since >= limit) {
            write_idle_stopped(home);
            log_line(fmt::format("[idle] no sessions and no calls for {}s — stopping; the host will restart me on "
                                 "request",
                                 secs));
            // The drain ends the managed processes and removes `daemon.pid`; a bare exit would
            // leave both behind.
            if (daemon) {
                daemon->shutdown.notify();
            } else {
                std::exit(0);
            }
            co_return;
        }
        timer.expires_after(test_period("TARN_TEST_IDLE_TICK_MS", tick));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

namespace {

// Decisions on held messages that the previous daemon claimed and never resolved are finished (or
// made pending again) in the folders of the sessions this daemon brought back.
asio::awaitable<void> settle_stale_reviews(std::shared_ptr<session::SessionManager> m) {
    auto slot = std::make_shared<session::SessionManagerSlot>();
    slot->set(session::session_inbox_sender(m));
    ReviewResolveDeps deps;
    deps.manager = [m] { return m; };
    deps.deliver = [slot](std::string session, Json letter) -> asio::awaitable<Result<Json>> {
        co_return co_await session::daemon_deliver_inbox(*slot, std::move(session), std::move(letter));
    };
    auto folders = [&m] { return channel::chanrelease_reaper_folders(*m->live); };
    const std::vector<fs::path> dirs = co_await run_blocking(folders);
    for (const fs::path& dir : dirs) co_await chan_review_settle_stale(deps, dir);
}

// The host supervisor, started once however often the primary task restarts, when this computer
// offers hosting (building the context runs the helper's check, so it is done on the blocking pool).
void host_supervisor_start_once(const machine::PrimaryStart& p) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    auto supervise = [](std::string machine_id, std::optional<std::string> owner) -> asio::awaitable<void> {
        const fs::path home = home_dir();
        auto build = [&machine_id, &owner, &home] { return hosting::host_context(machine_id, owner, home); };
        std::shared_ptr<const hosting::HostContext> ctx = co_await run_blocking(build);
        if (ctx)
            co_await hosting::host_supervisor(std::move(ctx),
                                              test_period("TARN_TEST_HOST_SUPERVISOR_MS", hosting::kHostSupervisorPeriod));
    };
    asio::co_spawn(runtime().io(), supervise(p.machine_id, p.sharing_owner), asio::detached);
}

// The upload part collector, once per daemon, after the session manager brought the sessions back,
// so that its first sweep already walks their directories.
void part_file_gc_start_once(const std::shared_ptr<session::LiveSessions>& live) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    asio::co_spawn(runtime().io(), hosting::part_file_gc(live), asio::detached);
}

}  // namespace

void primary_tasks_install() {
    machine::PrimaryHooks hooks;
    hooks.before_manager = [](const machine::PrimaryStart& p) {
        const fs::path home = home_dir();
        upgrade_boot_finalize(home, buildinfo::version, buildinfo::commit);
        if (auto secs = idle_stop_secs()) {
            log_line(fmt::format("[idle] this machine stops itself after {}s with no sessions and no calls", *secs));
            asio::co_spawn(runtime().io(), idle_self_stop(home, p.live, *secs, p.daemon), asio::detached);
        }
        if (p.primary) companion_record_step(home, p.server, p.workspace, p.machine_id);
        host_supervisor_start_once(p);
    };
    hooks.with_manager = [](std::shared_ptr<session::SessionManager> m, bool primary) {
        // The held-reply reaper beside the sweeps: one per daemon, over every live session.
        if (primary) {
            asio::co_spawn(runtime().io(), channel::chanrelease_reaper(m->live), asio::detached);
            asio::co_spawn(runtime().io(), settle_stale_reviews(m), asio::detached);
        }
        part_file_gc_start_once(m->live);
        idle_shared_sweeps_start(std::move(m), primary);
    };
    channel::channel_hooks_install();
    machine::primary_hooks_install(std::move(hooks));
}

}  // namespace tarn::daemon
