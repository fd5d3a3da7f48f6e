// Whether a stored verify command is one a report may start by itself. `tarn issue pending` runs
// every turn of the work loop, and the command it would run was committed by anyone with push
// access, so "cheap" here means provably read-only: every simple command is one of a fixed list of
// read-only invocations whose arguments are checked (no `git -c`, no git aliases, no `-exec`, no
// output files), with no redirection, no substitution, no expansion, no globbing, no background
// job and no assignment. Anything else is left for `tarn issue close`, which runs it knowingly.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::issue {

// Nothing when the command is admitted; else the first part that is not, quoted as the report
// names it ("`git -c`", "`$(`", "`>`", "`make`").
std::optional<std::string> verify_cmd_not_read_only(std::string_view command);

}  // namespace tarn::issue
