/*
 * Produces the text or JSON of the queue command from one reading of the slots directory and one
 * of the ticket queue inside it. gate_queue_output takes both readings and passes them to
 * queue_json, or to the functions that write the headline, the tokens and the waiting list. Both
 * forms take their totals from count, so the headline and the sections agree. Each reading stays a
 * variant of absent, unreadable or read until it is printed, which keeps an unknown state from
 * being shown as an empty one.
 */
#include "gate/queuecmd.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "gate/queue.hpp"
#include "gate/roster.hpp"
#include "session/life/verdict.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

// Makes a slot of one directory entry, or nothing when it is not a `slot-` entry or fails the
// ownership check. A missing or dead pid does not drop it: it comes back with `alive` false, to be
// shown as STALE.
std::optional<QueueSlot> queue_slot_parse(const fs::directory_entry& entry, uint64_t now) {
    QueueSlot s;
    s.name = utf8_lossy(entry.path().filename().native());
    // The slots directory also holds `queue`, which the prefix test turns away before ownership is
    // checked.
    if (!s.name.starts_with("slot-") || !own_lease_entry(entry.path())) return std::nullopt;
    s.pid = parse_i32_decimal(lease_file_text(entry.path(), "pid"));
    s.session = lease_file_text(entry.path(), "session");
    s.worktree = lease_file_text(entry.path(), "worktree");
    s.alive = s.pid && session::pid_alive(*s.pid);
    // The holding time is the age of the slot directory's mtime, so anything that changes that
    // mtime restarts it.
    s.heldSecs = entry_age_secs(entry.path(), now);
    return s;
}

// A missing number becomes a JSON null, so its key is still present in the output.
Json opt(const std::optional<uint64_t>& n) { return n ? Json(*n) : Json(nullptr); }
Json opt(const std::optional<int32_t>& n) { return n ? Json(*n) : Json(nullptr); }

std::string or_text(const std::string& s, std::string_view fallback) { return s.empty() ? std::string(fallback) : s; }
std::string pid_text(const std::optional<int32_t>& pid) { return pid ? std::to_string(*pid) : "no pid"; }

// `held` counts live slots, `waiting` live tickets and `stale` dead tickets. Dead slots are in
// none of them.
struct Counts {
    uint64_t held = 0, waiting = 0, stale = 0;
};

// A store that was not read leaves its counts at 0, so a zero alone does not prove that nothing is
// there; callers look at the variant as well.
Counts count(const QueueSlots& slots, const LeaseQueue& queue) {
    Counts c;
    if (const auto* s = std::get_if<std::vector<QueueSlot>>(&slots))
        c.held = uint64_t(std::ranges::count_if(*s, [](const QueueSlot& x) { return x.alive; }));
    if (const auto* t = std::get_if<std::vector<LeaseTicket>>(&queue))
        for (const auto& x : *t) ++(x.alive ? c.waiting : c.stale);
    return c;
}

// An empty session matches nobody, so a ticket that names no session is not taken for the asker's.
bool is_asker(const std::optional<std::string>& asking, const std::string& session) {
    return asking && !session.empty() && session == *asking;
}

// `index` is the variant's own index, so the words must stay in the order of the alternatives of
// both QueueSlots and LeaseQueue: 0 absent, 1 unreadable, 2 read. Reordering either variant would
// mislabel the state.
std::string state_word(size_t index) {
    static constexpr std::string_view kWords[] = {"absent", "unreadable", "read"};
    return std::string(kWords[index]);
}

// The keys are the same whatever was read: `holders` and `tickets` are empty arrays when a store
// was not read, and `state` and `error` tell that apart from a store with nothing in it.
Json queue_json(const GateContext& ctx, const QueueSlots& slots, const LeaseQueue& queue) {
    const Counts c = count(slots, queue);
    Json out = Json::object();
    out["you"] = ctx.asking ? Json(*ctx.asking) : Json(nullptr);
    out["cap"] = opt(ctx.cap);
    Json s = Json::object();
    s["state"] = state_word(slots.index());
    s["error"] = std::holds_alternative<SlotsUnreadable>(slots) ? Json(std::get<SlotsUnreadable>(slots).error)
                                                                : Json(nullptr);
    // Counts live holders only, while the array below lists dead ones too, so it can be smaller
    // than the array's length.
    s["held"] = c.held;
    s["holders"] = Json::array();
    if (const auto* list = std::get_if<std::vector<QueueSlot>>(&slots))
        for (const QueueSlot& x : *list) {
            Json h = Json::object();
            h["slot"] = x.name;
            h["pid"] = opt(x.pid);
            h["session"] = x.session;
            h["worktree"] = x.worktree;
            h["alive"] = x.alive;
            h["heldSecs"] = opt(x.heldSecs);
            s["holders"].push_back(std::move(h));
        }
    out["slots"] = std::move(s);
    Json q = Json::object();
    q["state"] = state_word(queue.index());
    q["error"] = std::holds_alternative<QueueUnreadable>(queue) ? Json(std::get<QueueUnreadable>(queue).error)
                                                                : Json(nullptr);
    q["waiting"] = c.waiting;
    q["stale"] = c.stale;
    q["tickets"] = Json::array();
    if (const auto* list = std::get_if<std::vector<LeaseTicket>>(&queue))
        for (const LeaseTicket& t : *list) {
            Json j = Json::object();
            j["seq"] = t.seq;
            // Null for a dead ticket, which lease_queue_read leaves unnumbered.
            j["position"] = opt(t.position);
            j["pid"] = opt(t.pid);
            j["session"] = t.session;
            j["worktree"] = t.worktree;
            j["landing"] = t.landing;
            j["alive"] = t.alive;
            j["waitedSecs"] = opt(t.waitedSecs);
            q["tickets"].push_back(std::move(j));
        }
    out["queue"] = std::move(q);
    return out;
}

