/*
 * Works off a ledger of cut-off turns kept under the manager's state directory. A background task
 * drains it once after start-up, then in each pass files turns that Claude transcripts show as
 * unanswered, drains again and settles sessions still published as running. The drain and the
 * queued driver both go through one resume step, which raises a record's attempt count before it
 * sends the continue message; the record itself goes when a result arrives, a newer turn replaces
 * it or it is refused. The transcript readers walk a file's tail from its newest entry backwards.
 * Ledger, driver queue and table of continues under way are shared, the last two each behind a
 * mutex.
 */
#include "session/turn/resume.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/jsonfast.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "platform/proctable.hpp"
#include "session/activity.hpp"
#include "session/agent/claims.hpp"
#include "session/agent/exitreport.hpp"
#include "session/chatlog/notices.hpp"
#include "session/life/verdict.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTailBytes = 1'048'576;
// Ids a log line spells out before the rest are only counted.
constexpr size_t kListed = 8;
// Bounds the state writes of one settling pass; sessions beyond it are counted and left for the
// next.
constexpr size_t kSettlePerPass = 64;
constexpr std::chrono::seconds kFirstPause{10};
constexpr std::chrono::seconds kReconcileWait{45};
constexpr std::chrono::seconds kPassEvery{30};

bool text_blank(std::string_view s) { return trim(s).empty(); }

// The lines of a transcript's tail; one that starts inside the file loses its first, partial line.
std::vector<std::string_view> tail_lines(std::string_view text, bool partial_first) {
    std::vector<std::string_view> lines;
    // The bound includes text.size(), so text ending in a newline yields a last empty line and
    // empty text yields one: "a\n" gives "a" and "". The loop ends because a missing newline sets
    // end to the size and start to one past it. The lines are views into the caller's text, which
    // must outlive them.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // A tail that is one long line without a newline leaves nothing here, which the readers report
    // as unknown or as no frame.
    if (partial_first && !lines.empty()) lines.erase(lines.begin());
    return lines;
}

// The last 1 MiB of a transcript (the whole of a shorter one) and whether it starts inside the
// file; "cannot open" when it cannot be opened.
Result<std::pair<std::string, bool>> transcript_tail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open");
    in.seekg(0, std::ios::end);
    const uint64_t size = uint64_t(in.tellg());
    // A file of exactly 1,048,576 bytes is read whole; one byte more and the read starts at offset
    // 1 with its first line treated as cut.
    const bool partial = size > kTailBytes;
    in.seekg(partial ? std::streamoff(size - kTailBytes) : 0);
    // The length is fixed before reading, so lines appended meanwhile are not seen, and a file
    // that shrank in between ends in "cannot read".
    std::string tail(partial ? kTailBytes : size, '\0');
    if (!in.read(tail.data(), std::streamsize(tail.size()))) return fail("cannot read");
    return std::pair{std::move(tail), partial};
}

std::string meta_text(const Json& meta, std::string_view key, std::string fallback = {}) {
    return json_str(meta, key).value_or(std::move(fallback));
}

// A session is resident while it has an activity entry and an agent behind it: its recorded
// pid alive, or, with none recorded, an open feed. An entry left behind by an agent that died as
// it started has neither, and must not hide the session from the scan and the drain for good.
bool resident(const SessionManager& m, const std::string& sid) {
    if (!activity_has(sid)) return false;
    // A recorded pid decides alone: when it is dead the session is not resident, even if its feed
    // is still open.
    if (auto pid = agent_pid_get(m.tables, sid)) return pid_alive(*pid);
    auto feeder = m.tables.feeders.get(sid);
    return feeder && *feeder && !(*feeder)->closed();
}

// Ten ids come out as the first eight, joined by commas, followed by " (+2 more)".
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < kListed; ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    if (items.size() > kListed) out += fmt::format(" (+{} more)", items.size() - kListed);
    return out;
}

