// A git repository as its folders show it, from the files alone (git is never run): where a
// folder's git directory is, whether the folder is a linked worktree and of which checkout, and
// the repository a folder lies in. A linked worktree's `.git` is a pointer file whose "gitdir:"
// line names its administrative directory `<X>/worktrees/<name>` inside the main repository.
// Thread-safe: reads files only and keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The git directory of `folder`: `<folder>/.git` when that is a directory; the directory its
// pointer names (relative to the folder, or absolute; lexically normalised) when `.git` is a
// regular file whose first line that, trimmed, starts with "gitdir:" gives a non-blank value;
// nothing otherwise (no `.git`, an unreadable or malformed pointer). The target is not checked.
std::optional<std::filesystem::path> git_dir_of(const std::filesystem::path& folder);

struct WorktreeLink {
    std::filesystem::path gitdir;      // the administrative directory, <X>/worktrees/<name>
    std::string name;                  // the worktree's name
    std::filesystem::path repository;  // the main checkout (the parent of <X> when <X> is `.git`, else <X>)
};

// The link of `folder` when its `.git` is a pointer file (as git_dir_of reads it) naming a
// directory `<X>/worktrees/<name>` with a UTF-8 name and an existing <X>; nothing when any step
// fails.
std::optional<WorktreeLink> worktree_link_of(const std::filesystem::path& folder);

// How far up a folder's repository is looked for.
inline constexpr int kRepositoryWalkLevels = 40;

// The nearest folder at or above `start` (`start` and at most `levels` folders up) holding a
// `.git` that is a directory or a regular file (links followed), or, when `marker` is given, an
// entry of that name; nothing when there is none. `start` is used as given: a relative one is
// walked only as far as its own first name.
std::optional<std::filesystem::path> repository_root(const std::filesystem::path& start,
                                                     int levels = kRepositoryWalkLevels,
                                                     std::string_view marker = {});

// The project root of a folder, where the issue store and other project files live: the main
// checkout of a linked git worktree, else the nearest folder at or above it (40 levels at most)
// holding `.git` or `.tarnkit`, else the folder itself. Never fails.
std::filesystem::path project_root_of(const std::filesystem::path& directory);

}  // namespace tarn
