#include "daemon/life/rundaemon.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "collection/publish/target.hpp"
#include "daemon/control/commands.hpp"
#include "daemon/context.hpp"
#include "daemon/life/drain.hpp"
#include "daemon/control/endpoint.hpp"
#include "daemon/fileservice.hpp"
#include "daemon/records/ledger.hpp"
#include "daemon/records/logretention.hpp"
#include "daemon/life/markers.hpp"
#include "daemon/primarytasks.hpp"
#include "daemon/proc/manager.hpp"
#include "daemon/records/providers.hpp"
#include "daemon/serve/mounts.hpp"
#include "daemon/sessionhandle.hpp"
#include "daemon/life/supervisor.hpp"
#include "foundation/attachment.hpp"
#include "foundation/host/bininstall.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/host/procowner.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/upkeep/runtimeprobe.hpp"
#include "sandbox/upkeep/reap.hpp"
#include "machine/info.hpp"
#include "machine/links.hpp"
#include "machine/meshsvc.hpp"
#include "machine/node.hpp"
#include "platform/connlimit.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/listener.hpp"
#include "platform/process.hpp"
#include "platform/residency.hpp"
#include "platform/stop.hpp"
#include "session/life/reconcile.hpp"
#include "session/life/shutdown.hpp"
#include "session/livetable.hpp"
#include "sessionrpc/lifecycle.hpp"
#include "skills/harness/harness.hpp"
#include "skills/library/installer.hpp"
#include "skills/library/skillsync.hpp"
#include "update/upgrade/teststop.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int kClockIntervalSecs = 60;
// How long the stop waits for the tasks of the agents it released (their exit watchers reap what
// the agents left running) before the runtime is torn down.
constexpr std::chrono::seconds kAgentTasksSettle{15};
// When the start-up's own code and tables are let go of (startup_pages_release).
constexpr auto kStartupPagesAfter = std::chrono::seconds(30);

asio::awaitable<void> clock_ticks(std::chrono::steady_clock::time_point start) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(kClockIntervalSecs));
        co_await timer.async_wait(asio::use_awaitable);
        auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        log_line(fmt::format("[tarn:clock] {} up {}", utc_timestamp_now(), clock_uptime_text(up)));
    }
}

// From now on every child's PATH leads with the session PATH binary's directory (re-checked as each
// child starts, so a replaced program is copied before anything runs `tarn`).
void session_path_hooks_install() {
    bininstall_copied_hook_set([](const fs::path& home) { update::test_stop_point(home, "bin-copied"); });
    plat::shim_dir_provider_set([]() -> std::optional<std::string> {
        auto dir = ensure_session_path_binary();
        return dir ? std::optional<std::string>(dir->string()) : std::nullopt;
    });
}

// Installs this daemon's own executable as the session PATH binary and says how it went.
void session_path_binary_check() {
    constexpr std::string_view mark = "***";
    const fs::path home = home_dir();
    const fs::path dest = home / "bin" / "tarn";
    auto exe = running_program_path();
    if (!exe) {
        log_line(fmt::format("[tarnkit:bin] {} CANNOT RESOLVE THIS DAEMON'S OWN EXECUTABLE: {} {} sessions on this "
                             "machine may not get a working `tarn` (#0119)",
                             mark, "cannot read /proc/self/exe", mark));
        return;
    }
    // The two runs of the binary are independent; side by side they cost one start of it, which
    // on a busy machine is most of this check.
    ProbeVerdict self = InstallRefusal{};
    std::thread self_probe([&] { self = probe_binary(*exe); });
    const bool ready = install_path_binary(home, *exe, install_temp_roots(), true).has_value();
    self_probe.join();
    if (const Build* b = std::get_if<Build>(&self))
        log_line(fmt::format("[tarnkit:bin] running {} ({})", exe->string(), b->display()));
    else
        log_line(fmt::format("[tarnkit:bin] {} THIS DAEMON'S OWN BINARY DOES NOT IDENTIFY ITSELF: {} {} every `tarn` "
                             "command on this machine is likely failing; install a real release binary and restart "
                             "(#0119)",
                             mark, std::get<InstallRefusal>(self).message, mark));
    if (ready)
        log_line(fmt::format("[tarnkit:bin] session PATH binary ready: {}", dest.string()));
    else
        log_line(fmt::format("[tarnkit:bin] {} {} IS NOT A USABLE `tarn` {} sessions, `exec` and managed processes on "
                             "this machine will not find a working CLI; recover with `tarn machine install` from a "
                             "real release binary (#0119)",
                             mark, dest.string(), mark));
}