// Gives the first half of the headline sentence, without a full stop, as the caller adds the
// punctuation.
std::string about_you(const GateContext& ctx, const LeaseQueue& queue, const Counts& c) {
    const auto* tickets = std::get_if<std::vector<LeaseTicket>>(&queue);
    // The tickets are in admission order, so the first match is the best place of a session that
    // holds several.
    if (tickets)
        for (const LeaseTicket& t : *tickets)
            if (t.alive && is_asker(ctx.asking, t.session))
                return fmt::format("you are #{} of {} waiting", t.position ? std::to_string(*t.position) : "?",
                                   c.waiting);
    if (std::holds_alternative<QueueAbsent>(queue)) return "the queue could not be read (no such directory)";
    if (!tickets) return "the queue could not be read";
    // Also true when only dead tickets are left, since `waiting` leaves them out.
    if (c.waiting == 0) return "nobody is waiting";
    return ctx.asking ? fmt::format("{} waiting, none of them you", c.waiting) : fmt::format("{} waiting", c.waiting);
}

// Gives the second half of the headline. A live slot of unreadable age counts as 0 seconds, so one
// known to be held for 5 seconds is named before it.
std::string about_tokens(const QueueSlots& slots) {
    const QueueSlot* oldest = nullptr;
    if (const auto* list = std::get_if<std::vector<QueueSlot>>(&slots)) {
        // Among equal times the last in name order wins, so `>=`.
        for (const QueueSlot& s : *list)
            if (s.alive && (!oldest || s.heldSecs.value_or(0) >= oldest->heldSecs.value_or(0))) oldest = &s;
        // Reached with an empty list and also when every slot in it is dead.
        if (!oldest) return "and NO token is held right now";
        return fmt::format("the oldest token has been held {} by {} ({})",
                           waited_label(oldest->heldSecs).value_or("an unreadable time"),
                           or_text(oldest->session, "a gate with no session id"), oldest->name);
    }
    if (std::holds_alternative<SlotsUnreadable>(slots))
        return "and NOTHING could be read about the tokens — the slot directory would not open";
    return "and NOTHING could be read about the tokens — the slot directory does not exist";
}

// Lists the slots under a count of the live ones. The leading newlines end the headline, which the
// caller leaves without one.
std::string tokens_section(const GateContext& ctx, const QueueSlots& slots, const Counts& c) {
    std::string out = "\n\n  TOKENS";
    if (const auto* list = std::get_if<std::vector<QueueSlot>>(&slots)) {
        // The cap may be unknown; the heading then says so and prints no figure that could be
        // mistaken for it.
        out += ctx.cap ? fmt::format(" — {} held of {} on this box\n", c.held, *ctx.cap)
                       : fmt::format(" — {} held, of an UNKNOWN cap (the gate owns that figure and it could not be "
                                     "read)\n",
                                     c.held);
        for (const QueueSlot& s : *list) {
            const std::string session = or_text(s.session, "(no session id)");
            const std::string worktree = or_text(s.worktree, "(no worktree)");
            if (s.alive)
                out += fmt::format("    {}  held {}  {}  {}  pid {}\n", s.name, waited_label(s.heldSecs).value_or("?"),
                                   session, worktree, pid_text(s.pid));
            else
                out += fmt::format(
                    "    {}  STALE  pid {} is gone — this token is held by nobody and the next arrival\n"
                    "           reclaims it. {}  {}\n",
                    s.name, pid_text(s.pid), session, worktree);
        }
        // Tests the list and not the count: with only dead slots the heading says 0 held, yet the
        // STALE rows are there and this line is not printed.
        if (list->empty()) out += "    no slot is taken — every slot is free.\n";
        return out;
    }
    out += "\n";
    if (const auto* u = std::get_if<SlotsUnreadable>(&slots))
        out += fmt::format(
            "    ⚠ the slot directory would not open: {}\n"
            "    UNKNOWN, not empty. Gates may be compiling that this screen cannot see.\n",
            u->error);
    else
        out +=
            "    the slot directory does not exist — no gate has taken a token on this box since\n"
            "    TMPDIR was last cleared. Nothing is compiling under the gate.\n";
    return out;
}

