/*
 * Archives, deletes, restarts and resumes sessions, and releases or brings back the terminals,
 * processes and served folders they own. Archive and delete first drop the agent's connection,
 * then release the resources, and stop the agent process if it has not exited by itself; only
 * after that do they write the closing state or remove the files. Both use the same release
 * routine as resume, which runs it with the opposite policy. Archive, delete and resume hold one
 * lock per session from start to end, so their steps do not mix. Failures of single steps are
 * mostly logged or collected, and the remaining steps still run.
 */
#include "sessionrpc/lifecycle.hpp"

#include <algorithm>
#include <system_error>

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
#include "channel/store.hpp"
#include "foundation/env/store.hpp"
#include "loop/tick.hpp"
#include "platform/proctable.hpp"
#include "session/activity.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/start.hpp"
#include "session/chatlog/notices.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/life/hibernate.hpp"
#include "session/life/holds.hpp"
#include "session/livetable.hpp"
#include "session/loophook/state.hpp"
#include "session/sandboxhook/slot.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"
#include "session/tables.hpp"
#include "session/turn/askuser.hpp"
#include "session/turn/ledger.hpp"
#include "sessionrpc/abort.hpp"

namespace tarn::sessionrpc {

namespace fs = std::filesystem;

namespace {

// How long an agent whose input was closed gets to exit on its own before it is stopped.
constexpr std::chrono::milliseconds kExitOnEof{1'000};
// With the limit of 1,000 ms above, this makes about 20 looks at most before the agent counts as
// still alive.
constexpr std::chrono::milliseconds kExitPoll{50};
// Bounds the wait for the registry document to open, so that deleting a session does not hang on a
// document that never answers.
constexpr std::chrono::seconds kTombstoneLimit{10};

// The agent's connection dropped: its stop mark, its input closed, its drivers, its pending
// question and its activity entry.
void agent_connection_drop(session::SessionManager& m, const std::string& sid) {
    // Set before the feeder is removed, so there is no moment at which the feeder is gone and no
    // stop mark explains it.
    session::sessions_set_flag(m.tables, sid, session::StopMark::asked);
    if (auto feeder = session::sessions_remove_handle(m.tables, sid))
        if (auto sender = std::dynamic_pointer_cast<session::FeedSender>(*feeder)) sender->close_input();
    (void)session::codex_sessions_remove(m.tables, sid);
    (void)session::pi_sessions_remove(m.tables, sid);
    (void)session::pending_requests_remove(m.tables, sid);
    // Nothing in this function waits for the agent to exit. A caller that needs the process gone
    // has to check its pid afterwards.
    session::activity_remove(sid);
}

// True while the process is still alive after `limit`.
asio::awaitable<bool> alive_after(uint32_t pid, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right when the wall clock is changed. The process is looked
    // at before the deadline, so one that is already gone returns false at once, without a sleep.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (plat::process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= until) co_return true;
        co_await sleep_for(kExitPoll);
    }
    co_return false;
}

// The metadata patches of the three methods, each with lastActivityAt now.
Json state_patch(std::string_view method) {
    Json patch = Json::object();
    if (method == "archive") {
        patch["archived"] = true;
        patch["stopped"] = true;
    } else if (method == "resume") {
        // Resume undoes both fields that archive sets. Restart, the last branch, changes only
        // `stopped`, so restarting an archived session leaves its `archived` mark in place.
        patch["archived"] = nullptr;
        patch["stopped"] = false;
    } else {
        patch["stopped"] = false;
    }
    patch["lifecycleState"] = "idle";
    return session::last_activity_patch(patch, now_ms());
}

// True when the id is usable as a folder name unchanged. If `safe_name` has to alter an id, the
// resulting name may belong to another session, so the mailbox and the spool are removed only for
// ids that pass this test.
bool is_own_safe_name(std::string_view sid) { return !sid.empty() && session::safe_name(sid) == sid; }

// Files of `dir` that are letters: neither a folder nor a link to one, and not hidden.
size_t letter_files(const fs::path& dir) {
    // A missing or unreadable folder gives 0, and an error on the way ends the count with what was
    // seen so far. The number is used only in a log line, so it never stops a delete.
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) continue;
        std::error_code st;
        if (!fs::is_directory(it->path(), st)) ++n;
    }
    return n;
}

