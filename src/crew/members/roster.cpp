/*
 * Gathers a lead's feature children from every machine that answered and prints them as a table or
 * as JSON, with or without a merge prediction. Both verbs start from `survey`, then take each
 * machine in turn through `rows_of_machine`, which computes the git columns on the blocking pool
 * and folds in the daemon's activity answer. One `GitAsk` per command is shared by all of its git
 * work. The list verb also reconciles the fence store before any row is computed, since rows and
 * the neighbour block read the result. Warnings go to standard error, so standard output carries
 * only the answer.
 */
#include "crew/members/roster.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "crew/fence/area.hpp"
#include "crew/fence/cohabit.hpp"
#include "crew/members/discovery.hpp"
#include "crew/members/gitask.hpp"
#include "crew/git.hpp"
#include "crew/landing/mergeability.hpp"
#include "crew/fence/ownership.hpp"
#include "crew/members/readers.hpp"
#include "crew/fence/rearm.hpp"
#include "foundation/config.hpp"
#include "foundation/host/gatelease.hpp"
#include "foundation/host/pressure.hpp"
#include "platform/files.hpp"
#include "remote/servicecall.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Matches the raw activity word exactly. The footers quote `no-process?` and `working?`, but the
// stored words carry no question mark, so callers must pass "no-process" or "working".
size_t count_activity(const std::vector<FeatureRow>& rows, std::string_view word) {
    return static_cast<size_t>(
        std::count_if(rows.begin(), rows.end(), [&](const FeatureRow& r) { return r.activity == word; }));
}

// "working" without a witness that the worktree's sources were written recently.
bool unwitnessed_working(const FeatureRow& r) {
    // A row with no witness at all counts here just like one whose witness is some other kind of
    // liveness; only SourcesWarm clears it. Activities other than "working" are not counted,
    // whatever their witness says.
    return r.activity == "working" &&
           !(r.witness && std::holds_alternative<readiness::Liveness::SourcesWarm>(r.witness->v));
}

// Standalone and gone rows give an empty cell, because ahead and behind counts would mean nothing
// for them. With 3 ahead, 1 behind, empty markers and an unknown landed state the cell reads
// "+3/-1 ?".
std::string counts_cell(const FeatureRow& r, bool with_landed) {
    if (r.standalone || r.gone) return {};
    std::string landed;
    // `landed` has three states. True prints LANDED and a known false prints nothing. Unknown
    // prints a question mark only when commits are ahead, since with none ahead there is nothing
    // whose landing could be in doubt.
    if (with_landed) {
        if (r.landed == true) landed = " LANDED";
        else if (!r.landed && r.ahead > 0) landed = " ?";
    }
    return fmt::format("+{}/-{}{}{}{}", r.ahead, r.behind, dirt_marker(r.dirt), head_marker(r.head_state), landed);
}

// A standalone row is identified by its directory and the others by their branch; a dash keeps the
// column filled when that value is empty.
std::string reference_cell(const FeatureRow& r) {
    const std::string& ref = r.standalone ? r.dir : r.branch;
    return ref.empty() ? "—" : ref;
}

// The literal text before the first wildcard, and whether there was one.
std::pair<std::string_view, bool> literal_prefix(std::string_view glob) {
    const size_t at = glob.find_first_of("*?[");
    return {glob.substr(0, at), at != std::string_view::npos};
}

bool globs_overlap(std::string_view a, std::string_view b) {
    auto [pa, wa] = literal_prefix(a);
    auto [pb, wb] = literal_prefix(b);
    if (wa && wb) return pa.starts_with(pb) || pb.starts_with(pa);
    if (wa) return b.starts_with(pa);
    if (wb) return a.starts_with(pb);
    return a == b;
}

}  // namespace

