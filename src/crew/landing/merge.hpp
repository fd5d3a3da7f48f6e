// `tarn feature merge <child|branch|worktree-path>`: the lead's verb for landing a crew child's
// branch on its base, and the last point at which unverified work can be stopped. It resolves what
// was named (first against this computer's own git and crew markers, then the session registry),
// refuses a child that is not finished or that shares its tree (each overridable with `--force`,
// which is recorded), refuses a base that trails its remote when the shared checkout would be the
// landing vehicle (no override), freezes the child, warns about fence crossings, then gates and
// lands through `gated_merge_back` (the only route to the merge-back), tells the child its work
// landed, archives or recycles it, closes its crew issues and prints one success line saying
// whether the work reached the remote. A tree whose session is gone is merged locally.
//
// Before the freeze nothing is sent, run, merged or removed; refusals say so. Results go to standard
// output, refusals, warnings and the narration to standard error. One asynchronous task; git, the
// readiness scan and the gate run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "crew/landing/vehicle.hpp"

namespace tarn::crew {

// One entry of `git worktree list --porcelain`; `branch` is empty for a detached worktree.
struct Worktree {
    std::string path, branch;
    std::string dir_name() const;
};

// The last non-empty component of `path` split at "/".
std::string dir_name_of(std::string_view path);
std::vector<Worktree> parse_worktree_list(std::string_view porcelain);

namespace gitmerge {
// Nothing when the repository cannot be listed.
std::optional<std::vector<Worktree>> worktrees(const std::filesystem::path& project_root);
// (ahead, behind) of `branch` against every ref of the base that resolves (local and remote-tracking).
std::pair<uint32_t, uint32_t> branch_vs_base(const std::filesystem::path& project_root, std::string_view base,
                                             std::string_view branch);
}  // namespace gitmerge

// The trimmed reference contains "/" or begins with "." or "~".
bool looks_like_a_path(std::string_view reference);
// The canonical path on disk without trailing "/"; nothing when it does not exist.
std::optional<std::string> real_path(const std::filesystem::path& path);

struct MergeTarget {
    struct Session {};
    struct LiveLocal { std::string worktree, session; };
    struct Orphan { std::optional<std::string> worktree; std::string branch, how; };
    struct Ambiguous { std::vector<std::string> paths; };
    std::variant<Session, LiveLocal, Orphan, Ambiguous> v;
};

using CanonFn = std::function<std::optional<std::string>(std::string_view)>;
using HolderFn = std::function<std::optional<std::string>(std::string_view)>;
using BranchExistsFn = std::function<bool(std::string_view)>;

// Pure: every store is handed in.
MergeTarget decide_merge_target(const std::vector<Worktree>& worktrees, std::string_view reference,
                                const CanonFn& canon, const HolderFn& holder_of, const BranchExistsFn& branch_exists);
// The session of the first standing crew marker whose worktree is `path`.
std::optional<std::string> crew_session_for_worktree(const std::filesystem::path& project_root, std::string_view path);
MergeTarget local_merge_target(const std::filesystem::path& project_root, std::string_view reference);

// The base's standing against the ref the work lands on.
struct BaseFreshness {
    struct Fresh {};
    struct NoRemote {};
    struct Unmeasured {};
    struct Stale { uint32_t behind = 0; bool contained = false; };
    std::variant<Fresh, NoRemote, Unmeasured, Stale> v;
};
BaseFreshness base_freshness(const BaseFacts& facts);
struct FreshnessReport {
    bool stop = false;
    std::vector<std::string> lines;
};
FreshnessReport base_freshness_report(const BaseFacts& facts, const BaseFreshness& freshness, std::string_view branch,
                                      std::string_view sentence);

// A touched path outside the child's areas and the first sibling whose area holds it.
struct Crossing {
    std::string path;
    std::optional<std::string> owner;
};
std::vector<Crossing> crossings(const std::vector<std::string>& areas, const std::vector<std::string>& touched,
                                const std::vector<std::pair<std::string, std::vector<std::string>>>& siblings);

struct FeatureMergeArgs {
    std::string child_ref, lead;
    bool no_gate = false, force_wake = false, force = false, push = false, strict_area = false;
};

boost::asio::awaitable<Result<void>> feature_merge(FeatureMergeArgs args);

struct OrphanMerge {
    std::filesystem::path project_root;
    std::string reference;
    std::optional<std::string> worktree;
    std::string branch, how, base, lead_id;
    bool push = false, force = false, no_gate = false;
};
boost::asio::awaitable<Result<void>> merge_orphan_tree(OrphanMerge o);

}  // namespace tarn::crew
