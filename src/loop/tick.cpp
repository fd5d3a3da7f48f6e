/*
 * Judges a finished turn of a session's goal loop and decides whether the loop stops, goes round
 * again at once or waits first. A tick reads state and config, backs off from a passing agent
 * fault, runs the verification, notes steering and progress, then parks or settles. Settling
 * stores the next prompt and its due time in the loop state, where a periodic pass finds due
 * prompts to feed; the same pass wakes dormant loops and cancels those of archived sessions. The
 * stored state is the meeting point of both paths, and an epoch guard keeps a late verdict off a
 * loop that was stopped or restarted meanwhile.
 */
#include "loop/tick.hpp"

#include <algorithm>
#include <set>
#include <cstdlib>
#include <limits>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/config.hpp"
#include "foundation/git.hpp"
#include "gate/roster.hpp"
#include "loop/crewcheck.hpp"
#include "loop/control.hpp"
#include "loop/evaluator.hpp"
#include "loop/files.hpp"
#include "loop/gate.hpp"
#include "loop/steer.hpp"
#include "session/activity.hpp"
#include "session/agent/start.hpp"
#include "session/chatlog/notices.hpp"
#include "session/life/links.hpp"
#include "session/livetable.hpp"
#include "session/loophook/state.hpp"
#include "session/loophook/text.hpp"

namespace tarn::loop {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The test compares a with max - b because a + b would already have wrapped. A huge configured
// wait therefore gives a due time at the far end of the range, not one in the past.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// A missing counter reads as 0. A stored value above 32 bits is held at the maximum, since a plain
// cast would wrap 4294967296 round to 0 and restart a streak.
uint32_t u32_of(const Json& state, std::string_view key) {
    auto v = json_u64(state, key).value_or(0);
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
}

// An unset variable gives no value, while one set to blanks gives an empty string; the numeric
// readers below treat both as "use the fallback".
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(trim(v));
}

uint64_t env_u64_or(const char* name, uint64_t fallback) {
    auto v = env_text(name);
    if (!v || v->empty()) return fallback;
    return parse_u64_decimal(*v).value_or(fallback);
}

// A number too large for 32 bits is refused, not clamped, so the caller's own default applies:
// 4294967296 gives nothing.
std::optional<uint32_t> env_u32(const char* name) {
    auto v = env_text(name);
    if (!v || v->empty()) return std::nullopt;
    auto n = parse_u64_decimal(*v);
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return uint32_t(*n);
}

void log_loop(std::string_view sid, std::string_view text) { log_line(fmt::format("[tarnkit:loop] {}: {}", sid, text)); }

// Strips what changes between two runs of the same failing check, so that only a real difference
// alters the fingerprint. Each run of digits becomes one 0, each run of whitespace one space, and
// ASCII capitals are lowered: "Failed 12 of 340\n\nin 1.25s" becomes "failed 0 of 0 in 0.0s".
std::string normalise_output(std::string_view text) {
    std::string out;
    bool in_digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (!in_digits) out.push_back('0');
            in_digits = true;
            continue;
        }
        in_digits = false;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (out.empty() || out.back() != ' ') out.push_back(' ');
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(char(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    return std::string(trim(out));
}

// Without a newline, find gives npos and substr takes the whole text. A text that opens with a
// newline yields an empty string, which loop_settle takes as "no new status".
std::string first_line(std::string_view text) {
    const size_t nl = text.find('\n');
    return std::string(trim(text.substr(0, nl)));
}

}  // namespace

// A variable that is missing, blank or unreadable leaves the LoopTiming default in place. Zero is
// accepted for the base and switches the growing delay off, as rekick_backoff and loop_fingerprint
// both test for it.
LoopTiming loop_timing_from_env() {
    LoopTiming t;
    t.base = env_u64_or("TARNKIT_LOOP_REKICK_BASE_MS", t.base);
    t.cap = env_u64_or("TARNKIT_LOOP_REKICK_CAP_MS", t.cap);
    t.working_turn = env_u64_or("TARNKIT_LOOP_WORKING_TURN_MS", t.working_turn);
    // Passed on as an optional because stuck_checkpoints_from has its own default and upper bound.
    t.stuck_checkpoints = stuck_checkpoints_from(env_text("TARNKIT_LOOP_STUCK_CHECKPOINTS"));
    t.max_autoresumes = env_u32("TARNKIT_LOOP_MAX_AUTORESUMES").value_or(t.max_autoresumes);
    t.verify_retries = env_u32("TARNKIT_LOOP_VERIFY_ERROR_RETRIES").value_or(t.verify_retries);
    return t;
}

// Doubles the wait with each repeat, counting n from 1. With base 1000 and cap 10000, n = 1 gives
// 1000, n = 3 gives 4000, and n = 5 would give 16000 but is held at 10000. A result of 0 means no
// wait.
uint64_t rekick_backoff(uint32_t n, uint64_t base, uint64_t cap) {
    if (base == 0 || n == 0) return 0;
    // A cap set below the base is raised to the base, so the first wait is never shorter than the
    // base.
    const uint64_t ceiling = std::max(base, cap);
    // Shifting a 64-bit value by 64 or more is undefined, so the exponent stops at 63 however long
    // the streak is.
    const uint32_t exp = std::min<uint32_t>(n - 1, 63);
    const uint64_t factor = uint64_t(1) << exp;
    // Dividing first finds the overflow before the multiplication could wrap into a small delay.
    if (base > kU64Max / factor) return ceiling;
    return std::min(base * factor, ceiling);
}

// Decides whether a fault is expected to pass by itself, which sends the caller to a back-off. The
// phrases match anywhere in the lowered text, while the two status numbers must stand as whole
// words.
bool rate_limit_fault(std::string_view text) {
    const std::string lower = to_lower_ascii(text);
    static constexpr std::string_view kPhrases[] = {"rate limit",   "rate-limited",      "rate limited",
                                                    "weekly limit", "usage limit",       "quota",
                                                    "too many requests", "overloaded",  "retry after"};
    for (auto p : kPhrases)
        if (lower.find(p) != std::string::npos) return true;
    // Splits the text into runs of letters and digits, so "error 429: slow down" matches but
    // "1429" and "id429x" do not.
    size_t i = 0;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < lower.size()) {
        while (i < lower.size() && !alnum(lower[i])) ++i;
        const size_t start = i;
        while (i < lower.size() && alnum(lower[i])) ++i;
        const std::string_view piece = std::string_view(lower).substr(start, i - start);
        if (piece == "429" || piece == "529") return true;
    }
    return false;
}