asio::awaitable<void> session_path_binary_check_then(plat::StopNotice done) {
    struct Notify {
        plat::StopNotice& done;
        ~Notify() { done.notify(); }
    } notify{done};
    co_await run_blocking([] { session_path_binary_check(); });
}

const char* const kIssueCommand =
    "---\n"
    "description: Add a self-triaging issue to the backlog\n"
    "allowed-tools: Bash(tarn issue add:*), Bash(tarn issue:*)\n"
    "---\n"
    "Add the following to this session's issue backlog (it self-triages — title, labels,\n"
    "inline-vs-crew, verify type). Run exactly:\n"
    "\n"
    "```\n"
    "tarn issue add \"$ARGUMENTS\"\n"
    "```\n"
    "\n"
    "Then reply with one line: the new issue id and title. Do not do the work yet — this\n"
    "just captures it. (To work the backlog autonomously, set a goal:\n"
    "`/goal work this session's issue backlog until `tarn issue pending` is empty — run it\n"
    "each turn and paste the output`.)\n";

const char* const kWorkflowCommand =
    "---\n"
    "description: Add an automation workflow (schedule / event trigger)\n"
    "allowed-tools: Bash(tarn workflow add:*), Bash(tarn workflow:*)\n"
    "---\n"
    "Turn the request below into a workflow. First check the syntax with\n"
    "`tarn workflow guide` if unsure, then create it with `tarn workflow add`, choosing the\n"
    "right trigger (`--on schedule --cron \"…\"`, `--on dispatch`, `--on channel <name>`, or\n"
    "`--on issue <labels>`) and the `--run \"<command>\"` step(s) from the description.\n"
    "\n"
    "Request: $ARGUMENTS\n"
    "\n"
    "After creating it, reply with one line: the workflow name + its trigger.\n";

// Creates or replaces a file the user's tools read (not a private one; a link there is followed).
Result<void> write_user_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::from_errno().context(path.string()));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error e = n < 0 ? Error::from_errno() : Error("write wrote nothing");
            ::close(fd);
            return fail(e.context(path.string()));
        }
        done += size_t(n);
    }
    if (::close(fd) != 0) return fail(Error::from_errno().context(path.string()));
    return {};
}

fs::path slash_commands_home() {
    for (const char* name : {"HOME", "USERPROFILE"})
        if (auto v = env_var(name); v && !v->empty()) return *v;
    std::error_code ec;
    return fs::current_path(ec);
}

// Publishes this machine's device key when the server does not list it: the refresh request
// carries the key, and that is how the server learns it. Returns the credential to go on with.
asio::awaitable<Credentials> device_key_publish(Credentials creds) {
    if (!creds.device_id) co_return creds;
    auto key = device_identity_key();
    if (!key) co_return creds;
    const std::string local = hex_lower(key->public_key);

    std::string server = creds.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    auto listed = co_await json_request("GET", server + "/auth/device-keys", creds.token, std::nullopt);
    if (!listed) co_return creds;
    std::string published;
    if (const Json* devices = json_arr(*listed, "devices")) {
        for (const Json& d : *devices) {
            if (json_str(d, "device_id") != creds.device_id) continue;
            published = json_str(d, "device_pubkey").value_or("");
            break;
        }
    }
    if (published == local) co_return creds;

    log_line("[tarn] publishing this machine's encryption key so it can be granted session keys");
    auto refreshed = co_await credentials_refresh(creds, std::nullopt, true);
    if (!refreshed) {
        log_line(fmt::format("[tarn] could not publish the encryption key ({}); sessions stay unencrypted for now",
                             refreshed.error().message));
        co_return creds;
    }
    co_return std::move(*refreshed);
}