// The workspace registry row of the session set to null, bounded by kTombstoneLimit.
asio::awaitable<void> registry_tombstone(session::ManagerHandle m, std::string sid) {
    using namespace asio::experimental::awaitable_operators;
    const std::string doc(session::kRegistryDoc);
    // The timer lives in this frame and is raced against the opening of the document on the next
    // line.
    asio::steady_timer timer(co_await asio::this_coro::executor, kTombstoneLimit);
    // Whichever side finishes first cancels the other: index 0 is the document, index 1 the timer.
    // `as_tuple` returns the timer's error as a value, so cancelling the timer does not throw.
    auto first = co_await (m->docs.get(doc) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        m->doc_write_failures.fetch_add(1);
        log_line(fmt::format("delete.registry: timed out opening {} to tombstone {} — the row REMAINS listed for other "
                             "users",
                             doc, sid));
        co_return;
    }
    auto conn = std::get<0>(std::move(first));
    // A document that cannot be opened counts as a write failure, like the timeout above. The
    // delete goes on in both cases, and the log says that the row is still listed.
    if (!conn) {
        m->doc_write_failures.fetch_add(1);
        log_line(fmt::format("delete.registry: could not open {} to tombstone {}: {} — the row REMAINS listed for "
                             "other users",
                             doc, sid, conn.error().message));
        co_return;
    }
    Json patch = Json::object();
    patch[sid] = nullptr;
    (void)co_await session::doc_single_patch(m, std::move(*conn), std::move(patch), "delete.registry");
}

// A restarted process gets this many looks at the process list, this far apart, to be seen running.
constexpr int kRunningLooks = 20;
// 20 looks with 50 ms between them make about one second at most, however many processes are being
// watched.
constexpr std::chrono::milliseconds kRunningLookPause{50};

// Those of `ids` the process list has not once shown running within the looks; each look that
// leaves one is followed by the pause, the last one included.
asio::awaitable<std::vector<std::string>> processes_not_running(session::DaemonHandle& daemon,
                                                                std::vector<std::string> ids) {
    for (int look = 0; look < kRunningLooks && !ids.empty(); ++look) {
        const Json rows = daemon.daemon_process_list();
        // An id leaves the list the first time it is seen running, so a process that starts and
        // dies soon after still counts as running. A process list that is not an array removes no
        // id, and the next look tries again.
        std::erase_if(ids, [&](const std::string& id) {
            if (!rows.is_array()) return false;
            return std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
                return json_str(row, "id") == id && json_bool(row, "running") == true;
            });
        });
        if (!ids.empty()) co_await sleep_for(kRunningLookPause);
    }
    co_return ids;
}

// The session's scope leaves the environment store (its revision rises by one); a failed save is
// not reported, as the scope of a session nobody can start again is harmless.
void env_scope_remove(const fs::path& state_dir, const std::string& sid) {
    // Asked before any change, so deleting a session that never had a scope does not raise the
    // revision. A needless rise would make `env_stale_sessions` list every agent that is already
    // running.
    if (!envstore_load(state_dir).sessions.contains(sid)) return;
    (void)envstore_change(state_dir, [&](EnvStore& store) -> Result<void> {
        // Another writer removed it meanwhile: nothing to change, and no revision to raise.
        if (store.sessions.erase(sid) == 0) return fail("no scope");
        return {};
    });
}

void goal_loop_cancel_for_archive(const fs::path& directory, const std::string& sid) {
    // Asked first, so a session without an active goal loop is neither logged nor cancelled. A
    // cancel that fails is logged, and the archive still completes.
    if (!session::loop_goal_active(directory, sid)) return;
    log_line(fmt::format("[tarnkit:archive] {}: a goal loop is active — CANCELLING it, so archiving is final", sid));
    auto cancelled = loop::loop_cancel(directory, sid);
    if (cancelled && !*cancelled)
        log_line(fmt::format("[tarnkit:archive] {}: the goal loop could NOT be cancelled ({}) — it stays ARMED and may "
                             "resume if this session is unarchived",
                             sid, cancelled->error().message));
}

}  // namespace

