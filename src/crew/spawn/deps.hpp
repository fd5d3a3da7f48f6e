// The `node_modules` of each JS package of the main checkout, linked into a fresh worktree (which
// holds only tracked files), so a test run there resolves its own configuration instead of
// quietly skipping a tier. Links point into the main checkout and are never copied; nothing
// already in the worktree is replaced. Blocking; never fails the command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn::crew::deps {

struct LinkOutcome {
    enum class Kind { Linked, AlreadyPresent, NoDirectory, Failed };
    std::string label;  // the package's relative path, "<root>" for the root
    Kind kind = Kind::Linked;
    std::string error;  // for `Failed`
};

// Package directories (relative; "" for the root) holding `node_modules`, three levels deep at
// most, skipping hidden, link and build-output directories; sorted, without repeats.
std::vector<std::string> packages_with_node_modules(const std::filesystem::path& main_root);
std::vector<LinkOutcome> link_deps(const std::filesystem::path& main_root, const std::filesystem::path& worktree);
// The outcomes that carry an error text, in order.
std::vector<LinkOutcome> failed_links(const std::vector<LinkOutcome>& outcomes);
// The note the command prints; nothing when nothing was linked and nothing failed.
std::optional<std::string> describe(const std::vector<LinkOutcome>& outcomes);

}  // namespace tarn::crew::deps
