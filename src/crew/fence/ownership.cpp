/*
 * Works out which armed children still belong to the crew, tombstones the markers of those that do
 * not, and reports the paths this frees. `reconcile_fences` drives the sequence: `reconcile` takes
 * each child's standing from `owners` and returns the ids it disarmed, and `freed_by_disarming`
 * then lists the paths for each id.
 */
#include "crew/fence/ownership.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/fence/area.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

// Unknown membership also answers false, so a caller must test `members` before reading false as
// having left.
bool Membership::contains(const std::string& id) const {
    return members && std::find(members->begin(), members->end(), id) != members->end();
}

namespace ownership {

std::vector<FenceOwner> owners(const std::vector<guard::ArmedChild>& roster, const Membership& membership) {
    std::vector<FenceOwner> out;
    for (const auto& c : roster) {
        Standing s;
        // A disarmed marker settles the matter whatever the membership says. With membership
        // unknown, only a child marked `gone` is ruled out.
        if (c.disarmed) s = Standing::NotMember;
        else if (membership.members) s = membership.contains(c.session_id) ? Standing::Member : Standing::NotMember;
        else s = c.gone ? Standing::NotMember : Standing::Unknown;
        out.push_back({c.session_id, c.areas, c.disarmed, s});
    }
    return out;
}

std::vector<std::string> reconcile(const fs::path& root, const std::vector<guard::ArmedChild>& roster,
                                   const Membership& membership) {
    std::vector<std::string> freed;
    // Even a child marked `gone` is left alone here, since tombstoning needs a known member list.
    if (!membership.members) return freed;
    const auto standing = owners(roster, membership);
    // `owners` yields one entry per roster row in the same order, so one index serves both lists.
    for (size_t i = 0; i < roster.size(); ++i) {
        if (roster[i].disarmed || standing[i].standing != Standing::NotMember) continue;
        if (guard::tombstone(root, roster[i].session_id)) freed.push_back(roster[i].session_id);
    }
    return freed;
}

}  // namespace ownership

void reconcile_fences(const fs::path& root, const std::vector<guard::ArmedChild>& roster, const Membership& membership,
                      bool quiet) {
    const auto freed = ownership::reconcile(root, roster, membership);
    if (freed.empty() || quiet) return;
    const auto claims = guard::claims(root);
    std::string out = fmt::format(
        "ℹ disarmed {} stale fence(s) — no longer crew members, their areas are free to grant (#0594):\n", freed.size());
    for (const auto& id : freed) {
        // The search always succeeds, because every id in `freed` was taken from this same roster.
        auto c = std::find_if(roster.begin(), roster.end(), [&](const auto& r) { return r.session_id == id; });
        const auto paths = guard::freed_by_disarming(*c, claims);
        if (paths.empty()) out += fmt::format("    {}\n", id);
        else out += fmt::format("    {} — freed: {}\n", id, fmt::join(paths, ", "));
    }
    std::fputs(out.c_str(), stderr);
}

namespace guard {

std::vector<std::string> freed_by_disarming(const ArmedChild& child, const std::vector<Claim>& claims) {
    auto shared = [](const std::string& p) {
        return std::any_of(area::SHARED.begin(), area::SHARED.end(),
                           [&](std::string_view s) { return s == p || area::glob_match(s, p); });
    };
    std::vector<std::string> out;
    for (const auto& a : child.areas)
        if (!shared(a)) out.push_back(a);
    // Only claims are checked for duplicates: areas `a` with claims `a` and `b` give `a, b`.
    for (const auto& c : claims)
        if (c.session_id == child.session_id && !shared(c.path) &&
            std::find(out.begin(), out.end(), c.path) == out.end())
            out.push_back(c.path);
    return out;
}

}  // namespace guard
}  // namespace tarn::crew