std::string_view release_policy_name(ReleasePolicy p) {
    switch (p) {
        case ReleasePolicy::keep: return "keep";
        case ReleasePolicy::archive: return "archive";
        // The word used here is `delete`, which therefore appears in the log tags and in the
        // report's `policy`, although the enum value has another name.
        case ReleasePolicy::remove: return "delete";
        case ReleasePolicy::resume: return "resume";
    }
    // Reached only by a value outside the enum; it falls back to the policy that touches nothing.
    return "keep";
}

// Applies one policy to the session's terminals, processes and mounts, in that order, and returns
// what was handled and what failed. One failure does not stop the rest: it is added to `failures`,
// and the loop goes on with the next item. The report therefore has the same shape for success,
// partial success and nothing to do.
asio::awaitable<Json> release_session_resources(session::ManagerHandle m, std::string sid, ReleasePolicy policy) {
    const std::string_view name = release_policy_name(policy);
    Json terminals = Json::array();
    Json processes = Json::array();
    Json mounts = Json::array();
    Json failures = Json::array();
    // Moves the lists into the report, so it may be called once only, as the last act of each
    // path. Log lines that count the lists have to come before it.
    auto report = [&] {
        Json r = Json::object();
        r["policy"] = name;
        r["terminals"] = std::move(terminals);
        r["processes"] = std::move(processes);
        r["mounts"] = std::move(mounts);
        r["failures"] = std::move(failures);
        return r;
    };
    // An empty id owns nothing, and `keep` leaves everything as it is; both return a report with
    // four empty lists.
    if (policy == ReleasePolicy::keep || sid.empty()) co_return report();

    // A resumed session gets its processes back; terminals closed at its end stay closed.
    if (policy != ReleasePolicy::resume) {
        // Terminals come from the manager's own registry and need no daemon handle, so they are
        // closed before the daemon is looked for. They are released even when the check below
        // gives up.
        auto [procs, registry] = session::session_manager_work_sources(*m);
        if (registry)
            for (auto& id : co_await registry->take_and_kill_for_session(sid)) terminals.push_back(std::move(id));
    }

    const std::shared_ptr<session::DaemonHandle> daemon = session::session_manager_daemon(*m);
    // Without the daemon nothing can be said about processes or mounts. The report carries this as
    // a failure, so empty lists are not mistaken for a session that had none.
    if (!daemon) {
        log_line(fmt::format("[tarnkit:{}] {}: no daemon handle — touched {} terminal(s); processes and mounts (if any) "
                             "were NOT reachable from here",
                             name, sid, terminals.size()));
        failures.push_back("daemon handle unavailable: processes and mounts not reachable");
        co_return report();
    }

    if (policy == ReleasePolicy::resume) {
        std::vector<std::string> restarted;
        for (const std::string& id : daemon->stopped_processes_of_session(sid)) {
            // A restart that was accepted is not yet a success. The id goes into `restarted` first
            // and reaches the report only after the process list has shown it running.
            if (auto r = co_await daemon->daemon_process_restart(id); !r) {
                log_line(fmt::format("[tarnkit:resume] {}: process '{}' did not restart: {}", sid, id,
                                     r.error().message));
                failures.push_back(fmt::format("process {}: {}", id, r.error().message));
            } else {
                restarted.push_back(id);
            }
        }
        // All restarted processes are watched together, so five slow ones cost about one second in
        // total and not one second each.
        const std::vector<std::string> idle = co_await processes_not_running(*daemon, restarted);
        for (const std::string& id : restarted) {
            if (std::find(idle.begin(), idle.end(), id) == idle.end()) {
                processes.push_back(id);
                continue;
            }
            // The last line a process wrote is usually the best hint why it ended, so it goes into
            // both the log and the failure text. Without output a fixed phrase stands in.
            std::string output = "no output";
            if (auto lines = daemon->process_last_output(id); lines && !lines->empty()) output = lines->back();
            log_line(fmt::format("[tarnkit:resume] {}: process '{}' restarted but is not running: {}", sid, id, output));
            failures.push_back(fmt::format("process {}: restarted but is not running ({})", id, output));
        }
    } else {
        // Archive only stops a process, while delete removes it from the daemon. Resume later asks
        // the daemon for the session's stopped processes, so an archive that removed them would
        // leave it nothing to restart.
        for (const std::string& id : daemon->processes_of_session(sid)) {
            // Two statements: g++ 12 destroys a co_await's result too early inside `?:`.
            Result<void> r;
            if (policy == ReleasePolicy::archive) r = co_await daemon->daemon_process_stop(id);
            else r = co_await daemon->daemon_process_delete(id);
            if (r) {
                processes.push_back(id);
                continue;
            }
            log_line(fmt::format("[tarnkit:{}] {}: process '{}' not fully released: {}", name, sid, id,
                                 r.error().message));
            failures.push_back(fmt::format("process {}: {}", id, r.error().message));
        }
    }

    for (const session::ServedFolder& f : daemon->served_folders()) {
        // A folder that belongs to no session has an empty `session_id`, which never equals the
        // wrapped id, so it is left alone.
        if (f.session_id != std::optional<std::string>(sid)) continue;
        if (policy == ReleasePolicy::resume) {
            // Only a folder with a managed child that is not running needs work on resume. Skipped
            // folders appear neither under `mounts` nor under `failures`.
            if (!f.managed || f.running) continue;
            if (auto r = co_await daemon->servemanaged_restart(f.name); !r) {
                log_line(fmt::format("[tarnkit:resume] mount '{}' child did not restart: {}", f.name, r.error().message));
                failures.push_back(fmt::format("mount {}: {}", f.name, r.error().message));
            } else {
                mounts.push_back(f.name);
            }
            continue;
        }
        // Starts as a success, so an unmanaged folder, which has no child to stop, is judged by
        // its removal alone. If both steps fail, the error of the stop is kept, because it came
        // first.
        Result<void> r;
        if (f.managed) r = co_await daemon->servemanaged_stop(f.name);
        // The mount goes even when its child would not stop: removing it retires the child again.
        if (auto removed = co_await daemon->daemon_serve_remove(f.name); r && !removed) r = std::move(removed);
        // The mount is reported as released only if the stop and the removal both went well;
        // otherwise it appears under `failures` even if one of the two worked.
        if (r) {
            mounts.push_back(f.name);
        } else {
            log_line(fmt::format("[tarnkit:{}] {}: mount '{}' not removed: {}", name, sid, f.name, r.error().message));
            failures.push_back(fmt::format("mount {}: {}", f.name, r.error().message));
        }
    }

    // A session that owned nothing writes no summary line, so routine archives do not fill the
    // log.
    if (!terminals.empty() || !processes.empty() || !mounts.empty() || !failures.empty())
        log_line(fmt::format("[tarnkit:{}] {}: {} terminal(s), {} process(es), {} mount(s); {} failure(s)", name, sid,
                             terminals.size(), processes.size(), mounts.size(), failures.size()));
    co_return report();
}

