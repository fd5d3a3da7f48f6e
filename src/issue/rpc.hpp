// The one entry through which sessions and crew code act on a project's issues: one JSON request
// (`IssueOp`) in, one JSON reply out, failures inside the reply as `error`.
// Thread-safe: blocking (file work under the store lock); run it on the blocking pool.
#pragma once

#include <optional>

#include "base/json.hpp"
#include "issue/storage/store.hpp"

namespace tarn::issue {

struct IssueRpcContext {
    // Who an archiving through this call is stamped with; without one, the process's own rule.
    std::optional<IssueCloser> closer;
};

Json issue_rpc(const Json& request, const IssueRpcContext& ctx = {});

// The comment turn that did not reach the worker, recorded on the issue and in the log.
void issue_notify_failed(const Json& request, std::string_view issue_id, std::string_view target,
                         std::string_view reason);

// The issues the work loop's done gate reads: archived ones closed at or after `since_ms`
// (all of them when it is 0, and those whose close time does not read), and the paused ones of
// the scope session (all of them without one).
struct LoopIssueLists {
    std::vector<Issue> closed, paused;
};
LoopIssueLists loop_issue_lists(const fs::path& root, const std::optional<std::string>& scope, uint64_t since_ms);

}  // namespace tarn::issue
