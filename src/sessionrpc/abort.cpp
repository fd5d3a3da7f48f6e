/*
 * Carries out a person's stop of a session's turn, and the later release of an emergency stop.
 * `session_abort` puts the stop on record before it touches the agent, so the session counts as
 * stopped during the waits that follow. It then takes one of three paths: interrupt and wait for
 * the turn to end, signal the process, or settle the turn state when no process is left.
 * `stop_agent_process` is the common fallback and can also be called by itself. The outcomes are
 * replies built by `stop_reply`, and `session_unlock` undoes the marks that a locking stop left.
 */
#include "sessionrpc/abort.hpp"

#include <cstdlib>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "loop/control.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"
#include "session/activity.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/start.hpp"
#include "session/chatlog/notices.hpp"
#include "session/codex/client.hpp"
#include "session/life/holds.hpp"
#include "session/livetable.hpp"
#include "session/loophook/state.hpp"
#include "session/pi/client.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"
#include "session/turn/eventloop.hpp"

namespace tarn::sessionrpc {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kDefaultGrace{3'000};
constexpr std::chrono::milliseconds kAfterKill{2'000};
// The codex call is awaited before the grace period starts, so the two add up: up to 10 s for the
// call, then 3 s by default for the turn to end.
constexpr std::chrono::seconds kCodexInterruptLimit{10};

// `stopped` tells whether something was ended, `settled` whether the turn is known to be over.
// Three pairs occur here: true/true after a stop that worked, false/true when no process was there
// to stop, and false/false when the agent could not be stopped.
Json stop_reply(bool stopped, bool settled, std::string_view via, std::string detail) {
    Json r = Json::object();
    r["stopped"] = stopped;
    r["settled"] = settled;
    r["via"] = via;
    r["detail"] = std::move(detail);
    return r;
}

// `stoppedLoop` goes after the members of a reply handed on from stop_agent_process.
Json with_loop(Json reply, bool stopped_loop) {
    // Builds a new object instead of adding to `reply`, so that `stoppedLoop` is inserted between
    // `via` and `detail`. A member outside these four is not carried over.
    Json out = Json::object();
    for (const char* k : {"stopped", "settled", "via"})
        if (reply.contains(k)) out[k] = reply[k];
    out["stoppedLoop"] = stopped_loop;
    if (reply.contains("detail")) out["detail"] = reply["detail"];
    return out;
}

std::string pid_list(const std::vector<int32_t>& pids) {
    std::string out;
    for (int32_t p : pids) out += (out.empty() ? "" : ", ") + std::to_string(p);
    return out;
}

// The interrupt in the agent's own protocol: its description, or why it could not be delivered.
struct Delivery {
    // True means that the request went out, not that the turn ended. The caller still has to wait
    // for the turn and escalate if it goes on.
    bool delivered = false;
    std::string text;  // the description when delivered, else the failure
};

// `sid` and `flavor` are references held across suspensions, so the caller must keep both strings
// alive until this coroutine finishes. `session_abort` does so by awaiting it directly with its
// own locals.
asio::awaitable<Delivery> interrupt_deliver(session::ManagerHandle m, const std::string& sid,
                                            const std::string& flavor, std::shared_ptr<session::Feeder> feeder) {
    if (flavor == "claude") {
        Json request = Json::object();
        request["type"] = "control_request";
        // The id is built from the session id, so session `s1` gives `abort-s1`, and a second stop
        // of the same session uses the same id again. No answer to it is awaited here.
        request["request_id"] = "abort-" + sid;
        request["request"] = Json::object();
        request["request"]["subtype"] = "interrupt";
        auto written = co_await session::feed_write(std::move(feeder), request.dump());
        if (!written) co_return Delivery{false, written.error().message};
        co_return Delivery{true, "control_request{interrupt}"};
    }
    if (flavor == "codex") {
        auto driver = session::codex_driver_get(m->tables, sid);
        // Three cases are caught in turn: no driver entry, an empty driver pointer, and a driver
        // without a client. They all count as undelivered, which sends the caller on to the
        // process.
        if (!driver || !*driver || !(*driver)->client)
            co_return Delivery{false, "the codex client for this session is gone — nothing to interrupt"};
        auto client = (*driver)->client;
        auto thread = client->thread_id();
        auto turn = client->turn_id();
        // Both ids are needed to name the turn. When one is missing no call is made, yet the
        // interrupt still counts as delivered: the caller waits out the grace period and goes on
        // to the process if no turn end is signalled.
        if (thread && turn) {
            Json params = Json::object();
            params["threadId"] = *thread;
            params["turnId"] = *turn;
            // Its answer is not examined: the turn's end is what tells.
            (void)co_await session::codex_rpc_call(client, "turn/interrupt", std::move(params), kCodexInterruptLimit);
        }
        co_return Delivery{true, "turn/interrupt"};
    }
    if (flavor == "pi") {
        auto driver = session::pi_driver_get(m->tables, sid);
        if (!driver || !*driver || !(*driver)->client)
            co_return Delivery{false, "the pi client for this session is gone — nothing to interrupt"};
        auto client = (*driver)->client;
        // Set before the first send, because the sends suspend and other code that looks at the
        // client meanwhile must already find the flag.
        client->aborted = true;
        Json clear = Json::object();
        clear["type"] = "clear_queue";
        // The queue is cleared ahead of the abort, so that the turn does not end with messages
        // still waiting in it.
        co_await session::pi_frame_send(client, std::move(clear));
        Json abort = Json::object();
        abort["type"] = "abort";
        co_await session::pi_frame_send(client, std::move(abort));
        co_return Delivery{true, "clear_queue+abort"};
    }
    co_return Delivery{false, fmt::format("no interrupt is implemented for agent backend '{}' — refusing to claim "
                                          "this turn was stopped",
                                          flavor)};
}

// Waits for the signal or the deadline; true when the turn ended (or its sender went away).
asio::awaitable<bool> turn_end_within(std::shared_ptr<session::TurnSignal> signal, std::chrono::milliseconds grace) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    // `as_tuple` turns errors into ordinary results. The `||` operator waits for the first side
    // that finishes without an exception, so a closed channel would otherwise be passed over and
    // the wait would run to the deadline. The side that loses is cancelled, and index 0 is the
    // signal.
    auto first = co_await (signal->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return first.index() == 0;
}

asio::awaitable<void> metadata_write(session::ManagerHandle m, std::string sid, Json patch) {
    co_await session::session_touch_activity(std::move(m), std::move(sid), std::move(patch));
}

}  // namespace

std::optional<std::chrono::milliseconds> env_millis(std::string_view name) {
    // The copy into a `std::string` supplies the terminating null that `getenv` needs and a
    // `string_view` does not promise.
    const char* raw = std::getenv(std::string(name).c_str());
    if (!raw) return std::nullopt;
    auto n = parse_u64_decimal(trim(raw));
    // The upper bound also keeps the cast to `int64_t` from turning negative. A value of 250 gives
    // 250 ms, while 0 gives none, so the callers' `value_or` puts the default of 3 s in its place.
    if (!n || *n == 0 || *n > uint64_t(INT64_MAX / 1000)) return std::nullopt;
    return std::chrono::milliseconds(int64_t(*n));
}

std::chrono::milliseconds abort_grace() { return env_millis("TARNKIT_ABORT_GRACE_MS").value_or(kDefaultGrace); }

std::chrono::milliseconds abort_signal_grace() {
    return env_millis("TARNKIT_ABORT_SIGNAL_GRACE_MS").value_or(kDefaultGrace);
}

std::string grace_text(std::chrono::milliseconds d) {
    // 3000 ms gives "3s", 1500 ms gives "1500ms" and 0 gives "0s".
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

namespace {

// Writes a mailbox marker (the folder made when missing): the trimmed reason, else `blank`.
Result<void> marker_write(const fs::path& path, std::string_view reason, std::string_view blank) {
    std::string text(trim(reason));
    // Both callers pass a non-empty `blank`, so the marker always has some text in it.
    if (text.empty()) text = blank;
    if (auto made = plat::create_private_dir_all(path.parent_path(), "the mailbox"); !made) return made;
    return plat::write_private_file_atomic(path, text);
}

}  // namespace

// Returns nothing, so callers go on whether or not the file was written. In `session_abort` the
// entry in `user_stops` is already made by then and holds the stop in memory.
void write_stop_marker(const fs::path& mailbox, std::string_view reason) {
    const fs::path path = mailbox / ".stopped";
    if (auto written = marker_write(path, reason, "stopped by the user"); !written)
        log_line(fmt::format("[tarnkit:mail] cannot write {} ({}) — the stop is held in memory and WILL BE LOST if "
                             "this daemon restarts; the session could resume work the user stopped.",
                             path.string(), written.error().message));
}

asio::awaitable<Json> stop_agent_process(session::ManagerHandle m, std::string sid, std::optional<uint32_t> pid,
                                         std::string reason, StopNotices notices) {
    (void)m->tables.turn_end_notices.remove(sid);
    const bool post = notices == StopNotices::post;
    if (!pid) {
        std::string detail =
            fmt::format("{}, and no process id was recorded for this agent — it could NOT be stopped", reason);
        log_line(fmt::format("[tarnkit:abort] {}: {}", sid, detail));
        if (post) co_await session::session_notice(m, sid, fmt::format("Stop failed: {}.", detail), "error");
        co_return stop_reply(false, false, "none", std::move(detail));
    }
    // Marked before any signal is sent, so the mark is already there when the process exits and
    // its end can be told from a crash.
    session::sessions_set_flag(m->tables, sid, session::StopMark::asked);
    const uint32_t agent = *pid;
    // The descendants must be listed while the agent still runs: once it has exited, its children
    // get another parent and can no longer be found from its pid.
    std::vector<int32_t> children = co_await run_blocking([agent] { return plat::process_descendants(agent); });
    if (!children.empty())
        log_line(fmt::format("[tarnkit:abort] {}: agent pid {} is running {} child process(es) — stopping those too: {}",
                             sid, agent, children.size(), pid_list(children)));
    // 64 bits hold both the signed child pids and the unsigned agent pid. The agent goes last:
    // children 41 and 42 of agent 40 give 41, 42, 40.
    std::vector<int64_t> kill_list(children.begin(), children.end());
    kill_list.push_back(agent);
    // With the defaults this allows 3 s before the kill and 2 s after it, so a stubborn process
    // can hold the call for about 5 s.
    const bool gone = co_await plat::pids_stop_with_grace(std::move(kill_list),
                                                          plat::StopTimings{abort_signal_grace(), kAfterKill});
    if (gone) {
        log_line(fmt::format("[tarnkit:abort] {}: agent pid {} stopped by signal ({})", sid, agent, reason));
        if (post)
            co_await session::session_notice(
                m, sid,
                fmt::format("Stopped by the user. The agent did not answer the interrupt, so its process was stopped "
                            "({}). The conversation is intact — the next message starts it again.",
                            reason),
                "warning");
        // `detail` is the caller's reason for escalating, unchanged. It is moved only here because
        // the log line and the notice above still read it.
        co_return stop_reply(true, true, "signal", std::move(reason));
    }
    std::string detail =
        fmt::format("{}, and the agent process (pid {}) survived SIGKILL — it is STILL RUNNING", reason, agent);
    log_line(fmt::format("[tarnkit:abort] {}: {}", sid, detail));
    if (post) co_await session::session_notice(m, sid, fmt::format("Stop failed: {}.", detail), "error");
    co_return stop_reply(false, false, "signal", std::move(detail));
}

asio::awaitable<Json> session_abort(session::ManagerHandle m, std::string sid, Json params) {
    std::string reason = json_str(params, "reason").value_or("");
    if (reason.empty()) reason = std::string(kDefaultStopReason);
    const bool lock = json_bool(params, "lock").value_or(false);
    const fs::path mailbox = session::session_mail_dir(*m, sid);

    // The latch comes before the loop is cancelled and the agent interrupted. Those steps suspend,
    // and a message that arrives in between has to find the session locked already.
    if (lock) {
        const fs::path path = mailbox / ".locked";
        if (auto written = marker_write(path, reason, "emergency stop"); !written)
            log_line(fmt::format("[tarnkit:mail] ⚠ COULD NOT LATCH THE EMERGENCY STOP — cannot write {} ({}). This "
                                 "session is NOT locked: the next message will start work, so stop it another way "
                                 "(`tarn session archive`).",
                                 path.string(), written.error().message));
        Json patch = Json::object();
        patch["locked"] = true;
        patch["lockedReason"] = reason;
        co_await metadata_write(m, sid, std::move(patch));
        log_line(fmt::format("[tarnkit:abort] {0}: EMERGENCY STOP latched — nothing runs until `tarn session unlock {0}`",
                             sid));
    }

    // A goal loop would re-kick the turn the user is stopping: cancel it first.
    bool stopped_loop = false;
    if (auto dir = session::session_directory(*m->live, sid)) {
        const std::string d = *dir;
        // The lambda may capture by reference because this coroutine stays suspended, with `d` and
        // `sid` in its frame, until the blocking call has returned.
        if (co_await run_blocking([&] { return session::loop_goal_active(d, sid); })) {
            log_line(fmt::format("[tarnkit:abort] {}: a goal loop is driving this session — CANCELLING it before "
                                 "interrupting the turn",
                                 sid));
            co_await loop::loop_stop(m, sid, d, "stopped by the user");
            stopped_loop = true;
        }
    }

    // Recorded before the interrupt, since the waits below can take seconds and whatever looks at
    // the session meanwhile has to see that it was stopped.
    m->tables.user_stops.put(sid, reason);
    write_stop_marker(mailbox, reason);

    const std::string flavor = session::session_flavor(*m, sid);
    std::shared_ptr<session::Feeder> feeder;
    // A feeder that is missing, null or closed leaves `feeder` empty, and the code then skips the
    // interrupt and looks at the process instead.
    if (auto f = m->tables.feeders.get(sid); f && *f && !(*f)->closed()) feeder = *f;
    const std::optional<uint32_t> pid = session::agent_pid_get(m->tables, sid);

    if (feeder) {
        // Placed before the interrupt because the turn may end while that is still being
        // delivered. With the default reason the text reads "Stopped by the user. The user pressed
        // Stop."
        m->tables.turn_end_notices.put(sid, "Stopped by the user. " + reason);
        // The table holds weak pointers, so the waiters of earlier stops stay in the list as dead
        // entries until they are swept out here.
        m->tables.turn_waiters.update(sid, [](auto& list) {
            std::erase_if(list, [](const std::weak_ptr<session::TurnSignal>& w) { return w.expired(); });
        });
        // Registered before the interrupt is sent: a turn that ended at once would otherwise
        // signal nobody, and the grace period would run out for nothing. This pointer is what
        // keeps the waiter alive.
        std::shared_ptr<session::TurnSignal> waiter = session::turn_waiter_add(*m, sid);
        Delivery d = co_await interrupt_deliver(m, sid, flavor, feeder);
        // Gives up this frame's share of the feeder, so the wait does not keep it alive after the
        // table has let go of it.
        feeder.reset();
        if (d.delivered) {
            // Read once, so the wait and both messages use the same value even if the variable
            // changes meanwhile.
            const auto grace = abort_grace();
            log_line(fmt::format("[tarnkit:abort] {}: sent {} ({}) — waiting up to {} for the turn to end", sid, d.text,
                                 flavor, grace_text(grace)));
            // The receive and the timer run side by side, and the strand keeps their handlers from
            // running at the same time.
            const bool ended = co_await on_a_strand(turn_end_within(waiter, grace));
            waiter.reset();
            if (ended) {
                log_line(fmt::format("[tarnkit:abort] {}: the turn ended ({})", sid, d.text));
                Json r = stop_reply(true, true, d.text, "the agent ended the turn");
                co_return with_loop(std::move(r), stopped_loop);
            }
            log_line(fmt::format("[tarnkit:abort] {}: {} did not end the turn within {} — escalating to the process",
                                 sid, d.text, grace_text(grace)));
            // The reason becomes part of the reply's `detail`, such as "clear_queue+abort did not
            // end the turn within 3s".
            Json r = co_await stop_agent_process(
                m, sid, pid, fmt::format("{} did not end the turn within {}", d.text, grace_text(grace)));
            co_return with_loop(std::move(r), stopped_loop);
        }
        waiter.reset();
        log_line(fmt::format("[tarnkit:abort] {}: could not deliver the interrupt ({}) — escalating", sid, d.text));
        Json r = co_await stop_agent_process(m, sid, pid, "the interrupt could not be delivered: " + d.text);
        co_return with_loop(std::move(r), stopped_loop);
    }

    // The code after this branch dereferences `pid`, so it relies on a missing pid giving a
    // non-zero result here.
    if (session::agent_pid_gone(pid) != 0) {
        log_line(fmt::format("[tarnkit:abort] {}: no live agent process — settling turn state instead", sid));
        // With no process there is no turn end to wait for, so the activity flag and the stored
        // lifecycle state are both set by hand. The stop marks made above stay in place.
        session::activity_set_mid_turn(sid, false, now_ms());
        Json patch = Json::object();
        patch["lifecycleState"] = "idle";
        co_await metadata_write(m, sid, std::move(patch));
        Json r = stop_reply(false, true, "no-agent",
                            "no agent process is running for this session; its turn state was settled to idle");
        co_return with_loop(std::move(r), stopped_loop);
    }
    log_line(fmt::format("[tarnkit:abort] {}: no feeder, but agent pid {} is ALIVE — stopping the process rather than "
                         "reporting a stop that did not happen",
                         sid, *pid));
    Json r = co_await stop_agent_process(m, sid, pid, "the agent had no open stdin but its process was still running");
    co_return with_loop(std::move(r), stopped_loop);
}

asio::awaitable<Json> session_unlock(session::ManagerHandle m, std::string sid) {
    const fs::path mailbox = session::session_mail_dir(*m, sid);
    // Read before the file is removed, because the reason goes with it and the reply still reports
    // it.
    const std::optional<std::string> latched = session::emergency_latch_read(mailbox);
    const fs::path path = mailbox / ".locked";
    std::error_code ec;
    // Removing a file that is not there gives false without an error. Unlocking a session that was
    // not locked therefore changes nothing and answers `released` false.
    const bool released = fs::remove(path, ec) && !ec;
    if (ec && ec != std::errc::no_such_file_or_directory)
        log_line(fmt::format("[tarnkit:mail] cannot remove {} ({}) — this session stays LOCKED; remove that file by "
                             "hand to release it.",
                             path.string(), ec.message()));
    if (released) {
        // Done only once the latch file is gone. The entry in memory is removed before the hold is
        // published, so that what is published no longer includes this stop.
        m->tables.user_stops.remove(sid);
        co_await session::session_hold_publish(m, sid);
        session::mail_stopped_clear(mailbox);
        Json patch = Json::object();
        patch["locked"] = false;
        patch["lockedReason"] = nullptr;
        co_await metadata_write(m, sid, std::move(patch));
        log_line(fmt::format("[tarnkit:abort] {}: emergency stop RELEASED — the session can run again", sid));
    }
    Json r = Json::object();
    // `ok` is true in every reply, so a caller has to read the other members: `wasLocked` true
    // with `released` false points to a latch that could not be removed.
    r["ok"] = true;
    r["released"] = released;
    r["wasLocked"] = latched.has_value();
    r["reason"] = latched ? Json(*latched) : Json(nullptr);
    co_return r;
}

}  // namespace tarn::sessionrpc
