// What a recycled child's branch carried, asked before the child is told about its previous work:
// a recycled branch was reset onto its base, so counting what it carries now says nothing about
// what it carried before the reset; the reflog still holds the earlier tips. Every question that
// cannot be answered becomes `Unknown` with the reason, and an unanswered question never reads as
// "nothing carried". Blocking (git runs); keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

struct WorkOnBase {
    // Zero ahead, and the reflog corroborates that the zero is not a reset's artefact.
    struct Landed {};
    // The reflog holds one entry, its creation.
    struct NeverCarried {};
    // Every commit carried stands on the base under another id (by subject and by patch).
    struct Rebased { uint32_t count = 0; };
    struct Unmerged { uint32_t ahead = 0, not_on_base = 0; };
    struct Unknown { std::string reason; };
    std::variant<Landed, NeverCarried, Rebased, Unmerged, Unknown> v;
};

namespace recycle {

// One reflog line: sha and subject, split at the unit separator and trimmed; entries with an empty
// sha dropped.
std::vector<std::pair<std::string, std::string>> reflog_entries(std::string_view out);

WorkOnBase carry_over(const std::filesystem::path& worktree, std::string_view base);

}  // namespace recycle
}  // namespace tarn::crew
