// The reap rows and their classification: one row per candidate directory (a worktree git lists,
// or an orphaned shell git has forgotten), and for each whether removing it can lose work or break
// somebody using it, with the sentence that says why. Read-only: git queries and the occupancy
// registries, never a change to a tree. Blocking, on the caller's thread; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "crew/members/census.hpp"
#include "crew/fence/occupancy.hpp"
#include "crew/reap/scope.hpp"

namespace tarn::crew::reap {

struct Shell {
    std::string name;
    std::filesystem::path path;  // as found
    std::optional<TreeCensus> census;
    Evidence evidence;
    bool live = false;  // git lists it
};

enum class Depth { Orphans, Full };

struct ShellScope {
    std::filesystem::path root;                 // canonical
    std::vector<std::filesystem::path> listed;  // canonical paths git lists
    Depth depth = Depth::Orphans;
    std::optional<std::vector<std::string>> root_names;
};

void shell_from_candidate(const ShellScope& scope, const std::filesystem::path& candidate, std::vector<Shell>& rows,
                          std::vector<std::filesystem::path>& seen);
// By name in byte order, then by path component by component.
void sort_shells(std::vector<Shell>& rows);
// The rows that are orphaned shells, in order: what `--all` selects. A clone is never one.
std::vector<size_t> reap_shells(const std::vector<Shell>& rows);
std::string shell_label(const std::filesystem::path& path, const std::vector<Shell>& rows);
std::vector<const Shell*> shells_named(const std::vector<Shell>& rows, std::string_view name);

enum class SafeHow { Landed, PatchId, Pushed };

namespace cls {
struct Safe { SafeHow how = SafeHow::Landed; uint32_t count = 0; std::string base; };
using HoldsUnpushedWork = reap::HoldsUnpushedWork;
struct InUse { OccupancyClaim claim; };
struct Active { std::filesystem::path path; uint64_t age = 0; };
struct GateRunning { GateClaim gate; };
struct Dirty { std::string text; };
struct Orphan {};
struct Unknown { std::string text; };
}  // namespace cls

using TreeClass = std::variant<cls::Safe, cls::HoldsUnpushedWork, cls::InUse, cls::Active, cls::GateRunning,
                               cls::Dirty, cls::Orphan, cls::Unknown>;

struct Classified {
    std::vector<Shell> rows;
    std::vector<TreeClass> classes;
    Occupancy occupancy;
};
Classified classify_shells(const std::vector<Shell>& rows);

TreeClass reap_tree_state(const Shell& shell, std::string_view default_branch, const std::optional<std::string>& base,
                          std::optional<std::chrono::seconds> window, const Occupancy& occ,
                          const std::vector<GateClaim>& gates);

struct Write {
    std::filesystem::path file;
    uint64_t age = 0;  // whole seconds
};
std::optional<Write> newest_write_in_tree(const std::filesystem::path& tree, std::optional<std::chrono::seconds> window);
// The same walk over one directory (no per-tree probe roots): the first file younger than the
// window, else the youngest seen.
std::optional<Write> newest_cache_write(const std::filesystem::path& dir, std::optional<std::chrono::seconds> window);
std::optional<std::string> remote_base_ref(const std::filesystem::path& repository, std::string_view default_branch);

std::string class_reason(const TreeClass& c);
// "{}s", "{}m", "{}h" or "{}d".
std::string age_text(uint64_t secs);

struct SafeRow {
    std::string label;
    uint64_t bytes = 0;
    bool measured = false;
};
std::vector<SafeRow> safe_rows(const std::vector<Shell>& rows, const std::vector<TreeClass>& classes);

// The paths `git status` names in `tree` (tracked changes and every untracked file, whatever the
// user's settings), one per change, without the files tarn itself writes into a child.
Result<std::vector<std::string>> uncommitted_paths(const std::filesystem::path& tree);
// "{n} uncommitted change(s) — …", the reason of a dirty tree.
std::string dirty_reason(size_t changes);

// git in `tree`: the trimmed standard output on exit 0, else git's trimmed error output.
Result<std::string> run_git_in_tree(const std::filesystem::path& tree, const std::vector<std::string>& args);

}  // namespace tarn::crew::reap
