/*
 * Turns roster rows into the values shown for them: whether a row is the asker's, its owner tag,
 * the suggested command, its token label and a JSON object. gate_roster_render places all rows
 * through one QueuePositions and calls the helpers here row by row. The suggested commands are
 * only text; no process is signalled.
 */
#include "gate/render.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"

namespace tarn::gate {

// Unset, empty and invalid UTF-8 all count as no session, so an id that is returned is non-empty
// and valid UTF-8.
std::optional<std::string> current_session_id() {
    auto v = env_var("TARNKIT_SESSION_ID");
    if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// Without the test for an empty id, an empty asker would own every row that has no session.
bool row_is_yours(const RosterRow& row, const std::optional<std::string>& asking) {
    return asking && !asking->empty() && *asking == row.session;
}

// Running and Stale have no tag and give an empty string. The switch has no default, which lets a
// compiler warn when a state is added but not handled.
std::string owner_tag(RosterState s) {
    switch (s) {
        case RosterState::Detached:
        case RosterState::Orphaned:
        case RosterState::Unregistered: return std::string(roster_state_name(s));
        case RosterState::Running:
        case RosterState::Stale: break;
    }
    return {};
}

// The order matters: a surviving child is named first, even on a Stale row, because reaping is
// suggested only where no such child is recorded.
std::string row_action(const RosterRow& row) {
    if (row.orphanedChild) return fmt::format("kill {}", *row.orphanedChild);
    if (row.state == RosterState::Stale) return "tarn gate reap --yes";
    return fmt::format("kill {}", row.pid);
}

// With slot `slot-2`, pid 410 and session `abc` this gives `slot-2 pid 410 (abc)`; the brackets
// are left out when there is no session.
std::string token_holder_label(const RosterRow& row) {
    const std::string slot = row.slot.value_or("a slot");
    if (row.session.empty()) return fmt::format("{} pid {}", slot, row.pid);
    return fmt::format("{} pid {} ({})", slot, row.pid, row.session);
}

std::string roster_unit_legend() {
    return "  unit    one row per gate REGISTRATION, plus any lease-token holder that never\n"
           "          registered (#0491). It is NOT a process count, and the two cannot agree:\n"
           "          one healthy gate is 2-3 processes sharing ONE argv (the script, its cargo\n"
           "          process group, its log tees), and a FINISHED gate can leave a tee wrapper\n"
           "          alive at ppid 1 under that same argv with no registration (#0675).\n"
           "          So `ps | grep cargo-test-gate` OVER-counts, and a pid you can see there\n"
           "          with no row here is not evidence this roster is wrong. A real gate has a\n"
           "          row with a log path; residue has neither.\n";
}

namespace {

// Every branch sets `source`, `waiting`, `position` and `total`, so a reader can count on those
// four; the remaining keys belong to single cases.
Json queue_object(const QueuePosition& p) {
    Json q = Json::object();
    if (const auto* l = std::get_if<LeasePosition>(&p)) {
        q["source"] = "lease";
        q["waiting"] = true;
        q["position"] = l->position;
        q["total"] = l->total;
        q["unlistedTicketHolders"] = l->unlistedTicketHolders;
    } else if (const auto* n = std::get_if<NotTaken>(&p)) {
        q["source"] = "lease";
        q["waiting"] = true;
        // The row waits but has no place, so this is null and not 0; `noTicket` gives the reason.
        q["position"] = nullptr;
        q["total"] = n->total;
        q["noTicket"] = true;
    } else if (const auto* r = std::get_if<RegistryPosition>(&p)) {
        q["source"] = "registry";
        q["waiting"] = true;
        q["position"] = r->position;
        q["total"] = r->total;
        q["isAdmissionOrder"] = false;
        q["why"] = r->why;
    } else {
        q["source"] = "none";
        q["waiting"] = false;
        q["position"] = nullptr;
        q["total"] = nullptr;
    }
    return q;
}

}  // namespace

Json gate_roster_render(const std::vector<RosterRow>& rows, const std::optional<std::string>& asking,
                        const LeaseQueue& queue) {
    Json out = Json::array();
    // Built once before the loop, so the tickets and rows are not counted again for each row.
    const QueuePositions places(queue, rows);
    for (const auto& r : rows) {
        const GateLoad load = roster_row_kind(r);
        Json o = Json::object();
        o["pid"] = r.pid;
        o["yours"] = row_is_yours(r, asking);
        o["state"] = roster_state_name(r.state);
        o["status"] = roster_row_kind_name(load);
        o["ownerTag"] = owner_tag(r.state);
        o["because"] = r.because;
        o["ageSecs"] = json_or_null(r.ageSecs);
        o["slot"] = json_or_null(r.slot);
        o["heldSecs"] = json_or_null(r.heldSecs);
        o["holdsToken"] = r.slot.has_value();
        o["phase"] = r.phase;
        o["compilingUncounted"] = load == GateLoad::Uncounted;
        o["launcherPid"] = r.launcherPid;
        o["session"] = r.session;
        o["startedUnix"] = r.started;
        o["worktree"] = r.worktree;
        o["branch"] = r.branch;
        o["head"] = r.head;
        o["issue"] = r.issue;
        o["log"] = r.log;
        o["cargoPid"] = r.cargoPid;
        o["orphanedChild"] = json_or_null(r.orphanedChild);
        o["reapable"] = row_is_reapable(r);
        // Filled in for every row, whether or not `reapable` is true.
        o["action"] = row_action(r);
        o["queue"] = queue_object(places.of(r));
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace tarn::gate