// Reduces a turn to a hash of the oracle's verdict, its normalised output and the backlog count,
// then compares it with the hash stored by the last settle. Only a turn that is both unchanged and
// short gets a growing delay; the other kinds return with quiet and delay as Fingerprint
// initialises them. The reply's first line is carried as a status but stays out of the hash, so
// new wording alone does not count as change.
Fingerprint loop_fingerprint(const Json& state, std::string_view last_reply, bool oracle_passed,
                             std::string_view oracle_output, uint64_t pending, const LoopTiming& timing, uint64_t now) {
    uint64_t h = fnv1a64(oracle_passed ? "ok" : "red");
    // The separator byte keeps the parts apart; without it the end of the output and the digits of
    // the count could run together and two different turns would hash alike.
    h = fnv1a64("\x1f", h);
    h = fnv1a64(normalise_output(oracle_output), h);
    h = fnv1a64("\x1f", h);
    h = fnv1a64(std::to_string(pending), h);
    Fingerprint fp;
    fp.fingerprint = fmt::format("{:016x}", h);
    fp.status = utf8_clip(first_line(last_reply), 200, "");

    // The turn is timed from the later of the last feed and the last settle, so time spent waiting
    // in a back-off is not taken for work. A clock that stepped back gives 0, not a wrapped huge
    // value.
    std::optional<uint64_t> since;
    for (auto key : {"rekick_fed_at", "last_settle_at"})
        if (auto v = json_u64(state, key)) since = std::max(since.value_or(0), *v);
    std::optional<uint64_t> elapsed;
    if (since) elapsed = now > *since ? now - *since : 0;

    if (timing.base == 0) {
        fp.kind = 3;
        return fp;
    }
    // The first turn has no stored fingerprint, so the comparison fails and it counts as changed.
    if (json_str(state, "last_fingerprint") != fp.fingerprint) {
        fp.kind = 0;
        return fp;
    }
    // The result is the same but the turn ran long enough to count as working, so it is not slowed
    // down.
    if (elapsed && *elapsed >= timing.working_turn) {
        fp.kind = 1;
        return fp;
    }
    // Same result after a short turn: the streak grows and the delay follows it. With quiet_turns
    // at 2, quiet becomes 3 and the delay is four times the base, up to the cap.
    fp.kind = 2;
    const uint32_t q = u32_of(state, "quiet_turns");
    fp.quiet = q == std::numeric_limits<uint32_t>::max() ? q : q + 1;
    fp.delay = rekick_backoff(fp.quiet, timing.base, timing.cap);
    return fp;
}

// Counts the samples since the pending count last reached a new low. For 5, 4, 4, 6 the low of 4
// is set at the second sample and the next two give 2. An equal count, a higher one and a sample
// without a number all add one.
uint32_t stuck_samples(const Json& progress) {
    if (!progress.is_array()) return 0;
    uint64_t minimum = kU64Max;
    uint32_t m = 0;
    for (const auto& sample : progress) {
        auto p = json_u64(sample, "pending");
        if (p && *p < minimum) {
            minimum = *p;
            m = 0;
        } else {
            ++m;
        }
    }
    return m;
}

// Blank, unreadable, zero or oversized input gives 3.
uint32_t stuck_checkpoints_from(const std::optional<std::string>& value) {
    if (!value) return 3;
    auto n = parse_u64_decimal(trim(*value));
    if (!n || *n == 0 || *n > std::numeric_limits<uint32_t>::max()) return 3;
    // progress_note keeps twelve samples and the first of them sets the low, so stuck_samples can
    // reach 11 at most. A higher threshold could never be met, and a loop without progress would
    // resume for ever.
    return uint32_t(std::min<uint64_t>(*n, 11));
}

// Gives 0 to 10999 ms, the same for a session every time. Sessions waiting for one shared block to
// end therefore do not all start in the same instant.
uint64_t session_jitter(std::string_view session_id) { return fnv1a64(session_id) % 11000; }

// No guard means the change is unconditional. Otherwise the loop must still be running under the
// epoch the tick read, as loop_rearm writes a new epoch when it restarts a loop. Call it inside
// the state-change callback, where nothing can slip in between the test and the write.
bool loop_guard_current(const Json& state, const LoopGuard* guard) {
    if (!guard) return true;
    return json_bool(state, "active") == true && json_str(state, "phase") == "running" &&
           json_u64(state, "epoch") == guard->epoch;
}

// Takes the loop out of running and returns true only if the state was really changed. A false
// result tells the caller to report no outcome, since somebody else's stop or re-arm stands or the
// write failed.
bool loop_park(const fs::path& directory, std::string_view sid, std::string_view phase,
               const std::optional<std::string>& reason, const LoopGuard* guard) {
    const uint64_t now = now_ms();
    auto parked = session::loop_state_change(directory, sid, [&](Json& s) {
        if (!loop_guard_current(s, guard)) return false;
        // A dormant loop stays active because it is still armed and waits for new work; any other
        // phase passed here ends it.
        s["active"] = phase == "dormant";
        s["phase"] = std::string(phase);
        s["ended_at"] = now;
        s["holds"] = 0;
        s["verify_errors"] = 0;
        // A parked loop must not keep a stored re-kick, or the periodic pass would still find one
        // due.
        loop_clear_deferred(s);
        if (reason) s["gave_up_reason"] = *reason;
        else s.erase("gave_up_reason");
        return true;
    });
    // Three layers are tested in turn: no result at all, a failed write, and a callback that
    // declined the change.
    if (!parked || !*parked || !**parked) {
        if (parked && !*parked)
            log_loop(sid, fmt::format("could not park the loop ({}): {}", phase, parked->error().message));
        else if (guard)
            log_loop(sid, fmt::format("not parking the loop ({}) — it was stopped, parked or re-armed while this "
                                      "turn was checked",
                                      phase));
        return false;
    }
    // Dormant keeps steering as it is, so that the loop wakes with the same settings. The phases
    // that end the loop go on to switch it off.
    if (phase == "dormant") return true;
    const fs::path loop_dir = session::session_loop_dir(directory, sid);
    Json config = session::loop_config_read(loop_dir);
    if (json_bool(config, "steer") != true) return true;
    config["steer"] = false;
    // A failure here is only logged: the loop itself is already parked, so the function still
    // returns true.
    if (auto written = session::json_write_pretty(loop_dir / "loop.config.json", config))
        log_loop(sid, fmt::format("loop settled to {} — auto pilot switched OFF (steer=false); switch it on again to "
                                  "re-arm",
                                  phase));
    else
        log_loop(sid, fmt::format("could NOT disable steering at settle ({}): {} — the auto-pilot switch will keep "
                                  "reading ON over a stopped loop, and an inbound message could start a loop nobody "
                                  "asked for",
                                  phase, written.error().message));
    return true;
}