std::string hms_ms(uint64_t ms) {
    // Each unit is reduced by its own modulus, so whole days drop out: 90,061,000 ms is 25 h 1 min
    // 1 s and prints as 01:01:01.
    return fmt::format("{:02}:{:02}:{:02}", ms / 3'600'000 % 24, ms / 60'000 % 60, ms / 1000 % 60);
}

// A row whose base did not resolve still contributes its time but no base. The UNRESOLVED clause
// therefore appears only when not one row has a base sha; a mix of resolved and unresolved rows
// names just the resolved bases.
std::string stamp_line(const std::vector<Stamp>& stamps) {
    uint64_t as_of = 0;
    std::vector<std::string> bases;
    for (const auto& s : stamps) {
        as_of = std::max(as_of, s.as_of_ms);
        if (!s.base_sha.empty()) bases.push_back(fmt::format("{} @ {}", s.base, s.base_sha));
    }
    // `unique` drops only adjacent repeats, so the sort has to come first. Stamps of main @ a1,
    // dev @ b2 and main @ a1 become "2 DIFFERENT bases: dev @ b2; main @ a1", in the same order on
    // each run.
    std::sort(bases.begin(), bases.end());
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    std::string clause;
    if (bases.empty()) clause = "base UNRESOLVED — no row could be counted against it";
    else if (bases.size() == 1) clause = "base " + bases.front();
    else clause = fmt::format("{} DIFFERENT bases: {}", bases.size(), fmt::join(bases, "; "));
    return fmt::format("  as of {} UTC, {}", hms_ms(as_of), clause);
}

// Lines are collected in a vector and joined at the end, so the result has no final newline and
// the caller adds it. An empty list returns one sentence before any footer, which also keeps
// `stamp_line` from being asked about zero rows.
std::string render_feature_list_on(std::string_view lead, const std::vector<FeatureRow>& rows, const BoxGates& gates,
                                   bool fences) {
    if (rows.empty()) return fmt::format("No feature children for lead {}.", lead);
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Features under lead {}:\n", lead));
    for (const auto& r : rows) {
        const std::string& label = r.feature.empty() ? r.title : r.feature;
        std::string gating;
        // An empty `gate_slot` is the sign that no gate is held; the holder count further down
        // uses the same test, so the marks in the table and the number in the footer agree.
        if (!r.gate_slot.empty()) gating = fmt::format("   ⏳ GATING ({}, pid {})", r.gate_slot, r.gate_pid);
        lines.push_back(fmt::format("  {:<26}  {:<16} {:<28} {:<14} {}{}", r.id, r.state(), reference_cell(r),
                                    counts_cell(r, true), utf8_prefix(label, 56), gating));
        // The detail line is optional and sits directly under its row; `fences` is passed through
        // to decide what it contains.
        if (auto detail = r.detail_line(fences)) lines.push_back(*detail);
    }
    const size_t n = rows.size();
    const size_t holding =
        std::count_if(rows.begin(), rows.end(), [](const FeatureRow& r) { return !r.gate_slot.empty(); });
    lines.push_back(fmt::format(
        "\n  {} of {} holding a gate token on THIS machine (a child on another box holds its own lease).", holding, n));
    lines.push_back(fmt::format("  {}", gates.sentence()));
    std::vector<Stamp> stamps;
    for (const auto& r : rows) stamps.push_back({r.as_of_ms, r.base, r.base_sha});
    lines.push_back(stamp_line(stamps));
    // This and the next two footers appear only when their count is above zero. They qualify rows
    // already in the table and remove none, so the row total `n` is the denominator in all three.
    if (size_t k = count_activity(rows, "unknown"))
        lines.push_back(fmt::format("  ⚠ {} of {} could NOT be read — `cannot tell` is neither working nor idle. The git "
                                    "columns above are still real.",
                                    k, n));
    if (size_t k = count_activity(rows, "no-process"))
        lines.push_back(fmt::format(
            "  ⚠ {} of {} read `no-process?` — the daemon LISTS the session but reported no turn clock for it. That is "
            "NOT the same claim as `the agent is gone`: measured 2026-10-11, a child reading `no-process` was ALREADY "
            "MID-TURN ninety seconds later. Before restart/merge/archive, get the second witness — `tarn session send "
            "<id> \"<ask>\"` says `ALREADY MID-TURN` when a turn is in flight.",
            k, n));
    if (size_t k = std::count_if(rows.begin(), rows.end(), unwitnessed_working))
        lines.push_back(fmt::format(
            "  ⚠ {} of {} read `working?` — the daemon has the session resident with a turn queued, but NOTHING IN ITS "
            "WORKTREE WAS WRITTEN RECENTLY, so this plane cannot tell a turn in flight from one that cannot proceed. "
            "The two have opposite remedies, so get the witness for the one you care about: `tarn session send <id> "
            "\"<ask>\"` answers `ALREADY MID-TURN` iff a turn EXISTS; `ps -o stat= -p <pid>` says whether it can "
            "PROCEED — `T` is stopped and recovers with `kill -CONT`, `S`/`R` is blocked in a syscall and does not. "
            "Neither is read here: a mesh round trip would make this column lie about a child on a SLEEPING_WAKEABLE "
            "box, and `ps` is a `fork`, which costs ~40 s on the box where this question gets asked (CLAUDE.md #0397).",
            k, n));
    lines.emplace_back("  Review a finished feature with: tarn feature merge <id>");
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Builds an object, never an array, so that a consumer iterating over children cannot take a
// failure for an empty list. `reason` is the short word for programs and `detail` the sentence for
// people.
std::string json_error_envelope(std::string_view reason, std::string_view detail) {
    Json j = Json::object();
    j["ok"] = false;
    j["reason"] = std::string(reason);
    j["error"] = std::string(detail);
    j["note"] = "NOT a child list. A complete answer is a top-level JSON array; anything else means ask again.";
    try {
        return json_pretty(j);
    } catch (...) {
        // Serialising the full body can throw, and the detail is arbitrary error text, so the
        // fallback leaves out both detail and note. `json_compact` supplies the quotes around the
        // reason, which is why the format string has none; the doubled braces are fmt's escape for
        // single ones.
        return fmt::format("{{\"ok\":false,\"reason\":{}}}", json_compact(Json(std::string(reason))));
    }
}

// Machines that failed to answer and machines not waited for stay apart, in the error sentence and
// under separate keys, because only the second kind may still answer if given longer. Callers must
// pass at least one non-empty gap list; with both empty the object would still say "incomplete"
// but with an empty error.
Json json_partial_list(const std::vector<Json>& rows, const std::vector<remote::RosterEntry>& unreachable,
                       const std::vector<remote::RosterEntry>& not_measured) {
    std::vector<std::string> sentences;
    if (!unreachable.empty())
        sentences.push_back(fmt::format("{} machine(s) did not answer listSessions: {}. Children on them are MISSING "
                                        "from this answer.",
                                        unreachable.size(), machines_text(unreachable)));
    if (!not_measured.empty())
        sentences.push_back(fmt::format("{} remote machine(s) NOT MEASURED (the {}s first-answer budget elapsed): {}. "
                                        "Children there are UNMEASURED, which is NOT the same as absent.",
                                        not_measured.size(), REMOTE_FIRST_ANSWER_BUDGET.count() / 1000,
                                        machines_text(not_measured)));
    auto gaps = [](const std::vector<remote::RosterEntry>& list) {
        Json a = Json::array();
        // The roster entry is taken apart as a pair of machine and presence, and both are written
        // out by name. An empty gap list becomes an empty array, so both keys are present in each
        // partial answer.
        for (const auto& [machine, presence] : list) {
            Json o = Json::object();
            o["machine"] = machine;
            o["presence"] = presence;
            a.push_back(std::move(o));
        }
        return a;
    };
    Json j = Json::object();
    j["ok"] = false;
    j["reason"] = "incomplete";
    j["error"] = fmt::format("{}", fmt::join(sentences, " "));
    j["note"] = "PARTIAL child list. `children` holds only the children on machines that ANSWERED; a COMPLETE answer "
                "is a top-level JSON array, never this object.";
    j["children"] = Json(rows);
    j["unreachable"] = gaps(unreachable);
    j["notMeasured"] = gaps(not_measured);
    return j;
}

// The budget arrives in whole seconds; callers divide the millisecond constant by 1000 first. The
// text has no final newline, which they add when printing.
std::optional<std::string> not_measured_note(const std::vector<remote::RosterEntry>& not_measured, uint64_t budget_secs) {
    if (not_measured.empty()) return std::nullopt;
    return fmt::format(
        "⚠ {} remote machine(s) NOT MEASURED after {}s: {} — any crew child there is UNMEASURED. That is NOT the same "
        "as absent: this says nothing about whether it exists or what it is doing, and nothing was tombstoned on it. "
        "The rows below are complete for THIS machine. To wait the full per-machine budget instead, run `tarn session "
        "list`.",
        not_measured.size(), budget_secs, machines_text(not_measured));
}

namespace cohabit {

// Tests each armed child from the strongest claim to the weakest and records at most one reason
// for it. Children no longer standing and children that are themselves in `mine` are dropped
// first, otherwise a listed child would be reported as its own neighbour.
std::vector<Neighbour> neighbours_of(const std::vector<guard::ArmedChild>& armed, const std::vector<Mine>& mine) {
    std::vector<Neighbour> out;
    for (const auto& child : armed) {
        if (!guard::still_standing(child)) continue;
        if (std::any_of(mine.begin(), mine.end(), [&](const Mine& m) { return m.id == child.session_id; })) continue;
        // Sharing a worktree outranks fence overlap: a merge removes the whole tree, whatever the
        // fences say. The first listed child in the same tree is the one named.
        auto same = std::find_if(mine.begin(), mine.end(), [&](const Mine& m) { return same_tree(m.worktree, child.worktree); });
        if (same != mine.end()) {
            out.push_back({child, fmt::format("stands in {} — the SAME worktree as your {}", child.worktree, same->id)});
            continue;
        }
        // An empty area list means the child may write anywhere, so it is reported without looking
        // at `mine`. With an empty `mine` this branch would still fire, which is why `list_body`
        // calls this function only when it has rows.
        if (child.areas.empty()) {
            out.push_back({child, "is fenced to ANY PATH, so it overlaps every fence you gave your children"});
            continue;
        }
        std::vector<std::string> pairs;
        for (const auto& m : mine)
            for (const auto& g : m.areas)
                for (const auto& theirs : child.areas)
                    if (globs_overlap(g, theirs)) pairs.push_back(fmt::format("{} (your {}) vs {}", g, m.id, theirs));
        if (pairs.empty()) continue;
        // The same pair can turn up more than once when an area list repeats a glob. Sorting makes
        // the repeats adjacent for `unique` and fixes which pairs are shown first.
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        // At most three pairs are spelled out and the rest are counted: five distinct pairs print
        // three and then " (+2 more)". The count is taken after duplicates are gone, so it refers
        // to distinct pairs.
        const size_t shown = std::min<size_t>(pairs.size(), 3);
        std::string more;
        if (pairs.size() > 3) more = fmt::format(" (+{} more)", pairs.size() - 3);
        out.push_back({child, fmt::format("shares fence ground: {}{}",
                                          fmt::join(pairs.begin(), pairs.begin() + static_cast<long>(shown), "; "), more)});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Neighbour& a, const Neighbour& b) { return a.child.session_id < b.child.session_id; });
    return out;
}

}  // namespace cohabit

// Begins with a newline to set the block off from the table, and ends with one so that the
// hidden-children line can follow directly.
std::string neighbours_block(const std::vector<cohabit::Neighbour>& neighbours) {
    if (neighbours.empty()) return {};
    std::string out = fmt::format(
        "\n  ⚠ {} crew child(ren) NOT yours share ground with the rows above (box-wide, from the fence store):\n",
        neighbours.size());
    for (const auto& n : neighbours) out += fmt::format("     {}  {}\n", n.child.session_id, n.why);
    out += "     A merge RESETS the branch and REMOVES the tree. Before merging a row above, ask the holder:  tarn "
           "session send <id> \"...\"\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// The survey both verbs start from.

namespace {

// Owns everything the verbs need after the survey. They keep references and row pointers into
// `sessions` across their awaits, so the Survey must outlive the loops and its session lists must
// not be changed meanwhile.
struct Survey {
    std::string lead_id, lead_dir;
    std::vector<remote::RosterEntry> machines;
    LocalFirstSessions sessions;
    remote::CredsAndWs cw;
};

// Steps 1 to 3 of both verbs: the lead, the roster, the lead's own row and every machine's sessions.
asio::awaitable<Result<Survey>> survey(std::optional<std::string> lead_flag, bool json) {
    auto lead = require_lead(lead_flag);
    if (!lead) co_return std::unexpected(lead.error());
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return std::unexpected(cw.error());
    auto roster = co_await roster_for_supervision(cw->creds, cw->workspace, json);
    if (!roster) co_return std::unexpected(roster.error());
    auto found = co_await resolve_session_local_first(cw->creds, cw->workspace, roster->split, roster->machines, *lead);
    if (!found) co_return std::unexpected(found.error());
    Survey s;
    const Json& row = found->second;
    // The id in the session row wins over the one passed in, and children are matched against this
    // value later. The passed id is used only when the row carries none.
    s.lead_id = json_str(row, "sessionId").value_or(*lead);
    const Json meta = session_meta(row);
    // Prefers the path in the session's metadata, then the row's directory, then an empty string.
    // Empty is a valid result: the list verb then skips the fence store, and the merge check has
    // no fallback root.
    s.lead_dir = json_str(meta, "path").value_or(json_str(row, "directory").value_or(""));
    s.machines = roster->machines;
    s.sessions = co_await sessions_local_first(cw->creds, cw->workspace, roster->split, REMOTE_FIRST_ANSWER_BUDGET);
    // Moved last because the calls above still read the credentials and workspace through `cw`.
    s.cw = std::move(*cw);
    co_return s;
}

// One machine's children as rows (computed on the blocking pool), with the activity one
// `sessionsActivity` call reports for all of them; a failed call is handed to `unread` and leaves
// every row "unknown".
asio::awaitable<std::vector<FeatureRow>> rows_of_machine(const remote::CredsAndWs& cw, const std::string& machine,
                                                         const std::function<std::vector<FeatureRow>()>& compute,
                                                         const std::function<void(std::string_view, size_t)>& unread,
                                                         GitAsk& ask) {
    std::vector<FeatureRow> rows = co_await run_blocking([&] {
        GitAsk::Use use(ask);
        return compute();
    });
    Json ids = Json::array();
    for (const auto& r : rows) ids.push_back(r.id);
    Json args = Json::array();
    // The id array is wrapped in the argument array as a single parameter: two children are sent
    // as [["a","b"]], not as two separate arguments.
    args.push_back(std::move(ids));
    auto answer = co_await remote::call_service(cw.creds, cw.workspace, machine, "sessionsActivity", std::move(args));
    if (!answer) unread(answer.error().message, rows.size());
    // A failed call, or an answer that is not an object, turns into an empty object. The fold
    // below then runs the same way for all rows, and the git columns already computed are kept.
    const Json activity = answer && answer->is_object() ? std::move(*answer) : Json::object();
    // The witness is a scan of the worktree, bought only for rows that claim "working".
    auto fold = [&]() {
        GitAsk::Use use(ask);
        for (auto& r : rows) {
            auto [word, idle] = activity_of(activity, r.id);
            r.activity = std::move(word);
            r.idle_ms = idle;
            // Has to follow the assignment of `activity`, which decides whether a scan is made. A
            // row without a directory gets no witness, so if it claims "working" it is counted
            // among the unwitnessed.
            r.witness = r.dir.empty() ? std::nullopt : readiness::witness_for(r.activity, r.dir);
        }
    };
    co_await run_blocking(fold);
    co_return rows;
}

// Gives the directory whose fence store is used. If no project root is found above the worktree,
// the directory itself serves; an empty input gives an empty path, which callers read as "no fence
// store".
fs::path root_above(const std::string& dir) {
    if (dir.empty()) return {};
    auto root = gitmerge::project_root_from_worktree(dir);
    if (root && !root->empty()) return *root;
    return dir;
}

// Takes the options by reference, which holds because `feature_list` keeps its own copy in its
// coroutine frame until this one finishes. Under `--json` the gap warnings are not printed, since
// the partial object reports the same machines.
asio::awaitable<Result<void>> list_body(const ListOpts& o) {
    auto s = co_await survey(o.lead, o.json);
    if (!s) co_return std::unexpected(s.error());
    const auto& unreachable = s->sessions.unreachable;
    const auto& not_measured = s->sessions.not_measured;
    if (!o.json) {
        if (!unreachable.empty())
            plat::print_err(fmt::format("⚠ {} machine(s) did not answer: {} — any children on them are MISSING below.\n",
                                  unreachable.size(), machines_text(unreachable)));
        if (auto note = not_measured_note(not_measured, REMOTE_FIRST_ANSWER_BUDGET.count() / 1000))
            plat::print_err(*note + "\n");
    }

    const fs::path fence_root = root_above(s->lead_dir);
    // Every row's git questions go through this one ask, so a tree or a base is read once.
    GitAsk ask;
    const auto unanswered = s->sessions.unanswered();
    const size_t machine_count = s->machines.size();
    const bool quiet = o.json;
    const auto& by_machine = s->sessions.by_machine;
    struct Stores {
        std::vector<GateHolder> holders;
        std::vector<guard::ArmedChild> armed;
    };
    // The order matters: take a snapshot of the armed children, reconcile it with the membership,
    // arm the unarmed ones, then read the store again. Rows and neighbours use the second reading,
    // so they see what these steps changed. Gate holders are read first and returned even when
    // there is no fence root.
    auto read_stores = [&]() {
        GitAsk::Use use(ask);
        Stores st;
        st.holders = gate_holders(gate_slots_dir());
        if (fence_root.empty()) return st;
        const auto before = guard::armed(fence_root);
        // The machines that gave no answer go into the membership reading too, so a child missing
        // from the session lists can be told apart from one whose machine was silent.
        const MembershipRead m = membership_from(machine_count, by_machine, unanswered);
        reconcile_fences(fence_root, before, m.membership, quiet);
        // Named, then armed from the record: a child whose start died before its guard.
        for (const auto& [machine, machine_rows] : by_machine)
            for (const Json& row : machine_rows)
                if (is_feature_child_of(row, s->lead_id) && !child_is_archived(row) && unarmed_record(row, before))
                    if (auto armed = arm_if_unarmed(row)) plat::print_err(*armed + "\n");
        st.armed = guard::armed(fence_root);
        return st;
    };
    const Stores stores = co_await run_blocking(read_stores);

    std::vector<FeatureRow> rows;
    size_t total = 0;
    for (const auto& [machine, machine_rows] : by_machine) {
        // Holds pointers into the survey's rows rather than copies. `total` counts archived
        // children as well, which is what the hidden count is later derived from.
        std::vector<const Json*> kids;
        for (const Json& row : machine_rows)
            if (is_feature_child_of(row, s->lead_id)) {
                ++total;
                if (o.all || !child_is_archived(row)) kids.push_back(&row);
            }
        if (kids.empty()) continue;
        auto compute = [&]() {
            // The result is sized in advance and each call writes only its own index. Row order
            // therefore follows `kids`, whatever order the calls finish in.
            std::vector<FeatureRow> out(kids.size());
            ask.each(kids.size(), [&](size_t i) {
                FeatureRow r = compute_row_full(*kids[i], stores.holders, stores.armed);
                if (!fence_root.empty()) r.overrides = override_record::read_ledger(fence_root, r.id);
                out[i] = std::move(r);
            });
            return out;
        };
        auto unread = [&](std::string_view why, size_t n) {
            if (!o.json)
                plat::print_err(fmt::format("⚠ {} could not answer sessionsActivity ({}) — working/idle reads `cannot tell` "
                                      "for its {} child(ren) below; the git columns are still real.\n",
                                      machine, why, n));
        };
        auto got = co_await rows_of_machine(s->cw, machine, compute, unread, ask);
        for (auto& r : got) rows.push_back(std::move(r));
    }
    // Rows arrive grouped by machine; sorting by id makes the table independent of which machine a
    // child lives on.
    std::stable_sort(rows.begin(), rows.end(), [](const FeatureRow& a, const FeatureRow& b) { return a.id < b.id; });
    // Cannot wrap below zero: each row comes from one entry of `kids`, and each of those was
    // counted in `total`. With 5 children of which 2 are archived this is 2, and under `--all` it
    // is 0.
    const size_t hidden = total - rows.size();

    if (o.json) {
        std::vector<Json> objects;
        for (const auto& r : rows) objects.push_back(r.to_json());
        if (unreachable.empty() && not_measured.empty()) {
            if (auto w = plat::write_standard_output(json_pretty(Json(objects)) + "\n"); !w) co_return w;
            co_return Result<void>{};
        }
        if (auto w = plat::write_standard_output(json_pretty(json_partial_list(objects, unreachable, not_measured)) + "\n");
            !w)
            co_return w;
        // The partial object is already written, yet the command still has to fail. The marker at
        // the front of the message tells `feature_list` not to write an error envelope as a second
        // JSON document.
        co_return failf("{}feature list is INCOMPLETE — {} machine(s) unreachable, {} NOT MEASURED: {}",
                        JSON_BODY_ALREADY_WRITTEN, unreachable.size(), not_measured.size(), machines_text(unanswered));
    }

    // The memory probe and the gate reading run on the blocking pool, only for the text answer. If
    // the current directory cannot be read, "." stands in, so that the listing does not fail over
    // its header line.
    auto box_text = [&]() {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) cwd = ".";
        const std::string line = pressure_verdict_line(memory_pressure_probe(cwd, home_dir(), uint64_t(unix_now_secs())));
        return std::pair{line, gate::box_gates()};
    };
    const auto [box_line, gates] = co_await run_blocking(box_text);
    std::string out = fmt::format("  box: {}\n\n", box_line);
    out += render_feature_list_on(s->lead_id, rows, gates, o.fences) + "\n";
    std::vector<cohabit::Mine> mine;
    // A row without a recorded area becomes an empty list. Such a child adds no glob pairs, though
    // it is still compared by worktree.
    for (const auto& r : rows) mine.push_back({r.id, r.dir, r.area.value_or(std::vector<std::string>{})});
    // With no rows there is no ground of ours to share.
    if (!rows.empty()) out += neighbours_block(cohabit::neighbours_of(stores.armed, mine));
    if (hidden > 0)
        out += fmt::format("  ({} archived {} hidden — `tarn feature list --all` shows them)\n", hidden,
                           hidden == 1 ? "child" : "children");
    co_return plat::write_standard_output(out);
}

}  // namespace

// Passes success through and sorts errors into two kinds. A marked message means the JSON body is
// already out, so only the marker is stripped. Any other error under `--json` gets the "failed"
// envelope here. The result of that write is ignored because the original error is the one to
// return.
asio::awaitable<Result<void>> feature_list(ListOpts o) {
    auto r = co_await list_body(o);
    if (r) co_return r;
    std::string message = r.error().message;
    if (message.starts_with(JSON_BODY_ALREADY_WRITTEN)) co_return fail(message.substr(JSON_BODY_ALREADY_WRITTEN.size()));
    if (o.json) (void)plat::write_standard_output(json_error_envelope("failed", message) + "\n");
    co_return std::unexpected(r.error());
}

// ---------------------------------------------------------------------------------------------
// `feature check --all`.

Json CheckRow::to_json() const {
    // Copies the shared fields out of the row's own JSON under the same names, so a key renamed in
    // `FeatureRow::to_json` must be renamed here as well. Only the fields that differ for this
    // verb are set by hand.
    const Json full = row.to_json();
    Json j = Json::object();
    auto take = [&](std::initializer_list<const char*> keys) {
        for (const char* k : keys) j[k] = full[k];
    };
    take({"id", "branch", "base", "standalone"});
    j["worktreeGone"] = row.gone;
    take({"ahead", "behind", "dirty", "dirtyState", "dirtyWhy"});
    j["feature"] = row.feature.empty() ? row.title : row.feature;
    take({"activity", "idleMs"});
    // Three-valued: null when no prediction was made, true when mergeable, false when blocked. A
    // consumer must not read null as false. `blocker` carries the full reason and is null in the
    // other two cases.
    j["mergeable"] = merge.kind == MergeState::Kind::NotEvaluated ? Json(nullptr)
                                                                  : Json(merge.kind == MergeState::Kind::Mergeable);
    j["blocker"] = merge.kind == MergeState::Kind::Blocked ? Json(merge.reason) : Json(nullptr);
    take({"dir", "worktree", "gone", "name", "brief", "area", "shared", "forceOverrides", "landed", "aheadIsBySha",
          "oracle", "baseSha", "asOf", "asOfMs"});
    return j;
}

// The key depends on activity, idle time and merge state, so all three must be filled in first.
// Rows with equal keys keep the order they had.
void sort_check_rows(std::vector<CheckRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const CheckRow& a, const CheckRow& b) {
        return check_sort_key(a.row.activity, a.row.idle_ms, a.merge) <
               check_sort_key(b.row.activity, b.row.idle_ms, b.merge);
    });
}