// The stop of every connection loop this daemon started, so that its end lets go of every link
// while the runtime still runs.
std::mutex g_loops_mu;
std::vector<machine::LoopStopPtr> g_loops;

machine::LoopStopPtr machine_loop_new() {
    auto stop = std::make_shared<machine::LoopStop>();
    std::lock_guard lock(g_loops_mu);
    g_loops.push_back(stop);
    return stop;
}

// Stops every connection loop and waits a bounded time for each to close its link; a link still
// registered then is torn down here.
asio::awaitable<void> machine_service_stop() {
    std::vector<machine::LoopStopPtr> loops;
    {
        std::lock_guard lock(g_loops_mu);
        loops = std::exchange(g_loops, {});
    }
    for (const auto& stop : loops) stop->stop();
    for (const auto& stop : loops) (void)co_await stop->wait_finished(std::chrono::seconds(3));
    for (auto& [name, link] : machine::live_links_take_all())
        if (link && !mesh::mesh_link_closed(*link)) mesh::mesh_teardown(link, "the daemon is stopping");
}

// The hourly sweep of sandbox images this daemon pulled and of gone sessions' scratch directories.
// A scratch directory goes only once every served workspace has rebuilt its sessions.
void sandbox_sweep_start(const std::shared_ptr<session::LiveSessions>& live) {
    std::function<hosting::SweepSessions()> sessions = [live] {
        hosting::SweepSessions known;
        known.live = session::session_registry_ids(*live);
        const std::vector<std::string> served = served_workspace_names();
        known.reconciled = !served.empty() && std::ranges::all_of(served, session::workspace_reconciled);
        known.remove_scratch = [](const std::string& id) { return sessionrpc::sandbox_scratch_remove(home_dir(), id); };
        return known;
    };
    asio::co_spawn(runtime().io(), hosting::sandbox_image_reap(std::move(sessions)), asio::detached);
}

// This machine's service state, then the primary workspace's mesh service, then one serving task
// per attached workspace (each registered so that `detach` can end it).
void start_machine_service(const DaemonContextPtr& ctx, const Credentials& creds, const std::string& workspace,
                           std::shared_ptr<session::LiveSessions> live) {
    auto& io = runtime().io();
    machine::MachineState machine_state = machine::machine_info(home_dir());
    // The cell `getMachineInfo` reads the sandbox availability from, kept fresh by its probe.
    auto sandbox_status = std::make_shared<hosting::SandboxStatusCell>();
    hosting::sandbox_status_slot().set(sandbox_status);
    asio::co_spawn(io, hosting::sandbox_runtime_probe(std::move(sandbox_status)), asio::detached);
    sandbox_sweep_start(live);

    served_workspace_names_add(workspace);
    asio::co_spawn(io,
                   machine::mesh_service_main(creds.server, workspace, creds, machine::machine_state_cell(machine_state),
                                              live, machine_loop_new(), ctx),
                   asio::detached);
    log_line(fmt::format("[tarnkit] machine service supervisor started (workspace {})", workspace));

    for (ServedWorkspace& entry : served_workspaces(workspace)) {
        if (entry.primary || entry.name == workspace) continue;
        served_workspace_names_add(entry.name);
        auto stop = machine_loop_new();
        asio::co_spawn(io,
                       machine::serve_attached_workspace(entry.name, entry.creds, entry.agents, machine_state, live,
                                                         stop, ctx),
                       asio::detached);
        attached_workspace_task_register(entry.name, [stop] { stop->stop(); });
    }
}