Result<bool> sandbox_scratch_remove(const fs::path& state_dir, std::string_view sid) {
    // The id becomes the last part of a path that is deleted with all its contents. An empty id
    // would name the `sandboxes` folder of all sessions, and `..` would name the state directory
    // itself. The search set has an explicit length of 3 because the NUL in it would otherwise end
    // the string.
    if (sid.empty() || sid.starts_with('.') || sid.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return fail(fmt::format("refusing to remove a sandbox scratch directory for `{}` — that is not a session id, "
                                "and the path it builds is not one session's directory",
                                sid));
    const fs::path path = state_dir / "sandboxes" / std::string(sid);
    std::error_code ec;
    // The status is taken without following links, so a dangling link counts as present.
    // `remove_all` then removes the link and not what it points to. False tells the caller that
    // there was nothing to remove, which is not an error.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    fs::remove_all(path, ec);
    if (ec) return fail(fmt::format("{}: {}", path.string(), ec.message()));
    return true;
}

Result<void> session_mailbox_remove(const fs::path& state_dir, std::string_view sid) {
    auto refuse = [&]() -> Result<void> {
        std::string error = fmt::format("refusing to remove a mailbox directory for `{}` — that is not a session id, "
                                        "and the path it builds may be another session's mailbox",
                                        sid);
        log_line(fmt::format("[tarnkit:mail] could not remove the mailbox for {}: {}", sid, error));
        return fail(std::move(error));
    };
    // Checked before the path is built. A refusal is logged here, because `delete_session` ignores
    // the returned error.
    if (!is_own_safe_name(sid)) return refuse();
    const fs::path folder = state_dir / "sessions" / std::string(sid);
    std::error_code ec;
    // Only a real folder is removed. A missing one, or a link in its place, returns success with
    // nothing done.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
    // Counted before the removal, since afterwards nothing is left to count and the log could not
    // say how many messages were lost.
    const size_t undelivered = letter_files(folder / "mail" / "active");
    const size_t unsent = letter_files(folder / "mail" / "outgoing");
    fs::remove_all(folder, ec);
    if (ec) {
        log_line(fmt::format("[tarnkit:mail] could not remove the mailbox for {}: {}", sid, ec.message()));
        return fail(ec.message());
    }
    if (undelivered > 0 || unsent > 0)
        log_line(fmt::format("[tarnkit:mail] deleted session {}: DISCARDED {} undelivered and {} unsent message(s) "
                             "with its mailbox — they were accepted and can no longer be read",
                             sid, undelivered, unsent));
    return {};
}

// Drops what the manager's tables remember under this id, so that nothing stays in memory for a
// deleted session, and a later session with the same id does not start with old revisions, errors
// or routes. A new table keyed by session id needs its line here too.
void session_tables_forget(session::SessionManager& m, const std::string& sid) {
    auto& t = m.tables;
    (void)t.env_revisions.remove(sid);
    (void)t.prompt_revisions.remove(sid);
    (void)t.llm_routes.remove(sid);
    (void)t.served_models.remove(sid);
    (void)t.turn_errors.remove(sid);
    (void)t.answering_seqs.remove(sid);
    (void)t.prompt_notices.remove(sid);
    (void)t.user_rounds.remove(sid);
    (void)t.usage_windows.remove(sid);
    (void)t.touched_dirs.remove(sid);
    // The slash belongs to the match. For `s1` the prefix is `s1/`, which takes `s1/k` and leaves
    // `s12/k`, the key of another session.
    const std::string prefix = sid + "/";
    {
        // Each lock is held only for its own block, so no two of these mutexes are held together
        // and their order does not matter.
        std::lock_guard lk(t.send_idem.mu);
        std::erase_if(t.send_idem.entries, [&](const auto& e) { return e.first.starts_with(prefix); });
    }
    {
        std::lock_guard lk(t.fed_keys.mu);
        std::erase_if(t.fed_keys.keys, [&](const std::string& k) { return k.starts_with(prefix); });
    }
    auto& idle = m.idle;
    (void)idle.auto_summary.remove(sid);
    (void)idle.idle_workflow.remove(sid);
    (void)idle.inbox_failures.remove(sid);
    (void)idle.summary_jobs.remove(sid);
    {
        // One mutex guards both sets, so they are cleaned in one step.
        std::lock_guard lk(m.banner_mu);
        m.encryption_error_sessions.erase(sid);
        m.stale_error_checked.erase(sid);
    }
}

// Lists the running agents that were started with an older environment than the stored one, each
// with the revision it started from. With the store at revision 7, an agent started at 5 is listed
// as 5, one started at 7 is left out, and one with no recorded revision is listed as 0.
std::vector<std::pair<std::string, uint64_t>> env_stale_sessions(const session::SessionManager& m) {
    const uint64_t current = envstore_load(m.state_dir).revision;
    std::vector<std::pair<std::string, uint64_t>> out;
    std::vector<std::string> ids = m.tables.feeders.ids();
    // Sorted so that the answer has the same order on each call, whatever order the table gives.
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        auto feeder = m.tables.feeders.get(id);
        // The ids were copied earlier, so a feeder may have gone or closed since; such a session
        // has no running agent that could be stale.
        if (!feeder || !*feeder || (*feeder)->closed()) continue;
        const uint64_t started = m.tables.env_revisions.get(id).value_or(0);
        if (started < current) out.emplace_back(id, started);
    }
    return out;
}

