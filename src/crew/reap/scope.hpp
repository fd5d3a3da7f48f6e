// Removing one worktree directory: the scope a removal is judged against (the main checkout, the
// worktrees git lists and the worktree parent directories), the evidence that a directory was a
// worktree, the refusals with the sentence each is printed as, the removal itself and its report,
// and the reclaim of build caches a removal orphans.
//
// The removal refuses rather than guesses: nothing outside the worktree parents, nothing that is
// or contains a live worktree, nothing that git still lists, nothing that is a link, nothing with
// no sign of having been a worktree and nothing holding a session transcript. It never moves
// anybody's files. Blocking (file system and git) on the caller's thread; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crew/members/census.hpp"
#include "crew/fence/occupancy.hpp"

namespace tarn::crew::reap {

struct WorktreeEntry {
    std::filesystem::path path;
    std::string head;
};

// The entries of `git worktree list --porcelain` run in `dir`, the main checkout first; nothing
// when git fails or lists nothing.
std::optional<std::vector<WorktreeEntry>> read_worktree_list(const std::filesystem::path& dir);
// The same, empty when git fails.
std::vector<WorktreeEntry> git_worktree_list(const std::filesystem::path& dir);

// A worktree parent is scanned only when it is a real directory (not a link) whose real path lies
// inside the main checkout: a link could hand the scan somebody else's repositories.
struct Scope {
    std::filesystem::path main;
    bool list_read = false;                      // git answered `worktree list`; without it nothing is removed
    std::vector<WorktreeEntry> worktrees;        // the linked ones, in git's order
    std::vector<std::filesystem::path> parents;  // canonical, each once
    static Scope discover(const std::filesystem::path& project_root);
};

// The path rebuilt from its components without "." or doubled separators; "." when empty.
std::filesystem::path path_from_components(const std::filesystem::path& p);

// The names directly inside `main`, sorted; nothing when it cannot be listed.
std::optional<std::vector<std::string>> root_names(const std::filesystem::path& main);

struct Evidence {
    std::string git_kind;             // "file", "directory", "symlink" for a `.git` entry
    std::vector<std::string> shared;  // names shared with the root otherwise
    bool any() const { return !git_kind.empty() || !shared.empty(); }
};
Evidence worktree_evidence(const std::filesystem::path& dir, const std::optional<std::vector<std::string>>& names);
// True when the `.git` entry is a directory or a link: a repository of its own (a clone), never a
// shell of this one, whatever it shares with the root.
bool own_repository(const Evidence& e);

std::string no_evidence_refusal(const std::filesystem::path& path, std::optional<size_t> root_count);

// A tip that exists on no remote ref.
struct HoldsUnpushedWork {
    std::optional<uint32_t> ahead;
    bool patch_id_measured = false;
    uint32_t not_upstream = 0;
    std::string head, base, rescue;
    std::optional<std::string> local_ref;
};

namespace refuse {
using std::filesystem::path;
struct Gone { path p; };
struct Symlink { path p; };
struct NotInScope { path p, main; };
struct NoEvidence { path p; std::optional<size_t> root_count; };
struct MainCheckout { path p; };
struct StillRegistered { path p; };
struct ContainsWorktrees { path p; std::vector<path> worktrees; };
struct Transcripts { path p; std::vector<TranscriptStore> stores; };
struct UnreadableTranscripts { path p; std::vector<TranscriptStore> stores; };
struct CarryOutFailed { path p, transcript; std::string reason; };
struct NowhereToCarry { path p; std::string reason; };
struct HoldsUnpushed { path p; HoldsUnpushedWork work; };
struct Active { path p; uint64_t age = 0; path file; std::optional<std::string> gate_unknown; };
struct InUse { path p; OccupancyClaim claim; };
struct GateRunning { path p; GateClaim gate; };
struct Dirty { path p; std::string reason; };
struct Io { std::string text; };
}  // namespace refuse

struct ReapRefusal {
    std::variant<refuse::Gone, refuse::Symlink, refuse::NotInScope, refuse::NoEvidence, refuse::MainCheckout,
                 refuse::StillRegistered, refuse::ContainsWorktrees, refuse::Transcripts,
                 refuse::UnreadableTranscripts, refuse::CarryOutFailed, refuse::NowhereToCarry,
                 refuse::HoldsUnpushed, refuse::Active, refuse::InUse, refuse::GateRunning, refuse::Dirty,
                 refuse::Io>
        v;
    std::string text() const;
};

struct CarriedStore {
    std::string name;
    uint64_t files = 0, bytes = 0;
    std::filesystem::path destination;
};

struct Reaped {
    std::filesystem::path path;
    TreeCensus census;
    std::vector<CarriedStore> carried;
    std::string summary() const;
};

// Refuses or removes `path`; nothing is removed when it refuses.
std::variant<Reaped, ReapRefusal> remove_worktree_dir(const Scope& scope, const std::filesystem::path& path);

// The count sentence of unpushed work and the rescue command (the tree path shell-quoted).
std::string rescue_command(const std::filesystem::path& tree, std::string_view head);

struct CacheReclaim {
    struct Cache { std::filesystem::path path; uint64_t bytes = 0; };
    std::vector<Cache> reclaimed;
    uint64_t total = 0;
    size_t left_alone = 0;
    std::vector<std::string> failures;
    std::vector<std::string> unanswered_roots;
    std::optional<uint64_t> free_bytes;
};
// How long the build-cache census may take before its roots count as unanswered.
inline constexpr unsigned kCacheReclaimDeadlineSecs = 20;
CacheReclaim reclaim_orphaned_caches(const std::filesystem::path& project_root);
std::optional<std::string> reclaim_notice(const CacheReclaim& r);

}  // namespace tarn::crew::reap