// The sessions whose continue message is on its way to the agent right now: that frame is the
// continue itself, which must not stand in for what it continues.
class Continuing {
public:
    explicit Continuing(std::string sid) : sid_(std::move(sid)) {
        std::lock_guard lock(mu());
        // A count rather than a flag, so that two overlapping marks for one session do not cancel
        // each other: when the first ends the count drops from 2 to 1 and the session still reads
        // as being continued.
        ++ids()[sid_];
    }
    // A copy would lower the count on destruction without ever having raised it.
    Continuing(const Continuing&) = delete;
    Continuing& operator=(const Continuing&) = delete;
    ~Continuing() {
        std::lock_guard lock(mu());
        // The entry goes at zero, because now() tests only whether the id is present.
        if (auto it = ids().find(sid_); it != ids().end() && --it->second == 0) ids().erase(it);
    }
    static bool now(const std::string& sid) {
        std::lock_guard lock(mu());
        return ids().contains(sid);
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::map<std::string, int>& ids() {
        static std::map<std::string, int> m;
        return m;
    }
    std::string sid_;
};

// The resume driver: one queue of sessions, worked off by one task at a time.
struct ResumeDriver {
    // Guards both fields below, which must change together for the handover between worker and
    // handoff to hold.
    std::mutex mu;
    std::deque<std::pair<ManagerHandle, std::string>> queue;
    // True from the handoff that starts a worker until that worker finds the queue empty.
    bool working = false;
};

ResumeDriver& resume_driver() {
    static ResumeDriver d;
    return d;
}

asio::awaitable<void> resume_worker() {
    auto& d = resume_driver();
    for (;;) {
        std::pair<ManagerHandle, std::string> next;
        {
            std::lock_guard lock(d.mu);
            // The empty test and the clearing of `working` share one lock with the push in
            // resume_driver_handoff. A session queued at this moment is therefore either seen by
            // this worker or finds `working` false and starts a new one; with two separate locks
            // it could be left in the queue with nobody to take it.
            if (d.queue.empty()) {
                d.working = false;
                co_return;
            }
            // The entry is moved out and the lock released before the await, so other sessions can
            // be queued while this turn is being continued.
            next = std::move(d.queue.front());
            d.queue.pop_front();
        }
        (void)co_await resume_interrupted_turn(std::move(next.first), std::move(next.second));
    }
}

// Files an interruption for every session whose transcript shows a message nobody answered and
// that nothing recorded.
void owed_turn_scan(SessionManager& m, uint64_t now) {
    const auto owed = interruption_ids(m.state_dir);
    const auto projects = claude_projects_dir();
    // `judgeable`: rows of claude sessions with no resident agent, which the scan exists for. A
    // daemon whose sessions all have their agent, or are Codex or Pi ones, has nothing to judge.
    size_t rows = 0, judgeable = 0, candidates = 0, read = 0, filed = 0;
    for (const auto& id : m.live->ids()) {
        ++rows;
        auto row = m.live->get(id);
        // The ids are listed first and each row fetched on its own, so a row may have gone in
        // between.
        if (!row) continue;
        if (resident(m, id)) continue;
        const Json& meta = row->metadata;
        if (meta_text(meta, "flavor", "claude") != "claude") continue;
        ++judgeable;
        // A turn already in the ledger is left to the drain, and a stopped session is not revived.
        if (json_bool(meta, "stopped") == true || owed.contains(id)) continue;
        // A session without a recorded activity time stays a candidate. The comparison before the
        // subtraction keeps a time ahead of `now` from wrapping to a huge age and dropping the
        // session.
        if (auto last = json_u64(meta, "lastActivityAt"); last && now > *last && now - *last > kResumeWindowMs)
            continue;
        ++candidates;
        auto verdict = transcript_turn_verdict(id, meta, projects);
        // A reason is given only for an archived session or a missing working directory; neither
        // is a turn to continue, and neither counts as read.
        if (verdict.reason) continue;
        ++read;
        // Unknown is treated like finished: a turn is filed only on positive evidence that it was
        // not answered.
        if (verdict.verdict != TurnVerdict::owed) continue;
        // A turn named by its entry keeps the attempts it spent before: one that was refused, or
        // whose every agent died before it answered, is not filed afresh every pass.
        if (verdict.turn) {
            if (!interruption_file_turn(m.state_dir, id, InterruptionCause::unanswered_turn, now, *verdict.turn))
                continue;
        } else {
            interruption_record(m.state_dir, id, InterruptionCause::unanswered_turn, now);
        }
        ++filed;
    }
    if (judgeable > 0 && candidates == 0)
        log_line(fmt::format(
            "[tarnkit:resume] ⚠ the owed-turn scan narrowed {} registry row(s) to ZERO candidates — it is reading no "
            "transcripts at all, so a turn nobody recorded would not be found. The narrowing "
            "(resident/stopped/already-owed/claude) has drifted from the data; this is a defect in the scan, not a "
            "clean bill of health.",
            rows));
    else if (filed > 0)
        log_line(fmt::format("[tarnkit:resume] filed {} owed turn(s) nothing had recorded, from {} transcript(s) read "
                             "({} candidate(s) of {} session(s)) — the periodic drain will re-drive them",
                             filed, read, candidates, rows));
}

// Settles sessions published as running on this machine with no agent, no turn in flight and
// nothing owed.
asio::awaitable<void> stale_running_settle(ManagerHandle m, uint64_t now) {
    const auto owed = interruption_ids(m->state_dir);
    size_t walked = 0, left = 0;
    std::vector<std::string> settled;
    for (const auto& id : m->live->ids()) {
        ++walked;
        auto row = m->live->get(id);
        if (!row || meta_text(row->metadata, "lifecycleState") != "running") continue;
        const Json& meta = row->metadata;
        auto machine = json_str(meta, "machineId");
        // A row that names no machine is taken as this one's; one that names another machine is
        // left to it.
        if (machine && *machine != m->machineId) continue;
        bool no_agent;
        // Three sources are asked in order of strength: the recorded pid, then an activity entry,
        // then the claim kept under the state directory. The claim matters when this process has
        // neither of the others, since an agent that is alive under it must not have its session
        // published as idle.
        if (auto pid = agent_pid_get(m->tables, id)) no_agent = !pid_alive(*pid);
        else if (activity_has(id)) no_agent = false;
        else {
            auto claim = claim_read(m->state_dir, id);
            no_agent = !(claim && plat::process_alive(claim->pid));
        }
        // A session with an owed turn is skipped because the resume step settles it itself once it
        // fails or refuses.
        if (!no_agent || activity_mid_turn(id) || owed.contains(id)) continue;
        // With 70 stale sessions the first 64 are settled and the other 6 only counted for the log
        // line.
        if (settled.size() >= kSettlePerPass) {
            ++left;
            continue;
        }
        // Only the lifecycle state is patched; the interrupted-turn mark is not touched here,
        // unlike in settle_unresumed.
        Json patch = Json::object();
        patch["lifecycleState"] = "idle";
        co_await session_doc_write_state(m, id, std::move(patch), "stale.settle");
        auto last = json_u64(meta, "lastActivityAt");
        settled.push_back(last ? fmt::format("{} (stuck {})", id, stuck_duration_text(now > *last ? now - *last : 0))
                               : fmt::format("{} (stuck for an unknown time)", id));
    }
    if (walked == 0) {
        log_line("[tarnkit:resume] ⚠ the stale-`running` corrector walked ZERO registry rows — it is looking at no "
                 "sessions at all, so a session stuck in `thinking` would not be found. This is a defect in the scan, "
                 "not a clean bill of health.");
        co_return;
    }
    if (settled.empty()) co_return;
    log_line(fmt::format(
        "[tarnkit:resume] settled {} session(s) that were published `running` with no agent process, no turn in "
        "flight and nothing owed — nothing would ever have corrected them: {}{}",
        settled.size(), listed(settled),
        left > 0 ? fmt::format(". {} more are stale and were NOT settled this pass (the per-tick bound of {}); they "
                               "are corrected on the next one",
                               left, kSettlePerPass)
                 : std::string()));
}

// Holds the manager weakly, so the endless loop does not keep it alive; the task ends at the first
// wake-up after the manager is gone.
asio::awaitable<void> resume_reconcile_task(std::weak_ptr<SessionManager> weak) {
    co_await sleep_for(test_period("TARN_TEST_RESUME_FIRST_MS", kFirstPause));
    {
        // The strong handle is confined to this block and so is released before the next sleep.
        ManagerHandle m = weak.lock();
        if (!m) co_return;
        // Only a start-up reconciliation that is under way is waited for.
        const bool pending = m->reconcile_started.load() && !m->reconcile_finished.get();
        // When the wait runs out the drain goes ahead regardless. This first drain passes false
        // and so also takes sessions whose agent is resident; the later passes leave those alone.
        if (pending && !co_await registry_wait_reconciled(m, kReconcileWait))
            log_line("[tarnkit:resume] reconcile did not finish in time — sweeping what is already filed; anything "
                     "filed after this point waits for the next daemon start");
        (void)co_await resume_drain(m, false);
    }
    // The test build marks each round, so that a test of what a round leaves alone waits for
    // rounds rather than for a guessed time.
    if (test_build()) log_line("[tarnkit:resume] test build: first drain done");
    // The pause starts when a pass has ended, so passes of this task never overlap, however long a
    // drain takes.
    for (uint64_t pass = 1;; ++pass) {
        co_await sleep_for(test_period("TARN_TEST_RESUME_PASS_MS", kPassEvery));
        ManagerHandle m = weak.lock();
        if (!m) co_return;
        co_await resume_reconcile_pass(std::move(m));
        if (test_build()) log_line(fmt::format("[tarnkit:resume] test build: pass {} done", pass));
    }
}

}  // namespace

