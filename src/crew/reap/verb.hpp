// `tarn feature reap`: the one sanctioned way to delete a worktree directory of the repository, a
// live one (git's registration removed first) or the orphaned shell a merge leaves behind. Dry by
// default; with `--yes` each selected tree is judged again right before it goes, and either left
// exactly as it was or removed, its unreadable transcripts carried out to a durable directory
// first. Blocking; runs in the command process.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "crew/reap/scope.hpp"

namespace tarn::crew::reap {

struct ReapFlags {
    bool all = false, yes = false, branches = false, size_live = false;
    std::optional<std::string> base;
};

Result<void> feature_reap(const std::vector<std::string>& names, const ReapFlags& flags);

// Carries every store of `stores` (none of them importable) out of the tree at `tree` into the
// rescue root, each verified before its source is removed. The first failure is the refusal.
std::expected<std::vector<CarriedStore>, ReapRefusal> carry_out_stores(const std::filesystem::path& tree,
                                                                       const std::vector<TranscriptStore>& stores);

}  // namespace tarn::crew::reap
