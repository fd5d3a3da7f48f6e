/*
 * Prints the roster of registered gates, either as one JSON object or as a text page. gate_list
 * reads the roster and the lease queue once and passes both to the functions that build the
 * output, so the counts, the queue places and the rows describe the same reading. The text page
 * goes out in order: the asking session's own gates, token holders and counts, warnings about
 * entries that could not be read, the rows, and last the box's memory pressure. Rows are sorted
 * into kinds by roster_row_kind, and the kind decides which warnings a reader sees before killing
 * a process.
 */
#include "gate/list.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/host/gatelease.hpp"
#include "foundation/host/pressure.hpp"
#include "gate/render.hpp"
#include "platform/files.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

// The test is for presence, not value: a held time of 0 seconds is printed as a known time, and
// only a missing one gives the UNKNOWN text.
std::string held_text(const RosterRow& r) {
    if (r.heldSecs) return fmt::format("for {}", age_compact(*r.heldSecs));
    return "for an UNKNOWN time (the slot's mtime could not be read)";
}

// Uncounted gates hold no token but do compile, so they belong here. Testing for Running alone
// would leave them out of the JSON `compiling` count and drop the warning that a kill loses their
// verdict.
bool compiling(GateLoad k) { return k == GateLoad::Running || k == GateLoad::Uncounted; }

// There are three outcomes: no session id, a session with no rows, or one paragraph for each of
// its rows followed by the rule for reading the margin. The first is kept apart from the second
// because without an id nothing can be said about ownership.
std::string yours_paragraph(const GateContext& ctx, const RosterRead& read, const LeaseQueue& queue) {
    if (!ctx.asking)
        return "  yours   NOT ASKED BY A SESSION — TARNKIT_SESSION_ID is unset in this shell, so\n"
               "          this command cannot tell which row is yours and NOTHING below is\n"
               "          marked. Every row belongs to somebody; read its `session:` line\n"
               "          before you kill anything.\n";
    // These point into `read.rows`, so they hold only while that vector stays unchanged.
    std::vector<const RosterRow*> mine;
    for (const auto& r : read.rows)
        if (row_is_yours(r, ctx.asking)) mine.push_back(&r);
    if (mine.empty())
        return fmt::format(
            "  yours   YOU HAVE NO GATE ON THIS BOX — nothing here was registered by session\n"
            "          {}. So every row below is ANOTHER session's, and killing one\n"
            "          costs its owner a verdict. If you were expecting one of your own: a gate\n"
            "          that never reached a verdict still wrote a LOG, so no row here + no log +\n"
            "          a dead pid is the honest read that it died (#0834).\n",
            *ctx.asking);
    std::string out;
    // Built once from the whole queue and roster, then asked for each queued row of this session;
    // gate_list_rows builds its own the same way, so both places show the same position.
    const QueuePositions places(queue, read.rows);
    for (const RosterRow* r : mine) {
        // There is no default case, so a kind without a case here would add no paragraph although
        // its row is still in `mine`.
        switch (roster_row_kind(*r)) {
            case GateLoad::Running:
                out += fmt::format(
                    "  yours   YOUR GATE: pid {} COMPILING in {} {}.\n"
                    "          ⚠ IT IS IN FLIGHT. Killing it loses YOUR verdict, not a peer's.\n",
                    r->pid, r->slot.value_or("a slot"), held_text(*r));
                break;
            case GateLoad::Uncounted:
                out += fmt::format(
                    "  yours   YOUR GATE: pid {} COMPILING UNCOUNTED — it holds no lease token (it\n"
                    "          waited out TARN_GATE_LEASE_WAIT, or the lease was disabled for it).\n"
                    "          ⚠ IT IS IN FLIGHT ANYWAY. Killing it loses YOUR verdict (#0450).\n",
                    r->pid);
                break;
            case GateLoad::Queued: {
                const QueuePosition p = places.of(*r);
                out += fmt::format(
                    "  yours   YOUR GATE: pid {} QUEUED, {}.\n{}"
                    "          It is compiling NOTHING. Killing it loses nothing in flight — only\n"
                    "          its place in the queue, which it has to buy again.\n",
                    r->pid, position_text(p), position_explanation(p, std::string(10, ' ')));
                break;
            }
            case GateLoad::Stale:
                out += fmt::format(
                    "  yours   YOUR GATE: pid {} IS GONE — only its registration is left, so its\n"
                    "          EXIT trap never ran (killed with -9, or the box took it). There is NO\n"
                    "          verdict coming. `tarn gate reap --yes` clears the row.\n",
                    r->pid);
                break;
        }
    }
    if (mine.size() >= 2)
        out += fmt::format(
            "          ⚠ {} rows are YOURS. A gate judges a WORKING TREE, so two of your own on\n"
            "           one tree compute the same verdict twice — see the duplicate-worktree line\n"
            "           below if it fired, and stand the younger one down rather than both.\n",
            mine.size());
    // This promise holds because gate_list_rows sets the `*` with the same row_is_yours test that
    // filled `mine`. Change one and the other must follow.
    out += "          YOUR row(s) are marked `*` in the left margin below, and NOTHING else is —\n"
           "          an unmarked row belongs to another session, and killing one costs its\n"
           "          owner a verdict.\n";
    return out;
}

}  // namespace

