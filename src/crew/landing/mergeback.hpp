// Landing a crew child's branch on its base, and the merge gate that is the only way to it.
//
// `gated_merge_back` decides whether the branch may land and under which verdict: it skips when
// nothing could be judged, refuses a tip a running gate already judges inside another ref, asks
// the verdict ledger for a merge without an oracle, and with an oracle makes the tree it judges the
// tree that lands (rebasing a clean stale tree, refusing a dirty one), reusing a recorded green for
// that exact commit or running the oracle. A gate that judged and said no blames the child's tree;
// one that reached no verdict is the lead's to act on, and declines without merging.
//
// `merge_back` then refreshes the remote base, re-checks mergeability, and lands by one of four
// routes: nothing to land; a REF UPDATE pushed to the remote base (only with the operator's
// `--push`); OUT OF TREE, a merge commit built on the remote-tracking base with no working tree
// and pushed; or `git merge --no-ff` in the lead's shared checkout. It never leaves a half-merge:
// a failed shared-tree merge is aborted, and every refusal says what was not done. It never aborts
// a merge it did not start. After landing it closes the child out (closeout.hpp).
//
// Every network run of git (the fetch, the pushes, the shared base's refresh) is bounded by the
// same deadline and runs non-interactively, so a hanging remote costs seconds, not the landing.
// Blocking: runs git and the oracle as child processes; callers run it on the blocking pool.
// Narration goes to standard error ("Gate: …"), route notices to standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crew/landing/delivery.hpp"
#include "crew/landing/mergeability.hpp"
#include "crew/landing/mergeinput.hpp"
#include "crew/gates/oracle.hpp"
#include "crew/members/treefacts.hpp"

namespace tarn::crew {

// How long a landing waits on any one run of git that talks to the remote.
inline constexpr unsigned kLandNetworkSecs = 25;

enum class MergeStage { Verify, Merge, RemoveWorktree, Done };
// "verify", "merge", "remove-worktree", "done".
std::string_view as_str(MergeStage s);

struct MergeBackResult {
    bool ok = false;
    MergeStage stage = MergeStage::Verify;
    std::string detail;  // may span lines
    bool rework = false;  // the fix is the child's
    std::optional<mergeability::Blocker> blocker;
    Delivery delivery = Delivery::not_attempted();

    static MergeBackResult fail(MergeStage stage, std::string detail);
    static MergeBackResult refused(std::string detail, bool rework, std::optional<mergeability::Blocker> blocker);
};

// The success line of a landing: the head and the delivery clause on one line when the work reached
// the remote (or there is no remote), else the clause alone on the last line, so a NOT PUSHED
// warning cannot be cut off the end of a long sentence.
std::string merge_success_line(std::string_view head, std::string_view base, const Delivery& delivery);
// "<headline>: <first line>", every further line behind "  | " ("  |" for a blank one).
std::string render_merge_detail(std::string_view headline, std::string_view detail);

// "crew: merge <branch> into <base>": the message of every merge commit a landing writes.
std::string merge_commit_message(std::string_view branch, std::string_view base);

MergeBackResult merge_back(const MergeBackInput& input, const std::optional<LandingContent>& landing_content);

enum class UnderGatePolicy { Refuse, Overridden };

struct GateDirs {
    std::filesystem::path verdicts, registry, slots;
};

// Either the merge went ahead (or was declined in an orderly way) with the result, or the gate
// refused with the verdict alone.
struct GatedMerge {
    GateVerdict verdict;
    std::optional<MergeBackResult> result;  // absent when the gate refused
    bool refused() const { return !result; }
};

GatedMerge gated_merge_back_in(const GateDirs& dirs, const std::optional<std::string>& oracle,
                               const MergeBackInput& input, UnderGatePolicy policy);

namespace gate {
// The environment's verdict, registry and slots directories.
GatedMerge gated_merge_back(const std::optional<std::string>& oracle, const MergeBackInput& input,
                            UnderGatePolicy policy);
}  // namespace gate

}  // namespace tarn::crew
