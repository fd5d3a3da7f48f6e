/*
 * A timer loop finds sessions that hold crew state without an agent process and decides what to do
 * about each. A pass moves in four steps: roster rows become holdings and heartbeats, the
 * GhostWorld interface answers for the agent and the archive flag, a pure classifier turns those
 * facts into one verdict per row, and the verdicts are then acted on or logged. Rows and verdicts
 * are parallel lists joined by index. The wake ledger is the state that lasts between passes: it
 * is consulted before classifying and written only after a letter was accepted. The text, ranking
 * and classifying functions do no I/O, so they can be tested without a daemon.
 */
#include "crew/members/ghost.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "crew/fence/marker.hpp"
#include "foundation/host/gatelease.hpp"
#include "gate/roster.hpp"
#include "mesh/sockets/docwire.hpp"
#include "remote/display.hpp"
#include "session/activity.hpp"
#include "session/conncache.hpp"
#include "session/life/verdict.hpp"
#include "session/livetable.hpp"
#include "session/mail/mailbox.hpp"

namespace tarn::crew::ghost {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Pause before each pass, two minutes. The log sentences that say "120s" spell the number out, so
// they have to change together with this value.
constexpr uint64_t kGhostPassMs = 120'000;

void ghost_log(std::string_view text) { log_line(fmt::format("[tarnkit:ghost] {}", text)); }

const char* ghost_flag(bool b) { return b ? "true" : "false"; }

// One candidate row with what the files said about it.
struct GhostRow {
    // Trimmed and never empty; used as the key for the fence match, the questions to the world and
    // the ledger.
    std::string sid;
    // Used only to name the row in log sentences; no signal is sent to it.
    int32_t pid = 0;
    Holdings held;
    // Stays at Kind::None unless the row has a running gate.
    Heartbeat heartbeat;
};

// Reads the roster, the fences and the log times from disk, so it blocks; ghost_pass runs it
// through run_blocking. Rows without a session id are dropped because there would be nobody to ask
// about or write to.
std::vector<GhostRow> ghost_rows(const GhostPlaces& places, uint64_t now_s) {
    std::vector<GhostRow> out;
    for (const auto& row : ::tarn::gate::gate_roster_rows(places.registry, places.slots, now_s)) {
        const std::string sid(trim(row.session));
        if (sid.empty()) continue;
        GhostRow g{sid, row.pid, {}, {}};
        // A row whose load is Stale does not count as a running gate, yet it stays in the list,
        // since its issue claim or fence may still be held.
        g.held.gate = ::tarn::gate::roster_row_kind(row) != ::tarn::gate::GateLoad::Stale;
        // A slot counts as the token only while the gate runs, so token implies gate. The letter
        // text relies on this: it mentions the token only when both are set.
        g.held.token = g.held.gate && row.slot.has_value();
        g.held.issue = !trim(row.issue).empty();
        if (!trim(row.worktree).empty()) {
            const fs::path wt(std::string(trim(row.worktree)));
            // A worktree may carry markers of several sessions; only one that names this session
            // and is not disarmed counts as its fence.
            for (const auto& m : guard::armed(wt))
                if (m.session_id == sid && !m.disarmed) g.held.fence = true;
            // An unarmed area is reported but not counted as a held fence, so it never makes a
            // session a ghost by itself. Paths are compared after lexical normalising, so
            // "/w/a/../b" matches "/w/b"; symlinks are not resolved.
            for (const auto& u : guard::unarmed(wt))
                if (fs::path(u.worktree).lexically_normal() == wt.lexically_normal())
                    ghost_log(fmt::format("{}: area not armed — its `feature start` was cut short between the spawn and "
                                          "the commit guard, so its commits in {} are UNFENCED (area {}); the lead's "
                                          "next `tarn feature list` arms it",
                                          sid, u.worktree, fmt::join(u.areas, ", ")));
        }
        if (g.held.gate) g.heartbeat = gate_heartbeat(row.log, now_s);
        out.push_back(std::move(g));
    }
    return out;
}

// Renders an unrecognised delivery for the log: a string "x" gives Some("x"), the number 7 gives
// Some("7"), and a missing field or a reply that is no object gives None.
std::string ghost_delivery_debug(const Json& reply) {
    if (!reply.is_object() || !reply.contains("delivery")) return "None";
    const Json& d = reply["delivery"];
    return fmt::format("Some(\"{}\")", d.is_string() ? d.get<std::string>() : d.dump());
}

// The daemon's answers.
class DaemonGhostWorld final : public GhostWorld {
public:
    explicit DaemonGhostWorld(session::ManagerHandle m) : m_(std::move(m)) {}

