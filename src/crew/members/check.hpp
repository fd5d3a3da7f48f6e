// `tarn feature check <child> [--json]`: whether one crew child could be merged now (a fact about
// commits that git answers) and whether it is finished (a fact about the child), kept apart, and
// the merge call a `feature merge` would reach. It merges nothing, writes nothing and wakes
// nobody, and the child's oracle is not run, so it is the command a lead polls. Every unreadable
// fact is reported inside the answer as such; only an unresolvable child, worktree, branch or
// project root fails the command. Runs in the command process; the git work on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::crew {

// `lead` is the `--lead` value (empty when not given).
boost::asio::awaitable<Result<void>> feature_check(std::string child_ref, std::string lead, bool json);

}  // namespace tarn::crew
