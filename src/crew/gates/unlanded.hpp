// How many commits a revision carries that its base does not, and which of them already landed
// under another commit id (rebased or cherry-picked: the same subject stands on the base). The
// merge gate asks it of a worktree's HEAD; `issue close` of the commits that claim an issue.
// Blocking (git runs); keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

// The base's subjects scanned for commits that landed under another id.
inline constexpr unsigned kLandedSubjectScan = 4000;

struct UnlandedCommits {
    uint32_t count = 0;
    // (short id, subject) of the unlanded commits whose subject also stands on the base, newest first.
    std::vector<std::pair<std::string, std::string>> landed_by_subject;
    // (short id, subject) of the rest: on the base neither by id nor by subject, newest first.
    std::vector<std::pair<std::string, std::string>> missing;
};

struct HeadAhead {
    struct Level {};
    struct Ahead { uint32_t count = 0; };
    struct AheadSomeLanded { uint32_t count = 0, landed = 0; };
    struct Failed { std::string why; };
    std::variant<Level, Ahead, AheadSomeLanded, Failed> v;
};

// Fails with "base `<base>` does not resolve in <repo>" when no ref of the base exists, or git's text.
Result<UnlandedCommits> unlanded_commits(const std::filesystem::path& repo, std::string_view rev,
                                         std::string_view base);
HeadAhead head_unlanded_commits(const std::filesystem::path& repo, std::string_view base);

}  // namespace tarn::crew
