// The landing gate of a close: "closed" means LANDED, so an issue whose fix branch still carries a
// commit the base lacks, and that nothing rules out as this issue's fix, is not closed. Commits are
// matched by subject as well as by id, so work landed by a rebase or a cherry-pick counts; a
// commit whose subject claims only OTHER issues is somebody else's to land and never blocks.
// `--force` closes anyway and writes the override into the close record. A lookup git cannot
// answer warns and lets the close go on with the branch NOT counted as landed.
// Blocking (git runs); keeps no state; thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "issue/closing/close.hpp"

namespace tarn::issue {

// (short id, subject) of the unlanded commits, split by the issues their subjects claim.
struct UnlandedSplit {
    std::vector<std::pair<std::string, std::string>> blocking;  // claims this issue, or no issue at all
    std::vector<std::pair<std::string, std::string>> others;    // claims only other issues
};
UnlandedSplit unlanded_split(const std::vector<std::pair<std::string, std::string>>& commits, std::string_view id);

// The close's landing hook: a refusal, the `--force` block, or the branch remembered as landed.
CloseGateAnswer close_landing_gate(const CloseGateInput& in);

}  // namespace tarn::issue
