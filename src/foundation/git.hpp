// A git repository as its folders show it, from the files alone (git is never run): where a
// folder's git directory is, whether the folder is a linked worktree and of which checkout, and
// the repository a folder lies in. A linked worktree's `.git` is a pointer file whose "gitdir:"
// line names its administrative directory `<X>/worktrees/<name>` inside the main repository.
// Every file is read as something the repository's owner may have planted: a link, a FIFO, a
// device or an oversized file at its name reads as unreadable. Thread-safe: reads files only and
// keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

// A pointer file, HEAD, a loose ref or `commondir` is one short line; anything much larger is not one.
inline constexpr size_t kGitLineFileLimit = 64 * 1024;

// A file of a git directory (or a work tree's `.git`) as text, read as above within `limit`
// bytes; nothing when it is absent, refused or unreadable.
std::optional<std::string> git_file_text(const std::filesystem::path& file, size_t limit = kGitLineFileLimit);

// The git directory of `folder`: `<folder>/.git` when that is a directory; the directory its
// pointer names (relative to the folder, or absolute; lexically normalised) when `.git` is a
// regular file whose first line that, trimmed, starts with "gitdir:" gives a non-blank value;
// nothing otherwise (no `.git`, an unreadable or malformed pointer). The target is not checked.
std::optional<std::filesystem::path> git_dir_of(const std::filesystem::path& folder);

// The common directory of a git directory (shared by all its worktrees): the trimmed text of its
// `commondir` file, absolute as written or joined onto the git directory; the git directory itself
// when that file cannot be read.
std::filesystem::path git_common_dir_of(const std::filesystem::path& gitdir);

// The (id, ref name) lines of `<common>/packed-refs`: each line trimmed, `#` and `^` lines skipped,
// split at the first space; empty when the file cannot be read.
std::vector<std::pair<std::string, std::string>> git_packed_refs(const std::filesystem::path& common);

// The commit id HEAD of `dir` points to, read from files (no git command, so it is cheap enough to
// poll): a detached HEAD's text, else the ref it names from the worktree's git directory, then the
// common directory, then `packed-refs`. Nothing for an unborn branch or anything unreadable. The
// answer is not checked to be a commit id.
std::optional<std::string> git_head_read(const std::filesystem::path& dir);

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