// The attempt limit is tested before the age, so a record that fails both is refused for its
// attempts.
std::optional<std::string> resume_refusal(const Interruption& rec, uint64_t now) {
    if (rec.attempts >= kResumeAttemptsMax)
        return fmt::format("already attempted {} times — leaving it for a human rather than looping", rec.attempts);
    // A record stamped later than `now` counts as age zero instead of wrapping. An age equal to
    // the window is still continued, and the hours in the text are rounded down, so 90 minutes
    // reads as 1h.
    const uint64_t age = now > rec.at_ms ? now - rec.at_ms : 0;
    if (age <= kResumeWindowMs) return std::nullopt;
    return fmt::format("interrupted {}h ago, past the {}h resume window — the conversation has gone cold",
                       age / 3'600'000, kResumeWindowMs / 3'600'000);
}

// An overflow gets its own text because that turn never ran: telling the agent to go on after its
// last tool result would be untrue. The other text asks the agent to check the claim first, since
// a record can outlast a turn that did finish, and repeating its last action could do harm.
std::string resume_continue_message(InterruptionCause cause) {
    const std::string_view t = interruption_cause_message(cause);
    if (cause == InterruptionCause::context_overflow)
        return fmt::format(
            "{} Your previous request was refused for its SIZE before you ran, so your last turn produced no work and "
            "nothing you did was lost. What changed: the earlier part of this conversation is now behind a compaction "
            "boundary and a short mechanical summary of your recent turns stands in for it, so you may find you no "
            "longer remember details you had before. The full history is still on disk in this session's transcript "
            "file and nothing was deleted. Re-read whatever you need from the working directory rather than trusting "
            "recall, then continue the task. If the summary does not tell you what you were doing, say so and ask, "
            "rather than guessing.",
            t);
    return fmt::format(
        "{} Your previous turn was cut off partway through — the transcript ends after a tool result with no reply "
        "from you, and nothing was lost. Continue exactly where you left off. But check that claim first: if your "
        "last turn DID end with a reply, this notice is spurious — the turn finished and only the record of its "
        "finishing was lost. In that case do NOT redo the last action, which may not be repeatable; say the turn was "
        "already complete and stop.",
        t);
}

