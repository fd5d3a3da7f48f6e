/*
 * Turns gate roster rows into the sentences, counts and landing answers the crew prints or acts
 * on. One path counts rows into totals and words them. Another asks git, for each running gate,
 * whether the commit it judges already contains the branch about to land. The remaining helpers
 * read the cap, filter rows by worktree and sort failed names into buckets. Each answer rests on
 * rows read at one moment, so a gate that starts or ends afterwards is not reflected in it.
 */
#include "crew/gates/boxgates.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "foundation/host/gatelease.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;
using ::tarn::gate::GateLoad;
using ::tarn::gate::RosterRow;
using ::tarn::gate::RosterState;

namespace {

// Returns a view into the argument, so the caller's text must outlive it. The size test keeps a
// lone "/" whole: " /w/a// " becomes "/w/a", while "//" becomes "/".
std::string_view trailing_slashes_trimmed(std::string_view p) {
    p = trim(p);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

bool same_worktree_text(std::string_view a, std::string_view b) {
    a = trim(a);
    b = trim(b);
    // A blank path matches nothing, not even another blank one, so a gate that recorded no
    // worktree is never taken for the caller's own.
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    std::error_code e1, e2;
    // Resolving both paths lets a symlinked spelling match the real one. It needs both paths to
    // exist; if either fails to resolve, the trees count as different.
    const fs::path ca = fs::canonical(fs::path(a), e1), cb = fs::canonical(fs::path(b), e2);
    return !e1 && !e2 && ca == cb;
}

}  // namespace

std::string BoxGates::sentence() const {
    std::string s = fmt::format("{} gate(s) compiling and {} queued ON THIS BOX, across every lead", compiling, queued);
    if (uncounted != 0)
        s += fmt::format("; ⚠ {} compiling UNCOUNTED (took no token, so the cap does not see it)", uncounted);
    if (orphaned != 0) s += fmt::format("; ⚠ {} orphaned cargo still running with no gate behind it", orphaned);
    // Idle is claimed only when all four counters are zero, since an orphaned build or an
    // uncounted gate still loads the box while the first two read 0.
    if (compiling == 0 && uncounted == 0 && queued == 0 && orphaned == 0) s += " — the gate plane really is idle";
    return s;
}

BoxGates count_box_gates(const std::vector<RosterRow>& rows) {
    BoxGates b;
    for (const RosterRow& r : rows) {
        switch (::tarn::gate::roster_row_kind(r)) {
        case GateLoad::Running: ++b.compiling; break;
        case GateLoad::Uncounted: ++b.uncounted; break;
        case GateLoad::Queued: ++b.queued; break;
        // A stale row adds to none of the load counters, but the orphan test after the switch
        // still applies to it, so it can raise `orphaned`.
        case GateLoad::Stale: break;
        }
        // A row knows at most the one compiler process its gate left behind.
        if (r.orphanedChild) ++b.orphaned;
    }
    return b;
}

Ceiling ceiling_of(std::optional<uint64_t> cap) {
    // An absent reading must be told apart from a declared 0 before the value is used: 0 means no
    // lease at all, absent means not known. A cap of 3 gives Many{3}, worded as "admits 3 gates at
    // a time".
    if (!cap) return {Ceiling::Unreadable{}};
    if (*cap == 0) return {Ceiling::Off{}};
    if (*cap == 1) return {Ceiling::One{}};
    return {Ceiling::Many{*cap}};
}

Ceiling box_ceiling() { return ceiling_of(::tarn::gate::gate_cap_read(::tarn::gate::gate_cap_file())); }

std::string ceiling_sentence(const Ceiling& c) {
    if (std::holds_alternative<Ceiling::One>(c.v)) return "this box admits ONE gate at a time";
    if (auto* m = std::get_if<Ceiling::Many>(&c.v)) return fmt::format("this box admits {} gates at a time", m->n);
    if (std::holds_alternative<Ceiling::Off>(c.v))
        return "this box's ceiling declares 0, so the gate lease is OFF — your gate takes no token and queues behind "
               "nothing, but nothing is bounding concurrency either, so it will compile ALONGSIDE your lead's rather "
               "than after it";
    // Reached for Unreadable by elimination, so an alternative added to the variant without its
    // own test above would be worded as unreadable.
    return "the box ceiling could NOT be read (the ceiling file is absent or declares no number), so this is the "
           "conservative answer and NOT a measurement — the lease plane's own fallback at that moment is a width of "
           "2, and this says the opposite deliberately, because a brief that wrongly spends the only slot costs a "
           "displaced landing train while a brief that wrongly withholds it costs your lead one merge";
}

std::string GateRef::describe() const {
    const std::string_view h = trim(head), b = trim(branch), w = trim(worktree), s = trim(session), p = trim(phase);
    std::string extra;
    if (!s.empty()) extra += fmt::format(", session {}", s);
    // The age is in seconds, with the seconds part padded to two digits: 125 gives "2m05s in". A
    // gate with no recorded age leaves the part out rather than showing zero.
    if (age) extra += fmt::format(", {}m{:02}s in", *age / 60, *age % 60);
    if (!p.empty()) extra += fmt::format(", {}", p);
    return fmt::format("{} on `{}` (pid {}{}) in {}", h.empty() ? std::string("<no head recorded>") : std::string(h.substr(0, 12)),
                       b.empty() ? std::string_view("<detached>") : b, pid, extra,
                       w.empty() ? std::string_view("<unknown tree>") : w);
}

UnderGateReading land_train_check(const fs::path& registry, const fs::path& slots, const fs::path& project_root,
                                  std::string_view branch, std::string_view worktree) {
    UnderGateReading out;
    // `--end-of-options` stops a branch name that begins with a dash from being read as a git
    // option. When the name does not resolve, both lists come back empty and `refuses()` is false.
    auto tip_r = gitmerge::git(project_root, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(branch)});
    if (!tip_r || trim(*tip_r).empty()) return out;
    const std::string tip(trim(*tip_r));
    const auto rows = ::tarn::gate::gate_roster_rows(registry, slots, static_cast<uint64_t>(unix_now_secs()));
    const auto self = static_cast<int32_t>(::getpid());
    for (const RosterRow& r : rows) {
        if (r.state != RosterState::Running || r.pid == self) continue;
        GateRef g{r.ageSecs, r.head, r.branch, r.worktree, r.session, r.phase, static_cast<uint32_t>(r.pid)};
        // A copy, not a view, because `g` is moved into a result list further down while the head
        // is still needed for the git questions.
        const std::string head(trim(g.head));
        if (head.empty()) {
            out.unanswerable.push_back(std::move(g));
            continue;
        }
        // Git treats a commit as its own ancestor, so without this test a gate judging exactly the
        // tip would be reported as containing it.
        if (head == tip) continue;
        // The caller's own tree and, below, the same branch name are exempt before any git call is
        // spent on the gate. The branch test holds even when that gate runs in another worktree.
        if (same_worktree_text(g.worktree, worktree)) continue;
        if (!trim(branch).empty() && trim(branch) == trim(g.branch)) continue;
        // The ancestry question needs the gate's commit in this repository. One that does not
        // resolve here is set aside as unanswerable instead of being read as a no.
        if (!commit_resolves(project_root, head)) {
            out.unanswerable.push_back(std::move(g));
            continue;
        }
        // With history A-B-C-D and tip B, a gate judging D contains the tip and is listed; a gate
        // judging A does not and is dropped. An unknown answer is kept apart, so it does not make
        // `refuses()` true.
        switch (is_ancestor(project_root, tip, head)) {
        case Ancestry::Yes: out.contains.push_back(std::move(g)); break;
        case Ancestry::No: break;
        case Ancestry::Unknown: out.unanswerable.push_back(std::move(g)); break;
        }
    }
    return out;
}

