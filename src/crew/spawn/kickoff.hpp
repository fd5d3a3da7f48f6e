// What a new crew child is told: who it is and whom it reports to, its brief, the working rules of
// its kind, how to hand the work back (which depends on the box's gate ceiling, read fresh), the
// gate, the issues it owns and the paths it may commit. The whole charge is written to
// `.claude/crew/brief.md` in the child's folder, so a child that lost its context re-reads it;
// the first turn only points at that file. Blocking (file writes); thread-safe, no state kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crew/fence/bindings.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/spawn/stophook.hpp"

namespace tarn::crew {

namespace handback {

struct LeadOnDone {
    // True ("silent") when the text names neither `feature done` nor `crew done`.
    static bool in_text(std::string_view text);
};

// The hand-back paragraph (it begins with a blank line).
std::string hand_back(bool silent, const Ceiling& ceiling);

}  // namespace handback

// One-line label: the name, else the first issue's title, else the brief; at most 56 characters,
// a longer one cut at a word boundary to 55 and ended with "…".
std::string derive_label(const std::optional<std::string>& name, const std::optional<std::string>& first_title,
                         std::string_view brief);
// The pieces between commas, trimmed, blanks and repeats dropped, first occurrence kept.
std::vector<std::string> parse_areas(const std::optional<std::string>& list);

std::string area_charge(const std::vector<std::string>& areas);
std::string oracle_charge(const std::optional<std::string>& oracle, bool standalone);

namespace childmode {

struct Delivered {
    std::string message;
    std::vector<std::string> notes;
    std::optional<std::filesystem::path> brief_path;
};

struct Kickoff {
    std::string opening, charge;

    // Writes `<folder>/.claude/crew/brief.md` (with a `.gitignore` of "*") and answers the first
    // message. When the file cannot be written the message is the whole charge and a note says so.
    Delivered deliver(const std::filesystem::path& folder, const stophook::Armed& arming) const;
    std::string file_text() const;
};

std::string issue_charge(const CrewIssue& issue, bool silent, const Ceiling& ceiling);

Kickoff worktree_brief(std::string_view branch, std::string_view base, std::string_view lead, std::string_view brief,
                       const std::optional<std::string>& oracle, const Ceiling& ceiling);
Kickoff standalone_brief(std::string_view folder, std::string_view lead, std::string_view brief,
                         const std::optional<std::string>& oracle, const Ceiling& ceiling);

}  // namespace childmode
}  // namespace tarn::crew
