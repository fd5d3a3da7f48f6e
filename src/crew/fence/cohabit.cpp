/*
 * Finds still-standing children that share a worktree and words what is said about it. Trees are
 * compared through `tree_key`, so spelling differences in blanks and trailing slashes do not hide
 * a shared one. `parked_in` picks the holders of one tree, and its result is the input of the two
 * refusals; `duplicate_tenancies` groups a whole roster, and its result feeds `tenancy_report`. An
 * empty input gives no text, which callers read as nothing to object to.
 */
#include "crew/fence/cohabit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::crew {

namespace {

// Starts with its own newline, so it can be appended to any text. An empty area list means no
// restriction, and is spelled out so that it does not look like a holder without rights.
std::string holder_line(const guard::ArmedChild& c, size_t indent) {
    const std::string area =
        c.areas.empty() ? std::string("ANY PATH — not partitioned") : fmt::format("area: {}", fmt::join(c.areas, " "));
    return fmt::format("\n{}• {} ({})", std::string(indent, ' '), c.session_id, area);
}

std::string holders_block(const std::vector<guard::ArmedChild>& holders) {
    std::string out;
    for (const auto& h : holders)
        out += holder_line(h, 5) +
               fmt::format("\n       check it with: tarn session send {} \"are you still working?\"", h.session_id);
    return out;
}

// Ends both refusals, because a lead who looks for the named holder in `tarn feature list` may not
// find it there.
constexpr std::string_view kLeadScoped =
    "\n     This child is not in `tarn feature list`, which is LEAD-SCOPED — it was found in the box-wide marker store "
    "(`tarn feature guard`).";

}  // namespace

// A comparison of text alone: ` /w/a/ ` and `/w/a` share the key `/w/a`, but links and `..` are
// not resolved. A path made only of slashes gives the empty key, which counts as no tree.
std::string tree_key(std::string_view worktree) {
    std::string_view t = trim(worktree);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

bool same_tree(std::string_view a, std::string_view b) {
    const std::string ka = tree_key(a);
    // Two blank worktrees have equal keys, yet must not count as one shared tree, hence the test
    // for empty.
    return !ka.empty() && ka == tree_key(b);
}

namespace cohabit {

std::vector<guard::ArmedChild> parked_in(const std::vector<guard::ArmedChild>& roster, std::string_view worktree,
                                         std::string_view grantee) {
    std::vector<guard::ArmedChild> out;
    if (tree_key(worktree).empty()) return out;
    // The grantee is left out because a child already standing in its own tree is no obstacle to
    // its grant.
    for (const auto& c : roster)
        if (guard::still_standing(c) && c.session_id != grantee && same_tree(worktree, c.worktree)) out.push_back(c);
    return out;
}

// `holders` is expected from `parked_in` for the same worktree; no holders means no refusal.
std::optional<std::string> grant_refusal(const std::vector<guard::ArmedChild>& holders, std::string_view worktree) {
    if (holders.empty()) return std::nullopt;
    return fmt::format(
               "refusing to grant {}: a crew child is already standing in it, and two sessions in one worktree SHARE "
               "its git index (#0755 — the #0281 commit-theft mechanism):",
               worktree) +
           holders_block(holders) +
           "\n     A HIBERNATING holder still holds: nothing reaps it, it wakes, and it stages into the index this "
           "grant would share.\n     Give this child its OWN worktree, or end the holder first (`tarn feature reap "
           "<name> --yes`) and grant the tree after it is gone." +
           std::string(kLeadScoped);
}

std::optional<std::string> merge_refusal(const std::vector<guard::ArmedChild>& holders, std::string_view worktree) {
    if (holders.empty()) return std::nullopt;
    return fmt::format("another crew child is standing in {}, which this merge would RESET and remove:", worktree) +
           holders_block(holders) + std::string(kLeadScoped);
}

// Children in `/w/a`, `/w/a/` and `/w/b` form two groups, and the second is dropped for having one
// holder. Children without a worktree are skipped, or they would all fall into one false group.
std::vector<Tenancy> duplicate_tenancies(const std::vector<guard::ArmedChild>& roster) {
    std::vector<Tenancy> groups;
    for (const auto& c : roster) {
        if (!guard::still_standing(c)) continue;
        const std::string key = tree_key(c.worktree);
        if (key.empty()) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Tenancy& t) { return t.worktree == key; });
        if (g == groups.end()) groups.push_back({key, {c}});
        else g->holders.push_back(c);
    }
    // Must wait until the whole roster is grouped, as a second holder can come last.
    std::erase_if(groups, [](const Tenancy& t) { return t.holders.size() < 2; });
    // No two groups share a key, so the tie-break settles the order completely and the report does
    // not vary with roster order between trees.
    std::stable_sort(groups.begin(), groups.end(), [](const Tenancy& a, const Tenancy& b) {
        if (a.holders.size() != b.holders.size()) return a.holders.size() > b.holders.size();
        return a.worktree < b.worktree;
    });
    return groups;
}

std::optional<std::string> tenancy_report(const std::vector<Tenancy>& tenancies) {
    if (tenancies.empty()) return std::nullopt;
    std::string out =
        "worktree(s) carrying MORE THAN ONE live crew fence — those sessions SHARE one git index, so a commit by "
        "either can carry away the other's staged work (#0755, the #0281 mechanism):";
    for (const auto& t : tenancies) {
        out += fmt::format("\n     {} — {} holders", t.worktree, t.holders.size());
        for (const auto& h : t.holders) out += holder_line(h, 7);
    }
    out += "\n     A HIBERNATING holder is still a holder: nothing reaps it, and it stages into the shared index when "
           "it wakes.\n     Give one of them its OWN worktree, or end the holder that is no longer needed (`tarn "
           "feature reap <name> --yes`).";
    return out;
}

}  // namespace cohabit

namespace area::released {

// Informs and does not refuse: one entry per path, with the plain word "released" where a row
// gives no reason.
std::string released_note(const std::vector<ReleasedCollision>& rows) {
    if (rows.empty()) return "";
    std::string out = fmt::format(
        "\n  ℹ {} path(s) are inside a FINISHED child's fence, which no longer binds — granting them anyway:\n",
        rows.size());
    for (const auto& r : rows)
        out += fmt::format("      {}\n        was held by {} — {}\n", r.path, r.holder, r.reason.value_or("released"));
    out += "    Nothing was reaped, archived or deleted: this is a READING of that child's work, and it\n"
           "    reverts by itself the moment that child commits again (#1101).\n";
    return out;
}

}  // namespace area::released
}  // namespace tarn::crew
