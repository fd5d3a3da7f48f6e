#include "loop/crewcheck.hpp"
#include "loop/tick.hpp"
#include "machine/meshsvc.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/slot.hpp"
#include "base/text.hpp"
#include "channel/verbs/ops.hpp"
#include "crew/members/ghost.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/health.hpp"
#include "foundation/neighbours.hpp"
#include "foundation/host/pressure.hpp"
#include "foundation/http/url.hpp"
#include "issue/command.hpp"
#include "issue/closing/crewcheck.hpp"
#include "issue/loopfeed.hpp"
#include "issue/workflows/cron.hpp"
#include "issue/workflows/trigger.hpp"
#include "localapi/exec/engine.hpp"
#include "machine/methods/connector.hpp"
#include "machine/daemonstate.hpp"
#include "machine/health.hpp"
#include "machine/links.hpp"
#include "machine/oauth/refresh.hpp"
#include "machine/run/proxy.hpp"
#include "machine/run/terminal.hpp"
#include "session/life/hibernate.hpp"
#include "session/life/reconcile.hpp"
#include "session/manager.hpp"
#include "session/turn/idleedge.hpp"
#include "session/turn/resume.hpp"
#include "sessionrpc/lifecycle.hpp"
#include "sessionrpc/probes.hpp"
#include "update/upgrade/intent.hpp"
#include "update/rescue/task.hpp"

namespace tarn::machine {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_connected{false};
std::atomic<uint64_t> g_connected_since{0};

constexpr size_t kCallQueueCapacity = 64;
constexpr uint64_t kStandDownAfter = 10;
constexpr std::chrono::seconds kStandDownWait{3600};
constexpr std::chrono::seconds kRefusalCap{1800};
constexpr uint32_t kKickLimit = 5;


std::string ascii_lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Sleeps in short steps so that a stop is noticed within a quarter of a second.
awaitable<void> sleep_unless_stopped(std::chrono::milliseconds d, const LoopStop& stop) {
    auto ex = co_await asio::this_coro::executor;
    auto until = std::chrono::steady_clock::now() + d;
    while (!stop.stopped()) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        asio::steady_timer t(ex, std::min<std::chrono::steady_clock::duration>(left, 250ms));
        co_await t.async_wait(asio::use_awaitable);
    }
}

void connection_up(const std::string& workspace, const mesh::MeshClientPtr& link) {
    link_state_set(workspace, mesh::LinkState{mesh::LinkKind::Connected, {}});
    live_link_register(workspace, link);
    g_connected.store(true);
    uint64_t now = std::max<uint64_t>(now_ms(), 1);
    uint64_t zero = 0;
    g_connected_since.compare_exchange_strong(zero, now);
}

void connection_down(const std::string& workspace, const mesh::MeshClientPtr& link) {
    live_link_remove(workspace, link);
    g_connected.store(false);
    g_connected_since.store(0);
}

// One connection from its connect to its end. Answers whether a connection came up.
struct AttemptOutcome {
    bool connected = false;
    bool refusal = false;
};

}  // namespace

RetryDelay connect_retry_delay(bool refusal, uint64_t refusals, std::chrono::milliseconds base) {
    if (!refusal) return {base, std::nullopt};
    if (refusals >= kStandDownAfter) {
        std::string text = fmt::format(
            "the server has refused this credential {} times in a row — STANDING DOWN to one attempt per {}s rather "
            "than presenting it again on a fast loop. {}. A machine quietly waiting is recoverable, and a machine "
            "hammering a retired credential is what gets the whole credential family revoked (#1292).",
            refusals, kStandDownWait.count(), "run `tarn login` on this machine — its stored credential is being refused");
        return {kStandDownWait, std::move(text)};
    }
    uint64_t n = std::max<uint64_t>(refusals, 1);
    auto delay = base * (int64_t(1) << (n - 1));
    return {std::min<std::chrono::milliseconds>(delay, kRefusalCap), std::nullopt};
}

