// The read-only verbs of `tarn issue`: `list` (alias `ls`), `show` and `search`. None writes to
// the backlog. An empty or partial answer never looks like a clean one: a filter that matches
// nothing names itself and what it excluded, an unknown filter is refused, a claim whose holder
// cannot be confirmed says so, and an edited or retracted description says so above it.
// Blocking (git and file reads); runs in the command process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "issue/command.hpp"
#include "issue/tracking/pending.hpp"

namespace tarn::issue {

// What `list` prints after a row for its classification row (empty for the findings that add
// nothing), classified for `session` when the listing is filtered by one.
std::string list_row_annotation(const Issue& issue, const PendingRow& row, const PendingReport& report,
                                const std::optional<std::string>& session);

// The claim line of `show` for a holder judged against the crew fence records, or nothing.
std::optional<std::string> show_claim_line(const Issue& issue, const std::optional<std::string>& current_session,
                                           const std::vector<ArmedChild>& roster);

// The text form of `show` after the row and status lines' inputs (the whole text form).
std::string show_text(const Issue& issue, const std::optional<std::string>& claim_line, bool revisions);

uint32_t issue_list_verb(const IssueContext& ctx);
uint32_t issue_show_verb(const IssueContext& ctx);
uint32_t issue_search_verb(const IssueContext& ctx);

}  // namespace tarn::issue