// Closes the current turn and stores the next one: it raises the iteration, records the streaks
// the caller passes, and saves the prompt with its due time. The outcome carries the same text and
// wait for the caller to act on. Reaching the turn limit parks the loop instead, and an empty
// outcome means nothing was changed.
LoopOutcome loop_settle(const fs::path& directory, std::string_view sid, const Json& config, bool continued,
                        uint32_t continues, uint32_t verify_errors, const std::string& reason, const std::string& detail,
                        const SettleDelay& delay, const LoopGuard* guard) {
    const uint64_t limit = loop_max_iterations(config);
    const auto state = session::loop_state_read(directory, sid).value_or(Json::object());
    const uint64_t m = json_u64(state, "iteration").value_or(0) + 1;
    // The turn being closed counts towards the limit: with a limit of 10, a stored iteration of 8
    // settles as turn 9, and one of 9 gives up as turn 10. Limits above 999999 are treated as no
    // limit.
    if (limit <= 999'999 && m >= limit) {
        std::string why = fmt::format(
            "reached the {}-turn limit with work still pending ({}). Raise the limit with `tarn session loop --max N` "
            "to continue. {}",
            limit, reason, utf8_clip(session::collapse(detail), 240, ""));
        if (!loop_park(directory, sid, "gave_up", why, guard)) return {};
        return LoopOutcome{LoopOutcome::Kind::parked, "gave_up", {}, {}, std::nullopt};
    }
    const auto task = session::loop_config_text(config, "task");
    const auto until = session::loop_config_text(config, "until");
    const auto oracle = session::loop_config_text(config, "oracle");
    // The whole goal is repeated ahead of the findings, so the next turn does not depend on the
    // agent still having the first prompt in view.
    std::string text = fmt::format("{}\n\nVERIFICATION HELD THIS LOOP — it is NOT done yet:\n{}",
                                   loop_goal_prompt(task, until, oracle, limit), detail);
    if (json_bool(config, "steer") == true)
        text = fmt::format("{}\n\n({})", text,
                           json_bool(config, "human") == true
                               ? "Auto pilot sent this, not a person. A person can still be reached, but only ask if "
                                 "you are genuinely blocked — otherwise finish the work and report."
                               : "Auto pilot sent this, not a person. NOBODY will read a question before the next "
                                 "turn: do not ask one. If you cannot proceed, say plainly what is blocking you and "
                                 "stop.");
    // A fingerprint's delay wins over a fixed one. With neither, or with a delay of 0, wait ends
    // up empty and the re-kick is immediate.
    std::optional<uint64_t> wait;
    if (delay.fingerprint) wait = delay.fingerprint->delay;
    else if (delay.fixed) wait = delay.fixed;
    if (wait == 0) wait.reset();

    const uint64_t now = now_ms();
    auto settled = session::loop_state_change(directory, sid, [&](Json& s) {
        // Tested here and not before the prompt was built, because a stop may land right up to
        // this write.
        if (!loop_guard_current(s, guard)) return false;
        s["iteration"] = m;
        // Grows only when this verdict was a "continue"; the callers that pass false hand in
        // either the old count or 0 to start afresh.
        s["holds"] = uint64_t(continues) + (continued ? 1 : 0);
        s["verify_errors"] = verify_errors;
        s["active"] = true;
        s["phase"] = "running";
        s.erase("ended_at");
        s["last_settle_at"] = now;
        // The fed time belongs to the turn now closed. From here last_settle_at is the starting
        // point until the periodic pass feeds a delayed prompt.
        s.erase("rekick_fed_at");
        // Retries and agent faults come without a fingerprint, so the last judged one stays in
        // place for the next comparison.
        if (delay.fingerprint) {
            s["last_fingerprint"] = delay.fingerprint->fingerprint;
            s["quiet_turns"] = delay.fingerprint->quiet;
            if (!delay.fingerprint->status.empty()) s["last_status"] = delay.fingerprint->status;
        }
        // An immediate re-kick is recorded as due now too: a daemon killed before sending it leaves
        // the pass something to feed after the restart. The sender clears it once it is sent.
        s["next_rekick_at"] = wait ? sat_add(now, *wait) : now;
        s["pending_rekick"] = text;
        return true;
    });
    if (!settled || !*settled || !**settled) {
        // Not settled: a stop or re-arm came first, or the write failed (the iteration did not rise,
        // so re-kicking would go round for ever).
        if (settled && !*settled) log_loop(sid, "could not settle the turn: " + settled->error().message);
        else if (settled) log_loop(sid, "not settling — the loop was stopped, parked or re-armed while this turn was checked");
        return {};
    }
    return LoopOutcome{LoopOutcome::Kind::settled, {}, reason, std::move(text), wait};
}

namespace {

// A rate-limited turn: publish (or extend) the machine-wide block and back off.
LoopOutcome agent_fault_backoff(const LoopTickInput& in, const Json& config, const fs::path& state_dir,
                                const LoopTiming& timing, uint32_t n, uint32_t continues, uint32_t verify_errors,
                                const std::string& fault, const LoopGuard* guard) {
    // One reading of the clock serves the proposal, the publication and the remaining time, so the
    // three agree.
    const uint64_t now = now_ms();
    const uint64_t wait0 = rekick_backoff(n, timing.base, timing.cap);
    // The shared block is limited to the window, while this session's own wait below may be
    // longer. A long private streak thus does not hold up the other sessions for as long.
    const uint64_t proposed = std::min(sat_add(now, kAccountBlockWindowMs), sat_add(now, wait0));
    // Published under the marker's lock, so that two sessions faulting together keep the later end.
    uint64_t until = proposed;
    if (auto published = account_block_publish(state_dir, proposed, utf8_clip(fault, 201), in.session_id, now))
        until = *published;
    else
        log_loop(in.session_id, fmt::format("could not publish the shared block marker to {}: {}",
                                            account_block_path(state_dir).string(), published.error().message));
    // Waits for the later of the shared block and its own back-off, then adds the jitter. If the
    // block ends in 90 s, its own wait is 60 s and the jitter is 4 s, the result is 94 s.
    const uint64_t wait = sat_add(std::max(until > now ? until - now : 0, wait0), session_jitter(in.session_id));
    const std::string message = "the turn could not run — " + utf8_clip(fault, 201);
    log_loop(in.session_id, fmt::format("{} (fault {}); waiting {}ms before re-kicking", message, n, wait));
    // The hold and verification streaks go through unchanged, as this turn was never judged. It
    // still uses up an iteration, so the turn limit applies to faulting turns too.
    return loop_settle(in.directory, in.session_id, config, false, continues, verify_errors, "agent error", message,
                       SettleDelay{std::nullopt, wait}, guard);
}

// The reader is installed from outside and may be replaced while ticks run, so the mutex guards
// each access to it.
std::mutex g_issue_reader_mu;
LoopIssueReader g_issue_reader;

LoopIssues loop_issues_read(const fs::path& root, const std::optional<std::string>& scope, uint64_t since_ms) {
    LoopIssueReader reader;
    {
        // Only the copy is made under the lock. The reader runs after it is released, so a slow
        // read does not hold up loop_issue_reader_set or other sessions.
        std::lock_guard lock(g_issue_reader_mu);
        reader = g_issue_reader;
    }
    return reader ? reader(root, scope, since_ms) : LoopIssues{};
}

std::mutex g_pending_counter_mu;
LoopPendingCounter g_pending_counter;

// Needed because loop_pending_count returns 0 both for an empty backlog and when no counter is
// installed.
bool loop_pending_counted() {
    std::lock_guard lock(g_pending_counter_mu);
    return static_cast<bool>(g_pending_counter);
}

uint64_t loop_pending_count(const fs::path& root, const std::optional<std::string>& scope) {
    LoopPendingCounter counter;
    {
        std::lock_guard lock(g_pending_counter_mu);
        counter = g_pending_counter;
    }
    return counter ? counter(root, scope) : 0;
}

}  // namespace

