/*
 * Finds where git looks for hooks, compares what is there with the embedded bodies, and writes a
 * body where there is none or an older one of ours. The lead's place comes from hooks_dir; under a
 * relative core.hooksPath, child_hook_dirs adds one place per standing child. install_hooks runs
 * install_one over those places and keeps the most severe state for each hook, while
 * unguarded_children reads the child places without writing. No answer is cached, so installing
 * and reporting each ask git again.
 */
#include "crew/guard/hooks.hpp"

#include <system_error>

#include <fmt/format.h>

#include "crew/git.hpp"
#include "crew/fence/marker.hpp"
#include "platform/files.hpp"
#include "platform/scriptfile.hpp"

namespace tarn::crew::guard {

namespace fs = std::filesystem;

// The bodies come from ordinary functions, so this array may be filled at program start; another
// file's static initialiser must not rely on it.
const std::array<Hook, 2> HOOKS = {Hook{"pre-commit", pre_commit_body()}, Hook{"commit-msg", commit_msg_body()}};

// Our own bodies are a few kilobytes; a megabyte leaves room for anyone's script.
constexpr size_t kHookFileLimit = 1 << 20;

Result<std::optional<std::string>> read_hook_file(const fs::path& path, plat::UntrustedRefusal* why) {
    return plat::read_untrusted_file(path, kHookFileLimit, false, why);
}

fs::path hook_source_path(std::string_view name) { return fs::path(HOOK_SOURCE_DIR) / fmt::format("{}.sh", name); }

bool is_ours(std::string_view text) { return text.find(HOOK_MARK) != std::string_view::npos; }

// An unset or blank setting gives nothing, as does an absolute path, which every worktree resolves
// alike. `.hooks` comes back unchanged, still to be joined onto a tree.
std::optional<std::string> relative_hooks_path(const fs::path& repository) {
    auto configured = git_quiet(repository, {"config", "core.hooksPath"});
    if (!configured || fs::path(*configured).is_absolute()) return std::nullopt;
    return configured;
}

std::optional<fs::path> hooks_dir(const fs::path& repository) {
    if (auto configured = git_quiet(repository, {"config", "core.hooksPath"})) {
        fs::path p(*configured);
        if (p.is_absolute()) return p;
        auto top = git_quiet(repository, {"rev-parse", "--show-toplevel"});
        return (top ? fs::path(*top) : repository) / p;
    }
    // Linked worktrees share the common directory, so one install here serves the lead and every
    // child; that is why child_hook_dirs stays empty without a relative setting.
    auto common = common_dir(repository);
    if (!common) return std::nullopt;
    return *common / "hooks";
}

std::optional<std::string> HookState::note() const {
    switch (kind) {
    case Kind::Current:
        return std::nullopt;
    case Kind::Installed:
        return fmt::format("crew commit guard installed: {}", detail);
    case Kind::Foreign:
        return fmt::format(
            "⚠ crew commit guard NOT installed — {} already exists and is not ours.\n"
            "  A crew child whose worktree is removed can still commit into the shared index here (#0281).\n"
            "  To take it: append the matching body from `tarn feature guard --print` to that hook.",
            detail);
    case Kind::Failed:
        return fmt::format("⚠ crew commit guard could not be installed: {} (#0281)", detail);
    }
    return std::nullopt;
}

namespace {

HookState failed(std::string message) { return {HookState::Kind::Failed, std::move(message)}; }

// Reads before it writes: only an absent file, or one that carries the mark with a different body,
// goes on to the write. A text that is present but empty has no mark and counts as Foreign.
HookState install_one(const fs::path& dir, const Hook& hook) {
    const fs::path path = dir / hook.name;
    std::error_code ec;
    // A file that is there but cannot be read is not overwritten: it may be somebody's own hook.
    plat::UntrustedRefusal why = plat::UntrustedRefusal::none;
    auto text = read_hook_file(path, &why);
    // We install regular files only, so a link (even a dangling one) is somebody else's hook.
    if (!text && why == plat::UntrustedRefusal::link) return {HookState::Kind::Foreign, path.string()};
    if (!text) return failed(text.error().message);
    if (*text) {
        if (**text == hook.body) return {HookState::Kind::Current, path.string()};
        if (!is_ours(**text)) return {HookState::Kind::Foreign, path.string()};
    }
    // The folder is made only when a write is about to follow, so a Current or Foreign answer
    // leaves the disk as it was.
    fs::create_directories(dir, ec);
    if (ec) return failed(fmt::format("{}: {}", dir.string(), ec.message()));
    if (auto w = plat::write_executable_file_atomic(path, hook.body); !w)
        return failed(fmt::format("{}: {}", path.string(), w.error().message));
    return {HookState::Kind::Installed, path.string()};
}

// Each standing child's own hooks directory under a relative `core.hooksPath`, with a refusal in
// place of a directory that resolves outside the child's tree (a link planted there must not make
// the install write elsewhere).
struct ChildHooks {
    std::string session_id;
    fs::path worktree;
    Result<fs::path> dir;
};

std::vector<ChildHooks> child_hook_dirs(const fs::path& repository) {
    std::vector<ChildHooks> out;
    auto rel = relative_hooks_path(repository);
    if (!rel) return out;
    for (const ArmedChild& c : armed(repository)) {
        if (!still_standing(c)) continue;
        std::error_code ec;
        // Both paths are resolved and then compared component by component, so a tree /w/c1 does
        // not take /w/c10/hooks for its own, as a text prefix would. weakly_canonical accepts a
        // hooks folder that does not exist yet.
        const fs::path tree = fs::weakly_canonical(c.worktree, ec);
        if (ec) continue;
        const fs::path dir = tree / *rel;
        const fs::path real = fs::weakly_canonical(dir, ec);
        const auto [t, r] = std::mismatch(tree.begin(), tree.end(), real.begin(), real.end());
        // The whole tree path must have matched. With /w/c1/hooks linked to /srv/h the match stops
        // at `w`, and the child is listed with a refusal instead of being dropped, so the callers
        // still report it.
        if (ec || t != tree.end())
            out.push_back({c.session_id, tree,
                           failf("{} resolves outside the child's worktree {}", dir.string(), tree.string())});
        else out.push_back({c.session_id, tree, dir});
    }
    return out;
}

}  // namespace

std::vector<std::string> unguarded_children(const fs::path& repository) {
    std::vector<std::string> out;
    const auto rel = relative_hooks_path(repository);
    for (const ChildHooks& c : child_hook_dirs(repository)) {
        if (!c.dir) {
            out.push_back(fmt::format("child {}: core.hooksPath `{}` is relative, so git runs its hooks from its own "
                                      "tree, and {}",
                                      c.session_id, rel.value_or(""), c.dir.error().message));
            continue;
        }
        for (const Hook& hook : HOOKS) {
            auto text = plat::read_untrusted_file(*c.dir / hook.name, 1 << 20);
            // The mark is enough here, so an older body of ours passes; install_one is what
            // compares the whole text.
            if (text && *text && is_ours(**text)) continue;
            out.push_back(fmt::format("child {}: core.hooksPath `{}` is relative, so git runs its hooks from {}, and "
                                      "{} there is {} — its commits skip the guard",
                                      c.session_id, rel.value_or(""), c.dir->string(), hook.name,
                                      !text ? "unreadable" : *text ? "not ours" : "absent"));
        }
    }
    return out;
}

std::vector<std::pair<std::string, HookState>> install_hooks(const fs::path& repository) {
    std::vector<std::pair<std::string, HookState>> out;
    auto dir = hooks_dir(repository);
    const auto children = child_hook_dirs(repository);
    for (const Hook& hook : HOOKS) {
        HookState state = dir ? install_one(*dir, hook)
                              : failed(fmt::format("not a git repository: {}", repository.string()));
        for (const ChildHooks& c : children) {
            HookState there = c.dir ? install_one(*c.dir, hook) : failed(c.dir.error().message);
            // Relies on the enum's rising order. Strictly greater keeps the lead's path on a tie:
            // Installed in both places reports the lead's, while Current here and Installed in a
            // child reports the child's.
            if (there.kind > state.kind) state = std::move(there);
        }
        out.emplace_back(std::string(hook.name), std::move(state));
    }
    return out;
}

HookState install_hook(const fs::path& repository) {
    auto states = install_hooks(repository);
    if (states.empty()) return failed("no hooks are defined");
    HookState worst = states.front().second;
    // The `>=` lets a later hook win a tie, so two Current hooks answer with the second one's
    // path.
    for (auto& [name, state] : states)
        if (state.kind >= worst.kind) worst = state;
    return worst;
}

}  // namespace tarn::crew::guard
