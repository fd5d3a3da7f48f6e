// Two sessions standing in one worktree share its git index, so a commit by either can carry
// away what the other staged, and the commit hook cannot see it (both are inside the tree they
// were granted). Finds that state among the armed children and words the refusals and the
// box-wide report around it, and the note printed when a grant goes through over a finished
// child's fence. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crew/fence/marker.hpp"

namespace tarn::crew {

// Trimmed, trailing `/` removed.
std::string tree_key(std::string_view worktree);
// The first key is non-empty and the keys are equal.
bool same_tree(std::string_view a, std::string_view b);

struct Tenancy {
    std::string worktree;                    // the tree key
    std::vector<guard::ArmedChild> holders;  // still standing, roster order
};

namespace cohabit {

// Still-standing children other than the grantee in the same tree; an empty grantee excludes nobody.
std::vector<guard::ArmedChild> parked_in(const std::vector<guard::ArmedChild>& roster, std::string_view worktree,
                                         std::string_view grantee);
std::optional<std::string> grant_refusal(const std::vector<guard::ArmedChild>& holders, std::string_view worktree);
std::optional<std::string> merge_refusal(const std::vector<guard::ArmedChild>& holders, std::string_view worktree);
// Trees with two or more holders, most holders first, then by tree key.
std::vector<Tenancy> duplicate_tenancies(const std::vector<guard::ArmedChild>& roster);
std::optional<std::string> tenancy_report(const std::vector<Tenancy>& tenancies);

}  // namespace cohabit

namespace area::released {

struct ReleasedCollision {
    std::string path, holder;
    std::optional<std::string> reason;
};
// Empty for no rows.
std::string released_note(const std::vector<ReleasedCollision>& rows);

}  // namespace area::released
}  // namespace tarn::crew
