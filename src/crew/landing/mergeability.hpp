// Whether a crew child's branch could land right now, without landing it: the ordered checks that
// end in the first `Blocker` (shared with the landing itself, which asks again just before it
// lands), and the prediction `feature check` prints: that probe plus a conflict forecast by
// `git merge-tree --write-tree`, the divergence counts, the base resolution and the lead tree's
// bystanders. A fact about commits and trees only; whether the child is finished is readiness.
//
// Nothing here moves a ref, touches an index or a working tree, or wakes anybody: merge-tree only
// adds unreferenced objects. A sub-question that cannot be answered takes the cautious path (an
// unknown landing counts as a full merge and runs every lead check).
// Blocking (git runs); keeps no state; thread-safe. Callers on the runtime use the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crew/spawn/base.hpp"
#include "crew/landing/leaddirt.hpp"
#include "crew/landing/mergeinput.hpp"
#include "crew/members/treefacts.hpp"
#include "crew/landing/vehicle.hpp"

namespace tarn::crew::mergeability {

// Who can clear a blocker.
enum class Owner { Lead, Child, Peer };
std::string_view as_str(Owner o);

struct Blocker {
    struct ProjectRootMissing { std::string root; };
    struct NotAWorktree { std::string path, why; };
    struct ChildDirty { std::string status; };
    struct LeadNotOnBase { std::string current; };  // "detached" for a detached HEAD
    // "a merge", "a rebase", …; `ours` when it is a leftover of this program's own dead merge: what
    // it is and its one-line repair.
    struct LeadBusy { std::string op; std::optional<std::string> ours; };
    struct ChildBusy { std::string op; };           // "rebase", "merge", …
    struct LeadDirty { gitmerge::LeadDirt dirt; };
    struct LeadUntracked {
        std::vector<std::pair<std::string, std::string>> collisions;  // (incoming path, untracked lead path), sorted
        std::vector<std::string> overlap;  // the census's overlapping tracked paths, when it found them
    };
    struct WouldConflict { std::vector<std::string> files; uint32_t behind = 0; };
    struct GreenCoversOnlyTheBranch { std::string tip, judged, lands; uint32_t behind = 0; };
    struct BaseDiverged { uint32_t local = 0, remote = 0; CherryVouch vouch; };
    std::variant<ProjectRootMissing, NotAWorktree, ChildDirty, LeadNotOnBase, LeadBusy, ChildBusy, LeadDirty,
                 LeadUntracked, WouldConflict, GreenCoversOnlyTheBranch, BaseDiverged>
        v;

    std::string_view kind() const;
    Owner owner() const;
    // Whether the child must rework its branch to clear it.
    bool rework() const;
    // "<kind>:<facts joined with |>": the identity the wake ledger suppresses repeats by.
    std::string fingerprint() const;
};

struct Mergeability {
    std::optional<uint64_t> as_of_ms;
    std::vector<std::string> bystanders;
    BaseResolution base;
    std::optional<Blocker> blocker;
    uint32_t ahead = 0, behind = 0;
    bool mergeable() const { return !blocker; }
};

// 0 already landed, 1 lands nothing new, 2 a fast-forward pushed as a ref update, 3 a merge (or
// anything unknown) that writes the lead tree.
int decide_landing_need(bool lands_nothing, const landing::Landing& landing, bool push);

// The sorted, de-duplicated conflicted paths of a failed `merge-tree --write-tree --name-only`,
// or none when its first line is not a tree id.
std::vector<std::string> conflict_paths_of_merge_tree(std::string_view text);

// The first blocker, given the branch's `git cherry -v` reading (nothing when unread).
std::optional<Blocker> mergeability_probe(const MergeBackInput& input, const std::optional<LandingContent>& content);

// The whole prediction for one child.
Mergeability mergeability(const MergeBackInput& input);

// One child of `feature check --all`.
struct MergeProbe {
    std::string project_root, branch, worktree, base;
};
// One prediction per probe, in order: "<kind> (<owner>)" when blocked, else nothing. Run the
// whole list on one blocking task.
std::vector<std::pair<size_t, std::optional<std::string>>> mergeability_probe_task(
    const std::vector<std::pair<size_t, MergeProbe>>& probes);

}  // namespace tarn::crew::mergeability