ConnectFailureReport connect_failure_report(const std::string& error, bool refusal, uint64_t refusals,
                                            std::chrono::milliseconds base, const std::string& timestamp) {
    RetryDelay wait = connect_retry_delay(refusal, refusals, base);
    if (wait.stand_down) {
        return {wait.delay, "mesh.connect.stood_down", IncidentSeverity::Broken,
                fmt::format("[tarnkit:machine] {} connect failed: {} — {}", timestamp, error, *wait.stand_down)};
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait.delay).count();
    return {wait.delay, refusal ? "mesh.connect.rejected" : "mesh.connect.failed",
            refusal ? IncidentSeverity::Broken : IncidentSeverity::Warn,
            fmt::format("[tarnkit:machine] {} connect failed: {}; retrying in {}s", timestamp, error, secs)};
}

mesh::LinkState connect_failure_state(const std::string& error) {
    static constexpr std::array<std::string_view, 7> kWords = {
        "revoked", "rejected", "401", "unauthorized", "invalid_grant", "authentication required", "tarn login"};
    const std::string lower = ascii_lower(error);
    bool hit = std::any_of(kWords.begin(), kWords.end(),
                           [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    return {hit ? mesh::LinkKind::Rejected : mesh::LinkKind::Unreachable, error};
}

bool mesh_connected_flag() { return g_connected.load(); }
uint64_t mesh_connected_since_ms() { return g_connected_since.load(); }

void LoopStop::stop() {
    stopped_.store(true);
    mesh::MeshClientPtr link;
    {
        std::lock_guard lock(mu_);
        link = link_;
    }
    if (link && !mesh::mesh_link_closed(*link)) mesh::mesh_teardown(link, "the workspace is no longer served");
}

void LoopStop::set_link(mesh::MeshClientPtr link) {
    std::lock_guard lock(mu_);
    link_ = std::move(link);
}

awaitable<bool> LoopStop::wait_finished(std::chrono::milliseconds limit) const {
    auto ex = co_await asio::this_coro::executor;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!finished() && std::chrono::steady_clock::now() < until) {
        asio::steady_timer t(ex, 50ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return finished();
}

awaitable<void> machine_service_connect(ConnectionLoop loop) {
    // Whoever stopped the loop may wait for it to let go of its link.
    struct Finished {
        LoopStopPtr stop;
        ~Finished() { stop->set_finished(); }
    } finished{loop.stop};
    uint64_t refusals = 0;
    uint32_t kicks = 0;
    std::string machine_id;
    {
        std::lock_guard lock(loop.state->mu);
        machine_id = loop.state->state.machineId;
    }
    auto ex = co_await asio::this_coro::executor;
    while (!loop.stop->stopped()) {
        const auto attempt_start = std::chrono::steady_clock::now();
        auto ended = std::make_shared<mesh::LinkEnded>();
        auto queue = std::make_shared<mesh::InboundQueue>(ex, kCallQueueCapacity);

        std::optional<std::string> token = co_await resolve_credentials(loop.credential);
        // The machine's calls take the port proxy's bulk data where the reader leaves it.
        mesh::MeshLinkSettings link_settings = loop.settings.link;
        link_settings.bulk_data = {std::string(kProxyBulkDataMethod)};
        auto connected = co_await mesh::mesh_connect(loop.settings.connect, loop.mesh_url, ended, std::move(token),
                                                     queue, link_settings);
        if (!connected) {
            const std::string error = connected.error().message;
            link_state_set(loop.workspace, connect_failure_state(error));
            bool refusal = classify_credential_failure(false, 0, error, now_ms()) == CredentialVerdict::Refused;
            if (refusal) ++refusals;
            ConnectFailureReport report =
                connect_failure_report(error, refusal, refusals, loop.settings.base_delay, utc_timestamp_now());
            incident_record(report.cause, report.severity, report.text);
            co_await sleep_unless_stopped(report.delay, *loop.stop);
            continue;
        }

        mesh::MeshClientPtr link = std::move(*connected);
        loop.stop->set_link(link);
        if (loop.stop->stopped()) mesh::mesh_teardown(link, "the workspace is no longer served");
        connection_up(loop.workspace, link);
        log_line(fmt::format("[tarnkit:machine] {} connected ({})", utc_timestamp_now(), loop.workspace));

        std::string dropped;
        auto services = co_await register_connection_services(link, loop.state, loop.settings.companion);
        if (!services) {
            dropped = fmt::format("[tarnkit:machine] {} service ended: {}; reconnecting", utc_timestamp_now(),
                                  services.error().message);
        } else {
            if (loop.manager) session::session_manager_set_client_id(*loop.manager, link->client_id);
            MachineCallContext ctx{loop.state, loop.manager, loop.daemon};
            // Beside the link's reader, which hands it each call.
            asio::co_spawn(mesh::mesh_link_executor(*link), serve_inbound_calls(queue, *services, link, std::move(ctx)),
                           asio::detached);
            // Without an exec engine behind the loop the report says the machine is not serving.
            HealthSources sources;
            if (loop.daemon && loop.daemon->exec_state)
                sources.exec_health = [exec = loop.daemon->exec_state] {
                    return std::optional<Json>(localapi::exec_ping(*exec));
                };
            // Free space is read where the daemon runs; the thresholds come from its state directory.
            sources.pressure = [] {
                std::error_code ec;
                std::filesystem::path here = std::filesystem::current_path(ec);
                if (ec) here = ".";
                const tarn::PressureReading r = memory_pressure_probe(here, home_dir(), uint64_t(unix_now_secs()));
                return PressureReading{std::string(pressure_level_name(r.level)), pressure_verdict_line(r)};
            };
            asio::co_spawn(
                ex,
                [](std::string id, HealthSources sources, std::weak_ptr<mesh::MeshClient> l) -> awaitable<void> {
                    (void)co_await machine_health_report(std::move(id), std::move(sources), std::move(l));
                }(services->machine_id, std::move(sources), link),
                asio::detached);
            if (loop.manager) {
                // A banner an earlier daemon left is withdrawn once this link can read the keys.
                bool home = false;
                if (loop.state) {
                    std::lock_guard lock(loop.state->mu);
                    home = loop.state->state.ownWorkspace;
                }
                asio::co_spawn(ex, sessionrpc::encryption_banner_sweep(loop.workspace, loop.manager, home),
                               asio::detached);
            }
            co_await ended->wait();
            queue->close();
            if (!loop.stop->stopped())
                log_line(fmt::format("[tarnkit:machine] {} socket closed under the service; returning to reconnect",
                                   utc_timestamp_now()));
            dropped = fmt::format("[tarnkit:machine] {} connection closed; reconnecting", utc_timestamp_now());
        }

        // End of the connection. A stopped loop does not reconnect, so it reports no drop.
        if (!mesh::mesh_link_closed(*link)) mesh::mesh_teardown(link, "the machine service did not register");
        connection_down(loop.workspace, link);
        loop.stop->set_link(nullptr);
        link.reset();
        if (loop.stop->stopped()) break;
        incident_record("mesh.link.dropped", IncidentSeverity::Warn, dropped);

        if (std::chrono::steady_clock::now() - attempt_start < loop.settings.kick_window) {
            ++kicks;
        } else {
            kicks = 0;
        }
        if (kicks >= kKickLimit) {
            link_state_set(
                loop.workspace,
                mesh::LinkState{mesh::LinkKind::Abandoned,
                                fmt::format("machine service '{}' was kicked {}× within seconds (another daemon is "
                                            "almost certainly registered as this same machine); this daemon will not "
                                            "reconnect until it is restarted",
                                            machine_id, kicks)});
            incident_record(
                "mesh.machine_id.collision", IncidentSeverity::Broken,
                fmt::format("[tarnkit:machine] FATAL: machine service '{}' was kicked {}× within seconds in workspace "
                            "'{}' — another daemon is almost certainly registered as this same machine (id "
                            "collision). Refusing to keep reconnecting (that would break every session RPC with "
                            "'connection closed'). Stop the other daemon, or start this one from a different home / "
                            "set a distinct TARNKIT_MACHINE_ID. This daemon will stay up but its machine service is "
                            "OFFLINE.",
                            machine_id, kicks, loop.workspace));
            co_return;
        }
        refusals = 0;
        co_await sleep_unless_stopped(loop.settings.base_delay, *loop.stop);
    }
}

namespace {
Slot<PrimaryHooks> g_primary_hooks;

PrimaryHooks primary_hooks() { return g_primary_hooks.get(); }
// The daemon's cron task, started by the first primary connection of the process only.
void workflow_cron_start_once(const std::string& server, const std::string& workspace,
                              std::shared_ptr<session::LiveSessions> live, const asio::any_io_executor& ex) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    issue::CronLoopInput in;
    in.state_dir = home_dir();
    in.scheduler_url = issue::workflow_scheduler_url(server, workspace);
    in.credential = CredentialTarget::default_login();
    in.live = std::move(live);
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const fs::path root = ec ? fs::path() : issue::resolve_project_root(cwd);
    if (!root.empty() && (fs::exists(root / ".git", ec) || fs::exists(root / ".tarnkit", ec))) in.own_root = root;
    else
        log_line("[tarnkit:cron] daemon cwd is under no project; cron roots come from hosted sessions and registered "
                 "roots only (run `tarn workflow list` inside a project to register it)");
    asio::co_spawn(ex, issue::workflow_cron_loop(std::move(in)), asio::detached);
}

// A swapped-in binary proves itself by holding the mesh connection; the task that watches for
// that (and rolls back at the deadline) runs once per process.
void provisional_upgrade_start_once(const asio::any_io_executor& ex) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    update::MeshUptimeReader mesh{mesh_connected_flag, mesh_connected_since_ms};
    const std::chrono::milliseconds poll = 10s;
    const std::filesystem::path home = home_dir();
    asio::co_spawn(ex, update::upgrade_provisional_task(home, poll, 90'000, std::move(mesh)), asio::detached);
}

// The update and rescue task runs once per process, started with the primary workspace; its
// update state is published into that workspace's machine state.
void update_task_start_once(const asio::any_io_executor& ex, MachineStatePtr state) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    update::UpdateTaskHooks hooks;
    hooks.publish = [state](const Json& update) {
        std::lock_guard lock(state->mu);
        if (state->state.update && *state->state.update == update) return;
        state->state.update = update;
        state->state.daemonStateVersion += 1;
    };
    hooks.start_upgrade = [](const std::string& version) { return connector_upgrade_start(version, false); };
    asio::co_spawn(ex, update::update_loop(std::move(hooks)), asio::detached);
}

asio::awaitable<bool> archive_for_crew_check(session::ManagerHandle m, std::string session_id) {
    co_return co_await sessionrpc::archive_session(std::move(m), std::move(session_id));
}

// The pass's crew-child check, with the daemon's clock and its own archive.
asio::awaitable<void> crew_check_of_pass(session::ManagerHandle m, std::string session_id) {
    issue::CrewCheckDeps deps;
    deps.now_ms = [] { return now_ms(); };
    deps.archive = archive_for_crew_check;
    co_await issue::crew_child_check(std::move(m), std::move(session_id), std::move(deps));
}
}  // namespace

void primary_hooks_install(PrimaryHooks hooks) { g_primary_hooks.set(std::move(hooks)); }

awaitable<void> mesh_service_main(std::string server, std::string workspace, Credentials creds, MachineStatePtr state,
                                  std::shared_ptr<session::LiveSessions> live, LoopStopPtr stop,
                                  std::shared_ptr<DaemonContext> daemon) {
    std::string machine_id, display_name;
    bool primary = false;
    std::optional<std::string> sharing_owner;
    {
        std::lock_guard lock(state->mu);
        state->state.workspace = workspace;
        machine_id = state->state.machineId;
        display_name = state->state.displayName;
        primary = state->state.ownWorkspace;
        if (const Json* sharing = json_obj(state->state.metadata, "sharing")) sharing_owner = json_str(*sharing, "owner");
    }
    {
        const auto ex = co_await asio::this_coro::executor;
        provisional_upgrade_start_once(ex);
        update_task_start_once(ex, state);
    }
    const PrimaryHooks hooks = primary_hooks();
    if (hooks.before_manager) hooks.before_manager(PrimaryStart{server, workspace, machine_id, primary, live, daemon, sharing_owner});
    ConnectionLoop loop;
    loop.workspace = workspace;
    loop.mesh_url = mesh::mesh_ws_url(server, workspace);
    loop.credential = CredentialTarget::default_login();
    loop.state = state;
    loop.manager = session::session_manager_new(server, workspace, std::move(creds), std::move(live), machine_id,
                                                display_name, session::CredentialSource::default_login);
    session::idle_edge_install(*loop.manager);
    session::session_manager_set_terminals(*loop.manager, terminal_table());
    if (daemon) session::session_manager_set_daemon(*loop.manager, daemon->session_daemon);
    // The sweep of resident agents runs once per process, for the primary workspace's sessions.
    if (hooks.with_manager) hooks.with_manager(loop.manager, primary);
    session::hibernate_config_log(loop.manager, co_await asio::this_coro::executor);
    // This machine's sessions come back from the workspace registry; look-ups wait for it.
    {
        const auto ex = co_await asio::this_coro::executor;
        session::reconcile_start(loop.manager, ex);
    }
    // Stored subscription tokens are kept fresh for the life of the process.
    {
        const auto ex = co_await asio::this_coro::executor;
        oauth_refresh_start(loop.manager->state_dir, ex);
    }
    // Turns cut off before they were answered are continued once the sessions are restored.
    session::resume_reconcile(loop.manager, co_await asio::this_coro::executor);
    // Letters from the local API and the daemon's other servers go to the primary workspace's
    // sessions.
    if (daemon) daemon->session_manager.set(session::session_inbox_sender(loop.manager));
    // The address this machine's channels are served under, for `chan_url`.
    if (daemon) {
        std::lock_guard lock(daemon->mesh.mu);
        daemon->mesh.ws_base = channel::chan_public_host(ws_to_http_url(server)) + "/" + workspace;
        daemon->mesh.machine_id = machine_id;
    }
    // The loop engine: the turn-end tick and the daemon's one periodic loop pass.
    loop::crew_check_slot_set(crew_check_of_pass);
    loop::loop_engine_start(loop.manager);
    // Sessions that hold crew state with no agent left are woken or reported every two minutes.
    crew::ghost::ghost_sweep_start(loop.manager);
    issue::loop_issue_reader_install();
    issue::workflow_triggers_install();
    {
        const auto ex = co_await asio::this_coro::executor;
        workflow_cron_start_once(server, workspace, loop.manager->live, ex);
    }
    loop.daemon = std::move(daemon);
    if (stop) loop.stop = std::move(stop);
    co_await machine_service_connect(std::move(loop));
}

awaitable<void> serve_attached_workspace(std::string workspace, Credentials creds, bool agents, MachineState machine,
                                         std::shared_ptr<session::LiveSessions> live, LoopStopPtr stop,
                                         std::shared_ptr<DaemonContext> daemon) {
    machine.agentsHosted = agents;
    machine.ownWorkspace = false;
    machine.workspace = workspace;
    const std::string server = creds.server;
    const std::string machine_id = machine.machineId;
    const std::string display_name = machine.displayName;
    ConnectionLoop loop;
    loop.workspace = workspace;
    loop.mesh_url = mesh::mesh_ws_url(server, workspace);
    loop.credential = CredentialTarget::workspace(workspace);
    loop.state = machine_state_cell(std::move(machine));
    loop.manager = session::session_manager_new(server, workspace, std::move(creds), std::move(live), machine_id,
                                                display_name, session::CredentialSource::attached);
    session::idle_edge_install(*loop.manager);
    session::session_manager_set_terminals(*loop.manager, terminal_table());
    if (daemon) session::session_manager_set_daemon(*loop.manager, daemon->session_daemon);
    // This workspace's sessions come back from its registry, as the primary workspace's do.
    {
        // Built before the call: no temporary of this call lives across its co_await.
        const auto ex = co_await asio::this_coro::executor;
        std::function<void()> reconciled = [workspace] {
            log_line(fmt::format("[tarnkit:machine] {}: registry reconciled", workspace));
        };
        session::reconcile_start(loop.manager, ex, std::move(reconciled));
    }
    loop.daemon = std::move(daemon);
    if (stop) loop.stop = std::move(stop);
    log_line(fmt::format("[tarnkit:machine] serving attached workspace {} ({})", workspace,
                           agents ? "agents + commands" : "commands only"));
    co_await machine_service_connect(std::move(loop));
}

}  // namespace tarn::machine
