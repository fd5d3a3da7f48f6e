#include "daemon/life/lifecycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/shellquote.hpp"
#include "base/timer.hpp"
#include "daemon/context.hpp"
#include "daemon/life/markers.hpp"
#include "daemon/life/supervisor.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "foundation/credentials/login.hpp"
#include "mesh/link/link.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "machine/descriptor.hpp"
#include "machine/node.hpp"
#include "remote/exec.hpp"
#include "update/upgrade/probe.hpp"
#include "update/rescue/door.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void warn(const std::string& text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Polls `gone` every 50 ms for up to `limit`; true as soon as it holds.
template <class F>
asio::awaitable<bool> poll_until(F gone, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (gone()) co_return true;
        if (Clock::now() >= deadline) co_return false;
        co_await sleep_for(50ms);
    }
}

asio::awaitable<bool> ping_stops_within(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (!co_await daemon_ping()) co_return true;
        if (Clock::now() >= deadline) co_return false;
        co_await sleep_for(50ms);
    }
}

// Whether a daemon answers `ping` on this state directory's endpoint, and the process it names as
// itself (when the reply carries a pid of a live process).
struct Answer {
    bool answered = false;
    std::optional<plat::ProcessIdentity> process;
};

asio::awaitable<Answer> daemon_answer() {
    auto reply = co_await control_send(ControlRequest("ping"));
    if (!reply || json_bool(*reply, "ok") != true) co_return Answer{};
    Answer a{true, std::nullopt};
    if (auto pid = json_i64(*reply, "pid"); pid && *pid > 0 && *pid <= INT32_MAX) a.process = plat::process_identity(*pid);
    co_return a;
}

// The pid in `daemon.pid`, counted only when the daemon answering on the endpoint names that very
// pid: a foreground daemon's command line carries no word to recognise it by, and a pid left by a
// daemon that died may since belong to anything. A file that does not match is removed.
std::optional<uint32_t> confirmed_daemon_pid(const fs::path& home, const Answer& answer) {
    const fs::path file = home / "daemon.pid";
    auto text = plat::read_private_file(file);
    if (!text || !*text) return std::nullopt;
    auto v = parse_u64_decimal(trim(**text));
    if (v && answer.process && uint64_t(answer.process->pid) == *v) return uint32_t(*v);
    remove_file_if_unchanged(file, **text);
    return std::nullopt;
}

// The daemon child of a supervisor that did not answer: its child whose command line carries this
// state directory's child word.
std::optional<plat::ProcessIdentity> supervised_child(const fs::path& home, uint32_t supervisor) {
    auto snap = plat::process_snapshot();
    if (!snap) return std::nullopt;
    const std::string word = supervised_child_arg(home);
    for (const auto& p : *snap) {
        if (p.ppid != int32_t(supervisor)) continue;
        auto line = plat::process_command_line(p.pid);
        if (line && contains_word(*line, word)) return plat::process_identity(p.pid);
    }
    return std::nullopt;
}

// A daemon child of this state directory whatever its parent now: one whose supervisor was killed
// has been handed to another. Told apart by its word as a supervisor's own start tells orphans.
std::optional<plat::ProcessIdentity> any_supervised_child(const fs::path& home) {
    const std::string word = supervised_child_arg(home);
    const auto pids = plat::marked_pids(word);
    for (int32_t pid : orphans_choose(pids, plat::command_lines_by_pid(pids), 0, word))
        if (auto id = plat::process_identity(pid)) return id;
    return std::nullopt;
}

constexpr const char* kStillDrainingAfter30s =
    "[tarn] the daemon was still shutting down after 30s — stopping it anyway. Any session that was mid-turn may "
    "have lost it; the next daemon start re-drives interrupted turns.\n";

