/*
 * Works out whether a child's branch could be merged back now and, if not, names one blocker with
 * its kind, its owner and a fingerprint. Both public entries run the same `probe`, which asks
 * about the project root, the child's tree, what is left to land, the green verdict on the branch
 * tip and last the lead tree, and stops at the first obstacle. `mergeability` adds counts, base
 * candidates and bystanders, and forecasts conflicts only when `probe` found nothing. The order of
 * the checks therefore decides which blocker is reported when several hold.
 */
#include "crew/landing/mergeability.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/gates/ledgercover.hpp"
#include "crew/landing/mergemark.hpp"
#include "crew/gates/readiness.hpp"
#include "gate/verdicts.hpp"

namespace tarn::crew::mergeability {

namespace fs = std::filesystem;
using gitmerge::LeadDirt;

namespace {

// Builds one visitor out of several lambdas. `fingerprint` passes no catch-all, so a new blocker
// alternative without its own lambda stops the build.
template <class... F>
struct overload : F... {
    using F::operator()...;
};

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
    std::ranges::sort(v);
    // `std::unique` drops only neighbouring repeats, so the sort has to come first.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Cuts the two status columns and the space from each line, so " M src/a.cpp" and "M  src/a.cpp"
// both give "src/a.cpp" and staging a file leaves the fingerprint as it was. Lines of three
// characters or fewer hold no path and are skipped.
std::vector<std::string> child_dirty_facts(std::string_view status) {
    std::vector<std::string> out;
    for (const std::string& line : split(status, '\n'))
        if (line.size() > 3)
            if (std::string_view p = trim(std::string_view(line).substr(3)); !p.empty()) out.emplace_back(p);
    return sorted_unique(std::move(out));
}

std::vector<std::string> dirt_facts(const LeadDirt& d) {
    // An unknown census is described by its reason instead of by paths.
    if (auto* u = std::get_if<LeadDirt::Unknown>(&d.v)) return {u->why};
    return d.paths();
}

// Each incoming path paired once with the first untracked path it collides with: the same path, or
// an untracked directory (listed with its trailing "/") it lies under.
std::vector<std::pair<std::string, std::string>> collisions(const std::vector<std::string>& incoming,
                                                            const std::vector<std::string>& untracked) {
    // The trailing "/" keeps the prefix test on whole directory names: untracked "gen/" collides
    // with incoming "gen/a.txt" but not with "generated/a.txt".
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& p : incoming)
        for (const std::string& u : untracked)
            if (p == u || (u.ends_with('/') && p.starts_with(u))) {
                pairs.emplace_back(p, u);
                break;
            }
    std::ranges::sort(pairs);
    return pairs;
}

// With `normal`, git folds a wholly untracked directory into one entry ending in "/", the form
// `collisions` expects, and `-z` keeps unusual names unquoted. A failed status gives the same
// empty list as a tree with no untracked files.
std::vector<std::string> lead_untracked_paths(const fs::path& root) {
    std::vector<std::string> out;
    auto status = gitmerge::git(root, {"status", "--porcelain", "--untracked-files=normal", "-z"});
    if (!status) return out;
    std::string_view rest = *status;
    while (auto p = first_untracked_path(rest)) out.push_back(std::move(*p));
    return out;
}

// The lead-tree half of the probe, asked only when the merge writes the lead tree. The census it
// takes is handed out through `taken`, so the prediction does not take a second one.
std::optional<Blocker> lead_checks(const MergeBackInput& in, std::optional<LeadDirt>* taken) {
    const fs::path root = in.project_root;
    const std::string base = short_base(in.base_branch);
    if (std::string current = gitmerge::current_branch(root); current != base)
        return Blocker{Blocker::LeadNotOnBase{current.empty() ? "detached" : current}};
    // Asked before the general operation check because only this answer fills `ours`, which makes
    // `owner()` name the lead instead of a peer.
    if (auto own = mergemark::own_leftover(root)) return Blocker{Blocker::LeadBusy{"a merge", std::move(own)}};
    if (auto op = in_progress_operation(root)) return Blocker{Blocker::LeadBusy{*op, std::nullopt}};
    std::optional<Vehicle> vehicle;
    // The vehicle is decided on first use and then kept. Both callers put this test after their
    // cheaper conditions, so a run that never needs the answer does not ask for it.
    auto shared_tree = [&] {
        if (!vehicle) vehicle = vehicle::decide(root, in.base_branch);
        return !vehicle->out_of_tree();
    };
    // Both counts must be above zero: a base that is only ahead or only behind has not diverged.
    if (auto drift = base_drift(root, base); drift && drift->first > 0 && drift->second > 0 && shared_tree())
        return Blocker{Blocker::BaseDiverged{drift->second, drift->first, cherry_vouch(root, base)}};
    LeadDirt census = gitmerge::worktree_census(root, in.base_branch, in.branch);
    // Handed out before the remaining returns, so the caller has the census even when a blocker
    // follows. The returns above leave `taken` empty.
    if (taken) *taken = census;
    const bool index_or_unknown = std::holds_alternative<LeadDirt::Index>(census.v) ||
                                  std::holds_alternative<LeadDirt::StagedOnBase>(census.v) ||
                                  std::holds_alternative<LeadDirt::Unknown>(census.v);
    // The three states above skip the untracked test, so if they block they are reported as
    // LeadDirty.
    if (!index_or_unknown && shared_tree())
        if (auto incoming = gitmerge::incoming_paths(root, gitmerge::landing_rev(root, in.base_branch), in.branch))
            if (auto pairs = collisions(*incoming, lead_untracked_paths(root)); !pairs.empty()) {
                // This return comes before the LeadDirty one, so overlapping tracked paths travel
                // along; otherwise they would go unreported.
                std::vector<std::string> overlap;
                if (auto* o = std::get_if<LeadDirt::Overlap>(&census.v)) overlap = o->paths;
                return Blocker{Blocker::LeadUntracked{std::move(pairs), std::move(overlap)}};
            }
    if (census.blocks()) return Blocker{Blocker::LeadDirty{std::move(census)}};
    return std::nullopt;
}

}  // namespace