Json gate_list_json(const GateContext& ctx, const RosterRead& read, const LeaseQueue& queue) {
    Json you = Json::object();
    you["session"] = json_or_null(ctx.asking);
    // Lets a reader of the JSON tell an unknown session from a known one that has no gates;
    // `hasGate` alone does not show the difference.
    you["identified"] = ctx.asking.has_value();
    uint64_t compiling_n = 0, queued_n = 0;
    Json pids = Json::array();
    for (const auto& r : read.rows) {
        if (!row_is_yours(r, ctx.asking)) continue;
        const GateLoad k = roster_row_kind(r);
        // A bool adds 0 or 1. If the session owns a Running, an Uncounted, a Queued and a Stale
        // row, `compiling` is 2, `queued` is 1 and `pids` has four entries.
        compiling_n += compiling(k);
        queued_n += k == GateLoad::Queued;
        pids.push_back(r.pid);
    }
    // Has to be read before `pids` is moved from below. A session whose only row is Stale still
    // gets true here, with both counts at 0.
    you["hasGate"] = !pids.empty();
    you["compiling"] = compiling_n;
    you["queued"] = queued_n;
    you["pids"] = std::move(pids);

    Json shortfall = Json::object();
    // False when the registry could not be read or an entry could not be used, so an empty `gates`
    // array means no registered runs only together with a true value here.
    shortfall["clean"] = !read.registryError && read.unusable.empty();
    shortfall["dirUnreadable"] = json_or_null(read.registryError);
    shortfall["dropped"] = read.unusable;

    Json out = Json::object();
    out["gates"] = gate_roster_render(read.rows, ctx.asking, queue);
    out["you"] = std::move(you);
    out["shortfall"] = std::move(shortfall);
    return out;
}

