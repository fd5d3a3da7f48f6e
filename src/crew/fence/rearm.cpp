/*
 * Finds a session whose crew record names areas that no marker enforces, and arms it from that
 * record. `arm_if_unarmed` ties the steps together: it locates the repository, loads its markers,
 * lets `unarmed_record` decide, and passes an accepted record to `arm_from_record`.
 */
#include "crew/fence/rearm.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/guard/hooks.hpp"
#include "crew/members/treefacts.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

std::optional<UnarmedRecord> unarmed_record(const Json& session_row, const std::vector<guard::ArmedChild>& markers) {
    const Json* meta = json_obj(session_row, "metadata");
    const Json* crew = meta ? json_obj(*meta, "crew") : nullptr;
    // A missing `standalone` field compares unequal to true, so such a record is still considered.
    if (!crew || json_bool(*crew, "standalone") == true) return std::nullopt;
    UnarmedRecord u;
    u.session_id = json_str(session_row, "sessionId").value_or("");
    u.worktree = std::string(trim(json_str(*crew, "worktreePath").value_or("")));
    if (!usable_session_id(u.session_id) || u.worktree.empty()) return std::nullopt;
    // Entries that are not strings or are blank are skipped, so a list holding only those counts
    // as no area at all.
    if (const Json* areas = json_arr(*crew, "areas"))
        for (const Json& a : *areas)
            if (a.is_string() && !trim(a.get<std::string>()).empty()) u.areas.emplace_back(trim(a.get<std::string>()));
    if (u.areas.empty()) return std::nullopt;
    // The marker's disarmed state is not consulted: a tombstoned entry in `markers` blocks arming
    // as well.
    if (std::any_of(markers.begin(), markers.end(), [&](const guard::ArmedChild& m) { return m.session_id == u.session_id; }))
        return std::nullopt;
    if (!presence::presence_of(u.worktree).is_live()) return std::nullopt;
    return u;
}

std::string arm_from_record(const UnarmedRecord& u) {
    // When no project root is found, the worktree itself serves as the repository, here and in
    // `arm_if_unarmed`, so the markers checked and the marker written belong to the same place.
    const fs::path repo = gitmerge::project_root_from_worktree(u.worktree).value_or(u.worktree);
    const std::string globs = fmt::format("{}", fmt::join(u.areas, ", "));
    auto armed = guard::arm_child_declaring(repo, u.session_id, u.worktree, u.areas, false, {});
    if (!armed)
        return fmt::format("⚠ {}: area not armed — its `feature start` was cut short before the commit guard, and "
                           "arming it from its crew record ({}) failed: {}. Its commits are UNFENCED until `tarn "
                           "feature assign {} --area '<glob>,…'` arms it.",
                           u.session_id, globs, armed.error().message, u.session_id);
    // Reached only once the marker is written; after a failure the pending entry is left
    // untouched.
    guard::clear_pending(repo, u.worktree);
    std::string line = fmt::format("⚠ {}: area not armed — its `feature start` was cut short before the commit guard. "
                                   "Armed it now from its crew record: {}",
                                   u.session_id, globs);
    if (auto note = guard::install_hook(repo).note()) line += fmt::format("\n  {}", *note);
    return line;
}

// A returned line may also report that arming failed, so its presence alone does not mean the
// child is fenced.
std::optional<std::string> arm_if_unarmed(const Json& session_row) {
    const Json* meta = json_obj(session_row, "metadata");
    const Json* crew = meta ? json_obj(*meta, "crew") : nullptr;
    const std::string wt(trim(crew ? json_str(*crew, "worktreePath").value_or("") : ""));
    if (wt.empty()) return std::nullopt;
    const fs::path repo = gitmerge::project_root_from_worktree(wt).value_or(wt);
    auto u = unarmed_record(session_row, guard::armed(repo));
    if (!u) return std::nullopt;
    return arm_from_record(*u);
}

}  // namespace tarn::crew