void loop_issue_reader_set(LoopIssueReader reader) {
    std::lock_guard lock(g_issue_reader_mu);
    g_issue_reader = std::move(reader);
}

void loop_pending_counter_set(LoopPendingCounter counter) {
    std::lock_guard lock(g_pending_counter_mu);
    g_pending_counter = std::move(counter);
}

namespace {

// What a tick reads of the loop before it judges the turn, each value once.
struct TickRead {
    Json state, config;
    fs::path loop_dir;
    std::optional<std::string> task, until, oracle;
    uint32_t continues = 0, verify_errors = 0, agent_errors = 0;  // continues: the state's `holds`
    uint64_t turn = 1, now = 0;
    // What the check decides applies only to the loop it was started for: a stop, pause, archive
    // or re-arm landing while the oracle or evaluator runs wins over it.
    LoopGuard guard;
};

// The loop's state and config; nothing when no goal loop is active in the session.
std::optional<TickRead> tick_read(const LoopTickInput& in) {
    auto state = session::loop_state_read(in.directory, in.session_id);
    if (!state || json_bool(*state, "active") != true || json_str(*state, "engine") != "goal") return std::nullopt;
    TickRead r;
    r.loop_dir = session::session_loop_dir(in.directory, in.session_id);
    r.config = session::loop_config_read(r.loop_dir);
    r.task = session::loop_config_text(r.config, "task");
    r.until = session::loop_config_text(r.config, "until");
    r.oracle = session::loop_config_text(r.config, "oracle");
    r.continues = u32_of(*state, "holds");
    r.verify_errors = u32_of(*state, "verify_errors");
    r.agent_errors = u32_of(*state, "agent_errors");
    r.turn = json_u64(*state, "iteration").value_or(0) + 1;
    r.now = now_ms();
    r.guard = LoopGuard{json_u64(*state, "epoch")};
    // Moved last, because the counters and the guard above are read from it.
    r.state = std::move(*state);
    return r;
}

// Records how the turn ended for the agent: a clean turn lifts the machine-wide block and clears
// the fault streak; a fault is noted, and one that passes by itself backs off (the outcome).
std::optional<LoopOutcome> fault_note(const LoopTickInput& in, const TickRead& r, const fs::path& state_dir,
                                      const LoopTiming& timing) {
    const std::string& sid = in.session_id;
    // A fault text of blanks only counts as a clean turn.
    if (!in.fault || trim(*in.fault).empty()) {
        const fs::path marker = account_block_path(state_dir);
        // Uses the error-code form so that a marker that cannot be removed is logged and does not
        // abort the tick by an exception.
        std::error_code ec;
        fs::remove(marker, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            log_loop(sid, fmt::format("could not lift the shared block marker {}: {}", marker.string(), ec.message()));
        // Spares a write on the usual clean turn. last_agent_fault is not among the erased keys
        // and stays as a record of the latest fault.
        if (r.agent_errors != 0)
            loop_state_update(in.directory, sid, [](Json& s) {
                for (auto key : {"agent_errors", "agent_error", "agent_error_at", "agent_error_clears"}) s.erase(key);
            });
        return std::nullopt;
    }
    const std::string& fault = *in.fault;
    const uint32_t n = r.agent_errors == std::numeric_limits<uint32_t>::max() ? r.agent_errors : r.agent_errors + 1;
    const bool clears = rate_limit_fault(fault);
    const std::string short_text = utf8_clip(fault, 301);
    loop_state_update(in.directory, sid, [&](Json& s) {
        s["agent_error"] = short_text;
        s["agent_errors"] = n;
        s["agent_error_at"] = r.now;
        s["agent_error_clears"] = clears;
        Json f = Json::object();
        f["round"] = r.turn;
        f["text"] = short_text;
        f["streak"] = n;
        f["clears"] = clears;
        f["at"] = r.now;
        s["last_agent_fault"] = std::move(f);
    });
    // Waiting would not help against a lasting fault, so it is noted and the turn is judged in the
    // usual way.
    if (!clears) return std::nullopt;
    return agent_fault_backoff(in, r.config, state_dir, timing, n, r.continues, r.verify_errors, fault, &r.guard);
}

// The verdict on the turn, with the steering round it ran (when steering is on) and the oracle's
// last reading.
struct TickVerdict {
    VerifyOutcome verdict;
    SteerContext steer;
    // Shared with the oracle runner so that turn_fingerprint can still look at its last reading
    // after the verification is over.
    std::shared_ptr<OracleCell> cell = std::make_shared<OracleCell>();
    uint64_t pending = 0;  // the backlog count, for a loop whose oracle is the pending-issues command
};

// The done-gate, with the issues closed since the loop started and the paused ones of its scope.
TickVerdict tick_verify(const LoopTickInput& in, const TickRead& r) {
    const fs::path& dir = in.directory;
    // Falls back to the epoch and then to 0, and with 0 issues are asked for from the beginning of
    // time.
    const uint64_t loop_start = json_u64(r.state, "started_at").value_or(json_u64(r.state, "epoch").value_or(0));
    LoopIssues issues = loop_issues_read(project_root_of(dir), oracle_session_scope(r.oracle, in.session_id), loop_start);
    TickVerdict v;
    // Only a loop whose oracle is the pending-issues command is measured against the backlog.
    if (oracle_is_issue_pending(r.oracle))
        v.pending = loop_pending_count(project_root_of(dir), oracle_session_scope(r.oracle, in.session_id));
    VerifyContext ctx;
    ctx.lastReply = in.last_reply;
    ctx.task = r.task;
    ctx.until = r.until;
    ctx.oracle = r.oracle;
    ctx.observation = in.observation;
    ctx.continues = r.continues;
    ctx.continueLimit = 3;
    VerifyDeps deps;
    deps.closed = std::move(issues.closed);
    deps.paused = std::move(issues.paused);
    deps.oracle = oracle_runner(dir, v.cell);
    // These callbacks hold references to this function's arguments and locals; deps must not
    // outlive the call.
    deps.evaluator = [&](const std::string& prompt) { return spawn_evaluator(dir, prompt, in.env_overrides); };
    if (json_bool(r.config, "steer") == true) {
        SteerContext& sc = v.steer;
        sc.lastReply = in.last_reply;
        sc.oracleCommand = r.oracle;
        sc.goal = r.task.value_or(r.until.value_or(""));
        sc.previousSummary = json_str(r.state, "steer_prev_summary").value_or("");
        sc.turn = r.turn;
        sc.maxIterations = loop_max_iterations(r.config);
        sc.noProgress = json_u64(r.state, "steer_no_progress").value_or(0);
        sc.moreAsked = json_u64(r.state, "steer_more_asked").value_or(0);
        sc.human = json_bool(r.config, "human") == true;
        sc.observation = in.observation;
        sc.loopDir = r.loop_dir;
        sc.session = in.session_id;
        // The round works on v.steer itself, not on a copy, so what it leaves there, such as the
        // decision, reaches steer_note.
        deps.steerer = [&sc](std::optional<bool> passed, const std::string& out) { return steer_round(sc, passed, out); };
    }
    v.verdict = loop_verify(ctx, deps, utc_timestamp_at_ms(r.now));
    return v;
}

// Records the steering round's decision, when one was taken.
void steer_note(const LoopTickInput& in, const TickRead& r, const TickVerdict& v) {
    if (!v.steer.decision) return;
    const SteerDecision& d = *v.steer.decision;
    loop_state_update(in.directory, in.session_id, [&](Json& s) {
        // Each of these two counts a streak: one different action sets it back to 0. Two repeats
        // give 2, a following "more_options" gives 0 here and 1 below. tick_verify passes both to
        // the next round.
        s["steer_no_progress"] = d.action == "repeat" ? json_u64(s, "steer_no_progress").value_or(0) + 1 : 0;
        s["steer_more_asked"] = d.action == "more_options" ? json_u64(s, "steer_more_asked").value_or(0) + 1 : 0;
        Json last = Json::object();
        last["action"] = d.action;
        last["round"] = r.turn;
        // Null unless the verdict sends the loop on, since in the other cases the detail was not
        // used as the next prompt.
        last["sent"] = v.verdict.kind == VerifyOutcome::Kind::go_on ? Json(v.verdict.detail) : Json();
        last["at"] = r.now;
        last["note"] = d.note.empty() ? Json() : Json(d.note);
        last["detail"] = json_or_null(steer_decision_summary(d));
        last["overridden"] = json_or_null(d.override_by);
        // The copy must be taken before last is moved below. Only steer_recent carries the trace;
        // last_steer stays short.
        Json recent = last;
        last["trace"] = v.steer.trace.empty() ? Json() : Json(v.steer.trace);
        s["last_steer"] = std::move(last);
        s["steer_decisions"] = json_u64(s, "steer_decisions").value_or(0) + 1;
        s["steer_recent"] = std::move(recent);
        // The next tick hands this tail of the reply to steering as the previous summary.
        s["steer_prev_summary"] = session::tail_keep(in.last_reply, 2000);
    });
}

// Appends this turn's progress sample, keeping the last twelve.
void progress_note(const LoopTickInput& in, uint64_t now, uint64_t pending) {
    loop_state_update(in.directory, in.session_id, [&](Json& s) {
        Json progress = s.contains("progress") && s["progress"].is_array() ? s["progress"] : Json::array();
        Json sample = Json::object();
        sample["ts"] = now;
        sample["pending"] = pending;
        progress.push_back(std::move(sample));
        while (progress.size() > 12) progress.erase(progress.begin());
        s["progress"] = std::move(progress);
    });
}

// The turn's fingerprint against the state as it is after the notes.
Fingerprint turn_fingerprint(const LoopTickInput& in, const TickVerdict& v, const LoopTiming& timing) {
    const Json fresh = session::loop_state_read(in.directory, in.session_id).value_or(Json::object());
    const bool passed = v.cell->last ? v.cell->last->passed : false;
    const std::string out = v.cell->last ? v.cell->last->output : std::string();
    return loop_fingerprint(fresh, in.last_reply, passed, out, v.pending, timing, now_ms());
}

// Reports "parked" only if loop_park really did it; otherwise the empty outcome leaves the newer
// state to speak.
LoopOutcome park_outcome(const LoopTickInput& in, std::string phase, const std::optional<std::string>& reason,
                         const LoopGuard* guard) {
    if (!loop_park(in.directory, in.session_id, phase, reason, guard)) return {};
    return LoopOutcome{LoopOutcome::Kind::parked, std::move(phase), {}, {}, std::nullopt};
}

// Held past the limit of "continue" verdicts: re-kick while the progress samples still move or auto-resumes remain,
// else give up.
LoopOutcome held_past_limit_apply(const LoopTickInput& in, const TickRead& r, const TickVerdict& v,
                                  const LoopTiming& timing) {
    const std::string& sid = in.session_id;
    const uint32_t stuck = timing.stuck_checkpoints;
    const uint32_t max = timing.max_autoresumes;
    // Read again because progress_note has just added a sample that the tick's first read does not
    // hold.
    const Json fresh = session::loop_state_read(in.directory, sid).value_or(Json::object());
    const uint32_t used = u32_of(fresh, "auto_resumes");
    const uint32_t m =
        stuck_samples(fresh.is_object() && fresh.contains("progress") ? fresh["progress"] : Json::array());
    std::string note;
    uint32_t increment = 0;
    if (m < stuck) {
        note = fmt::format("still making progress ({}/{} stuck checkpoints)", m, stuck);
    } else if (used < max) {
        note = fmt::format("no progress across {} checkpoints — auto-resume {}/{}", m, used + 1, max);
        increment = 1;
    } else {
        return park_outcome(in, "gave_up",
                            fmt::format("{} — no progress across {} checkpoints; {} auto-resume(s) exhausted",
                                        v.verdict.reason, m, max),
                            &r.guard);
    }
    log_loop(sid, "not giving up — " + note);
    // Both streaks restart at 0, which gives the agent a full new set of holds. No delay is
    // passed, so the re-kick is immediate.
    LoopOutcome out = loop_settle(in.directory, sid, r.config, false, 0, 0, note, note, SettleDelay{}, &r.guard);
    // Charged only after the settle took effect, so a stop that came first does not cost a resume.
    // Progress adds 0 and does not give used resumes back.
    if (out.kind != LoopOutcome::Kind::none)
        loop_state_update(in.directory, sid, [&](Json& s) { s["auto_resumes"] = uint64_t(used) + increment; });
    return out;
}

// The check itself failed: retry a few times, back off from a fault that passes by itself, else
// park rather than declare done.
LoopOutcome verify_error_apply(const LoopTickInput& in, const TickRead& r, const TickVerdict& v,
                               const LoopTiming& timing) {
    const std::string& sid = in.session_id;
    const uint32_t retries = timing.verify_retries;
    const uint32_t k = r.verify_errors == std::numeric_limits<uint32_t>::max() ? r.verify_errors : r.verify_errors + 1;
    std::string text = utf8_clip(v.verdict.reason, 201);
    if (text.empty()) text = "verification error";
    if (k <= retries) {
        const std::string message =
            fmt::format("{} — retry {}/{} (keeping the loop running, not declaring done)", text, k, retries);
        log_loop(sid, message);
        return loop_settle(in.directory, sid, r.config, false, r.continues, k, "verification error", message,
                           SettleDelay{}, &r.guard);
    }
    if (rate_limit_fault(text)) {
        const std::string message = fmt::format(
            "{} — {} prompt retries did not clear it, but this fault passes on its own: backing off and re-kicking "
            "rather than parking",
            text, retries);
        log_loop(sid, message);
        // Delay, quiet and kind are overwritten because the wait must follow the failed checks,
        // not the unchanged turns. At k = 3 it is four times the base, up to the cap. quiet_turns
        // takes the value k, so a following quiet turn continues from there.
        Fingerprint fp = turn_fingerprint(in, v, timing);
        fp.delay = rekick_backoff(k, timing.base, timing.cap);
        fp.quiet = k;
        fp.kind = 2;
        return loop_settle(in.directory, sid, r.config, false, r.continues, k, "verification unavailable", message,
                           SettleDelay{fp, std::nullopt}, &r.guard);
    }
    const std::string message = fmt::format(
        "{} — {} verification retries exhausted; parking safely instead of a false \"done\"", text, retries);
    log_loop(sid, message);
    // A durable loop stays armed and may wake later; another one ends here.
    return park_outcome(in, loop_is_durable(r.config) ? "dormant" : "gave_up", message, &r.guard);
}

// Parks, settles the next turn, or hands over to the rules of a check held past its limit or failed.
LoopOutcome verdict_apply(const LoopTickInput& in, const TickRead& r, const TickVerdict& v,
                          const LoopTiming& timing) {
    switch (v.verdict.kind) {
        case VerifyOutcome::Kind::done:
            // For a durable loop "done" only means that there is nothing to do now, so it goes
            // dormant and loop_dormant_wake can bring it back.
            return park_outcome(in, loop_is_durable(r.config) ? "dormant" : "done", std::nullopt, &r.guard);
        case VerifyOutcome::Kind::go_on:
            return loop_settle(in.directory, in.session_id, r.config, v.verdict.continued, r.continues, 0, v.verdict.reason,
                               v.verdict.detail, SettleDelay{turn_fingerprint(in, v, timing), std::nullopt}, &r.guard);
        case VerifyOutcome::Kind::held_past_limit:
            return held_past_limit_apply(in, r, v, timing);
        // Left to the return after the switch, so the function ends with a result on every path.
        case VerifyOutcome::Kind::verify_error:
            break;
    }
    return verify_error_apply(in, r, v, timing);
}

}  // namespace

// The order matters. A passing fault returns before the verification, so no oracle or evaluator
// runs for a turn that never took place. The notes come before the verdict is applied, because
// that step reads them back from the state.
LoopOutcome loop_tick(const LoopTickInput& in, const fs::path& state_dir, const LoopTiming& timing) {
    const std::optional<TickRead> r = tick_read(in);
    if (!r) return {};
    if (auto backed_off = fault_note(in, *r, state_dir, timing)) return std::move(*backed_off);
    const TickVerdict v = tick_verify(in, *r);
    steer_note(in, *r, v);
    progress_note(in, r->now, v.pending);
    return verdict_apply(in, *r, v, timing);
}

// Timing is read from the environment for each tick. The block marker is written under home_dir()
// here, while the periodic pass looks for it under the manager's state_dir, so both have to name
// the same directory for the block to be seen.
LoopOutcome loop_tick_task(const LoopTickInput& in) { return loop_tick(in, home_dir(), loop_timing_from_env()); }

// Needs no guard: a cancel wins whatever the loop was doing. A check still running then fails
// loop_guard_current and can neither settle nor park the loop.
std::optional<Result<void>> loop_cancel(const fs::path& directory, std::string_view sid) {
    const uint64_t now = now_ms();
    return loop_state_update(directory, sid, [&](Json& s) {
        s["active"] = false;
        s["phase"] = "cancelled";
        s["ended_at"] = now;
        loop_clear_deferred(s);
    });
}

namespace {

// The goal prompt the loop's config rebuilds; none without a config or with neither task nor until.
std::optional<std::string> config_goal_prompt(const fs::path& directory, std::string_view sid) {
    const fs::path loop_dir = session::session_loop_dir(directory, sid);
    if (!fs::exists(loop_dir / "loop.config.json")) return std::nullopt;
    const Json config = session::loop_config_read(loop_dir);
    const auto task = session::loop_config_text(config, "task");
    const auto until = session::loop_config_text(config, "until");
    // An oracle alone is not enough, as it would leave the prompt without a goal.
    if (!task && !until) return std::nullopt;
    return loop_goal_prompt(task, until, session::loop_config_text(config, "oracle"), loop_max_iterations(config));
}

}  // namespace

// Returns the prompt to feed, an error if the state could not be written, or nothing when the loop
// was stopped for good or has no goal to rebuild. A loop already running with no deferred re-kick
// is left untouched, yet its prompt is still returned.
std::optional<Result<std::string>> loop_rearm(const fs::path& directory, std::string_view sid) {
    auto state = session::loop_state_read(directory, sid);
    if (!state) return std::nullopt;
    const std::string phase = json_str(*state, "phase").value_or("");
    if (phase == "cancelled" || phase == "gave_up") return std::nullopt;
    // Built before the state is changed, so a config that yields no prompt does not leave a loop
    // marked running with nothing to feed.
    auto prompt = config_goal_prompt(directory, sid);
    if (!prompt) return std::nullopt;
    const uint64_t now = now_ms();
    bool stopped = false;
    // Decided again under the lock: a stop landing after the read above is not undone.
    auto written = session::loop_state_change(directory, sid, [&](Json& s) {
        const std::string at = json_str(s, "phase").value_or("");
        if (at == "cancelled" || at == "gave_up") {
            stopped = true;
            return false;
        }
        // A dormant loop is still active, so the phase must be looked at as well as the flag.
        const bool restart = json_bool(s, "active") != true || at == "done" || at == "dormant";
        const bool deferred = s.contains("next_rekick_at");
        if (!restart && !deferred) return false;
        if (restart) {
            s["active"] = true;
            s["phase"] = "running";
            s["iteration"] = 0;
            // The new epoch makes guards taken before the restart fail. A loop that only had a
            // deferred re-kick keeps its epoch and its iteration count.
            s["epoch"] = now;
            s["resumed_at"] = now;
            s.erase("gave_up_reason");
            s.erase("ended_at");
        }
        // The prompt returned here replaces the stored one; keeping both would feed the agent
        // twice.
        loop_clear_deferred(s);
        return true;
    });
    if (!written || stopped) return std::nullopt;
    if (!*written) return Result<std::string>(fail(written->error()));
    return Result<std::string>(std::move(*prompt));
}

// Takes the due prompt out of the state and returns it for sending, so the caller must store it
// again if delivery fails. A loop no longer running has its re-kick dropped, and one under an
// account block has it moved.
std::optional<std::string> loop_deferred_rekick(const fs::path& directory, std::string_view sid, uint64_t now,
                                                const fs::path& state_dir) {
    // The unlocked read answers the common "nothing due"; a due re-kick is decided under the lock.
    auto state = session::loop_state_read(directory, sid);
    if (!state) return std::nullopt;
    if (auto due = json_u64(*state, "next_rekick_at"); !due || *due > now) return std::nullopt;
    // Read before entering the callback, which keeps this file access out of the time the state is
    // locked.
    const auto block = account_block_read(state_dir, now);
    enum class Step { none, dropped, blocked, fed } step = Step::none;
    std::optional<std::string> text;
    std::string dropped_phase, dropped_active;
    session::loop_state_change(directory, sid, [&](Json& s) {
        auto due = json_u64(s, "next_rekick_at");
        if (!due || *due > now) return false;
        const auto active = json_bool(s, "active");
        const std::string phase = json_str(s, "phase").value_or("");
        if (active != true || phase != "running") {
            step = Step::dropped;
            dropped_phase = phase;
            dropped_active = active ? (*active ? "true" : "false") : "none";
            loop_clear_deferred(s);
            return true;
        }
        if (block) {
            step = Step::blocked;
            // Only the due time moves and the stored prompt stays. A block that ends at 100000
            // with a jitter of 4000 makes the re-kick due at 104000.
            s["next_rekick_at"] = sat_add(block->first, session_jitter(sid));
            s["account_blocked_until"] = block->first;
            return true;
        }
        step = Step::fed;
        // A missing or blank prompt leaves text empty, and it is rebuilt from the config after the
        // callback has returned.
        if (auto p = json_str(s, "pending_rekick"); p && !trim(*p).empty()) text = *p;
        s.erase("next_rekick_at");
        s.erase("pending_rekick");
        s.erase("account_blocked_until");
        // Marks the start of the turn for loop_fingerprint, so that the wait before it does not
        // count as working time.
        s["rekick_fed_at"] = now;
        return true;
    });
    switch (step) {
        case Step::none:
            return std::nullopt;
        case Step::dropped:
            log_loop(sid, fmt::format("deferred re-kick dropped — loop is {} (active={})", dropped_phase, dropped_active));
            return std::nullopt;
        case Step::blocked: {
            const uint64_t wait = sat_add(block->first, session_jitter(sid));
            log_loop(sid, fmt::format("the account is blocked for another {}s — {}; the due turn waits",
                                      wait > now ? (wait - now) / 1000 : 0, block->second));
            return std::nullopt;
        }
        case Step::fed:
            break;
    }
    if (!text) {
        log_loop(sid, "deferred re-kick had no stored command — rebuilding from config");
        text = config_goal_prompt(directory, sid);
    }
    return text;
}

bool loop_dormant_wake(const fs::path& directory, std::string_view sid) {
    auto state = session::loop_state_read(directory, sid);
    if (!state || json_str(*state, "phase") != "dormant") return false;
    const Json config = session::loop_config_read(session::session_loop_dir(directory, sid));
    const auto oracle = session::loop_config_text(config, "oracle");
    // A state that names another session as its owner must not wake this one; a state without an
    // owner is accepted.
    if (auto owner = json_str(*state, "session_id"); owner && *owner != sid) return false;
    // The backlog is read last: it is the one costly question (a history scan).
    if (!oracle_is_issue_pending(oracle)) return false;
    return loop_pending_count(project_root_of(directory), oracle_session_scope(oracle, sid)) > 0;
}

// ---- the daemon's periodic loop pass ----

namespace {

// Sets a running loop's re-kick due at once, so that the next pass feeds it again.
void loop_rekick_pending_store(const fs::path& directory, std::string_view sid, const std::string& command) {
    session::loop_state_change(directory, sid, [&](Json& s) {
        if (json_bool(s, "active") != true || json_str(s, "phase") != "running") return false;
        s["next_rekick_at"] = now_ms();
        s["pending_rekick"] = command;
        return true;
    });
}

// A re-arm nobody took goes back to dormant so that a later pass retries it.
void loop_park_dormant(const fs::path& directory, std::string_view sid) {
    session::loop_state_change(directory, sid, [&](Json& s) {
        const auto phase = json_str(s, "phase");
        if (phase == "cancelled" || phase == "gave_up") return false;
        s["active"] = true;
        s["phase"] = "dormant";
        return true;
    });
}

// Wakes one dormant loop: re-arm the state, make sure an agent exists, deliver the prompt, and go
// back to dormant if that fails. The session id is taken by reference, so the caller's string must
// live until the coroutine has finished.
asio::awaitable<void> dormant_rearm(session::ManagerHandle m, const std::string& sid) {
    auto dir = session::session_directory(*m->live, sid);
    if (!dir) co_return;
    const fs::path d(*dir);
    // Asked a second time, since the sessions served earlier in the pass may have taken a while
    // and the backlog may be empty by now.
    if (!co_await run_blocking([&] { return loop_dormant_wake(d, sid); })) co_return;
    auto rearmed = co_await run_blocking([&] { return loop_rearm(d, sid); });
    if (!rearmed || !*rearmed) {
        log_loop(sid, "armed loop NOT re-armed — " +
                          (!rearmed ? std::string("nothing to re-feed — the loop is deliberately stopped "
                                                  "(cancelled/gave_up, never auto-resumed per #0159) or its config "
                                                  "has neither a task nor a gate to rebuild from; the probe "
                                                  "disagreed, so the two reads of loop-state raced or the file is "
                                                  "inconsistent")
                                    : "the re-kick could not be written — loop-state may already be committed to "
                                      "running with nothing fed: " +
                                          rearmed->error().message));
        co_return;
    }
    log_loop(sid, "armed loop re-armed — new backlog work appeared");
    // The state already says running at this point. Every failure from here on must reach
    // loop_park_dormant, or the loop would look alive with no turn under way.
    auto feeder = co_await session::agent_ensure(m, sid, *dir);
    bool delivered = false;
    if (!feeder) {
        log_line(fmt::format("[tarnkit:loop] rearm {}: no agent to receive the re-arm — {}", sid,
                             feeder.error().message));
        co_await session::session_notice(m, sid, loop_start_no_agent_text(feeder.error().message), "error");
    } else {
        delivered = co_await session::goal_command_deliver(m, sid, *feeder, **rearmed, "goal.rearm");
    }
    if (delivered) co_return;
    co_await run_blocking([&] { loop_park_dormant(d, sid); });
    log_loop(sid, "re-arm NOT delivered — loop parked back to dormant so the next sweep retries");
}

// Cancels an archived session's armed loop. The unlocked read answers the common "not armed".
void archived_cancel(const fs::path& d, const std::string& sid) {
    if (!session::loop_goal_active(d, sid)) return;
    const uint64_t now = now_ms();
    auto cancelled = session::loop_state_change(d, sid, [&](Json& s) {
        if (json_bool(s, "active") != true || json_str(s, "engine") != "goal") return false;
        s["active"] = false;
        s["phase"] = "cancelled";
        s["ended_at"] = now;
        loop_clear_deferred(s);
        return true;
    });
    // Stays quiet if there was nothing to cancel after all, because the loop ended between the
    // unlocked read and the change.
    if (!cancelled || (*cancelled && !**cancelled)) return;
    if (*cancelled)
        log_loop(sid, "this session is ARCHIVED but its loop was still armed — CANCELLING it, so archiving is final");
    else
        log_loop(sid, fmt::format("this session is ARCHIVED and its loop could NOT be cancelled ({}) — it stays ARMED",
                                  cancelled->error().message));
}

// Until the issue store installs its counter no dormant loop can have work to wake for: the pass
// skips its candidates phase rather than read every dormant loop's files for nothing.
bool issue_backlog_counted() { return loop_pending_counted(); }

}  // namespace

// The gate's cap limits how many loops wake in one pass. A cap that is missing or 0 counts as 1,
// so dormant loops still get their turn one by one.
size_t rearm_per_pass(const fs::path& cap_file) {
    const uint64_t cap = ::tarn::gate::gate_cap_read(cap_file).value_or(1);
    return cap == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(cap, std::numeric_limits<size_t>::max()));
}