// Puts the session's own gates first, then a line for each token holder, the totals, and the
// warnings that follow from them. The token lines are written during the counting loop, so they
// precede the totals and keep the roster's order.
std::string gate_list_header(const GateContext& ctx, const RosterRead& read, const LeaseQueue& queue) {
    std::string out = yours_paragraph(ctx, read, queue);

    // Stale rows enter none of these three counters, because their process is gone and they put no
    // load on the box.
    size_t holders = 0, queued = 0, uncounted = 0;
    for (const auto& r : read.rows) {
        const GateLoad k = roster_row_kind(r);
        if (k == GateLoad::Running) {
            ++holders;
            out += fmt::format("  token   {} HELD by pid {} ({}) {} — THIS is a gate that is compiling.\n",
                               r.slot.value_or("a slot"), r.pid, r.session.empty() ? "session unrecorded" : r.session,
                               held_text(r));
        }
        queued += k == GateLoad::Queued;
        uncounted += k == GateLoad::Uncounted;
    }
    if (holders == 0) {
        out += "  token   NO TOKEN HELD — nothing on this box holds a lease slot, so nothing in\n"
               "          this roster is compiling under the cap.\n";
        // Queued gates with no holder on the roster are a contradiction worth its own warning:
        // whatever they wait for is not listed, so the reader is sent to the lease directory.
        if (queued > 0)
            out += fmt::format(
                "          ⚠ AND YET {} gate(s) are QUEUED. They are not waiting for anything\n"
                "            listed here: suspect a token whose holder never registered (#0491), or a\n"
                "            slot directory left behind by a SIGKILLed gate. Look at the lease\n"
                "            directory, not at a peer.\n",
                queued);
    }

    // With a cap of 4 and one Running, two Queued, one Uncounted and one Stale row, this reads 1
    // of 4 held, 2 queued, 1 uncounted. A cap that could not be read prints as unknown, not as a
    // number.
    out += fmt::format("          {} of {} slot(s) held · {} queued · {} compiling UNCOUNTED\n", holders,
                       ctx.cap ? std::to_string(*ctx.cap) : std::string("unknown"), queued, uncounted);
    if (uncounted > 0)
        out += "          ⚠ UNCOUNTED IS NOT IDLE: those gates are compiling OUTSIDE the cap, so the\n"
               "            ceiling above UNDER-REPORTS what is on this box (#0450). Adding load on the\n"
               "            strength of a free slot is how the box wedges.\n";

    // Live gates sharing one worktree, groups in order of first appearance.
    std::vector<std::pair<std::string, std::vector<int32_t>>> groups;
    for (const auto& r : read.rows) {
        // Stale runs no longer judge anything, and rows with a blank worktree would otherwise form
        // one group and be reported as sharing a tree.
        if (roster_row_kind(r) == GateLoad::Stale || trim(r.worktree).empty()) continue;
        // Worktrees are compared as the text in the row, so two spellings of one directory make
        // two groups. The linear search keeps the groups in order of first appearance, which a
        // sorted map would not.
        auto g = std::ranges::find_if(groups, [&](const auto& e) { return e.first == r.worktree; });
        if (g == groups.end()) groups.push_back({r.worktree, {r.pid}});
        else g->second.push_back(r.pid);
    }
    for (auto& [tree, pids] : groups) {
        // Pids 900 and 120 on one tree and 300 on another give a single warning, naming pid 120
        // and pid 900. Sorting makes the order steady between runs but is by number, so it does
        // not show which gate is older.
        if (pids.size() < 2) continue;
        std::ranges::sort(pids);
        std::vector<std::string> named;
        for (int32_t p : pids) named.push_back(fmt::format("pid {}", p));
        out += fmt::format(
            "          ⚠ {} gate(s) are on ONE worktree — {}:\n"
            "            {}\n"
            "            A gate judges a WORKING TREE, so these compute the same verdict twice and\n"
            "            the later one buys nothing while holding a slot this box has few of.\n"
            "            Read the older one's log instead of waiting for both (#0421).\n",
            pids.size(), tree, fmt::join(named, ", "));
    }

    out += "          The rows below are in RECENCY order, newest first. That is NOT a ranking: the\n"
           "          top row is the most recent arrival and has the LEAST claim on the box (#0630).\n";
    return out;
}

// Returns an empty string when nothing went wrong, so the page gains no text. The two problems are
// tested separately and can both appear: an unreadable directory, and entries that were read but
// are missing from the rows and counts.
std::string gate_list_shortfall(const RosterRead& read) {
    std::string out;
    if (read.registryError)
        out += fmt::format(
            "  ⚠ THE REGISTRY DIRECTORY COULD NOT BE READ: {}\n"
            "    So this roster is EMPTY OR SHORT FOR THAT REASON — not because the box is\n"
            "    quiet. Do NOT read it as \"no gate is running\"; a rebase or a tree-moving\n"
            "    edit right now can kill a run that is not listed here (#0675).\n",
            *read.registryError);
    if (!read.unusable.empty()) {
        out += fmt::format(
            "  ⚠ {} registry entr(ies) WERE READ AND COULD NOT BE USED, so they are NOT listed\n"
            "    below and are NOT in the counts above:\n",
            read.unusable.size());
        for (const auto& note : read.unusable) out += fmt::format("          {}\n", note);
        out += "          So the rows below are a FLOOR, not a population. `tarn gate reap` clears\n"
               "          registrations whose process is gone; an entry that is merely half-written\n"
               "          belongs to a gate that is probably STARTING.\n";
    }
    return out;
}

