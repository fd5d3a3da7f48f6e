// What a reassigned child is told, and what its lead is told about the child's branch. The answer
// about the previous work is derived from the repository at this moment (`recycle::carry_over`),
// never asserted: a charge claiming a merge to a child still holding unmerged commits would invite
// it to throw them away. Pure text functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crew/fence/bindings.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/spawn/carryover.hpp"

namespace tarn::crew::recycle {

// The text after "Branch: " for the lead; `branch` blank reads "(unknown branch)".
std::string lead_line(std::string_view branch, const WorkOnBase& work, std::string_view base);
// The opening ("NEXT ASSIGNMENT …" with work, the AREA UPDATE text without) and the landing note.
std::string recycle_note(std::string_view lead, const WorkOnBase& work, bool carries_work, std::string_view base);

struct ChargeInput {
    std::string lead, base, brief;
    WorkOnBase work;
    std::vector<CrewIssue> issues;
    std::vector<std::string> areas;
};
// The whole charge: opening and landing note, the brief, each issue's charge, the area paragraph
// and the hand-back paragraph for this box's gate ceiling.
std::string charge_text(const ChargeInput& in, const Ceiling& ceiling);

// The refusal when the child could not be told: the error and the undo of every delegation.
std::string untold_refusal(std::string_view error, const std::vector<std::string>& delegated);

}  // namespace tarn::crew::recycle
