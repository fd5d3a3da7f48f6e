// A new crew worktree: a fresh branch `<adjective>-<noun>` checked out under `.dev/worktree/`,
// cut from the freshest base this computer can see (the remote branch after a bounded fetch, else
// the local branch, else the lead checkout's HEAD), with notes for the lead whenever that base is
// weaker than the shared remote branch. Creates only the branch, the worktree and at most four
// lines in the repository's local exclude file. Blocking.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

inline constexpr std::string_view WORKTREE_ADJECTIVES[15] = {"brave", "calm",     "bright", "swift", "keen",
                                                             "bold",  "wise",     "fair",   "gleaming", "quiet",
                                                             "eager", "merry",    "happy",  "fond",  "lucid"};
inline constexpr std::string_view WORKTREE_NOUNS[15] = {"otter",  "falcon", "cedar",  "river", "garden",
                                                        "harbor", "meadow", "willow", "raven", "comet",
                                                        "spruce", "heron",  "mountain", "wombat", "crane"};

// The entries kept in `<git common dir>/info/exclude`, in order: the program's state, the crew's
// worktrees, and the files tarn writes into every child (so a child starts with a clean status).
inline constexpr std::string_view kExcludeEntries[] = {".tarnkit/", ".dev/", ".claude/settings.local.json",
                                                       ".claude/crew/"};

struct WorktreeBase {
    std::string start_point;         // "origin/<base>", "<base>" or "HEAD"
    std::string sha;                 // the full commit id; empty only when HEAD could not be read
    std::vector<std::string> notes;  // sentences for the lead, in the order they arose
};

struct CreatedWorktree {
    std::string path;
    std::string branch;
    WorktreeBase base;
};

// 0..14 from 16 secure random bits; nothing when the random source fails.
std::optional<unsigned> pick_index();

// The text of the exclude file with the missing entries added; nothing when none is missing.
std::optional<std::string> exclude_with_entries(std::string_view old);

struct FetchOutcome {
    enum class Kind { Succeeded, Failed, NotFinished } kind = Kind::NotFinished;
    std::string reason;  // git's first error line for `Failed`
};
// `git fetch --quiet [--no-tags] origin <base>` on a thread of its own, waited for at most
// `seconds`. A fetch still running then is killed on its own thread and its result dropped, so a
// dead remote neither blocks the caller nor outlives it by more than a moment.
FetchOutcome fetch_with_deadline(const std::filesystem::path& root, std::string_view base, unsigned seconds,
                                 bool no_tags);

namespace gitmerge {
// The error text is the complete sentence the user reads.
Result<CreatedWorktree> create_worktree(const std::string& project_root, std::string_view base);
}  // namespace gitmerge

}  // namespace tarn::crew
