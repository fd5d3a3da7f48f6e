// The census of the lead's shared checkout before a crew merge: its uncommitted work classified
// by what the merge would do to it. Bystanders are left alone and do not block; an overlap would
// be overwritten; anything staged in the shared index would be swept into the merge commit, and
// is told apart only when every staged path provably holds content the base already has (the one
// case whose remedy, unstaging, loses nothing). An unanswered census is `Unknown`, which blocks.
// Untracked files are not counted here (the mergeability probe looks for their collisions).
// Blocking (git runs in the project root); reads only; keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "crew/spawn/base.hpp"

namespace tarn::crew::gitmerge {

struct LeadDirt {
    struct Clean {};
    struct Bystanders { std::vector<std::string> paths; };
    struct Overlap { std::vector<std::string> paths; };
    struct Index { std::vector<std::string> paths; };
    // (path, staged blob id), sorted.
    struct StagedOnBase { std::vector<std::pair<std::string, std::string>> pairs; };
    struct Unknown { std::string why; };
    std::variant<Clean, Bystanders, Overlap, Index, StagedOnBase, Unknown> v{Clean{}};
    // Anything but `Clean` and `Bystanders`.
    bool blocks() const;
    // The paths it names (the pairs' paths for `StagedOnBase`; none for `Clean` and `Unknown`).
    std::vector<std::string> paths() const;
};

// One staged path, as the staged analysis measured it.
struct StagedMeasure {
    std::string path;
    std::optional<std::string> blob;
    bool measured = false;   // every compared ref gave a numeric added-line count
    uint32_t min_added = 0;  // the smallest of those counts
    bool compared = false;   // the staged content was compared with at least one ref's version
    uint32_t new_lines = 0;  // distinct staged lines in no compared ref's version
};

// Above this many staged paths the census answers `Index` without measuring.
inline constexpr size_t kStagedAnalysisMax = 8;

struct RelevantDirt {
    std::vector<StatusEntry> kept;  // staged, or differing from the upstream; in status order
    size_t kept_count = 0, dropped = 0;
};
// A working copy byte-identical to the upstream is nothing a merge could lose: dropped unless
// staged. When the comparison fails every entry is kept.
RelevantDirt relevant_dirt(const std::filesystem::path& project_root, std::string_view upstream,
                           const std::vector<StatusEntry>& entries);

// The paths `b` changed since its merge base with `a` (`git diff --name-only a...b`).
Result<std::vector<std::string>> incoming_paths(const std::filesystem::path& project_root, std::string_view a,
                                                std::string_view b);

LeadDirt worktree_census(const std::filesystem::path& project_root, std::string_view base, std::string_view branch);

}  // namespace tarn::crew::gitmerge
