// The commit-guard hooks: the two POSIX shell scripts (`pre-commit`, `commit-msg`) that enforce
// the crew fences at commit time, carried in the binary as the build embedded them from this
// tree's src/crew/guard/*.sh, and their installer. A hook file is "ours" when it carries the mark;
// a foreign hook is never touched, and an older body of ours is replaced through a temporary
// renamed into place (mode 0755), so a commit running at that moment sees the old body or the new
// one, never half of one.
// Thread-safe: no state; blocking (git to find the hooks directory, file writes).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace tarn::crew::guard {

inline constexpr std::string_view HOOK_MARK = "tarnkit-crew-guard";
// Where a checkout of this program's own tree keeps the hook sources the report compares with.
inline constexpr std::string_view HOOK_SOURCE_DIR = "src/crew/guard";

// The embedded bodies (generated at build time from the tree's copies).
std::string_view pre_commit_body();
std::string_view commit_msg_body();

struct Hook {
    std::string_view name, body;
};
// In install order.
extern const std::array<Hook, 2> HOOKS;

// `<HOOK_SOURCE_DIR>/<name>.sh`, relative to a repository.
std::filesystem::path hook_source_path(std::string_view name);

// The text carries the mark.
bool is_ours(std::string_view text);

// A hook file as the repository holds it, read bounded and only when it is a regular file (a hooks
// folder is the repository's to fill: a FIFO there must not hang the command, nor a huge file fill
// memory). Nothing when there is none; the refusal otherwise, with `why` set to its kind.
Result<std::optional<std::string>> read_hook_file(const std::filesystem::path& path,
                                                  plat::UntrustedRefusal* why = nullptr);

// `core.hooksPath` (a relative one joined onto the top of the work tree, or the repository path
// when that cannot be read), else `<common dir>/hooks`; nothing outside a repository.
std::optional<std::filesystem::path> hooks_dir(const std::filesystem::path& repository);

// `core.hooksPath` when it is set and relative: git then resolves it against the top of each
// worktree, so every child's commits run the hooks of its own tree, not the lead's.
std::optional<std::string> relative_hooks_path(const std::filesystem::path& repository);

// With a relative `core.hooksPath`, one sentence per standing child whose own resolved hooks
// directory lacks one of our hooks: its commits skip the guard. Empty otherwise.
std::vector<std::string> unguarded_children(const std::filesystem::path& repository);

struct HookState {
    // In rising severity.
    enum class Kind { Current, Installed, Foreign, Failed };
    Kind kind = Kind::Failed;
    std::string detail;  // the path, or for Failed the message

    // The line a caller prints, or nothing for Current.
    std::optional<std::string> note() const;
};

// One state per hook of HOOKS, in order. With a relative `core.hooksPath` each standing child's
// own resolved directory is installed too, and a hook's state is the most severe of its places.
std::vector<std::pair<std::string, HookState>> install_hooks(const std::filesystem::path& repository);
// Installs every hook and answers the most severe state (the later of equals).
HookState install_hook(const std::filesystem::path& repository);

}  // namespace tarn::crew::guard