// The steps that need a login and a workspace. Without either, the daemon still serves tunnels and
// processes and says which step stopped the rest; no workspace is counted as served before its
// serving task runs.
asio::awaitable<void> start_logged_in(DaemonContextPtr ctx, std::shared_ptr<session::LiveSessions> live) {
    auto creds = credentials_load();
    if (!creds) {
        log_line("[tarnkit] not logged in (`tarn login`); mesh service NOT started — tunnels + process still available");
        co_return;
    }
    Credentials current = co_await device_key_publish(std::move(*creds));
    auto workspace = machine::resolve_workspace(current.token);
    if (!workspace) {
        log_line("[tarnkit] logged in but no workspace resolvable (set VEXIL_WORKSPACE or re-login); mesh service NOT "
                 "started — tunnels + process still available");
        co_return;
    }
    provider_sync_start(home_dir(), current.server, *workspace, current.token);
    if (auto port = file_service_start(ctx, live))
        log_line(fmt::format("[tarnkit] file service listening on 127.0.0.1:{} (tunnel on demand)", *port));
    else
        log_line(fmt::format("[tarnkit] file service NOT started: {} \u2014 Files falls back to RPC", port.error().message));
    asio::co_spawn(co_await asio::this_coro::executor, files_tunnel_watchdog(ctx), asio::detached);
    start_machine_service(ctx, current, *workspace, std::move(live));
}

// From here on a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is the `stop` command: it raises
// `stop`, and the run drains and returns; later signals are absorbed, so a repeated one cannot cut
// the drain short. A supervised daemon also leaves the stop marker (unless one already asks for a
// stop, as the creator's lapse or a restart do), so that its supervisor ends with it instead of
// starting a daemon that would take the interrupted turns up again.
void stop_signals_watch(plat::StopNotice stop) {
    auto on_stop = [stop](int sig) mutable {
        const char* name = ::sigabbrev_np(sig);
        log_line(fmt::format("[daemon] SIG{} received — stopping as the `stop` command does", name ? name : "?"));
        if (opt_str_is_one(env_var("TARNKIT_SUPERVISED"))) {
            const fs::path marker = daemon_stop_path(home_dir());
            if (!stop_marker_says_stop(marker, uint64_t(std::max<int64_t>(unix_now_secs(), 0))))
                if (auto written = stop_marker_write(marker, "stop"); !written)
                    log_line(fmt::format("[daemon] could not write the stop marker at {} ({}) — the supervisor may "
                                         "start another daemon",
                                         marker.string(), written.error().message));
        }
        daemon_stopping_set();
        stop.notify();
    };
    plat::interrupt_watch_start(runtime().io().get_executor(), std::move(on_stop));
}

// Ends the process groups that agents of earlier daemons started and stamped, before any session
// of this one comes back: a daemon that was killed outright reaped nothing. The owners are reaped
// side by side, so that groups that make the reap wait out its grace delay the start only once.
asio::awaitable<void> stamped_groups_reap(uint64_t written_until) {
    const fs::path home = home_dir();
    std::vector<std::string> owners;
    for (const StampRecord& rec : procowner_records_load(home))
        if (rec.stamp.created_ms <= written_until &&
            std::find(owners.begin(), owners.end(), rec.stamp.owner) == owners.end())
            owners.push_back(rec.stamp.owner);
    if (owners.empty()) co_return;
    co_await run_blocking([&] {
        std::vector<std::thread> reapers;
        for (const std::string& owner : owners)
            reapers.emplace_back([&home, &owner, written_until] {
                (void)reap_owner_now(home, owner, "start", written_until);
            });
        for (auto& t : reapers) t.join();
    });
}