asio::awaitable<void> settle_unresumed(ManagerHandle m, std::string session_id) {
    // Both fields travel in one patch, so a single write takes the session out of the interrupted
    // and the running state.
    Json patch = interrupted_turn_clear_patch();
    patch["lifecycleState"] = "idle";
    co_await session_doc_write_state(m, session_id, std::move(patch), "resume.unresumed");
}

asio::awaitable<void> interrupted_turn_superseded(ManagerHandle m, std::string session_id) {
    // The first test spares the record while its own continue message is being sent. Without it
    // that message would remove the record together with its raised count, and a turn that is cut
    // off every time would never reach the attempt limit.
    if (Continuing::now(session_id) || !interruption_ids(m->state_dir).contains(session_id)) co_return;
    log_line(fmt::format("[tarnkit:resume] {}: a newer turn reached the agent before the cut one was continued — "
                         "the agent answers it with the whole conversation, so the cut turn is not continued after it",
                         session_id));
    interruption_clear(m->state_dir, session_id);
    co_await session_doc_write_state(m, session_id, interrupted_turn_clear_patch(), "resume.superseded");
}

asio::awaitable<void> interrupted_turn_answered(ManagerHandle m, std::string session_id) {
    // Leaves early when nothing is owed, so an ordinary finished turn costs no extra write. Unlike
    // in interrupted_turn_superseded, a continue under way is no exception: a result settles the
    // turn whichever message opened it.
    if (!interruption_ids(m->state_dir).contains(session_id)) co_return;
    interruption_clear(m->state_dir, session_id);
    co_await session_touch_activity(m, session_id, interrupted_turn_clear_patch());
}

