#include "crew/members/earlytrees.hpp"

#include <system_error>

#include "base/text.hpp"
#include "crew/fence/marker.hpp"
#include "crew/git.hpp"
#include "crew/members/gitfiles.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// A marker is a few lines; a pointer file one.
constexpr size_t kMarkerLimit = 64 * 1024;
constexpr size_t kPointerLimit = 4096;

// The bytes of a small regular file the user owns, opened without following a link.
std::optional<std::string> owned_small_file(const fs::path& p, size_t limit) {
    auto text = plat::read_untrusted_file(p, limit, /*own_only=*/true);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// The file's one line as git reads a path from it: the line ends trimmed, nothing else; nothing
// for an empty value or a second line (which git would take as part of the path).
std::optional<std::string> path_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty() || text.find('\n') != std::string::npos || text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

std::optional<fs::path> real_place(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// A path read from a file in `dir`, relative to `dir` where it is not absolute, made canonical.
std::optional<fs::path> named_from(const fs::path& dir, const std::string& value) {
    const fs::path named(value);
    return real_place(named.is_absolute() ? named : dir / named);
}

bool same_place(const std::optional<fs::path>& a, const fs::path& b) { return a && *a == b; }

// `tree` is a linked worktree of the repository whose common directory is `common`.
bool proven_linked(const fs::path& tree, const fs::path& common) {
    auto pointer = owned_small_file(tree / ".git", kPointerLimit);
    if (!pointer || !pointer->starts_with("gitdir: ")) return false;
    auto value = path_line(pointer->substr(8));
    if (!value) return false;
    const auto admin = named_from(tree, *value);
    if (!admin || admin->parent_path() != common / "worktrees" || admin->filename().empty()) return false;
    const auto dotgit = real_place(tree / ".git");
    auto back = owned_small_file(*admin / "gitdir", kPointerLimit);
    auto back_line = back ? path_line(std::move(*back)) : std::nullopt;
    if (!dotgit || !back_line || !same_place(named_from(*admin, *back_line), *dotgit)) return false;
    auto shared = owned_small_file(*admin / "commondir", kPointerLimit);
    auto shared_line = shared ? path_line(std::move(*shared)) : std::nullopt;
    return shared_line && same_place(named_from(*admin, *shared_line), common);
}

// `tree` is the main worktree of the repository whose common directory is `common`.
bool proven_main(const fs::path& tree, const fs::path& common) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(tree / ".git", ec))) return false;
    if (!same_place(real_place(tree / ".git"), common)) return false;
    return !fs::exists(fs::symlink_status(common / "commondir", ec));
}

}  // namespace

std::optional<EarlyTrees> early_trees(const fs::path& here, std::string_view child_ref) {
    if (!usable_session_id(child_ref)) return std::nullopt;
    const auto place = gitfiles::place_of(here);
    if (!place) return std::nullopt;
    auto text = owned_small_file(place->common / guard::MARKER_REL / std::string(child_ref), kMarkerLimit);
    if (!text) return std::nullopt;
    auto marker = guard::parse_marker(child_ref, *text);
    if (!marker || !fs::path(marker->worktree).is_absolute()) return std::nullopt;
    const fs::path child(marker->worktree);
    if (!proven_linked(child, place->common)) return std::nullopt;
    auto lead = gitmerge::project_root_from_worktree(child);
    if (!lead || !proven_main(*lead, place->common)) return std::nullopt;
    return EarlyTrees{std::move(marker->worktree), std::move(*lead)};
}

}  // namespace tarn::crew