std::vector<RosterRow> same_tree_gate_rows(const std::vector<RosterRow>& rows, std::string_view worktree) {
    std::vector<RosterRow> out;
    // Compared as text only, without resolving links as the land-train check does, so a symlinked
    // spelling of the same tree finds no rows. A blank worktree selects nothing.
    const std::string_view want = trailing_slashes_trimmed(worktree);
    for (const RosterRow& r : rows)
        if (!want.empty() && trailing_slashes_trimmed(r.worktree) == want) out.push_back(r);
    return out;
}

GateFailurePartition gate_failure_partition(const std::vector<std::string>& failed,
                                            const std::vector<std::string>& inherited,
                                            const std::vector<std::string>& recurring,
                                            const std::vector<std::string>& fresh) {
    auto in = [](const std::vector<std::string>& l, const std::string& n) { return std::ranges::find(l, n) != l.end(); };
    GateFailurePartition p;
    // The order of the tests decides a name found in several lists. With failed a, b, c, inherited
    // a, and recurring a, b, the result is a inherited, b recurring, c unclassified. Names that
    // are listed but did not fail are dropped, and a name repeated in `failed` is repeated in its
    // bucket.
    for (const std::string& n : failed) {
        if (in(inherited, n)) p.inherited.push_back(n);
        else if (in(recurring, n)) p.recurring.push_back(n);
        else if (in(fresh, n)) p.fresh.push_back(n);
        else p.unclassified.push_back(n);
    }
    return p;
}

namespace gate {

BoxGates box_gates() {
    // The clock is passed along with the directories, so rows are aged against the moment of this
    // call and nothing is cached between calls.
    return count_box_gates(::tarn::gate::gate_roster_rows(::tarn::gate::gate_registry_dir(), gate_slots_dir(),
                                                          static_cast<uint64_t>(unix_now_secs())));
}

UnderGateReading under_gate_for(const fs::path& project_root, std::string_view branch, std::string_view worktree) {
    return land_train_check(::tarn::gate::gate_registry_dir(), gate_slots_dir(), project_root, branch, worktree);
}

}  // namespace gate

}  // namespace tarn::crew