asio::awaitable<bool> resume_interrupted_turn(ManagerHandle m, std::string sid) {
    // A stopping daemon continues no turn: an agent started now would outlive the stop. The record
    // stays, untouched, for the next daemon.
    if (agent_runtime_stopping()) co_return false;
    // A first look without holding the lock, enough to decide on refusal; the count is raised on a
    // fresh copy further down.
    const auto store = interruptions_load(m->state_dir);
    auto it = store.sessions.find(sid);
    if (it == store.sessions.end()) co_return false;
    const uint64_t now = now_ms();

    if (auto reason = resume_refusal(it->second, now)) {
        log_line(fmt::format("[tarnkit:resume] {}: NOT resuming — {}", sid, *reason));
        // The user can be told, and the state settled, only if the session is still in the
        // registry.
        if (co_await session_registry_get_after_restore(m, sid)) {
            co_await session_notice(m, sid,
                                    fmt::format("Your previous turn was cut off and will not be continued "
                                                "automatically: {}. Nothing was lost — the conversation is intact. "
                                                "Send a message to pick it back up.",
                                                *reason),
                                    "error");
            co_await settle_unresumed(m, sid);
        }
        // Runs whether or not the session was found, so that a record without a session is not
        // refused anew by every drain.
        interruption_refused(m->state_dir, sid);
        co_return false;
    }

    // The record stays with its raised count, so a turn cut off again and again is refused once
    // it has been continued twice, rather than continued for ever.
    InterruptionCause cause;
    // Declared outside the locked block so that the outcome is logged after the lock is released.
    Result<void> saved;
    {
        std::lock_guard lock(interruptions_lock());
        // Read again under the lock because saving writes the whole store: starting from the
        // earlier copy would undo what others filed or cleared since. The record may also have
        // gone meanwhile, and then there is nothing to continue.
        auto current = interruptions_load(m->state_dir);
        auto rec = current.sessions.find(sid);
        if (rec == current.sessions.end()) co_return false;
        cause = rec->second.cause;
        // Raised before the message is sent, so an attempt that takes the daemon down with it
        // still counts.
        rec->second.attempts += 1;
        saved = interruptions_save(m->state_dir, current);
    }
    // A failed save is logged and does not stop the turn from being continued.
    if (!saved)
        log_line(fmt::format("[tarnkit:resume] could not update the interrupted-turn record for {}: {}", sid,
                             saved.error().message));
    log_line(fmt::format("[tarnkit:resume] {}: resuming an interrupted turn ({})", sid,
                         interruption_cause_log_name(cause)));

    Result<Json> reply;
    {
        // The mark covers the send and nothing more; it is gone before the state is written below.
        Continuing mark(sid);
        reply = co_await session_send_text(m, sid, resume_continue_message(cause));
    }
    std::string error;
    // There are three outcomes: the send failed, the message was delivered, or the send succeeded
    // without reaching an agent. The first and the last share the failure path below.
    if (!reply) error = reply.error().message;
    else if (json_bool(*reply, "delivered") == true) {
        // Delivery clears only the mark in the session's state. The ledger record stays until
        // interrupted_turn_answered sees a result, so an agent that dies halfway leaves its turn
        // still owed.
        co_await session_doc_write_state(m, sid, interrupted_turn_clear_patch(), "resume-retract");
        log_line(fmt::format("[tarnkit:resume] {}: continued", sid));
        co_return true;
    } else {
        error = fmt::format("the continue message reached no agent — {}",
                            json_str(*reply, "reason").value_or("the daemon did not say why"));
    }
    log_line(fmt::format("[tarnkit:resume] {}: could not continue: {}", sid, error));
    // The record is kept on this path, so a later drain tries again until resume_refusal stops it.
    // Meanwhile the session is shown as idle, not as running with no agent.
    if (co_await session_registry_get_after_restore(m, sid)) {
        co_await session_notice(m, sid,
                                fmt::format("Your previous turn was cut off, and continuing it automatically did not "
                                            "work: {}. Nothing was lost — the conversation is intact. Send a message "
                                            "to pick it back up.",
                                            error),
                                "error");
        co_await settle_unresumed(m, sid);
    }
    co_return false;
}

