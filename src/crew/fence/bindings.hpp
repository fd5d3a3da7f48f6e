// The crew side of issue bindings: an issue is bound to child C when its `owner`, trimmed, is C
// and its `disposition` is "crew". Resolving a batch of `--issue` ids before anything is spawned,
// marking an issue delegated, commenting on a child's open issues, and the three facts (backlog,
// commits, tree) that say whether a finished child's fence still binds.
//
// The issue store is reached through `IssueStoreSlot`, which the issue area installs at start-up
// (the store builds on the crew, so the crew cannot include it). Without an installed store every
// call fails or reads as unknown, never as "nothing is bound".
// Thread-safe once installed (install before any other thread calls); blocking.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::crew {

// The base a child lands on when its record names none.
inline constexpr std::string_view DEFAULT_BASE_BRANCH = "main";
// The child's own base when it has one (trimmed, non-empty), else `DEFAULT_BASE_BRANCH`.
std::string base_of_child(const std::optional<std::string>& base_branch);

// What the crew reads of one issue.
struct IssueRow {
    std::string id, title;
    std::string status;  // the store's status word ("ready", "in_progress", "paused", "archived")
    std::string disposition;
    std::optional<std::string> owner, body;
    std::optional<Json> verify;
    std::optional<std::string> session;  // whose backlog it is (the other holder plane)
};

// The fields a delegation sets; `claimant` only where the issue names none yet.
struct DelegationPatch {
    std::optional<std::string> branch, claimant;
};

struct IssueStoreSlot {
    std::function<std::filesystem::path(const std::filesystem::path& root)> dir;
    // Every issue; an error when the store directory cannot be read.
    std::function<Result<std::vector<IssueRow>>(const std::filesystem::path& root, bool include_archived)> list;
    // From the store, else its archive; nothing when absent.
    std::function<std::optional<IssueRow>(const std::filesystem::path& root, std::string_view id)> load;
    // Under the store lock: in_progress, crew, owner = child, and the patch. Nothing when absent.
    std::function<Result<std::optional<IssueRow>>(const std::filesystem::path& root, std::string_view id,
                                                  std::string_view child, const DelegationPatch& patch)>
        delegate;
    // Appends a follow-up comment under the store lock; nothing when absent.
    std::function<Result<std::optional<IssueRow>>(const std::filesystem::path& root, std::string_view id,
                                                  std::string_view text)>
        comment;
};

void issue_store_install(IssueStoreSlot slot);
// The installed store, or one whose every call fails (an unavailable store is never an empty one).
const IssueStoreSlot& issue_store();

bool bound_to(const IssueRow& issue, std::string_view child);
// Neither archived nor paused.
bool pending(const IssueRow& issue);

struct CrewIssue {
    std::string id, title;
    std::optional<std::string> body;
    std::optional<std::pair<std::string, std::string>> verify;  // (text, kind)
};

Result<std::vector<CrewIssue>> resolve_issue_batch(const std::filesystem::path& root, const std::vector<std::string>& ids);
Result<void> delegate_issue_to_child(const std::filesystem::path& root, std::string_view id, std::string_view child,
                                     const std::optional<std::string>& branch, const std::optional<std::string>& lead);
// The ids the comment landed on; an error when the backlog could not be read, so a caller never
// reads "owns no open crew issue" into a store it could not ask.
Result<std::vector<std::string>> comment_on_crew_issues(const std::filesystem::path& root, std::string_view child,
                                                        std::string_view text);
// Store order; nothing for an empty child id; an error when the backlog could not be read.
Result<std::vector<IssueRow>> pending_crew_issues(const std::filesystem::path& root, std::string_view child);

struct DischargeFact {
    enum class State { Released, Binding, Unknown } state = State::Unknown;
    std::string text;
    bool released() const { return state == State::Released; }
};

// Issues, commits, worktree: whether a holder's fence still binds.
struct Discharge {
    DischargeFact issues, commits, worktree;
    bool released() const { return issues.released() && commits.released() && worktree.released(); }
    std::string line() const;
};

namespace area::released {
Discharge discharge_of(const std::filesystem::path& root, std::string_view worktree, std::string_view session_id,
                       std::string_view base);
}  // namespace area::released

}  // namespace tarn::crew
