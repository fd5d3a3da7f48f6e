/*
 * Finds the directories of the main checkout that hold `node_modules` and symlinks each one into
 * the matching directory of a worktree. `link_deps` runs the search itself and gives one outcome
 * per package found; `describe` turns those outcomes into the printed note. A package that cannot
 * be linked is recorded in its outcome and the loop goes on to the next one.
 */
#include "crew/spawn/deps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarn::crew::deps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkipped[] = {"node_modules", "target", "dist", "__pycache__"};

// `lstat` does not follow a link, so a symlinked directory is not "real"; the walk therefore
// cannot leave the tree or loop through one.
bool real_directory(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The root is depth 0 and the check comes before the depth stop, so `a/b/c` can still be recorded
// while `a/b/c/d` is never visited. An unreadable directory ends its own branch only.
void walk(const fs::path& root, const fs::path& rel, int depth, std::vector<std::string>& found) {
    const fs::path here = rel.empty() ? root : root / rel;
    std::error_code ec;
    if (fs::exists(here / "node_modules", ec)) found.push_back(rel.string());
    if (depth >= 3) return;
    fs::directory_iterator it(here, ec);
    if (ec) return;
    for (const auto& e : it) {
        const std::string name = e.path().filename().string();
        if (name.starts_with('.') || std::ranges::find(kSkipped, name) != std::end(kSkipped)) continue;
        if (!real_directory(e.path())) continue;
        walk(root, rel / name, depth + 1, found);
    }
}

}  // namespace

std::vector<std::string> packages_with_node_modules(const fs::path& main_root) {
    std::vector<std::string> found;
    walk(main_root, {}, 0, found);
    std::ranges::sort(found);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::vector<LinkOutcome> link_deps(const fs::path& main_root, const fs::path& worktree) {
    std::vector<LinkOutcome> out;
    for (const std::string& pkg : packages_with_node_modules(main_root)) {
        // `kind` starts as `Linked`, so a successful `symlink` needs no assignment below.
        LinkOutcome o{pkg.empty() ? "<root>" : pkg};
        const fs::path target = pkg.empty() ? worktree : worktree / pkg;
        const fs::path link = target / "node_modules";
        struct stat st {};
        // A target that is itself a link to a directory is accepted. `lstat` on the link path
        // makes even a dangling `node_modules` link count as present, so it is left alone.
        if (!real_directory(target) && !fs::is_directory(target)) o.kind = LinkOutcome::Kind::NoDirectory;
        else if (::lstat(link.c_str(), &st) == 0) o.kind = LinkOutcome::Kind::AlreadyPresent;
        else {
            const fs::path source = (pkg.empty() ? main_root : main_root / pkg) / "node_modules";
            if (::symlink(source.c_str(), link.c_str()) != 0) {
                o.kind = LinkOutcome::Kind::Failed;
                o.error = std::strerror(errno);
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<LinkOutcome> failed_links(const std::vector<LinkOutcome>& outcomes) {
    std::vector<LinkOutcome> out;
    for (const LinkOutcome& o : outcomes)
        if (o.kind == LinkOutcome::Kind::Failed) out.push_back(o);
    return out;
}

std::optional<std::string> describe(const std::vector<LinkOutcome>& outcomes) {
    const size_t linked = std::ranges::count_if(outcomes, [](const LinkOutcome& o) {
        return o.kind == LinkOutcome::Kind::Linked;
    });
    std::string failures;
    for (const LinkOutcome& o : failed_links(outcomes)) {
        failures += fmt::format(
                "\n⚠ deps: could NOT link {}/node_modules ({}). A JS test run in that package will fail resolving its "
                "own config (`Cannot find module …`) rather than saying the dependency is missing — and a test TIER "
                "may SKIP instead of failing (#0444/#0542).",
                o.label, o.error);
    }
    // Outcomes that are all `AlreadyPresent` or `NoDirectory` give no note.
    if (linked == 0 && failures.empty()) return std::nullopt;
    std::string text;
    if (linked > 0)
        text = fmt::format("deps: linked node_modules for {} package(s) into the worktree (symlinks into the main "
                           "checkout — `tarn feature reap` is the only safe way to remove them).",
                           linked);
    return text + failures;
}

}  // namespace tarn::crew::deps
