// Linked git worktrees as a folder shows them: the `.git` file of a linked worktree points at the
// worktree's administrative directory inside the main repository, from which the repository and
// the worktree's name follow. Reads files only, never runs git. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarn::session {

struct WorktreeLink {
    std::filesystem::path gitdir;      // the administrative directory, <X>/worktrees/<name>
    std::string name;                  // the worktree's name
    std::filesystem::path repository;  // the main checkout (the parent of <X> when <X> is `.git`, else <X>)
};

// The pointer of `<folder>/.git` when that is a regular file whose first line that, trimmed, starts
// with "gitdir:" names (relative to the folder, or absolute) a directory `<X>/worktrees/<name>`
// with a UTF-8 name and an existing <X>; nothing when any step fails.
std::optional<WorktreeLink> worktree_link_of(const std::filesystem::path& folder);

}  // namespace tarn::session