asio::awaitable<void> resume_driver_handoff(ManagerHandle m, std::string session_id) {
    auto& d = resume_driver();
    bool start = false;
    {
        std::lock_guard lock(d.mu);
        d.queue.emplace_back(std::move(m), std::move(session_id));
        // The exchange returns the old value, so only the handoff that finds no worker starts one;
        // the others just leave their entry in the queue.
        start = !std::exchange(d.working, true);
    }
    // The worker is detached and runs on this caller's executor. The handoff returns without
    // waiting for the turn to be continued.
    if (start) asio::co_spawn(co_await asio::this_coro::executor, resume_worker(), asio::detached);
}

asio::awaitable<std::vector<std::string>> resume_drain(ManagerHandle m, bool skip_resident) {
    // Needed for the loop to end, since a record stays in the ledger after a delivered as well as
    // a failed continue. With A and B filed, and C added while B is handled, the first round takes
    // A and B, the second only C, and the third finds nothing new and stops.
    std::set<std::string> handled;
    for (;;) {
        std::vector<std::string> kept;
        for (const auto& [id, rec] : interruptions_sorted(m->state_dir)) {
            if (handled.contains(id)) continue;
            // A session skipped here is not marked as handled, so a later round of the same drain
            // takes it if its agent has died by then.
            if (skip_resident && resident(*m, id)) continue;
            kept.push_back(id);
        }
        if (kept.empty()) break;
        log_line(fmt::format("[tarnkit:resume] {} session(s) were interrupted mid-turn", kept.size()));
        for (const auto& id : kept) {
            handled.insert(id);
            (void)co_await resume_interrupted_turn(m, id);
        }
    }
    // Ordered by id rather than by the order of work, and including sessions that were refused or
    // could not be continued.
    co_return std::vector<std::string>(handled.begin(), handled.end());
}

std::optional<fs::path> claude_projects_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home) / ".claude" / "projects";
}

// "/home/u/app.v2" becomes "-home-u-app-v2". The mapping cannot be reversed and is not unique, as
// "/a/b" and "/a.b" both give "-a-b"; the resume id in the file name tells their transcripts
// apart.
std::string claude_project_dir_name(std::string_view workdir) {
    std::string out(workdir);
    std::replace(out.begin(), out.end(), '/', '-');
    std::replace(out.begin(), out.end(), '.', '-');
    return out;
}

