// Whether a tree held still while a verify command ran over it: two snapshots (HEAD and the
// working copy listing) compared, the HEAD watch's abort note folded in, and the verdict and the
// reach of a move worded for the close. Pure; thread-safe.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "issue/closing/closecheck.hpp"

namespace tarn::issue {

struct StabilityVerdict {
    enum Kind { Still, Moved, WorkingCopyChanged, Unknown } kind = Still;
    std::string text;
};

// A snapshot is `head_and_status` of the tree: (HEAD, porcelain listing), or why it failed.
using TreeSnapshot = Result<std::pair<std::string, std::string>>;

StabilityVerdict tree_stability(const TreeSnapshot& before, const TreeSnapshot& after);
StabilityVerdict tree_stability_with_abort(const std::optional<std::string>& note, StabilityVerdict verdict);
std::string evidence_tree_stability_line(const StabilityVerdict& verdict);
std::string evidence_tree_move_note(const MoveReach& reach);

}  // namespace tarn::issue
