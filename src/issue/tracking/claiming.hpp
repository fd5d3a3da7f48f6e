// The verbs that decide who works an issue: `work` claims what nobody holds (or re-affirms one's
// own claim) and marks it in progress, refusing to take what another session holds; `assign`
// moves an issue to a session, even from another holder, or back to the shared backlog. When the
// target of `assign` is a crew feature child of another lead, the brief must reach that child
// before anything is recorded: a move it was never told about is refused. Every refusal comes
// before anything is written; each write takes the store lock. Runs in the command process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "issue/command.hpp"

namespace tarn::issue {

// Whose session a target of `assign` is, read from its session row.
struct CrewTarget {
    enum Kind { self, plain, own_child, other_lead, unchecked } kind = unchecked;
    std::string lead;     // other_lead: the child's lead
    std::string detail;   // unchecked: why the check could not run
    std::string full_id;  // the row's `sessionId`, else the target as given
    std::optional<std::string> machine;  // the hosting machine, when the row was found
};

// The classification of a found session row (never `unchecked`).
CrewTarget crew_target_of_row(const Json& row, std::string_view target, const std::optional<std::string>& current);

// The turn that tells another lead's child it has been given an issue.
std::string assign_brief_turn(std::string_view id, std::string_view title, std::string_view target,
                              const std::optional<std::string>& current, std::string_view brief);

uint32_t issue_work_verb(const IssueContext& ctx);
boost::asio::awaitable<uint32_t> issue_assign_verb(const IssueContext& ctx);

}  // namespace tarn::issue
