// The issue operations that the `issue` commands and the session method share, so a person at
// the terminal and an agent get the same behaviour and words: the status filter, search, resume,
// retract, whom a comment must reach and what it is told, and the loop oracle's choices.
// Thread-safe: writers take the store lock themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "issue/storage/store.hpp"
#include "issue/storage/views.hpp"

namespace tarn::issue {

// No filter, all, open, or one stored status.
struct ListFilter {
    enum class Kind { none, all, open, status };
    Kind kind = Kind::none;
    std::string status;
};
// The filter, or the refusal as the error.
Result<ListFilter> list_filter_word(const std::optional<std::string>& word);

struct SearchTerm {
    std::string lower, display;
};
struct SearchResult {
    std::vector<SearchTerm> terms;
    std::vector<size_t> hits;
    std::vector<Issue> matches;
    size_t open = 0, archived = 0;
};
std::vector<SearchTerm> search_terms(std::string_view query);
std::optional<std::string> search_terms_refusal(std::string_view query);
SearchResult issue_search_run(const fs::path& root, std::string_view query);
// The lines that explain a search that matched nothing.
std::vector<std::string> search_empty_lines(const SearchResult& result);

Result<std::optional<Issue>> issue_resume(const fs::path& root, std::string_view id,
                                          const std::optional<std::string>& answer);
Result<std::optional<Issue>> issue_retract(const fs::path& root, std::string_view id, std::string_view text,
                                           const std::optional<std::string>& supersedes);

std::optional<std::string> issue_worker(const Issue& issue);
// Nothing to tell; the sender is the worker; or the worker to tell.
struct NotifyTarget {
    enum class Kind { none, self, worker };
    Kind kind = Kind::none;
    std::string session;
};
NotifyTarget issue_notify_target(const Issue& issue, const std::optional<std::string>& sender, std::string_view text);
std::string comment_wake_text(std::string_view id, std::string_view title, const std::optional<std::string>& sender,
                              std::string_view text);
std::string retraction_wake_text(std::string_view id, std::string_view title,
                                 const std::optional<std::string>& sender, std::string_view text);
std::string issue_delivery_failed_note(std::string_view session, std::string_view cause);

IssuePatch assign_to_session_patch(const std::string& sid);

bool issue_visible_to(const Issue& issue, std::string_view sid);
bool issue_held_by_other(const Issue& issue, std::string_view sid);
std::optional<IssueOracleView> first_paused_issue(const std::vector<Issue>& issues,
                                                  const std::optional<std::string>& sid);
std::optional<IssueOracleView> first_recent_close(const std::vector<Issue>& issues, std::optional<uint64_t> since_ms);
// Milliseconds of a stamp of the issue plane's form; nothing when it does not read as one.
std::optional<uint64_t> iso_to_ms(std::string_view stamp);

std::string close_evidence_hint(std::string_view id);

}  // namespace tarn::issue