    // Builds the same kind of row that remote::activity_word_of_row reads and returns its word, so
    // the wording is decided there and not here. agent_answer_of_word later maps that word to
    // present, absent or unknown.
    asio::awaitable<std::string> agent_word(std::string sid) override {
        Json row = Json::object();
        // Without a live entry there is no activity to ask for, so the row only says that the
        // session was not found.
        if (!m_->live->get(sid)) {
            row["found"] = false;
            co_return remote::activity_word_of_row(&row).first;
        }
        const auto lifecycle = co_await session::session_doc_lifecycle_state(m_, sid);
        // A lifecycle that could not be read stays unknown instead of becoming "not running",
        // which would be a claim nobody made.
        const session::Tri running =
            !lifecycle ? session::Tri::unknown : (*lifecycle == "running" ? session::Tri::yes : session::Tri::no);
        const session::ActivityReport report = session::session_activity_verdict(*m_, sid, running);
        const std::optional<uint64_t> since = session::activity_idle_since(sid);
        const uint64_t now = now_ms();
        row["found"] = true;
        row["activity"] = session::verdict_word(report.verdict);
        // The subtraction is unsigned, so an idle start later than now is clamped to 0 instead of
        // wrapping to a huge age. No known start gives null.
        row["idleMs"] = since ? Json(now > *since ? now - *since : 0) : Json(nullptr);
        // Resident: the entry's flag. Not resident: no turn can be in flight unless the recorded agent
        // still lives, in which case nothing is claimed.
        if (report.tracked) row["midTurn"] = report.midTurn;
        else if (report.agentAlive != session::Tri::yes) row["midTurn"] = false;
        co_return remote::activity_word_of_row(&row).first;
    }

    // Three answers: true, false, or nothing when the connection or the document fails. The
    // classifier needs the third one, because taking a failed read for "not archived" could wake a
    // retired session.
    asio::awaitable<std::optional<bool>> archived(std::string sid) override {
        auto conn = co_await session::doc_conn(m_->docs, "session-" + sid);
        if (!conn) co_return std::nullopt;
        auto got = co_await mesh::doc_get(std::move(*conn));
        if (!got || !got->first.is_object()) co_return std::nullopt;
        // Once the document is read, a missing flag counts as not archived.
        co_return json_bool(got->first, "archived") == true;
    }

