// Area globs and the fences built from them: what a glob matches (the same rules as the commit
// hook's `case` patterns: `*` crosses `/`, classes with `!` negation, an unclosed `[` literal), the
// paths every fenced child holds besides its globs, the whole fence of a child, who holds a path,
// how the lead's `--area` flags change a fence, which paths fall outside one, and which paths a
// child has in flight in its worktree. Pure functions except `in_flight_resolved` (runs git);
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crew/spawn/base.hpp"
#include "crew/fence/claims.hpp"
#include "crew/fence/marker.hpp"

namespace tarn::crew {

namespace area {

// Held by every fenced child; `--area` neither grants nor revokes them.
inline constexpr std::array<std::string_view, 4> SHARED = {
    "connector/src/cli.rs", "connector/src/tarnkit/mod.rs", "connector/src/tarnkit/crew/mod.rs", "docs/evidence/*"};

// Matches the whole path byte by byte; a class is negated only by `!`.
bool glob_match(std::string_view glob, std::string_view path);
// No `*`, `?` or `[`: the entry names one path literally.
bool is_concrete(std::string_view entry);
// Any of the globs matches the path.
bool member_of(const std::vector<std::string>& globs, std::string_view path);

enum class FenceOp { Replace, Add, Remove, AddNew };

struct FenceChange {
    std::vector<std::string> areas, added, removed, not_present;
    size_t kept = 0;
    bool was_unfenced = false;  // an Add/AddNew turned ANY PATH into a partition
};
FenceChange change(const std::vector<std::string>& old, FenceOp op, const std::vector<std::string>& typed);

// The paths no shared entry and no glob covers, first-seen order, once each; empty when `globs` is.
std::vector<std::string> outside_fence(const std::vector<std::string>& globs, const std::vector<std::string>& paths);
// Tree paths sharing the entry's last component but not equal to it.
std::vector<std::string> same_name_paths(const std::vector<std::string>& tree_paths, std::string_view entry);
// Trimmed, empties dropped, sorted, repeats removed.
std::vector<std::string> normalized(const std::vector<std::string>& entries);

// The new name of a porcelain status path reported as moved ("old -> new"), else the path.
std::string rename_target(std::string_view path);

struct InFlight {
    std::vector<std::string> paths, committed, dirty;
    BaseResolution base;
};
InFlight in_flight_resolved(const std::filesystem::path& worktree, std::string_view base);

}  // namespace area

namespace guard {

struct Fence {
    std::vector<std::string> declared, shared, claimed;
};
Fence fence_of_areas(const std::vector<std::string>& globs, const std::vector<std::string>& claimed);
Fence fence_of(const ArmedChild& child, const std::vector<Claim>& claims);

struct Holder {
    std::string session_id, worktree;
    std::optional<std::string> via;  // the glob that matched; none for an unfenced child
    std::string why(std::string_view path) const;
};
// The still-standing children that hold the path, in roster order. The path is trimmed and its
// leading "./"s dropped; the matcher works on characters and negates a class with `!` or `^`.
std::vector<Holder> holders_of_path(const std::vector<ArmedChild>& roster, std::string_view path);
// The character matcher alone.
bool holder_glob_match(std::string_view glob, std::string_view path);

std::vector<std::string> fence_rows(const ArmedChild& child, const std::vector<Claim>& claims);
std::vector<std::string> fence_rows_declared_only(const std::vector<std::string>& globs);

}  // namespace guard
}  // namespace tarn::crew
