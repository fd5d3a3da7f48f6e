#include "foundation/git.hpp"

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// `packed-refs` holds a line for every ref: a repository with a million tags stays well inside.
constexpr size_t kPackedRefsLimit = 256u << 20;

std::optional<std::string> gitdir_line_value(const fs::path& file) {
    auto text = git_file_text(file);
    if (!text) return std::nullopt;
    for (const std::string& line : split(*text, '\n')) {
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

std::optional<std::string> git_file_text(const fs::path& file, size_t limit) {
    auto text = plat::read_untrusted_file(file, limit);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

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

fs::path git_common_dir_of(const fs::path& gitdir) {
    auto text = git_file_text(gitdir / "commondir");
    if (!text) return gitdir;
    const fs::path named(std::string(trim(*text)));
    if (named.empty()) return gitdir;
    return named.is_absolute() ? named : gitdir / named;
}

std::vector<std::pair<std::string, std::string>> git_packed_refs(const fs::path& common) {
    std::vector<std::pair<std::string, std::string>> out;
    auto text = git_file_text(common / "packed-refs", kPackedRefsLimit);
    if (!text) return out;
    for (const std::string& raw : split(*text, '\n')) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with('^')) continue;
        const size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        out.emplace_back(std::string(trim(line.substr(0, sp))), std::string(trim(line.substr(sp + 1))));
    }
    return out;
}

std::optional<std::string> git_head_read(const fs::path& dir) {
    const auto gitdir = git_dir_of(dir);
    if (!gitdir) return std::nullopt;
    auto head = git_file_text(*gitdir / "HEAD");
    if (!head) return std::nullopt;
    const std::string_view h = trim(*head);
    if (!h.starts_with("ref:")) return h.empty() ? std::nullopt : std::optional<std::string>(h);
    const std::string ref(trim(h.substr(4)));
    const fs::path common = git_common_dir_of(*gitdir);
    for (const fs::path& base : {*gitdir, common})
        if (auto loose = git_file_text(base / ref); loose && !trim(*loose).empty()) return std::string(trim(*loose));
    for (const auto& [id, name] : git_packed_refs(common))
        if (name == ref) return id;
    return std::nullopt;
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