std::string_view as_str(Owner o) {
    switch (o) {
        case Owner::Lead: return "lead";
        case Owner::Child: return "child";
        case Owner::Peer: return "peer";
    }
    return "lead";
}

// The variant index picks the word, so this table and the one in `owner()` must follow the order
// of the alternatives. A new alternative needs an entry at the same position in both.
std::string_view Blocker::kind() const {
    static constexpr std::string_view kWords[] = {
        "project-root-missing", "not-a-worktree", "child-dirty",    "lead-not-on-base",
        "lead-busy",            "child-busy",     "lead-dirty",     "lead-untracked",
        "would-conflict",       "green-covers-only-the-branch",     "base-diverged"};
    return kWords[v.index()];
}

Owner Blocker::owner() const {
    static constexpr Owner kOwners[] = {Owner::Lead,  Owner::Lead, Owner::Child, Owner::Lead,
                                        Owner::Peer,  Owner::Child, Owner::Peer, Owner::Peer,
                                        Owner::Child, Owner::Child, Owner::Lead};
    // A leftover of our own dead merge is the lead's to repair, not a peer's to wait for.
    if (const auto* busy = std::get_if<LeadBusy>(&v); busy && busy->ours) return Owner::Lead;
    return kOwners[v.index()];
}

bool Blocker::rework() const { return owner() == Owner::Child; }