// The set of refused characters is given with its length of 3 because it contains a NUL, at which
// a plain literal would end. "../x" is refused for its slash, while "a..b" passes as an ordinary
// name.
std::optional<fs::path> claude_transcript_path(const fs::path& projects, std::string_view workdir,
                                               std::string_view resume_id) {
    // The id comes from a shared document; only a plain file name may become part of a path.
    if (resume_id.empty() || resume_id == "." || resume_id == ".." ||
        resume_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::nullopt;
    fs::path p = projects / claude_project_dir_name(workdir) / (std::string(resume_id) + ".jsonl");
    std::error_code ec;
    // With the error code form, a path that cannot be examined counts as absent instead of
    // throwing.
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

TurnVerdict transcript_tail_verdict(std::string_view text, bool partial_first) {
    return transcript_tail_read(text, partial_first).verdict;
}

// The newest user or assistant entry outside a side chain decides alone; older ones are never
// consulted, even when it yields unknown. Lines that do not parse to an object and entries of
// other types are passed over.
TranscriptVerdict transcript_tail_read(std::string_view text, bool partial_first) {
    using V = TurnVerdict;
    auto lines = tail_lines(text, partial_first);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto read = json_parse_mended(*line);
        if (!read || !read->is_object()) continue;
        Json& entry = *read;
        if (json_bool(entry, "isSidechain") == true) continue;
        auto type = json_str(entry, "type");
        if (type != "user" && type != "assistant") continue;
        auto decided = [&entry](V v) { return TranscriptVerdict{v, std::nullopt, json_str(entry, "uuid")}; };
        // A prompt and a tool's result are both user entries, and either one standing last means
        // that no reply followed.
        if (type == "user") return decided(V::owed);
        // Tested before the content, because the error's text would otherwise read as a finished
        // reply.
        if (json_bool(entry, "isApiErrorMessage") == true) return decided(V::owed);
        const Json* message = json_obj(entry, "message");
        if (!message || !message->contains("content")) return decided(V::unknown);
        const Json& content = (*message)["content"];
        if (content.is_string())
            return decided(text_blank(content.get_ref<const std::string&>()) ? V::unknown : V::finished);
        if (!content.is_array()) return decided(V::unknown);
        // The order of the tests below carries the meaning. Text next to a tool call is still
        // owed, since the result and a reply have yet to come; text without a call is a reply,
        // even with thinking beside it; thinking alone was cut before the reply. An empty list or
        // only blank text is unknown.
        auto any = [&](auto pred) { return std::any_of(content.begin(), content.end(), pred); };
        if (any([](const Json& b) { return b.is_object() && json_str(b, "type") == "tool_use"; }))
            return decided(V::owed);
        if (any([](const Json& b) {
                auto t = json_str(b, "text");
                return b.is_object() && json_str(b, "type") == "text" && t && !text_blank(*t);
            }))
            return decided(V::finished);
        if (any([](const Json& b) { return b.is_object() && json_str(b, "type") == "thinking"; }))
            return decided(V::owed);
        return decided(V::unknown);
    }
    // No entry decided, so the verdict is unknown and names no turn.
    return {};
}

// Only the first two exits set a reason. The later ones return a bare unknown, meaning that the
// transcript could not be consulted rather than that the session is out of the question.
TranscriptVerdict transcript_turn_verdict(const std::string& sid, const Json& meta,
                                          const std::optional<fs::path>& projects) {
    if (json_bool(meta, "archived") == true)
        return {TurnVerdict::unknown, "the session is archived — the user stopped it deliberately"};
    // Without a recorded path the daemon's own working directory stands in.
    const std::string workdir = meta_text(meta, "path", ".");
    std::error_code ec;
    if (!fs::exists(workdir, ec)) return {TurnVerdict::unknown, fmt::format("its working directory {} no longer exists", workdir)};
    auto resume_id = json_str(meta, "claudeResumeId");
    if (meta_text(meta, "flavor", "claude") != "claude" || !resume_id || !projects) return {};
    auto path = claude_transcript_path(*projects, workdir, *resume_id);
    if (!path) return {};
    auto tail = transcript_tail(*path);
    if (!tail) {
        if (tail.error().message == "cannot open")
            log_line(fmt::format("[tarnkit:resume] {}: could not read {} ({}) — falling back to the Doc flag", sid,
                                 path->string(), tail.error().message));
        return {};
    }
    return transcript_tail_read(tail->first, tail->second);
}

std::optional<std::string> transcript_last_frame_of(std::string_view text, bool partial_first) {
    auto lines = tail_lines(text, partial_first);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto read = json_parse_mended(*line);
        if (!read || !read->is_object() || json_str(*read, "type") != "user") continue;
        Json& entry = *read;
        // These are user entries as well, but they are not frames the agent was sent as a turn.
        if (json_bool(entry, "isSidechain") == true || json_bool(entry, "isCompactSummary") == true ||
            json_bool(entry, "isMeta") == true)
            continue;
        const Json* message = json_obj(entry, "message");
        if (!message) continue;
        auto content = message->find("content");
        if (content == message->end()) continue;
        if (content->is_string()) return content->get<std::string>();
        if (!content->is_array()) continue;
        // A tool's result comes back as a user entry too; it is no frame the daemon wrote.
        std::string joined;
        // Text blocks are joined without a separator, so "a" and "b" give "ab". One tool result
        // rules out the whole entry, even if it has text too, and the search goes on to older
        // entries.
        bool text = false, tool = false;
        for (const Json& block : *content) {
            if (json_str(block, "type") == "tool_result") tool = true;
            if (auto t = json_str(block, "text"); t && json_str(block, "type") == "text") {
                joined += *t;
                text = true;
            }
        }
        if (text && !tool) return joined;
    }
    return std::nullopt;
}

