// Closing the issues a crew merge landed. The close is keyed on commits, not on membership: an
// issue delegated to the child closes only when a commit reachable from the merged branch or its
// base claims it with a fixing type (`fix(#0123): …`), after the issue was filed, unreverted, and
// the base has reached `origin`. A merge that has not reached the remote defers the close and
// records it on the issue, where `tarn issue pending` completes it later. Every issue left open
// gets a comment saying why. The closes are ordinary `issue close … --base <base>` runs, so every
// gate of a close still applies.
//
// Never fails: a problem becomes part of the outcome, a comment, or a line on standard error.
// Blocking (git and the closes, one after another); keeps no state.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "issue/storage/record.hpp"

namespace tarn::issue {

struct LandedIssues {
    std::vector<std::string> closed;    // in candidate order
    std::vector<std::string> refused;   // the close ran and did not archive, or the issue vanished
    std::vector<std::string> open;      // not landed by this merge (or every candidate when unchecked)
    std::vector<std::string> deferred;  // waiting for the base to reach the remote
    std::optional<std::string> unchecked;  // why the check could not be made
    std::optional<std::string> delivery;   // the base's push state when closes were deferred
    std::map<std::string, std::string> why;  // id → one-line reason, for `refused` and `open`
};

bool landed_issues_is_empty(const LandedIssues& l);
// One line of the parts that apply, joined by "; " (the merge appends it to its success line).
std::string landed_issues_report(const LandedIssues& l);

// The issues of the root's backlog owned by `child` as crew work and still pending, in list order.
std::vector<Issue> crew_candidates(const std::filesystem::path& root, std::string_view child);

LandedIssues close_issues_landed_by_merge(const std::filesystem::path& root, std::string_view child,
                                          std::string_view branch, std::string_view base);

// Installs the landing gate into the close and this close into the crew's merge slot.
void landed_close_install();

}  // namespace tarn::issue