bool rekick_pass_skips(const std::string& sid) {
    return session::activity_mid_turn(sid) || session::loop_settling(sid);
}

// One pass over all sessions: it first picks which dormant loops may wake, then serves each
// session in turn. The cursor belongs to the caller and must be kept between passes, as it makes
// the choice rotate.
asio::awaitable<void> session_loop_tick(session::ManagerHandle m, uint64_t& cursor) {
    // A snapshot, so sessions may come and go while the pass is suspended; each directory is
    // looked up again before use.
    const std::vector<std::string> ids = m->live->ids();
    std::vector<std::string> candidates;
    if (issue_backlog_counted())
        for (const auto& sid : ids) {
            auto dir = session::session_directory(*m->live, sid);
            if (!dir) continue;
            const fs::path d(*dir);
            if (co_await run_blocking([&] { return loop_dormant_wake(d, sid); })) candidates.push_back(sid);
        }
    std::set<std::string> chosen;
    if (!candidates.empty()) {
        const size_t n = candidates.size();
        // With 5 candidates, 2 per pass and the cursor at 4, candidates 4 and 0 are chosen and the
        // cursor moves to 6. The next pass then starts at 1, so the head of the list does not win
        // every time.
        const size_t start = cursor % n;
        const size_t per_pass = rearm_per_pass(::tarn::gate::gate_cap_file());
        const size_t now_count = std::min(n, per_pass);
        std::vector<std::string> deferred;
        for (size_t i = 0; i < n; ++i) {
            const std::string& c = candidates[(start + i) % n];
            if (i < now_count) chosen.insert(c);
            else deferred.push_back(c);
        }
        cursor += now_count;
        if (!deferred.empty()) {
            std::string names;
            for (const auto& x : deferred) names += (names.empty() ? "" : ", ") + x;
            log_line(fmt::format(
                "[tarnkit:loop] {} dormant loop(s) have backlog work and this box can serve {} per tick — re-arming {} "
                "now and DEFERRING {}: {}. NOTHING is recorded for a deferred loop: it stays phase:\"dormant\", so "
                "the next tick in {}s sees it untouched rather than retried.",
                n, per_pass, now_count, deferred.size(), names, 2));
        }
    }
    const fs::path state_dir = m->state_dir;
    for (const auto& sid : ids) {
        if (auto err = co_await session::session_project_sync(m, sid))
            log_line(fmt::format("[tarnkit:config] sync {} failed: {}", sid, *err));
        if (chosen.contains(sid)) co_await dormant_rearm(m, sid);
        co_await crew_check_run(m, sid);
        // Looked up after the awaits above, during which the session may have gone.
        auto dir = session::session_directory(*m->live, sid);
        if (!dir) continue;
        const fs::path d(*dir);
        auto meta = session::session_meta_value(*m->live, sid, "archived");
        const bool archived = meta && meta->is_boolean() && meta->get<bool>();
        std::shared_ptr<session::Feeder> feeder;
        // An archived session skips the feeder test, so its loop is cancelled even when no agent
        // is running.
        if (!archived) {
            // A turn in progress, or one whose end is being judged, sends its own sequel.
            auto f = m->tables.feeders.get(sid);
            if (!f || !*f || (*f)->closed() || rekick_pass_skips(sid)) continue;
            feeder = *f;
        }
        // One blocking step, one read of the state, for either check.
        auto command = co_await run_blocking([&]() -> std::optional<std::string> {
            if (archived) {
                archived_cancel(d, sid);
                return std::nullopt;
            }
            return loop_deferred_rekick(d, sid, now_ms(), state_dir);
        });
        if (!command) continue;
        log_loop(sid, "backed-off re-kick came due — feeding it now");
        if (co_await session::goal_command_deliver(m, sid, feeder, *command, "loop.rekick.due")) continue;
        log_loop(sid, "the due re-kick could not be written to the agent — re-arming it");
        // Makes the prompt due at once, so the next pass tries again.
        co_await run_blocking([&] { loop_rekick_pending_store(d, sid, *command); });
    }
}

namespace {

// Passes never overlap: the next waits for the previous one to end and for the 2-second mark.
asio::awaitable<void> periodic_loop_pass(session::ManagerHandle m) {
    uint64_t cursor = 0;
    for (;;) {
        // Fixed before the pass starts, so its run time counts towards the interval: a pass of 0.5
        // s is followed by a sleep of 1.5 s, and one of 3 s by none.
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        co_await session_loop_tick(m, cursor);
        const auto left = next - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero()) co_await sleep_for(left);
    }
}

}  // namespace

// The tick callback is installed on each call, but the pass is started once per process. A later
// call with another manager does not replace the one the pass already holds.
void loop_engine_start(session::ManagerHandle m) {
    session::loop_tick_slot_set([](const LoopTickInput& in) { return loop_tick_task(in); });
    static std::atomic<bool> started{false};
    // The exchange sets and tests the flag in one step, so two callers at the same time cannot
    // both start a pass.
    if (started.exchange(true)) return;
    asio::co_spawn(runtime().io(), periodic_loop_pass(std::move(m)), asio::detached);
}

}  // namespace tarn::loop