    asio::awaitable<Result<Json>> send(std::string sid, Json args) override {
        co_return co_await session::inbox_send(m_, std::move(sid), std::move(args));
    }

private:
    session::ManagerHandle m_;
};

// An unset, unparsable or zero override falls back to the default; a zero pause would make the
// loop run passes back to back.
uint64_t ghost_pause_ms() {
    const char* v = std::getenv("TARN_TEST_GHOST_SWEEP_MS");
    if (!v) return kGhostPassMs;
    auto n = parse_u64_decimal(trim(v));
    return n && *n > 0 ? *n : kGhostPassMs;
}

// The world and the places live in this coroutine's frame, and each pass is awaited before the
// next sleep, so the references ghost_pass takes stay valid and passes never overlap. The pause
// comes first, so no sweep happens right at start.
asio::awaitable<void> ghost_sweep_loop(session::ManagerHandle m) {
    DaemonGhostWorld world(m);
    const GhostPlaces places{::tarn::gate::gate_registry_dir(), gate_slots_dir(), ::tarn::gate::gate_cap_file(),
                             rewake::WakeLedger::ghost()};
    const uint64_t pause = ghost_pause_ms();
    for (;;) {
        co_await sleep_for(std::chrono::milliseconds(pause));
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        // A negative time cast to uint64_t would become an enormous one, making every gate log
        // look stale and spoiling the ledger ages.
        if (wall.count() < 0) {
            ghost_log("skipped a sweep — the system clock is before the epoch");
            continue;
        }
        co_await ghost_pass(world, places, static_cast<uint64_t>(
                                               std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    }
}

}  // namespace

// The token replaces the gate in the text instead of joining it: gate, token and issue give "THE
// BOX ADMISSION TOKEN + an issue claim".
std::string holdings_text(const Holdings& h) {
    std::vector<std::string_view> parts;
    if (h.token) parts.push_back("THE BOX ADMISSION TOKEN");
    else if (h.gate) parts.push_back("a running gate");
    if (h.issue) parts.push_back("an issue claim");
    if (h.fence) parts.push_back("a commit fence");
    if (parts.empty()) return "nothing";
    return fmt::format("{}", fmt::join(parts, " + "));
}

// Identifies what is held, not only who holds it. The ledger is asked and written with this same
// text, so a session whose holdings change presents a different fingerprint. A gate with the token
// gives "ghost:gate=true:token=true:issue=false:fence=false".
std::string ghost_fingerprint(const Holdings& h) {
    return fmt::format("ghost:gate={}:token={}:issue={}:fence={}", ghost_flag(h.gate), ghost_flag(h.token),
                       ghost_flag(h.issue), ghost_flag(h.fence));
}

// The weights are powers of two, so a heavier holding outranks all lighter ones together: a token
// with its gate scores 8 + 1 = 9, while issue, fence and gate without the token score 4 + 2 + 1 =
// 7.
unsigned holding_rank(const Holdings& h) {
    return (h.token ? 8u : 0u) + (h.issue ? 4u : 0u) + (h.fence ? 2u : 0u) + (h.gate ? 1u : 0u);
}

// Whatever prevents reading the age ends as Unknown with a reason, never as Stale, because a stale
// gate can lead to a letter while an unknown one leads to CannotTell.
Heartbeat gate_heartbeat(std::string_view log, uint64_t now_s) {
    const std::string_view name = trim(log);
    if (name.empty())
        return {Heartbeat::Kind::Unknown, 0, "the gate's registration names no log file, so its heartbeat cannot be read"};
    if (name.find('<') != std::string_view::npos)
        return {Heartbeat::Kind::Unknown, 0, "the gate's output is a pipe, not a file, so its heartbeat cannot be read"};
    struct stat st {};
    // The view need not end in a null byte, so it is copied into a string before stat sees it.
    if (::stat(std::string(name).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
        return {Heartbeat::Kind::Unknown, 0, "the gate's log could not be read, so its heartbeat is unknown"};
    const auto written = static_cast<uint64_t>(st.st_mtim.tv_sec);
    // A log time ahead of the clock counts as age 0, hence fresh, instead of wrapping around.
    const uint64_t age = now_s > written ? now_s - written : 0;
    // The bound is exclusive: 600 seconds is still fresh, 601 is stale.
    return {age < kFreshBelowSecs ? Heartbeat::Kind::Fresh : Heartbeat::Kind::Stale, age, {}};
}

// The match is exact, so a word added elsewhere lands in Unknown, and the session is then reported
// and left alone until the word is listed here.
AgentAnswer agent_answer_of_word(std::string_view word) {
    if (word == "working" || word == "idle" || word == "mid-turn") return AgentAnswer::Present;
    if (word == "no-process") return AgentAnswer::Absent;
    return AgentAnswer::Unknown;
}

// Expects at least one holding; classify_ghost guarantees it by returning NotAGhost first when
// nothing is held. The sentence about the log is added only for a stale heartbeat, as that is the
// only case where the log's silence was the evidence.
std::string ghost_letter_body(const Holdings& h, const Heartbeat& beat) {
    std::vector<std::string_view> items;
    if (h.gate && h.token) items.push_back("your gate HOLDS THE BOX ADMISSION TOKEN, so every other gate is queued behind it");
    else if (h.gate) items.push_back("your gate is still running");
    if (h.issue) items.push_back("you still hold an issue claim");
    if (h.fence) items.push_back("your commit fence is still armed");
    const std::string stale =
        beat.kind == Heartbeat::Kind::Stale
            ? fmt::format(" Its log has not been appended for {}s, which is how this was concluded — if that is wrong, "
                          "say so rather than stopping it.",
                          beat.age_s)
            : std::string();
    return fmt::format("Your agent process was gone while {}.{} Nothing was lost: a gate verdict is written to "
                       "~/.tarn/gate-verdicts/<sha>.json by the run itself, so read it rather than re-running. Finish "
                       "or hand off, then release what you hold.",
                       fmt::join(items, "; "), stale);
}

// The parameter hides the clock function of the same name, so the id and the timestamp both carry
// the time of the pass. Session "s1" at 5000 gives the id "ghost.s1.5000".
Json ghost_letter(std::string_view sid, uint64_t now_ms, std::string body) {
    Json j = Json::object();
    j["messageId"] = fmt::format("ghost.{}.{}", sid, now_ms);
    j["body"] = std::move(body);
    j["timestamp"] = now_ms;
    j["read"] = false;
    j["from"] = "ghost-sweep";
    j["verified"] = false;
    j["subject"] = "your session was holding crew state with no agent process";
    j["urgency"] = "urgent";
    return j;
}

// The order of the checks is the policy: each one may assume that the earlier ones did not apply.
// Wake comes last, so a letter needs an absent agent, something held, a readable and unarchived
// session, no fresh or unreadable gate, and no recent wake.
GhostVerdict classify_ghost(const GhostFacts& f) {
    using V = GhostVerdict;
    const Holdings& h = f.held;
    if (f.agent == AgentAnswer::Unknown) return {V::CannotTell{"no agent-liveness answer for the owning session"}};
    const bool holds = h.gate || h.token || h.issue || h.fence;
    // Tested before the archive flag, so an unreadable store is not reported for a session that is
    // alive or holds nothing.
    if (f.agent == AgentAnswer::Present || !holds) return {V::NotAGhost{}};
    if (!f.archived) return {V::CannotTell{"the session store could not be read, so resumable-vs-retired is unknown"}};
    // A retired session gets no letter. The text lists only the claim and the fence; with neither
    // of them, what is held is a gate, and that is left to finish.
    if (*f.archived) {
        std::vector<std::string_view> frees;
        if (h.issue) frees.push_back("issue claim (returns to the backlog)");
        if (h.fence) frees.push_back("commit fence");
        return {V::Retired{frees.empty() ? std::string("nothing — a live gate is left to finish and write its verdict")
                                         : fmt::format("{}", fmt::join(frees, ", "))}};
    }
    // Only fresh and unknown heartbeats stop here. A stale one falls through, so a gate silent for
    // 601 seconds or more no longer protects its session from being woken.
    if (h.gate) {
        if (f.heartbeat.kind == Heartbeat::Kind::Fresh) return {V::DetachedGate{f.heartbeat.age_s}};
        if (f.heartbeat.kind == Heartbeat::Kind::Unknown) return {V::CannotTell{f.heartbeat.why}};
    }
    // Checked after the gate cases, so a detached gate is still reported as such even when its
    // session was woken recently.
    if (f.woken_ago_ms) return {V::Suppressed{*f.woken_ago_ms}};
    return {V::Wake{ghost_letter_body(h, f.heartbeat)}};
}

// All verdicts are reached before the first letter goes out, because the capacity has to be spent
// on the worst holders of the whole roster, not on the first ones met.
asio::awaitable<void> ghost_pass(GhostWorld& world, const GhostPlaces& places, uint64_t now_ms) {
    const uint64_t now_s = now_ms / 1000;
    auto [capacity, rows] = co_await run_blocking([&] {
        // An unreadable or zero ceiling becomes 1, so a pass can still wake one ghost.
        const uint64_t cap = ::tarn::gate::gate_cap_read(places.cap_file).value_or(0);
        return std::pair{cap == 0 ? uint64_t{1} : cap, ghost_rows(places, now_s)};
    });

    std::vector<GhostVerdict> verdicts;
    for (const auto& r : rows) {
        GhostFacts f{r.held, r.heartbeat, AgentAnswer::Unknown, std::nullopt, std::nullopt};
        f.agent = agent_answer_of_word(co_await world.agent_word(r.sid));
        f.archived = co_await world.archived(r.sid);
        // Only a Suppressed decision sets the age; any other leaves it empty, which the classifier
        // reads as free to wake.
        const auto decision = places.ledger.decide(r.sid, ghost_fingerprint(r.held), now_ms);
        if (auto* s = std::get_if<rewake::WakeDecision::Suppressed>(&decision.v)) f.woken_ago_ms = s->age_ms;
        // Exactly one verdict is pushed per row, which keeps verdicts[i] and rows[i] about the
        // same session.
        verdicts.push_back(classify_ghost(f));
    }

    std::vector<size_t> wakes;
    for (size_t i = 0; i < verdicts.size(); ++i)
        if (std::holds_alternative<GhostVerdict::Wake>(verdicts[i].v)) wakes.push_back(i);
    // Highest rank first, then session id, so the choice does not depend on roster order when
    // ranks tie.
    std::stable_sort(wakes.begin(), wakes.end(), [&](size_t a, size_t b) {
        const unsigned ra = holding_rank(rows[a].held), rb = holding_rank(rows[b].held);
        return ra != rb ? ra > rb : rows[a].sid < rows[b].sid;
    });
    std::vector<bool> deferred(rows.size(), false);
    // Everything past the capacity is deferred: with capacity 2 and ranks 9, 7 and 4, the first
    // two are woken and the 4 waits. With fewer wakes than capacity the loop does not run.
    for (size_t k = capacity; k < wakes.size(); ++k) deferred[wakes[k]] = true;
    if (wakes.size() > capacity)
        ghost_log(fmt::format("{} ghost(s) are wakeable and this box can serve {} per pass — waking the {} "
                              "worst-holding now and DEFERRING {}. NOTHING is recorded for a deferred ghost, so it is "
                              "retried in 120s rather than forgotten.",
                              wakes.size(), capacity, std::min<uint64_t>(wakes.size(), capacity),
                              wakes.size() - capacity));

    // Acts in roster order, since the ranking only decided who is deferred. NotAGhost has no
    // branch below, so such rows leave no line in the log.
    for (size_t i = 0; i < rows.size(); ++i) {
        const GhostRow& r = rows[i];
        const std::string holding = holdings_text(r.held);
        const std::string who = fmt::format("{} (pid {})", r.sid, r.pid);
        if (auto* w = std::get_if<GhostVerdict::Wake>(&verdicts[i].v)) {
            if (deferred[i]) {
                ghost_log(fmt::format("{}: wakeable and DEFERRED this pass — it is holding {}. Retried in 120s.", who,
                                      holding));
                continue;
            }
            Json args = Json::object();
            args["message"] = ghost_letter(r.sid, now_ms, w->body);
            auto reply = co_await world.send(r.sid, std::move(args));
            // Leaves before the ledger is written, so a failed send does not suppress the next
            // attempt.
            if (!reply) {
                ghost_log(fmt::format("{}: COULD NOT WAKE IT ({}). It is still holding {} and nothing else will "
                                      "notice. Next attempt in 120s.",
                                      who, reply.error().message, holding));
                continue;
            }
            // Any reply is recorded, even when the delivery turns out to be queued or
            // undeliverable, because the letter was posted. A failed record is only logged; the
            // outcome below is still reported.
            if (auto rec = places.ledger.record(r.sid, ghost_fingerprint(r.held), now_ms); !rec)
                ghost_log(fmt::format("{}: posted the wake, but could not record it ({}) — it may be posted again in "
                                      "120s. Not fatal, and said out loud because a duplicate costs it a turn.",
                                      r.sid, rec.error().message));
            // A missing delivery stays empty and matches none of the known words, so it ends in
            // the last branch, and the dereference in the middle branch happens only after a
            // match.
            const std::optional<std::string> delivery =
                reply->is_object() ? json_str(*reply, "delivery") : std::optional<std::string>();
            if (delivery == "delivered") {
                ghost_log(fmt::format("{}: WOKE it — an agent took the turn, after holding {} with no process.", who,
                                      holding));
            } else if (delivery == "queued" || delivery == "undeliverable") {
                ghost_log(fmt::format(
                    "{}: NOT WOKEN — mail stored (delivery {}) but no agent took it, so it is STILL holding {}. The "
                    "usual cause is that its directory is gone (#0281: a merge removed the worktree under it), which "
                    "mail cannot fix — the spawn ends in current_dir on a path that no longer exists. It will read "
                    "this if it ever wakes; until then nothing else will notice. Run `tarn feature guard` to see what "
                    "it is fencing.",
                    who, *delivery, holding));
            } else {
                ghost_log(fmt::format("{}: CANNOT TELL whether it woke — sendInboxMessage returned delivery {}, which "
                                      "this build does not know. NOT counted as a recovery, because the safe reading "
                                      "of \"I cannot tell\" is not \"it worked\". It is holding {}.",
                                      who, ghost_delivery_debug(*reply), holding));
            }
        } else if (auto* s = std::get_if<GhostVerdict::Suppressed>(&verdicts[i].v)) {
            ghost_log(fmt::format("{}: still a ghost holding {} — already woken {} ago, so nothing was sent. "
                                  "Suppression is not silence.",
                                  who, holding, human_ms(s->age_ms)));
        } else if (auto* t = std::get_if<GhostVerdict::Retired>(&verdicts[i].v)) {
            ghost_log(fmt::format("{}: owner is RETIRED and still holds {}. Freeing it is a membership decision taken "
                                  "across machines, not from this box — run `tarn feature guard` to see the fence and "
                                  "`tarn issue list --json` to see the claim. Would free: {}.",
                                  who, holding, t->frees));
        } else if (auto* d = std::get_if<GhostVerdict::DetachedGate>(&verdicts[i].v)) {
            // The token decides what stopping the gate would cost: with it a running verdict is
            // lost, without it only the place in the queue.
            const std::string detail =
                r.held.token
                    ? fmt::format("its gate wrote {}s ago and HOLDS THE BOX ADMISSION TOKEN — IT IS IN FLIGHT. Killing "
                                  "it loses YOUR verdict, not a peer's.",
                                  d->age_s)
                    : fmt::format("its gate wrote {}s ago and is QUEUED, holding no token — It is compiling NOTHING. "
                                  "Killing it loses nothing in flight —{}only its place in the queue, which it has to "
                                  "buy again.",
                                  d->age_s, std::string(35, ' '));
            ghost_log(fmt::format("{}: no agent process, but {} This is the detached-gate shape, not an abandoned "
                                  "token. Nothing was sent and nothing was changed.",
                                  who, detail));
        } else if (auto* c = std::get_if<GhostVerdict::CannotTell>(&verdicts[i].v)) {
            ghost_log(fmt::format("{}: CANNOT TELL whether its agent answers — {}. Holding {}. Nothing was changed.",
                                  who, c->why, holding));
        }
    }
}

void ghost_sweep_start(session::ManagerHandle m) {
    // exchange returns the previous value, so of several callers, even concurrent ones, exactly
    // one starts the loop. The flag is never reset.
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    asio::co_spawn(runtime().io(), ghost_sweep_loop(std::move(m)), asio::detached);
}

}  // namespace tarn::crew::ghost
