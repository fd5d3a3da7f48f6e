// Facts about a working tree and its branches, in the words the issue reports use: which commit
// HEAD is, how many files are dirty, how far the tree lags its upstream, whether a branch is merged
// into HEAD, and whether a local branch's commits are on `origin` (with the one line that says
// so). Every reader runs git through the crew runners (argument words, never a shell); HEAD itself
// is read from files (`git_head_read`). Nothing here changes a repository, and no reader reports a
// failure as a clean or pushed state. Blocking; no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "crew/landing/delivery.hpp"

namespace tarn::issue {

// `sha8` of the trimmed id; "(no HEAD)" for a blank one.
std::string short_sha(std::string_view sha);

struct HeadDirty {
    std::string head;  // short HEAD id
    uint32_t dirty = 0;
};
std::optional<HeadDirty> git_head_dirty(const std::filesystem::path& dir);
// (full HEAD id, `git status --porcelain` text), or git's error ("git gave no reason" when blank).
Result<std::pair<std::string, std::string>> head_and_status(const std::filesystem::path& dir);
struct UpstreamLag {
    std::string upstream;
    uint64_t behind = 0;  // never 0
};
std::optional<UpstreamLag> upstream_behind(const std::filesystem::path& dir);
std::string tree_state_line(const std::filesystem::path& dir);

enum class MergeAnswer { Merged, NotMerged, CannotTell };
// A branch text beginning with "-" is never handed to git: cannot tell.
MergeAnswer branch_merged_into_head(const std::filesystem::path& dir, std::string_view branch);

// The push state of one local branch against `origin`: the crew's landing reading, one copy.
using PushState = crew::Delivery;
using crew::base_remote_divergence;
using crew::remote_tracking_spelling;
// Branch names inside the commands it prints are shell-quoted when a shell would read them.
inline std::string push_state_line(const PushState& state, std::string_view branch) { return state.clause(branch); }

}  // namespace tarn::issue