// Each row is built in a fixed order: identity, lease, orphaned child, session and log, the
// suggested action, and the cost of taking it. The unit legend closes the text whether or not
// there are rows.
std::string gate_list_rows(const GateContext& ctx, const RosterRead& read, const LeaseQueue& queue) {
    std::string out;
    // An empty roster gets an explanation in place of rows, because gates that never registered
    // cannot appear here and the reader should not take silence for an idle box.
    if (read.rows.empty()) {
        out += "  no gate runs are registered on this machine.\n"
               "  A gate from the CURRENT script registers itself `queued` BEFORE it asks for a\n"
               "    slot, so one that is merely PARKED — waiting out TARN_GATE_LEASE_WAIT, or run\n"
               "    with the lease disabled — is on this roster, not missing from it. An empty\n"
               "    roster therefore does mean no current gate is running, queued or compiling.\n"
               "  ⚠ It is still not the same as \"no gate is running\": a gate from a script older\n"
               "    than #0450 does not register at all. If such a gate holds a lease token it is\n"
               "    listed above as UNREGISTERED (#0491); if it holds none, nothing here can see\n"
               "    it — but that is the only case left, and it names an out-of-date script.\n";
        return out + roster_unit_legend();
    }
    // Only Running rows go in, since a queued gate waits for a token and an Uncounted one holds
    // none. Naming the latter would send the reader to a gate whose end frees no slot.
    std::vector<std::string> ahead;
    for (const auto& r : read.rows)
        if (roster_row_kind(r) == GateLoad::Running) ahead.push_back(token_holder_label(r));
    // What every QUEUED row says is ahead of it, made once.
    const std::string ahead_text =
        ahead.empty() ? std::string()
                      : fmt::format("                   AHEAD of it: {}.\n"
                                    "                   Those are the gates to look at, not this one.\n",
                                    fmt::join(ahead, ", "));
    // Nineteen spaces match the indent of the continuation lines in the lease text below, so the
    // queue explanation lines up with them.
    const std::string pad19(19, ' ');
    const QueuePositions places(queue, read.rows);
    // Room for the page at once (a QUEUED row runs to some 700 bytes), not grown row by row.
    out.reserve(read.rows.size() * 768 + 1024);
    // Appends through push_back, so it stays valid when the string grows and can be mixed freely
    // with the `out +=` lines below.
    auto to = std::back_inserter(out);

    for (const auto& r : read.rows) {
        const GateLoad k = roster_row_kind(r);
        const bool yours = row_is_yours(r, ctx.asking);
        const std::string tag = owner_tag(r.state);
        // The owner tag is joined on only when there is one, so a row without it shows the bare
        // kind name and no dangling dot.
        const std::string status =
            tag.empty() ? std::string(roster_row_kind_name(k)) : fmt::format("{}·{}", roster_row_kind_name(k), tag);
        // The widths are minimums: a long branch name pushes the later columns right and is not
        // cut. Both margin marks are two characters wide, so marked and unmarked rows stay
        // aligned.
        fmt::format_to(to, "{}{:<20} pid {:<7} {:<12} {:<22} {:<10} {}\n", yours ? "* " : "  ", status, r.pid,
                       r.ageSecs ? age_compact(*r.ageSecs) : std::string("age unknown"),
                       r.branch.empty() ? "—" : r.branch, r.head.empty() ? "—" : r.head,
                       r.issue.empty() ? std::string() : "#" + r.issue);
        fmt::format_to(to, "            {}\n            {}\n", r.worktree.empty() ? "—" : r.worktree, r.because);

        // The order of these tests matters. A held slot wins over the phase, and a Stale row
        // without a slot is caught before the phase test so that a leftover `queued` phase does
        // not describe a dead run as waiting. These branches read the row's own fields while the
        // warnings further down use `k`, so a change to roster_row_kind has to be checked against
        // both.
        if (r.slot) {
            fmt::format_to(to,
                "            lease: holds {}{} — it IS COMPILING, and it is why every QUEUED\n"
                "                   row in this roster is waiting, wherever it renders.\n",
                *r.slot, r.heldSecs ? fmt::format(" (held {})", age_compact(*r.heldSecs)) : std::string());
        } else if (r.state == RosterState::Stale) {
        } else if (r.phase == "queued") {
            const QueuePosition p = places.of(r);
            out += "            lease: queued for a token — compiling nothing yet, costing the box\n"
                   "                   one idle process, and losing nothing at all if it dies.\n";
            fmt::format_to(to, "                   {}.\n", position_text(p));
            out += position_explanation(p, pad19);
            // With no Running row there is nobody to name, so the text points to the lease itself,
            // in line with the header's warning about queued gates and no holder.
            if (!ahead.empty())
                out += ahead_text;
            else
                out += "                   NOTHING HOLDS A TOKEN right now, so this gate is not\n"
                       "                   waiting on another gate — look at the lease, not at a peer.\n";
        } else {
            out += "            lease: HOLDS NO TOKEN — it is running uncounted, so the lease cap\n"
                   "                   under-reports the box (it waited out TARN_GATE_LEASE_WAIT,\n"
                   "                   or the lease was disabled for it). #0450\n";
        }

        // Independent of the lease branches above, so the warning also reaches a Stale row that
        // got no lease text.
        if (r.orphanedChild)
            fmt::format_to(to,
                "            ⚠ its cargo (pid {}) IS STILL COMPILING with no gate script left\n"
                "              to read the verdict. It holds cargo's artifact lock, so every other\n"
                "              gate on this box is queued behind a run nobody will ever read.\n",
                *r.orphanedChild);
        if (!r.session.empty()) fmt::format_to(to, "            session: {}\n", r.session);
        if (!r.log.empty()) fmt::format_to(to, "            log: {}\n", r.log);
        // The warnings that follow say THAT KILL and mean this line, so nothing should be printed
        // between the two.
        fmt::format_to(to, "            {}\n", row_action(r));

        // The owner's case is tested before the general one for both kinds; the other way round,
        // the general branch would take the session's own rows and its text would never be shown.
        // Stale rows match no branch, as there is no live run to lose.
        if (compiling(k) && yours)
            out += "            ⚠ THAT KILL ENDS *YOUR OWN* BUILD IN FLIGHT — the verdict you are\n"
                   "              waiting for is the one that is lost, and if this is a landing gate\n"
                   "              the verdict is YOUR merge. Nothing else on this box is harmed.\n";
        else if (compiling(k))
            out += "            ⚠ THAT KILL ENDS A BUILD IN FLIGHT — the verdict is lost, and on a\n"
                   "              landing gate the verdict is somebody's merge. A QUEUED row costs the\n"
                   "              box one idle process and loses nothing; this one does not.\n";
        else if (k == GateLoad::Queued && yours)
            out += "              (near-harmless, and it is YOURS: it is waiting, not compiling — so\n"
                   "               nothing in flight is lost. What it does cost you is its PLACE in\n"
                   "               the queue, which the next one has to buy again from the back.)\n";
        else if (k == GateLoad::Queued)
            out += "              (near-harmless: it is waiting, not compiling — nothing in flight is\n"
                   "               lost, and its launcher simply has to start it again.)\n";
    }
    out += roster_unit_legend();
    return out;
}