// A session an outside caller started through a channel: its writable workspace goes or stays as
// the channel says; with the channel gone nobody can say, so it stays for the orphan sweep.
void shared_workspace_after_archive(const fs::path& state_dir, const session::SessionRow& row) {
    const Json* origin = json_obj(row.metadata, "sharedOrigin");
    // Without an `embedId` the session does not count as started by an outside caller, and its
    // workspace is not touched.
    if (!origin || json_str(*origin, "embedId").value_or("").empty()) return;
    const std::string& sid = row.sessionId;
    const std::string channel_id = json_str(*origin, "channelId").value_or("");
    auto record = channel::chan_load_by_id(channel::chan_store_at(row.directory.empty() ? "." : row.directory),
                                           channel_id);
    if (!record) {
        log_line(fmt::format("[tarnkit:chanspawn] {}: its channel {} is gone, so its workspace was KEPT rather than "
                             "removed on a disposition nobody can read — the orphan sweep takes it after 30 days",
                             sid, channel_id));
        return;
    }
    // Any mode other than `deleted` keeps the files, so a value unknown here errs on the side of
    // keeping them.
    if (channel::workspace_after_mode(*record) != "deleted") return;
    auto removed = sandbox_scratch_remove(state_dir, sid);
    if (!removed)
        log_line(fmt::format("[tarnkit:chanspawn] {}: could NOT remove the shared session's workspace ({}) — the "
                             "channel says `workspace_after: deleted`, but those files are still on this machine",
                             sid, removed.error().message));
    else if (*removed)
        log_line(fmt::format("[tarnkit:chanspawn] {}: removed the shared session's workspace", sid));
}

