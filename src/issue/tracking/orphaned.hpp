// `tarn issue orphaned`: the open issues held by a session that no longer exists. Such an issue is
// neither unassigned nor worked, yet the backlog counts it as covered. The check asks the
// workspace which sessions exist; an owner the lookup fails to settle is reported as unknown,
// never as orphaned and never as healthy, and the command then exits 1 — an empty orphan list
// from a scan that could not look must not read as a clean bill. Reads only; runs in the command
// process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "issue/command.hpp"

namespace tarn::issue {

// An open issue that carries an owner: its `session` when that field is present (even blank,
// which then means no owner), else its `owner`, trimmed.
struct OwnedIssue {
    std::string id, title, status, owner;
};

struct OwnerCheckRow {
    enum Verdict { resolves, orphaned, unknown } verdict = unknown;
    std::string detail;  // why, for orphaned and unknown
    std::string id, title, status, owner;
};

std::vector<OwnedIssue> owned_open_issues(const std::vector<Issue>& open);
bool any_unknown(const std::vector<OwnerCheckRow>& rows);
std::string orphaned_report(const std::vector<OwnerCheckRow>& rows, size_t scanned);
Json orphan_row_json(const OwnerCheckRow& row);

boost::asio::awaitable<uint32_t> issue_orphaned_verb(const IssueContext& ctx);

}  // namespace tarn::issue