// Whether this process descends from the daemon or its supervisor (an agent session, or a command
// the daemon ran): the stop would end this very process.
asio::awaitable<bool> runs_inside_daemon(const fs::path& home) {
    std::vector<uint32_t> daemon_ids;
    if (auto sup = supervisor_alive(home); sup.alive) daemon_ids.push_back(sup.pid);
    if (auto pid = confirmed_daemon_pid(home, co_await daemon_answer())) daemon_ids.push_back(*pid);
    if (daemon_ids.empty()) co_return false;
    std::vector<int32_t> ancestors;
    int32_t current = int32_t(::getpid());
    for (int step = 0; step < 64; ++step) {
        auto snap = plat::process_snapshot();
        if (!snap) break;
        auto it = std::find_if(snap->begin(), snap->end(), [&](const plat::ProcessPair& p) { return p.pid == current; });
        if (it == snap->end() || it->ppid == 0) break;
        ancestors.push_back(it->ppid);
        if (it->ppid <= 1) break;
        current = it->ppid;
    }
    co_return std::any_of(ancestors.begin(), ancestors.end(), [&](int32_t a) {
        return std::find(daemon_ids.begin(), daemon_ids.end(), uint32_t(a)) != daemon_ids.end();
    });
}

// Starts, stops and restarts of one state directory take turns, each holding its turn to its
// end. A stop that came while a start was on its way could otherwise look before that start's
// supervisor was there, report "daemon not running", and leave the daemon the start then brought
// up serving after the stop had answered; one that came while a start was reporting could end the
// daemon before the start named it, or under a restart between its stop and its start.
// A turn is waited for as long as a restart may hold one while every step of it is still within
// its own wait: its stop's (the daemon's drain 30 s, the supervisor's 5 + 5 + 1 s, the last kill's
// 1 s) and its start's (80 pings, the report's 8 s and, for `tarn machine restart`, 15 s), each
// with a control call's 5 s on top, about 100 s on a machine too busy to be quick. Only a holder
// stuck past all of them makes the waiter give up.
constexpr auto kTurnWithin = 120s;

using Turn = std::optional<plat::SharedFileLock>;

// How long a start waits for a supervisor leaving on an earlier stop: its daemon's drain and the
// supervisor's kill of a daemon that outlasts it.
constexpr auto kLeavingWithin = 45s;

asio::awaitable<Result<Turn>> lifecycle_turn(const fs::path& home) {
    const fs::path path = home / ".daemon-lifecycle.lock";
    const auto deadline = Clock::now() + kTurnWithin;
    for (;;) {
        auto got = plat::try_lock_file_at(path);
        // No state directory: nothing was started from it, and a start creates it before its turn.
        if (!got && got.error().os_code == ENOENT) co_return Turn();
        if (!got) co_return fail(got.error());
        if (*got) co_return std::move(*got);
        if (Clock::now() >= deadline)
            co_return failf("another `tarn daemon start` or `tarn daemon stop` for {} has been under way for {}s — "
                            "try again once it has finished",
                            home.string(), std::chrono::duration_cast<std::chrono::seconds>(kTurnWithin).count());
        co_await sleep_for(50ms);
    }
}

}  // namespace

asio::awaitable<void> daemon_status_probe() {
    const auto deadline = Clock::now() + 8s;
    std::optional<std::string> last;
    for (;;) {
        auto reply = co_await control_send(ControlRequest("status"));
        if (reply) {
            if (const Json* member = json_arr(*reply, "mesh_links")) {
                if (auto links = mesh::link_states_from_json(*member)) {
                    std::optional<std::string> server;
                    if (auto creds = credentials_load()) server = creds->server;
                    last = mesh::mesh_login_line(server, *links);
                    if (!links->empty()) break;
                }
            }
        } else if (!supervisor_alive(home_dir()).alive) {
            // Nothing answers and no supervisor is left to bring a daemon up (it was stopped while
            // this waited): no link can come, and the starter would only hold its account busy.
            break;
        }
        if (Clock::now() >= deadline) break;
        co_await sleep_for(150ms);
    }
    if (!last) co_return;
    const bool alarm = last->find("OFF THE MESH") != std::string::npos || last->find("REJECTED") != std::string::npos;
    if (alarm) warn(*last + "\n");
    else emit(*last + "\n");
}