// Serves control connections until the shutdown notice, then drains. Past its cap a connection
// gets the one-line error and is closed; a failing accept (out of descriptors) is logged once and
// retried after a pause.
asio::awaitable<void> accept_loop(plat::Listener& listener, DaemonContextPtr ctx) {
    plat::ConnectionSlots slots(plat::listener_connection_cap());
    const std::string busy =
        json_compact(control_error_reply("the daemon has too many open control connections; try again shortly")) + "\n";
    bool failing = false;
    for (;;) {
        auto outcome = co_await plat::accept_pipe_client(listener, ctx->shutdown);
        if (std::holds_alternative<plat::Stopped>(outcome)) break;
        if (auto* e = std::get_if<Error>(&outcome)) {
            if (!std::exchange(failing, true))
                log_line(fmt::format("[daemon] accept error: {}; pausing and trying again", e->message));
            // An error that repeats at once (out of descriptors) must not spin the loop.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        if (std::exchange(failing, false)) log_line("[daemon] accepting control connections again");
        auto& c = std::get<plat::Connected>(outcome);
        auto taken = slots.take();
        if (!taken.hold) {
            if (taken.full_began)
                log_line(fmt::format("[daemon] refusing control connections until some close ({} open, at most {}, "
                                     "or the daemon's descriptors are spent)",
                                     slots.open(), slots.cap()));
            plat::connection_refuse(c.socket.native_handle(), busy);
            continue;
        }
        if (taken.refused_while_full > 0)
            log_line(fmt::format("[daemon] control connections have room again after {} refused",
                                 taken.refused_while_full));
        PeerIdentity peer = c.peer_uid ? PeerIdentity::of_uid(*c.peer_uid)
                                       : PeerIdentity::unidentifiable(c.peer_uid.error().message);
        control_connection_spawn(std::move(c.socket), std::move(peer), ctx, std::move(taken.hold));
    }
    log_line("[daemon] stopping");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer (test) build only: a drain that outlasts a ping's time-out, so that the tests
    // can show a stop waiting for the daemon's process rather than for its silence.
    if (auto ms = parse_u64_decimal(env_var("TARN_TEST_DRAIN_DELAY_MS").value_or("")); ms && *ms <= 60'000)
        co_await sleep_for(std::chrono::milliseconds(*ms));
#endif
    co_await shutdown_drain(ctx);
}

// A publish run by this daemon asks for the served mounts as any command would, but the daemon
// answers it from its own command table instead of through its socket.
void publish_control_install(const DaemonContextPtr& ctx) {
    std::weak_ptr<DaemonContext> weak = ctx;
    collection::publish_set_control([weak](std::string cmd, Json members) -> asio::awaitable<Result<Json>> {
        DaemonContextPtr live = weak.lock();
        if (!live) co_return fail("the daemon is stopping");
        Json request = Json::object();
        request["cmd"] = cmd;
        for (auto& [key, value] : members.items()) request[key] = std::move(value);
        CommandOutcome outcome = co_await control_command_run(std::move(live), std::move(request));
        if (json_bool(outcome.reply, "ok") == true) co_return std::move(outcome.reply);
        co_return fail(json_str(outcome.reply, "error").value_or("daemon error"));
    });
}

// A staged build proving it can serve, on a copy of the state directory: it binds the control
// socket and answers pings, and nothing else. Joining the mesh, opening tunnels or the local API,
// reaping process groups or running upkeep here would act for this machine a second time (a
// ghost registration, or agents killed through claims copied from the live home).
asio::awaitable<Result<void>> preflight_serve(plat::EndpointClaim claim, plat::StopNotice stop_asked) {
    auto listener = plat::control_listener_bind(std::move(claim), co_await asio::this_coro::executor);
    if (!listener) co_return fail(listener.error());
    if (auto written = plat::write_private_file_atomic(daemon_pid_path(), std::to_string(::getpid())); !written)
        co_return fail(written.error());
    log_line("[daemon] preflight: answering pings only");
    log_line(fmt::format("[daemon] listening on {} (pid {})", listener->path().string(), ::getpid()));
    DaemonContextPtr ctx = daemon_context_new();
    ctx->shutdown = stop_asked;
    co_await accept_loop(*listener, ctx);
    co_return Result<void>{};
}

}  // namespace

std::string clock_uptime_text(std::chrono::seconds uptime) {
    int64_t s = uptime.count();
    return fmt::format("{}h{:02}m{:02}s", s / 3600, (s / 60) % 60, s % 60);
}

// Once the start-up is well behind it (the mesh joined, the first handshakes done), the daemon lets
// go of the code and tables only the start used: an idle daemon then holds what its idle paths touch,
// and whatever else it needs later is read back from the page cache at first use.
asio::awaitable<void> startup_pages_release() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kStartupPagesAfter);
    co_await timer.async_wait(asio::use_awaitable);
    runtime().blocking().submit([] { (void)plat::release_idle_pages(); });
}