// One archive, resume or delete of a session at a time: a resume that came while an archive was
// still stopping the agent was written over by the archive's own closing state, leaving archived a
// session its owner had just resumed.
namespace {
session::KeyedLocks& lifecycle_locks() {
    // Made once, on first use, and shared by the whole process. The methods therefore meet on the
    // same lock for one id, while different ids do not wait for each other.
    static session::KeyedLocks locks;
    return locks;
}
}  // namespace

// Returns whether the session was known, by its row or by a connected agent, and not whether each
// step worked. The steps run for an unknown id as well, so leftovers of a session without a row
// are still cleaned up.
asio::awaitable<bool> archive_session(session::ManagerHandle m, std::string sid) {
    // The lock is held as long as this variable lives, which is until the coroutine ends. An
    // unnamed result would release it at once.
    auto serialised = co_await lifecycle_locks().lock(sid);
    // First: a sandboxed start in flight removes what it made at its next look, and one that
    // registers its agent after the drop below sees the mark when it looks after registering.
    const session::SandboxStartsEnded ending(sid, "the session was archived");
    auto row = co_await session::session_registry_get_after_restore(m, sid);
    const bool known = row.has_value() || m->tables.feeders.has(sid);
    // The pid, like the directory below, is read before the agent is dropped, because the later
    // steps still need both.
    const std::optional<uint32_t> pid = session::agent_pid_get(m->tables, sid);
    const Result<std::string> directory = session::session_directory(*m->live, sid);

    // Nobody can answer a question of an archived session: it is closed now, recorded as not
    // approved, as when the agent exits with one open (dropping the agent forgets the ledger).
    (void)co_await session::question_expired_notice(m, sid, "the session was archived while the question was open");
    // This closes the agent's input, so it can begin to exit while the resources are being
    // released. The one-second wait further down comes on top of that time.
    agent_connection_drop(*m, sid);
    (void)co_await release_session_resources(m, sid, ReleasePolicy::archive);
    std::optional<Json> sandbox_value = session::session_meta_value(*m->live, sid, "sandbox");
    if (co_await session::sandbox_container_remove_if_sandboxed(sid, std::move(sandbox_value)))
        log_line(fmt::format("[tarnkit:archive] {}: removed its sandbox container", sid));
    // A goal loop left armed would re-kick the archived session at its next due time.
    if (directory && !directory->empty())
        co_await run_blocking([&] { goal_loop_cancel_for_archive(*directory, sid); });
    // `resume_session` clears this marker again. Whoever changes one side has to keep the other in
    // step, or a resumed session still looks stopped to its mailbox.
    write_stop_marker(session::session_mail_dir(*m, sid), "this session was archived");

    // Asking an agent to exit by closing its input is the gentle way; it is stopped by force only
    // if it is still there after the limit. A stop that fails is logged, and the archive goes on.
    if (pid && co_await alive_after(*pid, kExitOnEof)) {
        log_line(fmt::format("[tarnkit:archive] {}: agent pid {} is STILL ALIVE after its stdin closed — stopping the "
                             "process rather than reporting an archive that left it running",
                             sid, *pid));
        Json stopped = co_await stop_agent_process(m, sid, pid, "the session was archived");
        if (stopped.value("stopped", false) != true)
            log_line(fmt::format("[tarnkit:archive] {}: the archived session's process could NOT be stopped: {}", sid,
                                 stopped.value("detail", std::string())));
    }
    // Done after the agent and its container have been dealt with, so the files are not removed
    // while those are still expected to write to them. It reads the row copied at the start.
    if (row) co_await run_blocking([&] { shared_workspace_after_archive(m->state_dir, *row); });
    // The closing state is the last step and is still written under the lock. A resume that waits
    // for the lock therefore writes its own state after this one, and its state is the one that
    // stays.
    co_await session::session_doc_write_state(
        m, sid, state_patch("archive"), "archive");
    co_return known;
}

