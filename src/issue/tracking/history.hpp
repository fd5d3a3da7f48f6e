// What a repository's history says about the issues it names. Commit subjects claim issues in the
// form `type(#0123): text`; the scan reads the history once (a fixed number of git processes, each
// read capped at `kHistoryCap` lines, plus one bounded `ls-remote` per remote and only when some
// issue has an unmerged branch claim) and returns, per issue id, where each claiming commit stands:
// on the base, on an unmerged branch, on a detached worktree HEAD, only on an unreachable commit,
// reverted, or older than the issue. All parsing of commit subjects lives here.
//
// One walk of the base carries hash, date, subject and body, so the claims and the reverts come
// from the same read; the commits no ref carries are the object store's commits that the logs did
// not reach, and `git fsck` walks every tree only when the logs cannot settle that.
//
// The scan never fails: a git run that cannot start, exits non-zero or overruns its limit leaves
// the matching part of the facts empty and a flag saying so. Nothing here changes the repository.
// Blocking, no shared state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "crew/members/history.hpp"

namespace tarn::crew {
struct BaseResolution;
}

namespace tarn::issue {

// The one cap of every history read: commits per log, unreachable commits, rev-list lines.
inline constexpr unsigned kHistoryCap = 20000;

// A claiming commit as a map below stores it; the optional parts are empty where unused.
struct ClaimSeen {
    std::string sha;
    std::string date;       // ISO 8601 UTC to the second, "…Z"
    std::string branch;     // the log's source without "refs/heads/"
    std::string reverting;  // the revert in force
    std::string type;       // the conventional type of a non-fix claim
    std::string worktree;   // the detached worktree path
};

struct BranchClaim {
    std::string sha, date, branch;
};

struct RemoteHeadsLive {
    std::map<std::string, std::string> heads;  // "<remote>/<branch>" → commit id
    std::set<std::string> answered;
    size_t count = 0;
};
struct RemoteHeadsOffline {
    std::optional<std::string> fetched_at;  // FETCH_HEAD mtime, ISO UTC with milliseconds
};
using RemoteHeads = std::variant<RemoteHeadsOffline, RemoteHeadsLive>;

struct HistoryFacts {
    bool base_log_truncated = false;
    unsigned base_log_cap = 0;
    RemoteHeads remote_heads;
    std::optional<std::string> base_tip;
    std::string base_name;
    std::vector<std::string> base_refs;
    bool unreachable_scanned = false;
    bool unreachable_truncated = false;
    unsigned unreachable_count = 0;
    std::unordered_map<std::string, ClaimSeen> landed, on_branch, mentioned, stale, non_fix, reverted, in_worktree,
        unreachable;
    std::unordered_map<std::string, std::vector<BranchClaim>> branch_claims;
    std::unordered_map<std::string, std::vector<std::string>> remote_refs_of;
    std::map<std::string, std::string> remote_tips;
    std::set<std::string> tip_commits;
    std::unordered_map<std::string, std::optional<std::string>> first_parent;
    std::map<std::string, bool> not_on_origin;
    bool ran = false;
    bool remotes_log_ran = false;
    bool remote_refs_read = false;
    bool worktrees_read = false;
};

// Revert logs are read by the crew's history readers.
using crew::RevertLog;
using crew::revert_log_parse;

// (type, scope) of a `type(scope): …` subject.
std::optional<std::pair<std::string, std::string>> conventional_header(std::string_view subject);
// Every "#" followed by exactly four ASCII digits, in order, repeats kept.
std::vector<std::string> issue_refs_in(std::string_view text);
std::vector<std::string> claimed_issue_ids(std::string_view subject);
bool is_fix_claim(std::string_view subject);
// The revert in force on a claiming commit, when it is reverted an odd number of times.
std::optional<std::string> revert_of(const RevertLog& log, std::string_view sha, std::string_view subject);
// `a` is earlier than `b`, to the second; false when either is shorter than a full second stamp.
bool predates(std::string_view a, std::string_view b);

// `base`: the base name to scan (nothing: `ran` false). `index`: issue id → its `created`.
// `deferred`: commits of deferred closes, asked whether `origin`'s base contains them.
HistoryFacts git_history_scan(const std::filesystem::path& root, const std::optional<std::string>& base,
                              const std::unordered_map<std::string, std::string>& index,
                              const std::vector<std::string>& deferred);
// The same scan of a base the caller has already resolved, so a command asks git for it once.
HistoryFacts git_history_scan(const std::filesystem::path& root, const crew::BaseResolution& base,
                              const std::unordered_map<std::string, std::string>& index,
                              const std::vector<std::string>& deferred);

}  // namespace tarn::issue