namespace {

// This program with `words`, detached in a session of its own (no signal from this terminal or
// from the daemon's group reaches it), its output appended to `daemon.log`.
Result<plat::Child> spawn_into_daemon_log(std::vector<std::string> words,
                                          std::map<std::string, std::optional<std::string>> env) {
    auto exe = plat::own_executable();
    if (!exe) return fail("cannot find the path of this program (/proc/self/exe)");
    auto fd = daemon_log_open(daemon_log_path());
    if (!fd) return fail(fd.error());
    plat::UniqueFd log_fd(*fd);
    plat::SpawnOptions o;
    o.argv = {*exe};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    o.env = std::move(env);
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::file;
    o.err = plat::Stdio::file;
    o.files[1] = log_fd.get();
    o.files[2] = log_fd.get();
    o.detached = true;
    return plat::spawn(o);
}

// The start, run in a turn its caller holds.
asio::awaitable<Result<void>> start_in_turn(const fs::path& home, const AfterStart& after) {
    if (auto sup = supervisor_alive(home); sup.alive) {
        // A supervisor with a stop marker to read is on its way out, on a stop that did not stay to
        // see it through (one killed in its drain): "already running" would name a daemon about to
        // go. The start waits for it and brings up a fresh one.
        if (!stop_marker_says_stop(daemon_stop_path(home), unix_now_secs())) {
            emit("daemon already running\n");
            co_await daemon_status_probe();
            if (after) co_await after();
            co_return Result<void>{};
        }
        const plat::ProcessIdentity leaving{int32_t(sup.pid), sup.start_ticks};
        auto gone = [&home, &leaving] {
            return !supervisor_alive(home).alive && !plat::process_identity_alive(leaving);
        };
        if (!co_await poll_until(gone, kLeavingWithin))
            co_return failf("the daemon supervisor (pid {}) has been stopping for {}s on an earlier stop that did not "
                            "finish — run `tarn daemon stop` to see it through, then start again",
                            sup.pid, std::chrono::duration_cast<std::chrono::seconds>(kLeavingWithin).count());
    }
    // A daemon serving without a supervisor (one started in the foreground) holds the endpoint: a
    // supervised child could never bind it, so starting one would only report another's success.
    if (co_await daemon_ping()) co_return fail("this computer is already being served (its control socket is answering)");

    const fs::path log = daemon_log_path();
    auto child = spawn_into_daemon_log({std::string(kSuperviseWord)}, {});
    if (!child) co_return fail(child.error());

    // The pid is the one the answering ping names: a second ask could meet a daemon stopped since.
    std::optional<int64_t> pid;
    for (int i = 0; i < 80; ++i) {
        if (auto reply = co_await control_send(ControlRequest("ping")); reply && json_bool(*reply, "ok") == true) {
            pid = json_i64(*reply, "pid").value_or(0);
            break;
        }
        // The supervisor started here has ended (stopped before its daemon came up, or failed) and
        // none took its place: no daemon is coming.
        if (plat::has_ended(*child) && !supervisor_alive(home).alive) break;
        co_await sleep_for(100ms);
    }
    if (!pid) co_return failf("daemon did not come up; see {}", log.string());

    emit(fmt::format("daemon started (pid {})\n", *pid));
    co_await daemon_status_probe();
    if (after) co_await after();
    co_return Result<void>{};
}

// The stop, run in a turn its caller holds.
asio::awaitable<Result<void>> stop_in_turn(const fs::path& home, bool for_restart) {
    const auto sup = supervisor_alive(home);
    const Answer answer = co_await daemon_answer();
    if (!sup.alive && !answer.answered) {
        (void)confirmed_daemon_pid(home, answer);  // clears a record left by a daemon that died
        emit("daemon not running\n");
        co_return Result<void>{};
    }
    // The process the stop has to see end: the one that answered, else the supervisor's child (a
    // daemon too busy to answer, or one between restarts, which has none).
    std::optional<plat::ProcessIdentity> daemon = answer.process;
    if (!daemon && sup.alive) daemon = supervised_child(home, sup.pid);
    auto daemon_gone = [&daemon] { return !daemon || !plat::process_identity_alive(*daemon); };

    const std::string marker = for_restart ? fmt::format("restart {}", unix_now_secs() + 120) : "stop";
    if (auto written = stop_marker_write(daemon_stop_path(home), marker); !written) co_return fail(written.error());

    const bool asked = (co_await control_send(ControlRequest("stop"))).has_value();
    // A supervised daemon that did not answer is still starting and does not listen yet: its stop
    // signal asks it instead. Left to its supervisor, which takes the marker to mean the request
    // was heard, it would be asked only after the supervisor's whole grace.
    if (!asked && daemon && !answer.answered) (void)plat::pgroup_interrupt(daemon->pid);
    // A draining daemon no longer answers (a ping then waits out its own time-out), so the wait is
    // for its process to end; only a daemon that could not be named falls back to the ping.
    bool stopped;
    if (daemon) stopped = co_await poll_until(daemon_gone, 30s);
    else stopped = co_await ping_stops_within(30s);
    if ((answer.answered || daemon) && !stopped) warn(kStillDrainingAfter30s);

    // The supervisor asked now is the one found at the start, or one that took its place since; the
    // kill below goes only to that same process (pid and start time), never to a pid reused since.
    auto sup_now = supervisor_alive(home);
    // The supervisor removes its pid file before it has finished exiting: gone means the file names
    // no live supervisor and the one found has exited too.
    auto supervisor_gone = [&home](const SupervisorLiveness& found) {
        return !supervisor_alive(home).alive &&
               (!found.alive || !plat::process_identity_alive(plat::ProcessIdentity{int32_t(found.pid),
                                                                                   found.start_ticks}));
    };
    // A supervisor whose daemon has ended on this stop reads the marker and ends by itself; a signal
    // that reached it in the last moments of its exit, once its handlers were gone, would end it by
    // that signal instead. It is asked only when it is still there after the grace it gets anyway.
    if (sup_now.alive && daemon && daemon_gone()) {
        auto ended = [&supervisor_gone, seen = sup_now] { return supervisor_gone(seen); };
        if (co_await poll_until(ended, 5s)) sup_now = supervisor_alive(home);
    }
    // A supervisor met before it had started its daemon may have started one since: named now, it
    // is waited for as one found at the start is, once the supervisor has passed the stop on.
    bool named_late = false;
    if (!daemon && sup_now.alive) {
        daemon = supervised_child(home, sup_now.pid);
        named_late = daemon.has_value();
    }
    if (sup_now.alive) {
        auto asked = plat::pgroup_interrupt(sup_now.pid);
        if (!asked)
            warn(fmt::format("[tarn] could not signal the daemon supervisor (pid {}): {}\n", sup_now.pid,
                             asked.error().message));
        else if (*asked == plat::PgroupSignal::Killed)
            warn(fmt::format("[tarn] the daemon supervisor (pid {}) could not be asked politely on this platform — it "
                             "was terminated outright, so its own cleanup did not run.\n",
                             sup_now.pid));
    }
    if (named_late && !co_await poll_until(daemon_gone, 30s)) warn(kStillDrainingAfter30s);
    const plat::ProcessIdentity sup_id{int32_t(sup_now.pid), sup_now.start_ticks};
    auto sup_gone = [&supervisor_gone, &sup_now] { return supervisor_gone(sup_now); };
    if (!co_await poll_until(sup_gone, 5s)) {
        warn(fmt::format("[tarn] the daemon supervisor (pid {}) ignored the stop request for 5s — killing it. It holds "
                         "no work of its own; the serve child's drain already ran above.\n",
                         sup_now.pid));
        if (plat::process_identity_alive(sup_id)) {
            if (auto killed = plat::process_kill(sup_now.pid); !killed)
                warn(fmt::format("[tarn] could not kill the daemon supervisor (pid {}): {}\n", sup_now.pid,
                                 killed.error().message));
        }
        if (!co_await poll_until(sup_gone, 1s))
            co_return failf("the daemon supervisor (pid {}) is STILL ALIVE after a stop request (5s) and a kill (1s) — "
                            "the daemon is NOT stopped. Anything starting a daemon now would find this one holding the "
                            "control socket and report 'daemon already running'. Investigate the pid; see {}",
                            sup_now.pid, daemon_log_path().string());
    }
    // A supervisor killed above, or one that ended as the stop began, may have left a child it had
    // just started to another parent: found by its word, that one is asked to stop and waited for.
    if (!daemon) {
        daemon = any_supervised_child(home);
        if (daemon) {
            (void)plat::pgroup_interrupt(daemon->pid);
            if (!co_await poll_until(daemon_gone, 30s)) warn(kStillDrainingAfter30s);
        }
    }
    // The supervisor ends its child before it exits; a daemon that has outlived both the 30 s and
    // its supervisor (or never had one) is ended here, checked again as the same process first.
    if (!co_await poll_until(daemon_gone, 1s)) {
        if (auto killed = daemon_gone() ? Result<void>{} : plat::process_kill(daemon->pid); !killed)
            warn(fmt::format("[tarn] could not kill the daemon (pid {}): {}\n", daemon->pid, killed.error().message));
        if (!co_await poll_until(daemon_gone, 1s))
            co_return failf("the daemon (pid {}) is STILL ALIVE after a stop request (30s) and a kill (1s) — the "
                            "daemon is NOT stopped. Investigate the pid; see {}",
                            daemon->pid, daemon_log_path().string());
    }
    emit("daemon stopped\n");
    co_return Result<void>{};
}

// The turn for a start, which creates the state directory it is taken in.
asio::awaitable<Result<Turn>> start_turn(const fs::path& home) {
    if (auto ensured = home_dir_ensure(); !ensured) co_return fail(ensured.error());
    co_return co_await lifecycle_turn(home);
}

}  // namespace

