// The text form of `tarn issue pending`: for every row that claims a fix, where the fix stands and
// which remedies are safe, and the whole report (which lines go to standard output and which to
// standard error) with its exit status. Branch names printed inside commands meant to be pasted
// are shell-quoted when they hold anything a shell would read. Pure functions over the report,
// except `issue_pending`, which runs the classification and prints; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "issue/command.hpp"
#include "issue/tracking/gitfacts.hpp"
#include "issue/tracking/pending.hpp"

namespace tarn::issue {

// Control characters become spaces, whitespace runs collapse, then at most `limit` characters + "…".
std::string one_line_title(std::string_view title, size_t limit);
std::string worktree_name(std::string_view path);

std::string listing_line(const Issue& issue, const PendingClass& cls, const PendingReport& report, size_t width);
std::string base_note(const PendingReport& report, const std::string& sha);
std::string commit_list(const PendingReport& report, const std::string& id, const std::string& sha);
std::string branch_push_text(const BranchPush& push);
std::string not_pushed_remedy(const BranchPush& push, const std::optional<std::string>& holder);
std::string not_pushed_detail(const BranchPush& push, std::string_view branch, std::string_view base);
std::vector<std::string> detached_section(const PendingReport& report);
std::vector<std::string> unreferenced_section(const PendingReport& report);

struct PendingText {
    std::string out, err;
    uint32_t status = 0;
};
// The report for a classification: stdout and stderr texts and the exit status (1 when a counted
// row remains). `paused`: the paused issues of the scope, in list order.
PendingText pending_text(const PendingReport& report, const std::vector<Issue>& paused, bool json);

// What `tarn issue pending` says (exit 2) where the root has no usable `.tarnkit/`: "I cannot tell",
// never "nothing pending".
std::string pending_no_backlog_text(const std::filesystem::path& root);

// Completes at most one close a crew merge deferred and now owes (printing on standard error as it
// goes); true when it closed one, so the rows must be derived again. A refusal is recorded on the
// issue once per commit; a stored verify that is not provably cheap is never started here. With
// `json` the close's own final line goes to standard error, so standard output stays one document.
bool complete_deferred_close(const std::filesystem::path& root, const PendingReport& report, bool json);

// The verb: `tarn issue pending [--session <id> | --mine] [--json]`.
uint32_t issue_pending(const IssueContext& ctx);

}  // namespace tarn::issue