// Builds the table and the tallies in one pass. Each comparison adds 0 or 1, and the categories
// may overlap: a working row without a warm-sources witness adds to both `working` and
// `unwitnessed`.
std::string render_check_all(std::string_view lead, const std::vector<CheckRow>& rows) {
    if (rows.empty()) return fmt::format("No feature children for lead {}.", lead);
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} child(ren) of lead {} — working/idle from the daemon's own activity answer, not "
                                "from \"a process exists\":\n",
                                rows.size(), lead));
    std::vector<Stamp> stamps;
    size_t working = 0, unknown = 0, no_process = 0, unwitnessed = 0, waiting = 0;
    for (const auto& c : rows) {
        const FeatureRow& r = c.row;
        std::string merge;
        switch (c.merge.kind) {
        case MergeState::Kind::NotEvaluated:
            // Standalone is tested before gone, so a row that is both shows a dash. "not
            // evaluated" is left for rows that had no usable branch, directory or root to probe.
            merge = r.standalone ? "—" : r.gone ? "worktree gone" : "not evaluated";
            break;
        case MergeState::Kind::Mergeable: merge = "MERGEABLE"; break;
        // Cut to 38 to hold the column; the JSON answer keeps the whole reason.
        case MergeState::Kind::Blocked: merge = fmt::format("blocked: {}", utf8_prefix(c.merge.reason, 38)); break;
        }
        const std::string& label = r.feature.empty() ? r.title : r.feature;
        lines.push_back(fmt::format("  {:<26}  {:<14} {:<12} {:<26} {}", r.id,
                                    readiness::activity_word(r.activity, r.idle_ms, r.witness), counts_cell(r, false),
                                    merge, utf8_prefix(label, 40)));
        stamps.push_back({r.as_of_ms, r.base, r.base_sha});
        working += r.activity == "working";
        unknown += r.activity == "unknown";
        no_process += r.activity == "no-process";
        unwitnessed += unwitnessed_working(r);
        // Needs the activity and the prediction together, so a mergeable child that is still
        // working is not counted as waiting for the lead.
        waiting += needs_the_lead(r.activity, c.merge);
    }
    lines.emplace_back("");
    lines.push_back(stamp_line(stamps));
    lines.push_back(fmt::format("  {} working, {} not working, {} waiting on YOU (idle AND mergeable).", working,
                                rows.size() - working, waiting));
    if (unknown)
        lines.push_back(fmt::format("  ⚠ {} child(ren) could NOT be read — counted in neither number above. `tarn "
                                    "feature check <id>` asks one directly.",
                                    unknown));
    if (no_process)
        lines.push_back(fmt::format(
            "  ⚠ {} read `no-process?` — the daemon LISTS the session and reported no turn clock. NOT the same claim "
            "as `the agent is gone`: measured 2026-10-11, a child reading `no-process` was ALREADY MID-TURN ninety "
            "seconds later. `tarn session send <id> \"<ask>\"` is the second witness — it answers `ALREADY MID-TURN` "
            "when a turn is in flight.",
            no_process));
    if (unwitnessed)
        lines.push_back(fmt::format(
            "  ⚠ {} read `working?` — resident with a turn queued, but NOTHING WRITTEN in the worktree recently, so "
            "this plane cannot tell a turn in flight from one that cannot proceed. `tarn session send <id> \"<ask>\"` "
            "answers `ALREADY MID-TURN` iff a turn EXISTS; `ps -o stat= -p <pid>` says whether it can PROCEED — `T` is "
            "stopped and recovers with `kill -CONT`, `S`/`R` is blocked in a syscall and does not.",
            unwitnessed));
    if (waiting) lines.emplace_back("  Merge one with: tarn feature merge <id>");
    lines.emplace_back("  (nothing was merged, nothing was written, and no child was woken)");
    return fmt::format("{}", fmt::join(lines, "\n"));
}

