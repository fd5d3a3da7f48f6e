// Whether a release manifest's commit is a point main reached: the check `tarn release
// sign-manifest` runs before signing a connector manifest. A commit that is not an ancestor of
// `origin/main` verifies perfectly and reaches the whole fleet, yet moves every machine that
// installs it backwards onto a side branch. Git runs in the publisher's checkout as an argument
// vector, the commit from the file always after `--end-of-options`, so no text in a manifest is
// ever read as an option. Blocking (it runs git); thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::update {

struct LineageVerdict {
    enum class Kind : uint8_t { ancestor, diverged, unchecked };
    Kind kind = Kind::unchecked;
    uint64_t behind = 0;      // ancestor: commits of origin/main after it
    std::string fork;         // diverged: the merge base, or "(no common ancestor)"
    uint64_t main_since = 0;  // diverged: commits of main since the fork
    uint64_t main_lacks = 0;  // diverged: commits of the manifest's that main lacks
    std::string reason;       // unchecked: why the question could not be answered
};

// Checks `commit` against `origin/main` in the repository at `dir`. Never fails: what cannot be
// answered (no git, no repository, an unknown commit, no origin/main) is `unchecked` with why.
LineageVerdict lineage_check(const std::filesystem::path& dir, const std::string& commit);

// `git -C <dir> <args…>`: whether git started, whether it succeeded, its trimmed standard output.
struct GitCapture {
    bool started = false;
    bool ok = false;
    std::string out;
};
GitCapture git_capture(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `git rev-list --count <range>` as a number; 0 when git cannot run, fails or prints no number.
uint64_t git_rev_count(const std::filesystem::path& dir, const std::string& range);

}  // namespace tarn::update