// Removes the session step by step, from the running agent to its files. The order matters: the
// agent and the connections go first, so that less can write to what is removed later. Each step
// copes with something already gone, so deleting the same id again does no harm.
asio::awaitable<bool> delete_session(session::ManagerHandle m, std::string sid) {
    auto serialised = co_await lifecycle_locks().lock(sid);
    // Marked before anything is taken apart, so code that looks at the mark during the awaits
    // below already sees a deleted session.
    session::session_mark_deleted(*m, sid);
    const session::SandboxStartsEnded ending(sid, "the session was deleted");
    const std::optional<uint32_t> pid = session::agent_pid_get(m->tables, sid);
    agent_connection_drop(*m, sid);
    // The session's own document and chat log are not written again: their sockets close now
    // rather than waiting for the cache to evict them.
    if (auto doc = m->docs.take("session-" + sid)) co_await session::doc_conn_close(std::move(doc));
    if (auto log = m->logs.take(session::chat_log_name(sid))) co_await session::doc_conn_close(std::move(log));
    (void)co_await release_session_resources(m, sid, ReleasePolicy::remove);
    // An agent that outlives its closed input would go on working for a session that is gone.
    if (pid && co_await alive_after(*pid, kExitOnEof))
        (void)co_await stop_agent_process(m, sid, pid, "the session was deleted", StopNotices::quiet);

    // The result depends on this step alone: true if a row was there to remove. The cleanup below
    // runs either way, so a false reply does not mean that nothing was done.
    const bool deleted = m->live->remove(sid).has_value();

    // The spool's folder is named by the id's safe form: another session's, when that differs.
    if (is_own_safe_name(sid)) {
        // The spool lock is held until the end of this block, so it covers the removal of the file
        // and none of the slower steps after it.
        auto held = co_await m->spool_lock.lock();
        const fs::path spool = session::chat_spool_path(m->state_dir, sid);
        std::error_code ec;
        if (fs::remove(spool, ec))
            log_line(fmt::format("[tarnkit:agent] {}: deleted session — dropped its unsent-chat spool", sid));
        else if (ec && ec != std::errc::no_such_file_or_directory)
            log_line(fmt::format("[tarnkit:agent] {}: deleted session but could NOT drop its unsent-chat spool ({}): {} "
                                 "— nothing will drain it now",
                                 sid, spool.string(), ec.message()));
    }

    session_tables_forget(*m, sid);
    // The environment store is loaded and possibly saved here, so the work goes to the blocking
    // pool and does not hold up other sessions.
    co_await run_blocking([&] { env_scope_remove(m->state_dir, sid); });

    std::error_code ec;
    // The test for an empty id is needed because the path would then name the folder that holds
    // all sandboxes, which may well exist.
    if (!sid.empty() && fs::exists(fs::symlink_status(m->state_dir / "sandboxes" / sid, ec))) {
        // A session with a scratch folder has run sandboxed: its container goes before its files.
        if (auto runtime = session::sandbox_runtime()) (void)co_await runtime->remove_container(sid);
        auto removed = sandbox_scratch_remove(m->state_dir, sid);
        if (!removed)
            log_line(fmt::format("[tarnkit:sandbox] could not remove the sandbox scratch for {}: {} — it will be swept "
                                 "as an orphan after the grace period",
                                 sid, removed.error().message));
        else if (*removed)
            log_line(fmt::format("[tarnkit:sandbox] removed the sandbox scratch for deleted session {} ({})", sid,
                                 (m->state_dir / "sandboxes" / sid).string()));
    }

    session::interruption_clear(m->state_dir, sid);
    // The tombstone races two operations with `||`, and their handlers must not run at the same
    // time; the strand sees to that.
    co_await on_a_strand(registry_tombstone(m, sid));
    co_await session::archived_sync(m, sid, Json::object());
    (void)session_mailbox_remove(m->state_dir, sid);
    // A mailbox that could not be removed has already been logged and does not change this answer.
    co_return deleted;
}