namespace {

using Probes = std::vector<std::pair<size_t, mergeability::MergeProbe>>;
using ProbeResults = std::vector<std::pair<size_t, std::optional<std::string>>>;

// Rows that are not standalone, not gone, and have a branch and a directory, each with the root
// above its worktree, else the lead's directory; rows with neither get no probe.
Probes check_probes(const std::vector<CheckRow>& rows, const std::string& lead_dir) {
    Probes out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const FeatureRow& r = rows[i].row;
        if (r.standalone || r.gone || r.branch.empty() || r.dir.empty()) continue;
        std::string root;
        // Unlike `root_above`, this falls back to the lead's directory and not to the worktree
        // itself.
        if (auto above = gitmerge::project_root_from_worktree(r.dir); above && !above->empty()) root = *above;
        else root = lead_dir;
        if (root.empty()) continue;
        out.push_back({i, {root, r.branch, r.dir, r.base}});
    }
    return out;
}

// Every prediction in one task on the blocking pool; a task that throws could not be joined.
asio::awaitable<Result<ProbeResults>> run_check_probes(Probes probes, GitAsk& ask) {
    auto batch = [&]() {
        ProbeResults out(probes.size());
        // The probe function works on lists, so each call passes a list of one and takes the front
        // of the answer. A value is the reason the merge is blocked; an empty optional means
        // nothing blocks it.
        ask.each(probes.size(), [&](size_t i) { out[i] = mergeability::mergeability_probe_task({probes[i]}).front(); });
        return out;
    };
    try {
        co_return co_await run_blocking(batch);
    } catch (const std::exception& e) {
        co_return failf("{}", e.what());
    }
}

}  // namespace