// Prints the tickets in the order lease_queue_read left them, dead ones in their place but without
// a number.
std::string waiting_section(const GateContext& ctx, const LeaseQueue& queue) {
    std::string out = "\n  WAITING — admission order: landing class first, then arrival (#0584)\n";
    if (const auto* u = std::get_if<QueueUnreadable>(&queue))
        return out + fmt::format(
                         "    ⚠ the queue directory would not open: {}\n"
                         "    UNKNOWN, not empty. The count above is a FLOOR; there may be waiters this screen\n"
                         "    cannot see.\n",
                         u->error);
    if (std::holds_alternative<QueueAbsent>(queue))
        return out +
               "    the queue directory does not exist — no gate has queued on this box since TMPDIR\n"
               "    was last cleared. This is a quiet box, not an unreadable one.\n";
    // The two other alternatives have returned above, so this get cannot throw.
    const auto& tickets = std::get<std::vector<LeaseTicket>>(queue);
    if (tickets.empty()) return out + "    nobody is queued. The next gate to arrive is admitted immediately.\n";
    for (const LeaseTicket& t : tickets) {
        const std::string session = or_text(t.session, "(no session id)");
        const std::string worktree = or_text(t.worktree, "(no worktree)");
        const std::string waited = waited_label(t.waitedSecs).value_or("?");
        // A position is set exactly for live tickets, so this test also separates the living from
        // the STALE. The seven blanks below match the width of LANDING and keep the columns
        // aligned.
        if (t.position)
            out += fmt::format("    #{}  t-{}  {}  waited {}  {}  {}  pid {}{}\n", *t.position, t.seq,
                               t.landing ? "LANDING" : "       ", waited, session, worktree, pid_text(t.pid),
                               is_asker(ctx.asking, t.session) ? "  ← you" : "");
        else
            out += fmt::format(
                "        t-{}  STALE  pid {} is gone; queued {} ago. Not counted above; the next\n"
                "               arrival behind it reclaims it. {}  {}\n",
                t.seq, pid_text(t.pid), waited, session, worktree);
    }
    return out;
}

}  // namespace

// Only a failure to open the directory gives SlotsAbsent or SlotsUnreadable.
QueueSlots queue_slots_read(const fs::path& slots, uint64_t now) {
    std::error_code ec;
    fs::directory_iterator it(slots, ec), end;
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return SlotsAbsent{};
        return SlotsUnreadable{fmt::format("{}: {}", slots.string(), ec.message())};
    }
    std::vector<QueueSlot> out;
    // An error part way ends the loop, and the slots gathered so far are returned as a normal
    // reading.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (auto s = queue_slot_parse(*it, now)) out.push_back(std::move(*s));
    }
    // The order is by bytes and not by number, so `slot-10` comes before `slot-2`.
    std::ranges::sort(out, [](const QueueSlot& a, const QueueSlot& b) { return a.name < b.name; });
    return out;
}

// Shows at most two units and cuts off the rest: 3599 gives 59m59s, while 90061 gives 25h01m,
// dropping its last second. Hours are not turned into days.
std::optional<std::string> waited_label(std::optional<uint64_t> secs) {
    if (!secs) return std::nullopt;
    const uint64_t s = *secs;
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
    return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

// Both readings measure ages against the same `now`, but they are taken one after the other, so
// together they are not a snapshot of a single moment.
std::string gate_queue_output(const GateContext& ctx) {
    const QueueSlots slots = queue_slots_read(ctx.slots, ctx.now);
    const LeaseQueue queue = lease_queue_read(ctx.slots, ctx.now);
    if (ctx.json) return json_pretty(queue_json(ctx, slots, queue)) + "\n";

    const Counts c = count(slots, queue);
    std::string out = "\n  queue — read from the lease directory, not from any registry\n\n";
    out += fmt::format("  {}; {}.", about_you(ctx, queue, c), about_tokens(slots));
    // Explains why the list below can hold more tickets than the headline counts; left out when no
    // ticket is dead.
    if (c.stale > 0)
        out += fmt::format(
            "\n  ⚠ {} queued ticket(s) belong to processes that are GONE. They are NOT counted in\n"
            "    the positions above — a dead ticket that counted would make everybody behind it read\n"
            "    their place as one worse than it is.",
            c.stale);
    out += tokens_section(ctx, slots, c);
    out += waiting_section(ctx, queue);
    return out + "\n";
}

}  // namespace tarn::gate