asio::awaitable<Result<void>> daemon_start_background(AfterStart after) {
    const fs::path home = home_dir();
    auto turn = co_await start_turn(home);
    if (!turn) co_return fail(turn.error());
    co_return co_await start_in_turn(home, after);
}

asio::awaitable<Result<void>> daemon_stop(bool for_restart) {
    const fs::path home = home_dir();
    auto turn = co_await lifecycle_turn(home);
    if (!turn) co_return fail(turn.error());
    co_return co_await stop_in_turn(home, for_restart);
}

namespace {

// Stop, marker removed, start, in one turn: a start or stop between them would meet the restart's
// marker, or be undone by the restart's start without having been told. `outlived` ends the
// refusal given when the supervisor is still there after the stop.
asio::awaitable<Result<void>> restart_here(const fs::path& home, std::string_view outlived, const AfterStart& after) {
    auto turn = co_await start_turn(home);
    if (!turn) co_return fail(turn.error());
    if (auto stopped = co_await stop_in_turn(home, true); !stopped)
        co_return failf("restart aborted: could not stop the daemon: {}", stopped.error().message);
    remove_file_quiet(daemon_stop_path(home));
    if (auto sup = supervisor_alive(home); sup.alive)
        co_return failf("restart aborted: the daemon supervisor (pid {}) is still alive after a stop that reported "
                        "success{}",
                        sup.pid, outlived);
    co_return co_await start_in_turn(home, after);
}

// Runs on the rescue node for a restart asked for inside the daemon: the stop cannot end this
// process, so it restarts directly and takes the door down only once a new daemon answers.
asio::awaitable<Result<void>> restart_on_rescue_node(fs::path home) {
    warn("[restart] on the rescue node — restarting directly\n");
    const std::optional<int64_t> old_pid = co_await update::running_daemon_pid(control_endpoint(home));
    if (auto restarted = co_await restart_here(home, "", {}); !restarted) co_return restarted;
    if (!old_pid) {
        emit("started a daemon, but none was answering before — leaving the rescue node up\n");
        co_return Result<void>{};
    }
    auto fresh = co_await update::selfupgrade_wait_new_daemon(control_endpoint(home), *old_pid);
    if (!fresh) co_return failf("restart did NOT happen: {}. The rescue node is left UP on purpose.", fresh.error().message);
    co_await update::rescue_stand_down(home);
    emit(fmt::format("restarted — pid {} → {}, rescue node stood down\n", *old_pid, *fresh));
    co_return Result<void>{};
}

// Starts `tarn machine restart` as the rescue node runs it (stop, start, no further hand-over),
// detached from this process and its daemon, its output appended to `daemon.log`; its pid.
Result<int32_t> restart_detached() {
    auto child = spawn_into_daemon_log({"machine", "restart"}, {{"TARN_RESTART_DETACHED", "1"}});
    if (!child) return fail(child.error());
    return child->pid;
}

// A restart asked for from inside the daemon: the stop would end this very process, so the
// restart is handed to the rescue node, which outlives the daemon.
asio::awaitable<Result<void>> restart_through_rescue_node(fs::path home) {
    const std::optional<int64_t> old_pid = co_await update::running_daemon_pid(control_endpoint(home));
    const update::RescueOutcome door = co_await update::rescue_command(home);
    warn(fmt::format("[restart] {}\n", update::rescue_status_line(door)));
    if (door.kind == update::RescueOutcome::Kind::NoSecondConnection)
        co_return failf("refusing to restart: this command runs inside the daemon it would stop, so the restart has to "
                        "run on the rescue node — and there is no rescue node ({}).\nWithout one the stop would kill "
                        "this process mid-restart and leave the machine down. Fix the reason above, or run `tarn "
                        "machine restart` from a shell on that computer.",
                        door.text);
    if (door.kind == update::RescueOutcome::Kind::NotNeeded) {
        // Run here, the stop would end this process (it descends from the daemon) before its start,
        // and leave the machine down: the restart goes to a copy of this program in a session of
        // its own, which outlives the daemon, and this one waits for the daemon that copy starts.
        warn(fmt::format("[restart] no rescue node needed ({}); restarting from a detached process\n", door.text));
        auto handed = restart_detached();
        if (!handed) co_return fail(handed.error());
        warn(fmt::format("[restart] `tarn machine restart` runs on as pid {}; its lines go to {}\n", *handed,
                         daemon_log_path().string()));
        if (!old_pid) co_return Result<void>{};
        auto fresh = co_await update::selfupgrade_wait_new_daemon(control_endpoint(home), *old_pid);
        if (!fresh) co_return failf("restart did NOT happen: {}; see {}", fresh.error().message, daemon_log_path().string());
        emit(fmt::format("restarted — pid {} → {}\n", *old_pid, *fresh));
        co_return Result<void>{};
    }
    auto creds = attached_credentials_load(home);
    if (!creds) co_return fail("no credential — cannot reach the rescue node");
    auto workspace = machine::resolve_workspace(creds->token);
    if (!workspace) co_return fail("the credential names no workspace — cannot reach the rescue node");
    auto self = plat::own_executable();
    if (!self) co_return fail("could not tell the path of this program");
    const std::string command = fmt::format("TARN_RESTART_DETACHED=1 {} machine restart", shell_single_quote(*self));
    warn(fmt::format("[restart] running `{}` on {}\n", command, door.text));
    const std::string door_id = machine::machine_service_id(door.text);
    remote::HostTarget target{door_id, door.text, "unknown"};
    remote::RemoteExecOptions options;
    options.max_secs = 20;
    (void)co_await remote::remote_exec_run(*creds, *workspace, command, target, options, false);
    if (!old_pid)
        co_return failf("no daemon was answering {} before the restart, so there is nothing to compare against. Run "
                        "`tarn machine start --daemon` instead; the rescue node is left up.",
                        control_endpoint(home).string());
    auto fresh = co_await update::selfupgrade_wait_new_daemon(control_endpoint(home), *old_pid);
    if (!fresh)
        co_return failf("restart did NOT happen: {}\nThe rescue node was left UP on purpose — `tarn ssh {} \"<cmd>\"` "
                        "still reaches this box.",
                        fresh.error().message, door.text);
    emit(fmt::format("restarted — pid {} → {}\n", *old_pid, *fresh));
    co_return Result<void>{};
}
}  // namespace

asio::awaitable<Result<void>> machine_restart(AfterStart after) {
    const fs::path home = home_dir();
    // A restart handed over to the rescue node holds no turn while it waits: the node's own restart
    // takes one.
    std::optional<Result<void>> handed;
    if (opt_str_is_one(env_var("TARN_RESTART_DETACHED"))) handed = co_await restart_on_rescue_node(home);
    else if (co_await runs_inside_daemon(home)) handed = co_await restart_through_rescue_node(home);
    if (handed) {
        if (*handed && after) co_await after();
        co_return std::move(*handed);
    }

    co_return co_await restart_here(home,
                                    ", so starting now would report 'daemon already running' and change nothing. Stop "
                                    "it by hand and start again:\n\n    tarn machine stop\n    tarn machine start --daemon",
                                    after);
}

}  // namespace tarn::daemon
