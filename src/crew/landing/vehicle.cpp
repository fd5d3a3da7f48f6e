/*
 * Measures how far a crew's local base branch and its remote-tracking ref have drifted apart, and
 * picks where a merge may run from the answer. base_facts is the entry point: it refreshes and
 * fetches first, then reads the landing rev, drift, ancestry and decision, so the order decides
 * which state of the refs they describe. Within it, vehicle::decide asks cherry_vouch about
 * local-only commits when both sides have moved. A failed fetch is recorded in the facts and does
 * not stop the reading.
 */
#include "crew/landing/vehicle.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

std::string short_base(std::string_view base) {
    // One prefix comes off: "origin/main" gives "main", and a name without it passes through
    // unchanged.
    if (base.starts_with("origin/")) base.remove_prefix(7);
    return std::string(base);
}

std::pair<std::string, std::string> base_ref_pair(std::string_view base) {
    return {fmt::format("refs/heads/{}", base), fmt::format("refs/remotes/origin/{}", base)};
}

std::optional<Drift> base_drift(const fs::path& project_root, std::string_view base) {
    auto [local, remote] = base_ref_pair(base);
    // The remote stands on the left of the range, so git prints its own commits first: an answer
    // of 3 and 1 means the local branch is 3 behind and 1 ahead.
    auto out = gitmerge::git(project_root, {"rev-list", "--count", "--left-right", remote + "..." + local, "--"});
    if (!out) return std::nullopt;
    auto words = split_whitespace(*out);
    if (words.size() != 2) return std::nullopt;
    auto behind = parse_u64_decimal(words[0]), ahead = parse_u64_decimal(words[1]);
    // A count too large for 32 bits is treated as unanswered, because a truncated one could come
    // out as 0 and read as level.
    if (!behind || !ahead || *behind > UINT32_MAX || *ahead > UINT32_MAX) return std::nullopt;
    return Drift{static_cast<uint32_t>(*behind), static_cast<uint32_t>(*ahead)};
}

CherryVouch cherry_vouch(const fs::path& project_root, std::string_view base) {
    auto [local, remote] = base_ref_pair(base);
    auto out = gitmerge::git(project_root, {"cherry", "-v", remote, local});
    if (!out) return {CherryVouch::Unknown{fmt::format("`git cherry` failed: {}", trim(out.error().message))}};
    uint32_t counted = 0;
    std::vector<std::string> plus;
    for (const std::string& raw : split(*out, '\n')) {
        std::string_view line = trim_start(raw);
        // git marks a commit "-" when the remote has an equivalent patch and "+" when it has none.
        // Other lines are not counted, so they cannot inflate the number that decide compares with
        // the drift.
        if (line.size() < 2 || (line[0] != '+' && line[0] != '-') || line[1] != ' ') continue;
        ++counted;
        if (line[0] == '+') plus.emplace_back(trim(line.substr(2)));
    }
    if (counted == 0)
        return {CherryVouch::Unknown{"`git cherry` named no commits, so nothing vouches for the local ref"}};
    if (!plus.empty()) return {CherryVouch::LocalOnly{std::move(plus)}};
    return {CherryVouch::AllUpstream{counted}};
}

namespace vehicle {

Vehicle decide(const fs::path& project_root, std::string_view base) {
    BaseResolution res = gitmerge::resolve_base(project_root, base);
    std::optional<std::string> rev;
    for (const BaseCandidate& c : res.candidates)
        if (c.remote_tracking) {
            rev = c.name;
            break;
        }
    const auto& drift = res.local_vs_remote;
    // Being 0 behind also ends here, since the remote ref then has nothing the local branch lacks.
    if (!rev || !drift || drift->first == 0) return {Vehicle::SharedTree{}};
    if (drift->second == 0) return {Vehicle::OutOfTree{*rev}};
    // Parenting on the remote ref drops the local-only commits: only safe when each is upstream.
    CherryVouch vouch = cherry_vouch(project_root, short_base(base));
    // git cherry leaves out merge commits, so its count can fall short of the ahead number. With 4
    // ahead and 3 vouched for, one commit is unproven and the shared tree is chosen.
    if (auto* all = std::get_if<CherryVouch::AllUpstream>(&vouch.v); all && all->count >= drift->second)
        return {Vehicle::OutOfTree{*rev}};
    return {Vehicle::SharedTree{}};
}

}  // namespace vehicle

std::optional<std::string> first_untracked_path(std::string_view& entries) {
    while (!entries.empty()) {
        size_t z = entries.find('\0');
        std::string_view entry = entries.substr(0, z);
        // The view moves past the entry before the entry is judged, so the caller's next call
        // resumes after it. A last entry without a NUL empties the view.
        entries.remove_prefix(z == std::string_view::npos ? entries.size() : z + 1);
        // Two status letters, a space and at least one path character make 4.
        if (entry.size() < 4) continue;
        if (entry.starts_with("?? ")) return std::string(entry.substr(3));
    }
    return std::nullopt;
}

std::pair<BaseFacts, std::string> base_facts(const fs::path& project_root, std::string_view base,
                                             std::string_view branch) {
    (void)refresh_shared_base(project_root, base);
    BaseFacts facts;
    facts.base = std::string(base);
    const std::string name = short_base(base);
    // The name is checked before it goes into a refspec; a bad one skips the fetch.
    if (auto ok = usable_ref_name("base", name); !ok) facts.fetch_error = ok.error().message;
    // Bounded like the refresh's own fetch: a remote that stops answering must not hang the merge.
    else if (auto f = git_bounded(project_root,
                                  {"fetch", "--quiet", "--no-tags", "--end-of-options", "origin",
                                   fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", name)},
                                  kRefreshFetchSecs);
             !f)
        facts.fetch_error = f.error().message;
    facts.landing = gitmerge::landing_rev(project_root, base);
    BaseResolution res = gitmerge::resolve_base(project_root, base);
    facts.local_vs_remote = res.local_vs_remote;
    facts.contained_in_landing = is_ancestor(project_root, branch, facts.landing) == Ancestry::Yes;
    Vehicle v = vehicle::decide(project_root, base);
    if (auto* o = std::get_if<Vehicle::OutOfTree>(&v.v)) facts.out_of_tree_base = o->base_rev;
    return {std::move(facts), res.describe()};
}

}  // namespace tarn::crew