std::string Blocker::fingerprint() const {
    std::vector<std::string> facts = std::visit(
        overload{[](const ProjectRootMissing& b) { return std::vector<std::string>{b.root}; },
                 [](const NotAWorktree& b) { return std::vector<std::string>{b.path}; },
                 [](const ChildDirty& b) { return child_dirty_facts(b.status); },
                 [](const LeadNotOnBase& b) { return std::vector<std::string>{b.current}; },
                 [](const LeadBusy& b) { return std::vector<std::string>{b.op}; },
                 [](const ChildBusy& b) { return std::vector<std::string>{b.op}; },
                 [](const LeadDirty& b) { return dirt_facts(b.dirt); },
                 [](const LeadUntracked& b) {
                     std::vector<std::string> in;
                     for (const auto& [p, u] : b.collisions) in.push_back(p);
                     std::ranges::sort(in);
                     std::vector<std::string> mod = b.overlap;
                     std::ranges::sort(mod);
                     in.insert(in.end(), mod.begin(), mod.end());
                     return in;
                 },
                 [](const WouldConflict& b) { return sorted_unique(b.files); },
                 [](const GreenCoversOnlyTheBranch& b) { return std::vector<std::string>{b.judged}; },
                 [](const BaseDiverged& b) {
                     // Two local commits b1 and a9 that the vouch lists as local only give
                     // "base-diverged:2|a9|b1"; with another vouch the count stands alone.
                     std::vector<std::string> f{std::to_string(b.local)};
                     if (auto* l = std::get_if<CherryVouch::LocalOnly>(&b.vouch.v)) {
                         std::vector<std::string> c = l->commits;
                         std::ranges::sort(c);
                         f.insert(f.end(), c.begin(), c.end());
                     }
                     return f;
                 }},
        v);
    std::string out = fmt::format("{}:", kind());
    for (size_t i = 0; i < facts.size(); ++i) out += (i ? "|" : "") + facts[i];
    return out;
}

// Returns 0 when already landed, 1 when there is nothing to land, 2 for a fast-forward that is
// pushed, and 3 when the lead tree is involved. `probe` stops at 0 and 1, and runs `lead_checks`
// only for 3, so a fast-forward without a push still has the lead tree checked.
int decide_landing_need(bool lands_nothing, const landing::Landing& landing, bool push) {
    using L = landing::Landing;
    if (std::holds_alternative<L::AlreadyLanded>(landing.v)) return 0;
    if (lands_nothing) return 1;
    if (std::holds_alternative<L::FastForward>(landing.v) && push) return 2;
    return 3;
}

