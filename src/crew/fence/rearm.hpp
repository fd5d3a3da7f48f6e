// Arming a child whose `feature start` died between the spawn and the commit guard: the session
// exists and its crew record names an area, but no marker enforces it, so its commits are
// unfenced. The lead's next crew verb that reads the child's record arms it from that record, and
// says so. A tombstoned marker is never revived: that child left the crew.
// Thread-safe: keeps no state; blocking (the marker store, git, the hooks).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "crew/fence/marker.hpp"

namespace tarn::crew {

struct UnarmedRecord {
    std::string session_id, worktree;
    std::vector<std::string> areas;
};

// The record of a worktree child (a session row) whose areas are not empty, whose worktree is a
// live tree, and for which `markers` holds no marker at all; nothing otherwise.
std::optional<UnarmedRecord> unarmed_record(const Json& session_row, const std::vector<guard::ArmedChild>& markers);

// Writes the marker from the record and installs the hooks; the line to print, either way.
std::string arm_from_record(const UnarmedRecord& u);

// Both, for one row against its own repository's markers; the line to print when it armed one.
std::optional<std::string> arm_if_unarmed(const Json& session_row);

}  // namespace tarn::crew
