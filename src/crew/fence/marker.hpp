// The crew marker store: one small text file per fenced child in `<git common dir>/tarnkit-crew/`,
// named after the child's session id, saying which worktree the child may commit in, its area
// globs, whether the fence is strict, which areas were declared not yet written, and, once the
// child has left the crew, since when (a `dead` line). The commit hooks read the same files with
// shell builtins, so the writer and both readers agree on every line form.
//
// No lock: a marker is replaced by writing a temporary beside it and renaming it over the old one,
// so a reader (or a hook in another worktree) sees the old file or the new one, never a torn one.
// Reading is fail-open: what cannot be read is skipped. The program never deletes a marker.
// Thread-safe: keeps no state; blocking (file reads, and git to find the common directory).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

// 1 to 128 ASCII letters, digits, `.`, `_` or `-`, and not "." or "..": an id that is safe as a
// file name in every crew store. Checked before any file of a store is touched.
bool usable_session_id(std::string_view id);

namespace guard {

inline constexpr std::string_view MARKER_REL = "tarnkit-crew";

// One parsed marker.
struct ArmedChild {
    std::string session_id;  // the file name
    std::string worktree;
    bool gone = false;  // its worktree is not a live git worktree
    std::vector<std::string> areas;
    bool strict = false;
    std::optional<std::string> disarmed;  // the time of its `dead` line
};

// Neither gone nor disarmed: only such a child holds paths.
bool still_standing(const ArmedChild& c);

// `<common dir>/tarnkit-crew`, or nothing outside a repository.
std::optional<std::filesystem::path> marker_dir(const std::filesystem::path& repository);

// A marker file's text, read as something the repository may hold in its place: no link
// followed, a regular file only, at most a megabyte. Nothing when there is none; a refusal (a
// FIFO, a link, a huge file) is an error, which callers take as "cannot tell", never as "gone".
Result<std::optional<std::string>> read_marker_file(const std::filesystem::path& path);

// The file's text; `gone` is left false (it is a fact of the disk, not of the text).
std::optional<ArmedChild> parse_marker(std::string_view session_id, std::string_view text);
// The file text a marker is written with (without a tombstone).
std::string compose_marker(std::string_view session_id, std::string_view worktree,
                           const std::vector<std::string>& areas, bool strict, const std::vector<std::string>& unborn);

// Creates or replaces the child's marker, which also clears a tombstone; answers its path.
Result<std::filesystem::path> arm_child_declaring(const std::filesystem::path& repository, std::string_view session_id,
                                                  std::string_view worktree, const std::vector<std::string>& areas,
                                                  bool strict, const std::vector<std::string>& unborn);

// Puts `text` at `path` through a flushed temporary renamed over it: the one way arming and
// tombstoning write a marker, so a crash leaves the old file or the new one.
Result<void> replace_marker(const std::filesystem::path& path, std::string_view text);

// Every marker that reads, sorted by session id; empty when there is no store or it cannot be
// listed. The writer's own temporaries are not markers.
std::vector<ArmedChild> armed(const std::filesystem::path& repository);

// The `unborn` globs of the child's marker, in file order.
std::vector<std::string> unborn_of(const std::filesystem::path& repository, std::string_view session_id);

// The fence a `feature start` is about to arm, written before the spawn and cleared once the
// marker exists: `<common dir>/tarnkit-crew-pending/<worktree name>`, in the marker's own format.
// A start killed between the spawn and the marker leaves it behind, so the guard report and the
// ghost sweep can name a child whose area nobody enforces yet. The hook never reads it.
inline constexpr std::string_view PENDING_REL = "tarnkit-crew-pending";
Result<void> write_pending(const std::filesystem::path& repository, std::string_view worktree,
                           const std::vector<std::string>& areas);
void clear_pending(const std::filesystem::path& repository, std::string_view worktree);
// Pending fences whose worktree is a live tree that no marker names: areas nobody enforces.
// `session_id` is left empty (the child's id is known only to its crew record).
std::vector<ArmedChild> unarmed(const std::filesystem::path& repository);

// The block appended to a marker whose child left the crew, ending in "dead <time>".
std::string tombstone_block(std::string_view time);
// Appends the tombstone unless a `dead` line is already there; the marker stays whole throughout.
Result<void> tombstone(const std::filesystem::path& repository, std::string_view session_id);

}  // namespace guard
}  // namespace tarn::crew
