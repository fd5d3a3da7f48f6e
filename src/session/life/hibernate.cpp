/*
 * Stops the agents of idle sessions to keep the number of resident ones within a cap, and moves
 * waiting mail along on the way. A periodic sweep and a call made ahead of a spawn share one path:
 * survey the activity rows, let hibernate_select pick, then stop each pick through
 * session_hibernate. The survey works from a snapshot, so session_hibernate checks again before it
 * touches an agent. The sweep also delivers or marks held letters, and afterwards visits sessions
 * that have mail but no activity row. The activity table and the manager's tables are shared
 * state, and a session leaves them as its agent is stopped.
 */
#include "session/life/hibernate.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/host/procowner.hpp"
#include "platform/files.hpp"
#include "session/activity.hpp"
#include "session/agent/feed.hpp"
#include "session/life/holds.hpp"
#include "session/life/verdict.hpp"
#include "session/mail/deliver.hpp"
#include "session/mail/mailbox.hpp"
#include "session/statewriter.hpp"
#include "session/turn/idleedge.hpp"
#include "session/turn/ledger.hpp"

namespace tarn::session {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kSweepEvery{60};
constexpr std::chrono::milliseconds kExitPoll{100};
constexpr int kExitPolls = 50;  // five seconds
// Five minutes, in the milliseconds that parked_mail_level works with.
constexpr uint64_t kParkedMailStep = 300'000;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// A 0 is a value of its own and comes through, which switches that limit off. Absent text, or text
// that does not parse, gives the fallback.
uint64_t limit_of(const std::optional<std::string>& text, uint64_t fallback) {
    if (!text) return fallback;
    return parse_u64_decimal(trim(*text)).value_or(fallback);
}

std::string_view parked_word(Verdict why) { return why == Verdict::working ? "mid-turn" : "undeterminable"; }

std::string_view parked_detail(Verdict why) {
    return why == Verdict::working
               ? "queued behind a turn the session is in the middle of — it arrives when that turn ends"
               : "queued, and this session is NOT currently drainable: the daemon cannot establish that its agent "
                 "is free, so no idle edge is coming until that changes";
}

EdgeVerdict edge_of(Verdict activity) {
    switch (activity) {
        case Verdict::idle: return EdgeVerdict::idle;
        case Verdict::working: return EdgeVerdict::working;
        case Verdict::unknown: break;
    }
    return EdgeVerdict::unknown;
}

// Writes (or keeps) the parked-mail marker of letters waiting behind a busy or undeterminable
// session and announces it once per level.
void parked_mail_mark(const std::string& sid, const fs::path& mailbox, Verdict why, size_t letters, uint64_t now) {
    // The reason text doubles as the key of the hold. While it stays the same, the old start time
    // and announced level are kept and the clock runs on; when it changes, say from mid-turn to
    // undeterminable, the hold starts afresh at now with level 0.
    const std::string reason = fmt::format("{}: {}", parked_word(why), parked_detail(why));
    ParkedMail marker{now, 0, reason};
    if (auto old = parked_mail_read(mailbox); old && old->reason == reason) marker = *old;
    const fs::path path = mailbox / ".held";
    if (auto written = parked_mail_write(mailbox, marker); !written)
        log_line(fmt::format("[tarnkit:mail] cannot write {} ({}) — the mail is on disk and nothing is lost, but the "
                             "sender and `session info` will not be told WHY it is being held.",
                             path.string(), written.error().message));
    // What is on disk decides about the announcement, not the marker in memory. If it cannot be
    // read back, nothing is announced, because the level that stops repeats would have nowhere to
    // live.
    auto back = parked_mail_read(mailbox);
    if (!back) return;
    const uint64_t held = now > back->since ? now - back->since : 0;
    const uint32_t due = parked_mail_level(held);
    if (back->level >= due) return;
    log_line(fmt::format("[tarnkit:mail] {}: {} queued message(s) have NOT been delivered for {}m — {}. Nothing is "
                         "lost: the mail is on disk and `{}` reads it. This is said out loud because an undelivered "
                         "message with no log line is indistinguishable from one that arrived (#1167).",
                         sid, letters, held / 60'000, parked_detail(why), "tarn session inbox list"));
    back->level = due;
    if (auto rewritten = parked_mail_write(mailbox, *back); !rewritten)
        log_line(fmt::format("[tarnkit:mail] cannot update {} ({}) — the hold is recorded, but this escalation will be "
                             "announced again on every sweep rather than once.",
                             path.string(), rewritten.error().message));
}

// The resident sessions that may be evicted now. With `drain`, each session first gets its idle
// edge, its held mail is marked or cleared, and one that owns live work gets its letters; a session
// that took letters or is not idle has its idle clock restarted instead of becoming a candidate.
asio::awaitable<std::vector<EvictionCandidate>> hibernate_survey(const std::vector<ActivityRow>& rows, uint64_t now,
                                                                 bool drain) {
    std::vector<EvictionCandidate> out;
    for (const auto& row : rows) {
        // Looked up again for each row: the snapshot ages while earlier sessions are awaited, and
        // a session that has gone meanwhile is skipped.
        auto found = activity_of_sessions({row.session_id});
        if (found.empty()) continue;
        ManagerHandle m = found.front().second;
        const ActivityReport report = session_activity_verdict(*m, row.session_id, row.running ? Tri::yes : Tri::no);
        const VerdictCode code = activity_verdict_code(report);
        bool delivered = false;
        if (drain) {
            delivered = co_await idle_edge_handler(m, row.session_id, edge_of(code.activity));
            const fs::path mailbox = session_mail_dir(*m, row.session_id);
            const size_t letters = mailbox_letter_count(mailbox);
            if (code.hold == Verdict::idle || letters == 0) {
                mail_held_clear(mailbox);
                // The two verdicts can differ: hold may be idle while activity is not. The letters
                // were counted after the idle edge ran, so these are the ones it left. The
                // co_await stands before the || so that it runs even when delivered is already
                // true.
                if (code.hold == Verdict::idle && letters > 0 && code.activity != Verdict::idle)
                    delivered = co_await inbox_deliver_when_idle(m, row.session_id, "owns-live-work") || delivered;
            } else {
                parked_mail_mark(row.session_id, mailbox, code.hold, letters, now);
            }
        }
        if (delivered || code.activity != Verdict::idle) {
            (void)activity_refresh(row.session_id, m, row.running, now);
            continue;
        }
        // Rows with a running or mid-turn flag are still listed, only as not eligible. They take
        // up room under the cap, so hibernate_select has to count them even though it may not pick
        // them.
        out.push_back({row.session_id, row.idle_since, !row.running && !row.mid_turn});
    }
    co_return out;
}

// Waits for the process to go, at most five seconds; true when it has.
asio::awaitable<bool> exit_wait(uint32_t pid) {
    for (int i = 0; i < kExitPolls; ++i) {
        if (!pid_alive(pid)) co_return true;
        co_await sleep_for(kExitPoll);
    }
    // One more look after the last sleep, so an exit within the final 100 ms still counts.
    co_return !pid_alive(pid);
}

// Reaps the processes stamped for the session on the blocking pool; why it could not run, if so.
asio::awaitable<std::optional<std::string>> descendants_reap(fs::path state_dir, std::string sid) {
    try {
        (void)co_await run_blocking([&state_dir, &sid] { return reap_owner_now(state_dir, sid, "hibernate"); });
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

// Sessions folder entries that are directories with a mailbox of letters, by name.
std::vector<std::string> sessions_with_mail(const fs::path& sessions) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        // A separate error code for the entry, so that one unreadable entry is skipped without
        // ending the whole walk, which stops on ec.
        std::error_code sec;
        if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
        if (mailbox_letter_count(it->path() / "mail") > 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

asio::awaitable<void> hibernate_sweep(HibernateLimits limits, std::weak_ptr<SessionManager> weak) {
    for (;;) {
        // A strong handle is taken anew each round and moved into the sweep, so none is held here
        // during the sleep. If the manager is destroyed meanwhile, the next lock fails and the
        // loop ends.
        ManagerHandle m = weak.lock();
        if (!m) co_return;
        co_await hibernate_sweep_once(limits, std::move(m));
        co_await sleep_for(test_period("TARN_TEST_HIBERNATE_SWEEP_MS", kSweepEvery));
    }
}

}  // namespace

HibernateLimits hibernate_limits_parse(const std::optional<std::string>& cap, const std::optional<std::string>& idle) {
    HibernateLimits l;
    l.cap = limit_of(cap, 12);
    l.idle_secs = limit_of(idle, 900);
    // Saturates instead of wrapping: above 18,446,744,073,709,551 seconds the product would
    // overflow and could come out as a short limit that evicts agents early.
    l.idle_ms = l.idle_secs > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max()
                                                                           : l.idle_secs * 1000;
    return l;
}

HibernateLimits hibernate_limits() {
    return hibernate_limits_parse(env_text("TARNKIT_MAX_ACTIVE_SESSIONS"), env_text("TARNKIT_SESSION_IDLE_HIBERNATE_SEC"));
}

std::string hibernate_config_text(const HibernateLimits& l) {
    if (l.disabled())
        return fmt::format("[tarnkit:hibernate] disabled ({}=0 and {}=0) — agents stay resident",
                           "TARNKIT_MAX_ACTIVE_SESSIONS", "TARNKIT_SESSION_IDLE_HIBERNATE_SEC");
    return fmt::format("[tarnkit:hibernate] at most {} resident agent(s); evicting after {}s idle",
                       l.cap == 0 ? std::string("unlimited") : std::to_string(l.cap), l.idle_ms / 1000);
}

EvictionChoice hibernate_select(const std::vector<EvictionCandidate>& candidates, uint64_t now, uint64_t idle_ms,
                                uint64_t cap) {
    EvictionChoice choice;
    std::vector<const EvictionCandidate*> rest;
    for (const auto& c : candidates) {
        // A start time later than now, as after a clock step, counts as zero idle time; plain
        // unsigned subtraction would give a huge one and evict at once.
        const uint64_t idle_for = now > c.idle_since ? now - c.idle_since : 0;
        if (idle_ms > 0 && c.eligible && idle_for >= idle_ms) choice.ids.push_back(c.session_id);
        else rest.push_back(&c);
    }
    if (cap == 0 || rest.size() <= cap) return choice;
    // Longest idle first. The id breaks ties, so equal times give the same choice whatever order
    // the candidates came in.
    std::stable_sort(rest.begin(), rest.end(), [](const EvictionCandidate* a, const EvictionCandidate* b) {
        if (a->idle_since != b->idle_since) return a->idle_since < b->idle_since;
        return a->session_id < b->session_id;
    });
    // With a cap of 3 and five left after the idle pass, two must go. Ineligible ones count among
    // the five but are passed over below, so if only one is eligible, one goes and short_of_cap
    // becomes {2, 1}.
    const uint64_t over = rest.size() - cap;
    uint64_t chosen = 0;
    for (const auto* c : rest) {
        if (chosen == over) break;
        if (!c->eligible) continue;
        choice.ids.push_back(c->session_id);
        ++chosen;
    }
    if (chosen < over) choice.short_of_cap = std::make_pair(over, chosen);
    return choice;
}

// Levels rise each time the held time doubles: 1 from 5 minutes, 2 from 10, 3 from 20, 4 from 40.
// At 25 minutes the quotient is 5, whose bit width is 3. A long hold is thus announced ever more
// rarely.
uint32_t parked_mail_level(uint64_t held_ms) {
    if (held_ms < kParkedMailStep) return 0;
    return uint32_t(std::bit_width(held_ms / kParkedMailStep));
}

// The layout is the start time, a newline, the level, a newline, then the reason, which takes the
// rest and may itself hold newlines. Anything malformed reads as no marker, so parked_mail_mark
// begins a new hold.
std::optional<ParkedMail> parked_mail_read(const fs::path& mailbox) {
    auto text = plat::read_private_file(mailbox / ".held");
    if (!text || !*text) return std::nullopt;
    const std::string& t = **text;
    const size_t a = t.find('\n');
    if (a == std::string::npos) return std::nullopt;
    const size_t b = t.find('\n', a + 1);
    if (b == std::string::npos) return std::nullopt;
    auto since = parse_u64_decimal(trim(std::string_view(t).substr(0, a)));
    auto level = parse_u64_decimal(trim(std::string_view(t).substr(a + 1, b - a - 1)));
    std::string reason = t.substr(b + 1);
    // The bound on the level makes the narrowing cast below lossless.
    if (!since || !level || *level > std::numeric_limits<uint32_t>::max() || trim(reason).empty()) return std::nullopt;
    return ParkedMail{*since, uint32_t(*level), std::move(reason)};
}

Result<void> parked_mail_write(const fs::path& mailbox, const ParkedMail& marker) {
    if (auto made = plat::create_private_dir_all(mailbox, "the mailbox"); !made) return made;
    return plat::write_private_file_atomic(mailbox / ".held",
                                           fmt::format("{}\n{}\n{}", marker.since, marker.level, marker.reason));
}

size_t mailbox_letter_count(const fs::path& mailbox) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(mail_active_dir(mailbox), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.' && name.ends_with(".md")) ++n;
    }
    return n;
}

// True means that the agent was seen to exit and its session was put down as hibernated. The
// checks come first and change no agent state; after the handle is removed there is no way back,
// and an agent that outlasts the wait is recorded as interrupted instead.
asio::awaitable<bool> session_hibernate(ManagerHandle m, std::string sid) {
    auto lifecycle = co_await session_doc_lifecycle_state(m, sid);
    if (!lifecycle) {
        log_line(fmt::format("[tarnkit:hibernate] {}: turn state unreadable — not evicting", sid));
        co_return false;
    }
    if (*lifecycle == "running") {
        log_line(fmt::format("[tarnkit:hibernate] {}: mid-turn — not evicting", sid));
        co_return false;
    }
    // A second source for the same question: the document above may lag behind a turn that this
    // process already knows about.
    if (activity_mid_turn(sid)) {
        log_line(fmt::format("[tarnkit:hibernate] {}: a turn is still in flight — not evicting", sid));
        co_return false;
    }
    const auto pid = agent_pid_get(m->tables, sid);
    // Any answer but a clear no blocks the eviction, an unknown one included, since stopping the
    // agent could cut off a tool call.
    const Tri child = agent_live_child(pid.has_value());
    if (!pid || child != Tri::no) {
        if (!pid)
            log_line(fmt::format("[tarnkit:hibernate] {}: no pid — cannot confirm it is stopped, skipping", sid));
        else
            log_line(fmt::format("[tarnkit:hibernate] {}: agent (pid {}) has a live child — mid tool call, skipping",
                                 sid, *pid));
        activity_upsert(sid, m, false, now_ms());
        co_return false;
    }

    // Taking the handle out of the table first means that later lookups there no longer find this
    // agent to feed. Nothing is awaited between the checks above and the closing of its input, so
    // this coroutine does not pause on a stale verdict.
    auto feeder = sessions_remove_handle(m->tables, sid);
    (void)codex_sessions_remove(m->tables, sid);
    (void)pi_sessions_remove(m->tables, sid);
    (void)pending_requests_remove(m->tables, sid);
    if (!feeder) {
        // No agent of ours to stop: a mark left here would be read at some later exit of another
        // agent, which would then pass for an eviction.
        activity_remove(sid);
        co_return false;
    }
    // Marked before its input closes: the exit watcher reads the mark once the agent has gone.
    sessions_set_flag(m->tables, sid, StopMark::hibernated);
    if (auto sender = std::dynamic_pointer_cast<FeedSender>(*feeder)) sender->close_input();
    feeder->reset();
    if (!co_await exit_wait(*pid)) {
        // Its input is closed, so nothing can feed it another turn: whatever it is doing is a turn
        // the next agent must continue.
        activity_remove(sid);
        // The cause is recorded under the state directory as well as flagged in the tables, since
        // the flag lives only as long as this process.
        interruption_record(m->state_dir, sid, InterruptionCause::hibernated, now_ms());
        sessions_set_flag(m->tables, sid, StopMark::evicted_busy);
        log_line(fmt::format(
            "[tarnkit:hibernate] {}: NOT marked hibernated — the agent is still alive but its stdin is already "
            "closed, so nothing can feed it another turn. Recorded as interrupted (hibernated mid-work); when it does "
            "exit, the reaper continues the turn — or the next daemon start does — instead of leaving the session "
            "quiet until someone types `continue`.",
            sid));
        co_return false;
    }
    // Runs once the agent itself has gone, to collect processes it started that are still around.
    // A failure is only logged: the agent has stopped, so the session is hibernated all the same.
    if (auto not_run = co_await descendants_reap(m->state_dir, sid))
        log_line(fmt::format("[tarnkit:hibernate] {}: the descendant reap did not run ({}) — this session's stamps are "
                             "KEPT, so the next supervisor pass will still see them",
                             sid, *not_run));
    activity_remove(sid);
    agent_pid_remove(m->tables, sid);
    // Written last, after the process has gone and its table entries are cleared, so the document
    // does not call a session hibernated while its agent still runs.
    Json patch = Json::object();
    patch["hibernated"] = true;
    co_await session_doc_write_state(m, sid, std::move(patch), "hibernate");
    co_return true;
}

// Sessions are stopped one after another, and each may take the full exit wait. The result lists
// those that really stopped, so it can be shorter than ids, and the caller's log counts real
// evictions.
asio::awaitable<std::vector<std::string>> hibernate_evict(std::vector<std::string> ids, std::string reason) {
    std::vector<std::string> evicted;
    for (auto& [sid, m] : activity_of_sessions(ids)) {
        if (!co_await session_hibernate(m, sid)) continue;
        log_line(fmt::format("[tarnkit:hibernate] {}: agent evicted ({})", sid, reason));
        evicted.push_back(sid);
    }
    co_return evicted;
}

asio::awaitable<void> hibernate_make_room(std::string session_id) {
    const HibernateLimits limits = hibernate_limits();
    if (limits.disabled()) co_return;
    const uint64_t now = now_ms();
    auto rows = activity_snapshot();
    // The session about to start must not be evicted to make room for itself, nor count against
    // the cap twice.
    std::erase_if(rows, [&](const ActivityRow& r) { return r.session_id == session_id; });
    // Without drain no mail is delivered or marked, which keeps the work ahead of a spawn small
    // and leaves letters to the sweep.
    auto candidates = co_await hibernate_survey(rows, now, false);
    std::vector<std::string> ids;
    // A cap of 1 leaves room for none besides the new session, but passing 1 - 1 = 0 to
    // hibernate_select would read as unlimited. So each eligible candidate is taken here directly,
    // however short its idle time.
    if (limits.cap == 1) {
        for (const auto& c : candidates)
            if (c.eligible) ids.push_back(c.session_id);
    } else {
        // One place is kept free for the newcomer: a cap of 12 allows 11 others. A cap of 0 stays
        // 0, so only the idle limit applies.
        EvictionChoice choice = hibernate_select(candidates, now, limits.idle_ms, limits.cap == 0 ? 0 : limits.cap - 1);
        ids = std::move(choice.ids);
    }
    if (ids.empty()) co_return;
    auto evicted = co_await hibernate_evict(std::move(ids), "making room");
    if (!evicted.empty())
        log_line(fmt::format("[tarnkit:hibernate] spawning {} evicted {} idle agent(s) to stay within {} resident",
                             session_id, evicted.size(), limits.cap));
}

asio::awaitable<void> hibernate_sweep_once(HibernateLimits limits, ManagerHandle m) {
    const uint64_t now = now_ms();
    const auto rows = activity_snapshot();
    auto candidates = co_await hibernate_survey(rows, now, true);
    EvictionChoice choice = hibernate_select(candidates, now, limits.idle_ms, limits.cap);
    if (choice.short_of_cap)
        log_line(fmt::format("[tarnkit:hibernate] over the cap by {} with only {} evictable — every other resident "
                             "agent is mid-turn; staying over rather than killing a live turn",
                             choice.short_of_cap->first, choice.short_of_cap->second));
    if (!rows.empty()) (void)co_await hibernate_evict(std::move(choice.ids), "idle");

    if (!m) co_return;
    // Comes after the evictions, so a session that was just evicted with letters waiting is looked
    // at here too. Those still in the activity table were already served by the survey.
    for (const auto& sid : sessions_with_mail(m->state_dir / "sessions")) {
        if (activity_has(sid)) continue;
        const ActivityReport report = session_activity_verdict(*m, sid, Tri::no);
        if (activity_verdict_code(report).activity != Verdict::idle) continue;
        (void)co_await idle_edge_handler(m, sid, EdgeVerdict::idle);
    }
}

void hibernate_config_log(ManagerHandle m, const asio::any_io_executor& ex) {
    // Process-wide, so whichever call comes first wins, and later ones neither log nor start a
    // second sweep, even with another manager.
    static std::atomic<bool> once{false};
    if (once.exchange(true)) return;
    const HibernateLimits limits = hibernate_limits();
    log_line(hibernate_config_text(limits));
    if (limits.disabled()) return;
    // The handle turns into a weak one here, so the detached loop does not keep the manager alive.
    // The limits are fixed for the life of the sweep, while hibernate_make_room reads the
    // environment on each call.
    asio::co_spawn(ex, hibernate_sweep(limits, m), asio::detached);
}

}  // namespace tarn::session