// Reads first and writes afterwards. The roster's holders are passed to the pressure probe only
// when `ctx.slots` is the directory gate_slots_dir() names; for another directory the probe gets
// null, because those holders would not describe the box's own lease.
Result<void> gate_list(const GateContext& ctx) {
    // The box line's free space is measured on a thread of its own; started first, that thread's
    // start-up (slow on a box whose cores are all busy) passes while the roster is read.
    std::optional<TargetSpaceProbe> space;
    // Filled only for text output. The JSON branch returns before `*space` is read further down,
    // and that order is what keeps the dereference valid.
    if (!ctx.json) space.emplace(ctx.cwd);
    PidProbe probe;
    // The roster and the queue share one `now` and one probe, so ages and waiting times are
    // measured from the same moment.
    const RosterRead read = gate_roster_read(ctx.registry, ctx.slots, ctx.now, probe);
    // The roster only numbers its QUEUED rows, so of each ticket it reads only what orders them.
    const LeaseQueue queue = lease_queue_read(ctx.slots, ctx.now, probe, TicketDetail::Order);
    // JSON goes out in a single write and ends here, without the legend or the box line, so
    // standard output holds one object and nothing else.
    if (ctx.json) return plat::write_standard_output(json_pretty(gate_list_json(ctx, read, queue)) + "\n");
    // Each part is written as it is made: an initializer list of them would copy every one.
    if (auto w = plat::write_standard_output("\n" + gate_list_header(ctx, read, queue)); !w) return w;
    // A failed write ends the command at once and its error is returned, so later parts are not
    // written to an output that has already failed.
    if (auto w = plat::write_standard_output(gate_list_shortfall(read)); !w) return w;
    if (auto w = plat::write_standard_output(gate_list_rows(ctx, read, queue)); !w) return w;
    // The slots were read for the roster a moment ago: the box line counts the same holders.
    const PressureReading box = memory_pressure_probe(*space, home_dir(), ctx.now,
                                                      ctx.slots == gate_slots_dir() ? &read.holders : nullptr);
    return plat::write_standard_output(fmt::format("  box    {}\n\n", pressure_verdict_line(box)));
}

}  // namespace tarn::gate