void daemon_clock_start() {
    const auto start = std::chrono::steady_clock::now();
    log_line(fmt::format("[tarn:clock] {} daemon log begins — a [tarn:clock] line follows every {}s; date any line "
                         "by the nearest one above it, and treat a missing tick as a gap worth explaining",
                         utc_timestamp_now(), kClockIntervalSecs));
    asio::co_spawn(runtime().io(), clock_ticks(start), asio::detached);
    asio::co_spawn(runtime().io(), startup_pages_release(), asio::detached);
}

void slash_commands_install() {
    if (env_var("TARN_IN_PREFLIGHT")) return;
    const fs::path dir = slash_commands_home() / ".claude" / "commands";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        log_line(fmt::format("[commands] auto-install skipped: {}", Error(ec.message()).context(dir.string()).message));
        return;
    }
    for (auto [name, text] : {std::pair{"issue.md", kIssueCommand}, std::pair{"workflow.md", kWorkflowCommand}}) {
        if (auto r = write_user_file(dir / name, text); !r) {
            log_line(fmt::format("[commands] auto-install skipped: {}", r.error().message));
            return;
        }
    }
    log_line(fmt::format("[commands] installed {} slash command(s) → {}", 2, dir.string()));
}

asio::awaitable<Result<void>> daemon_run() {
    // The daemon opens a connection for each request, as it always has. It talks to the server all
    // day from many tasks at once, where a kept connection would tie a request to whatever the
    // server still does after its last answer on it, and would leave the daemon's non-repeatable
    // requests (token refreshes, appends) to the race of a server closing an idle connection as
    // the request goes out. The short commands' successive calls are where reuse pays.
    http_keep_connections(false);
    // Two heaps for all the daemon's threads, not one for each thread that ever allocates: each
    // extra one kept 16-60 KB resident for an idle daemon, and the per-thread caches in front of
    // them take the small allocations that would contend. Set before the worker threads first
    // allocate, when the limit is still open.
    ::mallopt(M_ARENA_MAX, 2);
    // Small blocks freed past the per-thread caches are merged with their neighbours when freed,
    // not parked until the next large allocation merges them all at once: that next allocation was
    // the first large block a call asks for after a pause (a read buffer, a task's frame), so each
    // call paid on its way in for the clean-up of the one before.
    ::mallopt(M_MXFAST, 0);
    // A second daemon is turned away before it does anything: the endpoint's lock is taken here and
    // held until the bind, so nothing of this run can disturb a daemon that already serves.
    if (auto home = home_dir_ensure(); !home) co_return fail(home.error());
    // Every connection, child pipe and file takes a descriptor: the daemon takes all it may have.
    const auto descriptors = plat::descriptor_limit_raise();
    const fs::path endpoint = control_endpoint();
    auto claim = plat::control_endpoint_claim(endpoint);
    if (!claim) {
        if (claim.error().os_code == EADDRINUSE) co_return fail("a daemon is already running on this control endpoint");
        co_return fail(claim.error());
    }
    const uint64_t started_ms = now_ms();
    plat::StopNotice stop_asked;
    stop_signals_watch(stop_asked);
    if (env_var("TARN_IN_PREFLIGHT")) co_return co_await preflight_serve(std::move(*claim), stop_asked);

    daemon_clock_start();
    // The session PATH binary is checked (two runs of this program and a copy of it) while the
    // steps below run and an earlier daemon's groups are reaped (which may wait out its grace): a
    // start after a crash then waits for the longer of the two, not for both, before it answers.
    // Nothing before the join starts a child that needs the copy; one that did would wait for the
    // install in progress.
    session_path_hooks_install();
    plat::StopNotice binary_checked;
    asio::co_spawn(runtime().io(), session_path_binary_check_then(binary_checked), asio::detached);
    // Started without a login shell, the daemon would not see agents installed per user.
    skills::agent_spawn_path();
    // One live-session table for the machine service, the file routes (which confine a session
    // token to that session's folder) and the installer, which defers an update under a live
    // session. The installer's threads are stopped and joined before this run returns, however it
    // returns.
    auto live = std::make_shared<session::LiveSessions>();
    skills::installer_start(live);
    struct InstallerStop {
        ~InstallerStop() { skills::installer_stop(); }
    } installer_stop_at_end;
    if (!descriptors)
        log_line(fmt::format("[daemon] could not raise the open-descriptor limit ({}); it stays at {}",
                             descriptors.error().message, plat::descriptor_limit()));
    deploy_arrival_record();
    slash_commands_install();
    // Agent starts sync the shipped skills through this, once per daemon.
    skills::agent_skills_install();
    log_retention_step(home_dir());
    supervised_watchdog_start();
    // The drain reaches the resident agents through the session runtime.
    agent_runtime_register(session_agent_runtime());
    DaemonContextPtr ctx = daemon_context_new();
    ctx->shutdown = stop_asked;
    // The keyed runs' store is counted once, off the start's road; the count is kept from then on.
    localapi::exec_records_count_start(ctx->exec_state);
    process_methods_install(ctx);
    primary_tasks_install();
    // Sweeps, archiving and agent claims reach the container runtime through the session slot.
    hosting::sandbox_runtime_install();
    serve_methods_install(ctx);
    publish_control_install(ctx);
    session_daemon_install(ctx);
    ctx->mark_stopping = daemon_stopping_set;
    // Which sessions' agents still run is known only before the reap ends them.
    co_await session::claims_live_at_start_note(home_dir());
    co_await stamped_groups_reap(started_ms);
    co_await binary_checked.wait();
    co_await start_logged_in(ctx, live);

    auto listener = plat::control_listener_bind(std::move(*claim), co_await asio::this_coro::executor);
    if (!listener) {
        if (listener.error().os_code == EADDRINUSE)
            co_return fail("a daemon is already running on this control endpoint");
        co_return fail(listener.error());
    }
    const pid_t pid = ::getpid();
    if (auto written = plat::write_private_file_atomic(daemon_pid_path(), std::to_string(pid)); !written)
        co_return fail(written.error());
    log_line(fmt::format("[daemon] listening on {} (pid {})", listener->path().string(), pid));
    // Stored processes come back in the background, so the control server answers while a slow
    // exposure is provisioned.
    asio::co_spawn(runtime().io(), reconcile_persisted_processes(ctx), asio::detached);
    // Served directories come back before the first client is accepted, so a `serve list` right
    // after the start already shows them.
    co_await serve_mounts_restore(daemon_serve_table());

    co_await accept_loop(*listener, ctx);
    // An install under way is abandoned, its child killed with its group, before anything it
    // could touch is taken down.
    co_await run_blocking([] { skills::installer_stop(); });
    co_await serve_managed_stop_all(daemon_serve_table());
    co_await machine_service_stop();
    // Every task of an agent ends here, while the runtime still runs: torn down with it, a task
    // would take its session's feed and manager with it in no particular order.
    if (!co_await session::agent_tasks_settle(kAgentTasksSettle))
        log_line(fmt::format("[tarnkit:shutdown] {} agent(s) still had tasks running at exit",
                             session::agent_tasks_running()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> daemon_serve_command(std::vector<std::string>) { co_return co_await daemon_run(); }

}  // namespace tarn::daemon