// Reads the same survey as the list verb but is stricter under `--json`: one silent machine ends
// the command with an envelope and no children, where the list verb would give a partial list. The
// text form warns and carries on. It does not touch the fence store.
asio::awaitable<Result<void>> feature_check_all(std::optional<std::string> lead, bool json) {
    auto s = co_await survey(lead, json);
    if (!s) co_return std::unexpected(s.error());
    const auto& unreachable = s->sessions.unreachable;
    const auto& not_measured = s->sessions.not_measured;
    if (!unreachable.empty()) {
        const std::string who = machines_text(unreachable);
        if (json) {
            (void)plat::write_standard_output(
                json_error_envelope("incomplete", fmt::format("{} machine(s) did not answer listSessions: {}. Children "
                                                              "on them are MISSING.",
                                                              unreachable.size(), who)) +
                "\n");
            // This error carries no marker, since `feature_list`, the function that strips it, is
            // not on this path. The unreachable case is tested first, so when both kinds of gap
            // exist the JSON answer names only the unreachable machines.
            co_return failf("feature check --all is INCOMPLETE — {} machine(s) unreachable: {}", unreachable.size(), who);
        }
        plat::print_err(fmt::format("⚠ {} machine(s) did not answer: {} — any children on them are MISSING below.\n",
                              unreachable.size(), who));
    }
    if (!not_measured.empty()) {
        const std::string who = machines_text(not_measured);
        if (json) {
            (void)plat::write_standard_output(
                json_error_envelope("incomplete",
                                    fmt::format("{} remote machine(s) NOT MEASURED (the {}s first-answer budget "
                                                "elapsed): {}. Children there are UNMEASURED, which is NOT the same as "
                                                "absent.",
                                                not_measured.size(), REMOTE_FIRST_ANSWER_BUDGET.count() / 1000, who)) +
                "\n");
            co_return failf("feature check --all is INCOMPLETE — {} machine(s) NOT MEASURED: {}", not_measured.size(), who);
        }
        if (auto note = not_measured_note(not_measured, REMOTE_FIRST_ANSWER_BUDGET.count() / 1000))
            plat::print_err(*note + "\n");
    }

    // The rows and the predictions share one ask: the trees, the base and the refs are read once.
    GitAsk ask;
    std::vector<CheckRow> rows;
    for (const auto& [machine, machine_rows] : s->sessions.by_machine) {
        std::vector<const Json*> kids;
        // Archived children are left out without being counted, as this verb has neither an
        // `--all` option for them nor a hidden line.
        for (const Json& row : machine_rows)
            if (is_feature_child_of(row, s->lead_id) && !child_is_archived(row)) kids.push_back(&row);
        if (kids.empty()) continue;
        auto compute = [&]() {
            std::vector<FeatureRow> out(kids.size());
            ask.each(kids.size(), [&](size_t i) { out[i] = compute_row(*kids[i]); });
            return out;
        };
        auto unread = [&](std::string_view why, size_t n) {
            // Printed under `--json` too. It goes to standard error, so the document on standard
            // output stays whole.
            plat::print_err(fmt::format("⚠ {} could not answer sessionsActivity ({}) — working/idle is UNKNOWN for its {} "
                                  "child(ren) below; the git columns are still real.\n",
                                  machine, why, n));
        };
        auto got = co_await rows_of_machine(s->cw, machine, compute, unread, ask);
        for (auto& r : got) rows.push_back({std::move(r), {}});
    }

    auto probes = check_probes(rows, s->lead_dir);
    auto results = co_await run_check_probes(std::move(probes), ask);
    // One failure of the pass ends the whole command instead of showing rows without predictions,
    // which would look like children that could not be evaluated.
    if (!results) co_return fail(fmt::format("the mergeability pass could not run: {}", results.error().message));
    // Writes each result back through its index. Rows that had no probe keep the default merge
    // state they were created with.
    for (auto& [index, blocker] : *results) {
        if (blocker) rows[index].merge = {MergeState::Kind::Blocked, std::move(*blocker)};
        else rows[index].merge = {MergeState::Kind::Mergeable, {}};
    }
    // Has to come after the loop above, both because the sort key reads `merge` and because the
    // indices refer to the unsorted order.
    sort_check_rows(rows);

    if (json) {
        // Starts as an explicit array, so a lead without children still produces an empty array
        // and not null.
        Json array = Json::array();
        for (const auto& c : rows) array.push_back(c.to_json());
        co_return plat::write_standard_output(json_pretty(array) + "\n");
    }
    co_return plat::write_standard_output(render_check_all(s->lead_id, rows) + "\n");
}

}  // namespace tarn::crew
