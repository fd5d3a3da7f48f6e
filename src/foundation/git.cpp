#include "foundation/git.hpp"

#include <fstream>
#include <sstream>

#include "base/text.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// A pointer file is one short line; anything much larger is not one.
constexpr std::streamsize kPointerFileLimit = 64 * 1024;

std::optional<std::string> gitdir_line_value(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(size_t(kPointerFileLimit), '\0');
    in.read(text.data(), kPointerFileLimit);
    text.resize(size_t(in.gcount()));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string_view t = trim(line);
        if (t.starts_with("gitdir:")) return std::string(trim(t.substr(7)));
    }
    return std::nullopt;
}

bool dotgit_at(const fs::path& folder) {
    std::error_code ec;
    const auto st = fs::status(folder / ".git", ec);
    return fs::is_directory(st) || fs::is_regular_file(st);
}

}  // namespace

std::optional<fs::path> git_dir_of(const fs::path& folder) {
    std::error_code ec;
    const fs::path dotgit = folder / ".git";
    const auto st = fs::status(dotgit, ec);
    if (fs::is_directory(st)) return dotgit;
    if (!fs::is_regular_file(st)) return std::nullopt;
    auto value = gitdir_line_value(dotgit);
    if (!value || value->empty()) return std::nullopt;
    fs::path gitdir = fs::path(*value);
    if (gitdir.is_relative()) gitdir = folder / gitdir;
    gitdir = gitdir.lexically_normal();
    if (!gitdir.has_filename()) gitdir = gitdir.parent_path();  // a trailing "/"
    return gitdir;
}

std::optional<WorktreeLink> worktree_link_of(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / ".git", ec)) return std::nullopt;
    auto gitdir = git_dir_of(folder);
    if (!gitdir) return std::nullopt;
    const std::string name = gitdir->filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
    const fs::path worktrees = gitdir->parent_path();
    if (worktrees.filename() != "worktrees") return std::nullopt;
    const fs::path above = worktrees.parent_path();
    if (above.empty() || !fs::is_directory(above, ec)) return std::nullopt;
    fs::path repository = above.filename() == ".git" ? above.parent_path() : above;
    return WorktreeLink{std::move(*gitdir), name, std::move(repository)};
}

std::optional<fs::path> repository_root(const fs::path& start, int levels, std::string_view marker) {
    fs::path at = start;
    for (int level = 0; level <= levels && !at.empty(); ++level) {
        std::error_code ec;
        if (dotgit_at(at) || (!marker.empty() && fs::exists(at / marker, ec))) return at;
        const fs::path up = at.parent_path();
        if (up == at) break;
        at = up;
    }
    return std::nullopt;
}

fs::path project_root_of(const fs::path& directory) {
    // A linked worktree, or a folder below one, stands for its main checkout.
    auto root = repository_root(directory, kRepositoryWalkLevels, ".tarnkit");
    if (!root) return directory;
    if (auto link = worktree_link_of(*root)) return link->repository;
    return *root;
}

}  // namespace tarn