// Reads the tree id on the first line, then the paths up to the next blank line; the messages
// after it are ignored. "3fa9c1e", "b.cpp", "a.cpp", "", "CONFLICT ..." gives a.cpp and b.cpp.
std::vector<std::string> conflict_paths_of_merge_tree(std::string_view text) {
    std::vector<std::string> lines = split(text, '\n');
    if (lines.empty()) return {};
    std::string_view first = trim(lines[0]);
    // Text that does not open with at least seven hex digits is an ordinary git error, not a
    // conflict list, and yields no paths.
    if (first.size() < 7 || !std::ranges::all_of(first, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return {};
    std::vector<std::string> paths;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view p = trim(lines[i]);
        if (p.empty()) {
            if (paths.empty()) continue;
            break;
        }
        paths.emplace_back(p);
    }
    return sorted_unique(std::move(paths));
}

namespace {

std::optional<Blocker> probe(const MergeBackInput& in, const std::optional<LandingContent>& content,
                             std::optional<LeadDirt>* taken) {
    const fs::path root = in.project_root, wt = in.worktree_path;
    std::error_code ec;
    if (in.project_root.empty() || !fs::exists(root, ec)) return Blocker{Blocker::ProjectRootMissing{in.project_root}};
    // A branch whose worktree is gone or was never named skips the child checks and is judged on
    // its commits alone.
    const bool wt_exists = !in.worktree_path.empty() && fs::exists(wt, ec);
    if (wt_exists) {
        // Mid-rebase the HEAD is detached and the status can read clean: ask this first.
        if (auto op = headstate::HeadState::read(wt).operation()) return Blocker{Blocker::ChildBusy{*op}};
        auto status = gitmerge::worktree_status(wt);
        if (!status) return Blocker{Blocker::NotAWorktree{in.worktree_path, status.error().message}};
        if (!status->empty()) return Blocker{Blocker::ChildDirty{*status}};
    }
    const std::string base = short_base(in.base_branch);
    // Without a content reading this is false, and the need rests on the landing probe alone.
    const bool nothing = content && readiness::lands_nothing(*content);
    const int need = decide_landing_need(nothing, landing::probe(root, in.branch, base), in.push_base);
    if (need <= 1) return std::nullopt;

    // `--end-of-options` keeps a branch name that starts with "-" from being read as a flag. The
    // resolved commit is the key under which the verdict is looked up.
    if (auto tip = gitmerge::git(root, {"rev-parse", "--verify", "--end-of-options", in.branch}); tip && !trim(*tip).empty()) {
        const std::string sha(trim(*tip));
        // A missing or non-green record raises no blocker here. Only a green one is asked whether
        // it carries over to the tree that would land, and only the OwnTree answer blocks. This
        // applies to needs 2 and 3 alike.
        if (auto record = tarn::gate::gateverdict::read(tarn::gate::default_verdict_dir(), sha); record && tarn::gate::verdict_is_green(*record)) {
            TransferAnswer t = landing_transfer(root, "origin/" + base, in.branch, *record);
            if (auto* own = std::get_if<TransferAnswer::OwnTree>(&t.v))
                return Blocker{Blocker::GreenCoversOnlyTheBranch{sha, own->judged, own->lands,
                                                                 ahead_behind_of(root, base, in.branch).behind}};
        }
    }
    if (need == 3) return lead_checks(in, taken);
    return std::nullopt;
}

}  // namespace

// Passing null for the census means it is not handed back; no conflict forecast is made on this
// route.
std::optional<Blocker> mergeability_probe(const MergeBackInput& in, const std::optional<LandingContent>& content) {
    return probe(in, content, nullptr);
}

Mergeability mergeability(const MergeBackInput& in) {
    const fs::path root = in.project_root;
    Mergeability m;
    AheadBehind ab = ahead_behind_of(root, in.base_branch, in.branch);
    m.ahead = ab.ahead;
    m.behind = ab.behind;
    // A clock reading of zero leaves the time unset.
    if (uint64_t now = now_ms(); now > 0) m.as_of_ms = now;
    m.base = gitmerge::resolve_base(root, in.base_branch);
    // The forecast merges against the first remote-tracking candidate, and against the given base
    // when there is none.
    std::string upstream = in.base_branch;
    for (const BaseCandidate& c : m.base.candidates)
        if (c.remote_tracking) {
            upstream = c.name;
            break;
        }
    LandingContent content = cherry_reading(root, in.base_branch, in.branch);
    std::optional<LeadDirt> census;
    m.blocker = probe(in, content, &census);
    // `probe` returns without a census when it stops early or never reaches the lead tree, so one
    // is taken here and bystanders are filled in with or without a blocker.
    if (!census) census = gitmerge::worktree_census(root, in.base_branch, in.branch);
    if (auto* by = std::get_if<LeadDirt::Bystanders>(&census->v)) m.bystanders = by->paths;
    // The forecast never replaces a blocker already found, and is skipped when every commit is
    // already upstream.
    if (!m.blocker && !std::holds_alternative<LandingContent::AllUpstream>(content.v)) {
        // `merge-tree --write-tree` merges without touching the index or any working tree. It
        // exits non-zero on conflict, which is why the paths are read from the error text.
        auto forecast = gitmerge::git_both(
            root, {"merge-tree", "--write-tree", "--name-only", "--end-of-options", upstream, in.branch});
        if (!forecast)
            if (auto files = conflict_paths_of_merge_tree(forecast.error().message); !files.empty())
                m.blocker = Blocker{Blocker::WouldConflict{std::move(files), m.behind}};
    }
    return m;
}

// Probes run one after another, and each result keeps its row number so the caller can match it
// up. The text reads like "child-dirty (child)" and is empty when nothing blocks.
std::vector<std::pair<size_t, std::optional<std::string>>> mergeability_probe_task(
    const std::vector<std::pair<size_t, MergeProbe>>& probes) {
    std::vector<std::pair<size_t, std::optional<std::string>>> out;
    for (const auto& [row, p] : probes) {
        MergeBackInput in{p.project_root, p.branch, p.worktree, p.base, "", false, false, false};
        Mergeability m = mergeability(in);
        std::optional<std::string> text;
        if (m.blocker) text = fmt::format("{} ({})", m.blocker->kind(), as_str(m.blocker->owner()));
        out.emplace_back(row, std::move(text));
    }
    return out;
}

}  // namespace tarn::crew::mergeability
