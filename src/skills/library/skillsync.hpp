// The skill family this program ships and the sync that keeps it current in the skills directory.
// Each family skill carries a marker, `.tarn-skill.json`, recording the hash of every file the sync
// wrote there; with it the sync tells an untouched older copy (replaced) from a user's edit (kept
// unless forced), removes files this build no longer ships, and removes whole skills an earlier
// build shipped and this one does not, unless they were edited.
// Every file and marker is written to a temporary beside it and renamed into place, so a sync cut
// short never leaves a half-written file that would later read as a user's edit.
// No lock and no cache: two syncs at once each replace whole files with the same bytes. Blocking
// file access on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarn::skills {

// One shipped file: its skill directory, its path inside it ("/" separated) and its text.
struct ShippedFile {
    std::string_view skill;
    std::string_view path;
    std::string_view text;
};

// The twenty shipped files in the order the sync meets them (compiled in from src/skills/shipped).
std::span<const ShippedFile> shipped_skill_files();

// The family's six skill directory names, sorted.
std::vector<std::string> shipped_family_dirs();

inline constexpr std::string_view kSkillMarkerName = ".tarn-skill.json";

// A skill's marker as read. `files` keeps the record's order; a value that is not a text is
// nothing (it matches no hash).
struct SkillMarker {
    std::optional<std::string> managed_by;
    std::vector<std::pair<std::string, std::optional<std::string>>> files;

    const std::optional<std::string>* recorded(std::string_view path) const;
};

// Nothing when the marker is absent, unreadable or not JSON; a `files` that is not an object reads
// as an empty record.
std::optional<SkillMarker> skill_marker_read(const std::filesystem::path& skill_dir);

// What one sync did, each list in the order it met the items ("<skill>/<path>", or "<skill>" for
// the retired lists).
struct SyncReport {
    std::vector<std::string> written;
    std::vector<std::string> edited;
    std::vector<std::string> removed;
    std::vector<std::string> retired_removed;
    std::vector<std::string> retired_kept;
};

// The agent-start line of a sync ("synced N file(s)… into <dir>…"); none when nothing changed.
std::optional<std::string> skills_sync_line(const SyncReport& report, const std::filesystem::path& dir);

// Writes the family into `dir`. `force` overwrites edited files too (never retired skills). Fails
// with the first directory, file or marker that could not be written; what was written before
// stays written.
Result<SyncReport> skills_sync(const std::filesystem::path& dir, bool force);

// True when every file under `root` is the marker or one of `recorded`; false as well when any
// part of the tree cannot be read.
bool skill_tree_files(const std::filesystem::path& root, const std::vector<std::string>& recorded);

// TARN_SKILL_SYNC trimmed and lower-cased is not "0", "false", "off" or "no".
bool skill_sync_enabled();

// `<dir>/<name>` of each family skill whose SKILL.md exists there, in family order.
std::vector<std::string> skills_installed_list(const std::filesystem::path& dir);

// Fills the session runtime's agent-start slot with this sync (into the skills directory, force
// off) and the installed list. The daemon calls it once at start.
void agent_skills_install();

}  // namespace tarn::skills
