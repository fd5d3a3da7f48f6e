// Filing one issue from a command line (`tarn issue add`), and the body and scope rules that
// `edit` and `triage` share with it: where a body comes from, the lexical duplicate sweep over the
// open backlog, the rule that a long body says what its filer measured, the crew child's redirect
// to a project issue, and the new file through the store. Every refusal comes before anything is
// written. Thread-safe; the store's lock serialises the write.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "issue/storage/record.hpp"

namespace tarn::issue {

// The body the words give through `--body` or `--body-file`, nothing when neither, or the refusal
// (as the error) that names `verb` in its re-run lines.
Result<std::optional<std::string>> issue_body_from_flags(std::span<const std::string> words, std::string_view verb);
// `--body-file`'s contents: nothing without the flag; the refusal when it has no path after it, the
// file cannot be read, or it holds only whitespace.
Result<std::optional<std::string>> issue_body_file(std::span<const std::string> words, std::string_view verb);
// The trimmed text when it is one word (no whitespace) naming an existing file or directory: a body
// that was meant as a path.
std::optional<std::string> looks_like_path(std::string_view text);
// Nothing when `--scope` is absent, "project" or "session"; else the refusal.
std::optional<std::string> issue_scope_check(const std::optional<std::string>& scope);

// The `--session` value with "me" and "." read as this session (the session check lets them
// through as such; stored as words they would name an owner no reader matches); nothing without
// the flag; the refusal when they name this session and there is none.
Result<std::optional<std::string>> session_flag_value(std::span<const std::string> words, std::string_view verb,
                                                      const std::optional<std::string>& current_session);

// The terms of a text for the duplicate sweep: runs of letters and numbers of at least three
// characters, lower-cased, without stop words and all-digit runs.
std::vector<std::string> similarity_terms(std::string_view text);

struct SimilarIssue {
    std::string id, title;
    double score = 0;
    std::vector<std::string> matched;
};
// The open issues (at most three, best first) that read like a new issue of this title and text.
std::vector<SimilarIssue> similar_open_issues(const std::vector<Issue>& open, std::string_view title,
                                              std::string_view text);
std::string similar_refusal(const std::vector<SimilarIssue>& similar);

// Files the issue and prints it; the refusal text (ending in a line feed) when nothing was filed.
std::optional<std::string> issue_add(const std::filesystem::path& root, std::span<const std::string> words,
                                     const std::optional<std::string>& current_session,
                                     const std::optional<std::string>& lead_session, bool json);

}  // namespace tarn::issue