asio::awaitable<Json> restart_session(session::ManagerHandle m, std::string sid) {
    auto row = co_await session::session_registry_get_after_restore(m, sid);
    // Dropped before the row is checked, so an agent connected under an id without a row is
    // disconnected too, even though the reply then says the session was not found.
    agent_connection_drop(*m, sid);
    if (!row) {
        Json r = Json::object();
        r["success"] = false;
        r["message"] = fmt::format("session {} not found", sid);
        co_return r;
    }
    // Restart ends with this write: it starts no new agent itself, and terminals, processes and
    // mounts are left as they are.
    co_await session::session_doc_write_state(m, sid, state_patch("restart"),
                                              "restart");
    Json r = Json::object();
    r["success"] = true;
    co_return r;
}

// Brings an archived session back: it clears the stop marker, writes the open state and then
// restarts the resources. It starts no agent itself. An unknown id is refused before anything
// changes.
asio::awaitable<Json> resume_session(session::ManagerHandle m, std::string sid) {
    auto serialised = co_await lifecycle_locks().lock(sid);
    auto row = co_await session::session_registry_get_after_restore(m, sid);
    if (!row) {
        Json r = Json::object();
        r["success"] = false;
        r["message"] = fmt::format("session {} not found", sid);
        co_return r;
    }
    session::mail_stopped_clear(session::session_mail_dir(*m, sid));
    // Written before the resources are restarted, which can take a second or more, so the session
    // already reads as open meanwhile, and stays open if some of them fail.
    co_await session::session_doc_write_state(
        m, sid, state_patch("resume"), "resume");
    Json report = co_await release_session_resources(m, sid, ReleasePolicy::resume);

    // Problems found from here on do not fail the resume: `success` stays true and they are joined
    // into one `warning` text.
    std::vector<std::string> warnings;
    std::error_code ec;
    if (!row->directory.empty() && !fs::exists(row->directory, ec))
        warnings.push_back(session::session_workdir_check(row->directory, m->machineId));
    // A reference into `report`, so the texts have to be built before the report is moved into the
    // reply below.
    const Json& failures = report["failures"];
    if (!failures.empty()) {
        std::string list;
        // Two failures `process a: x` and `mount b: y` give "2 of this session's resources did not
        // restart: process a: x; mount b: y".
        for (const Json& f : failures) list += (list.empty() ? "" : "; ") + f.get<std::string>();
        warnings.push_back(fmt::format("{} of this session's resources did not restart: {}", failures.size(), list));
    }
    Json r = Json::object();
    r["success"] = true;
    r["sessionId"] = sid;
    r["restored"] = std::move(report);
    // The member is left out when there is nothing to warn about, so its presence alone tells the
    // client that something needs attention.
    if (!warnings.empty()) {
        std::string joined;
        for (const auto& w : warnings) joined += (joined.empty() ? "" : " — ") + w;
        r["warning"] = std::move(joined);
    }
    co_return r;
}

asio::awaitable<Json> session_archive_rpc(session::ManagerHandle m, std::string sid) {
    const bool done = co_await archive_session(std::move(m), std::move(sid));
    Json r = Json::object();
    // True says that the session was known, not that its process is gone; a failed stop shows only
    // in the log.
    r["archived"] = done;
    co_return r;
}

asio::awaitable<Json> session_delete_rpc(session::ManagerHandle m, std::string sid) {
    const bool done = co_await delete_session(std::move(m), std::move(sid));
    Json r = Json::object();
    // False says that no live row existed under the id. The files and tables of that id have been
    // cleaned up all the same.
    r["deleted"] = done;
    co_return r;
}

asio::awaitable<Json> session_hibernate_rpc(session::ManagerHandle m, std::string sid) {
    const bool done = co_await session::session_hibernate(std::move(m), std::move(sid));
    Json r = Json::object();
    // Passes on the answer of `session_hibernate` unchanged. This path does not take the lifecycle
    // lock here.
    r["hibernated"] = done;
    co_return r;
}

}  // namespace tarn::sessionrpc