// Unlike transcript_turn_verdict, this does not look at the archived flag or at whether the
// working directory still exists, and a failed read is not logged.
std::optional<std::string> transcript_last_frame(const Json& meta, const std::optional<fs::path>& projects) {
    auto resume_id = json_str(meta, "claudeResumeId");
    if (meta_text(meta, "flavor", "claude") != "claude" || !resume_id || !projects) return std::nullopt;
    auto path = claude_transcript_path(*projects, meta_text(meta, "path", "."), *resume_id);
    if (!path) return std::nullopt;
    auto tail = transcript_tail(*path);
    if (!tail) return std::nullopt;
    return transcript_last_frame_of(tail->first, tail->second);
}

// Each unit starts at two, and values are rounded down: 119,999 ms is "119s", 120,000 ms is "2m",
// 7,199,999 ms is "119m" and 172,800,000 ms is "2d".
std::string stuck_duration_text(uint64_t ms) {
    if (ms < 120'000) return fmt::format("{}s", ms / 1000);
    if (ms < 7'200'000) return fmt::format("{}m", ms / 60'000);
    if (ms < 172'800'000) return fmt::format("{}h", ms / 3'600'000);
    return fmt::format("{}d", ms / 86'400'000);
}

asio::awaitable<void> resume_reconcile_pass(ManagerHandle m) {
    // The scan comes first so that a turn it files is continued by the drain of this same pass.
    owed_turn_scan(*m, now_ms());
    auto drove = co_await resume_drain(m, true);
    if (!drove.empty())
        log_line(fmt::format("[tarnkit:resume] re-drove {} stranded turn(s) that no agent was working: {}",
                             drove.size(), listed(drove)));
    // Comes last, so that it sees the ledger as the drain left it, and takes the time anew because
    // the drain may have run for long.
    co_await stale_running_settle(m, now_ms());
}

void resume_reconcile(ManagerHandle m, const asio::any_io_executor& ex) {
    static std::atomic<bool> once{false};
    // The exchange lets exactly one caller through, even when several race; a second manager in
    // the same process gets no reconciler of its own.
    if (once.exchange(true)) return;
    asio::co_spawn(ex, resume_reconcile_task(m), asio::detached);
}

}  // namespace tarn::session
