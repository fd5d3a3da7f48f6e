// The build caches that outlived their worktrees: which directories hold caches (the home cache
// root and the parents of the worktrees' `connector/target` links), who owns each cache, and the
// removal of the caches that provably belong to nobody.
//
// An unanswered question is never read as "unused": a cache is an orphan only when every source
// that could name an owner was read and none did, and the removal re-reads every fact it depends
// on just before it removes. Each listing, sizing and depfile read runs on a short-lived worker
// thread behind a bounded wait, so a hung volume costs seconds and is reported rather than
// freezing the caller; a worker that outlives its wait finishes on its own and its answer is
// dropped. Prints nothing; keeps no state; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "crew/members/census.hpp"

namespace tarn::crew::reap {

// How long one question to the file system may take before it counts as unanswered.
inline constexpr std::chrono::seconds kCacheQuestionWait{6};
// How long the census may spend sizing caches.
inline constexpr std::chrono::seconds kCacheCensusBudget{20};

struct CacheRoot {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> owner;  // the worktree whose link led here
};

struct LiveSet {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> link_targets;  // (target, worktree)
    std::map<std::string, std::filesystem::path> by_name;
    std::set<std::filesystem::path> live_paths;
};

namespace cachecls {
struct Owned { std::filesystem::path tree; };
struct Active { std::filesystem::path file; uint64_t age = 0; };
struct NotACache {};
struct Symlink { std::string target; };
struct Undetermined { std::string why; };
struct Orphan { std::filesystem::path gone; };
}  // namespace cachecls
using CacheClass = std::variant<cachecls::Owned, cachecls::Active, cachecls::NotACache, cachecls::Symlink,
                                cachecls::Undetermined, cachecls::Orphan>;

std::string class_word(const CacheClass& c);
std::string class_reason(const CacheClass& c);

// A byte count, or why it was not measured.
using CacheSize = std::variant<uint64_t, std::string>;
// The human size of the bytes, or "could not measure (<why>)".
std::string row_size_text(const CacheSize& s);

struct CacheEntry {
    CacheSize size;
    std::filesystem::path path;
    std::string name;
    CacheClass cls;
};

struct RootCensus {
    std::filesystem::path dir;
    std::vector<CacheEntry> entries;  // by name, byte order
    std::optional<std::filesystem::path> owner;
    bool not_present = false;  // could not be listed
    bool unanswered = false;   // the listing did not answer in time
};

struct SizeTally {
    uint64_t bytes = 0;
    uint64_t incremental_bytes = 0;  // under a directory named `incremental`, at any depth
};

// The sorted UTF-8 names inside `dir`; nothing when it cannot be opened.
std::optional<std::vector<std::string>> list_cache_root(const std::filesystem::path& dir);
// Regular file lengths under the directories, links neither followed nor counted; nothing when
// the deadline passed during the walk.
std::optional<SizeTally> size_tree(const std::vector<std::filesystem::path>& dirs,
                                   std::chrono::steady_clock::time_point deadline);
// The absolute source directories cargo recorded in `<cache>/<profile>/deps/*.d`, sorted (empty:
// nothing recorded), or the reason they could not be read.
Result<std::vector<std::filesystem::path>> read_manifest_dirs(const std::filesystem::path& cache);

// The checkouts git lists for `dir`, the main one first, canonical where they resolve; empty
// when git fails.
std::vector<std::filesystem::path> cache_worktree_list(const std::filesystem::path& dir);
std::optional<std::filesystem::path> env_home();

std::vector<CacheRoot> cache_roots(const std::optional<std::filesystem::path>& home,
                                   const std::vector<std::filesystem::path>& worktrees);
LiveSet live_set(const std::vector<std::filesystem::path>& worktrees);
CacheClass classify_cache(const std::filesystem::path& path, const std::string& name, const LiveSet& live,
                          std::optional<std::chrono::seconds> window);

// The error when git listed no worktree: an empty live set would make every cache look orphaned.
std::string empty_worktrees_error();
Result<std::vector<RootCensus>> census_build_caches(const std::optional<std::filesystem::path>& home,
                                                    const std::vector<std::filesystem::path>& worktrees,
                                                    std::optional<std::chrono::seconds> window,
                                                    std::chrono::steady_clock::time_point deadline);
// With `env_home`, `reap_active_window` and the census budget.
Result<std::vector<RootCensus>> census_with_defaults(const std::vector<std::filesystem::path>& worktrees);

namespace kept {
struct NotUnderRoot { std::filesystem::path path; std::vector<std::filesystem::path> roots; };
struct Symlink { std::filesystem::path path; std::string target; };
struct Vanished { std::filesystem::path path; };
struct Reclassified { std::filesystem::path path; std::string reason; };
struct Failed { std::string message; };
}  // namespace kept
using KeptCache = std::variant<kept::NotUnderRoot, kept::Symlink, kept::Vanished, kept::Reclassified, kept::Failed>;
std::string kept_text(const KeptCache& k);

struct ReclaimedCache {
    std::filesystem::path path;
    TreeCensus census;  // taken just before removal
};
struct ReapOutcome {
    std::vector<ReclaimedCache> reclaimed;
    std::vector<KeptCache> kept;
};
// Removes the census's orphans that are still orphans now, never through a link.
ReapOutcome reap_orphans(const std::vector<RootCensus>& census, const std::vector<std::filesystem::path>& worktrees,
                         std::optional<std::chrono::seconds> window, const std::vector<CacheRoot>& roots);

}  // namespace tarn::crew::reap
