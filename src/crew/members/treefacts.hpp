// What the roster, readiness, merge and reap code read of a crew worktree: whether its tree is
// dirty (three states: an unread status is never clean), whether a linked worktree still exists,
// the state of its HEAD (a rebase counted from the commit the branch held before it), its counts
// against the base, whether its branch already landed on `origin/<base>`, and the reading of
// `git cherry -v`. Blocking; keeps no state; reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::crew {

struct TreeDirt {
    struct Clean {};
    struct Dirty { std::string body; };
    struct Unreadable { std::string why; };
    std::variant<Clean, Dirty, Unreadable> v;
    static TreeDirt of(const std::filesystem::path& dir);
    bool clean() const { return std::holds_alternative<Clean>(v); }
};

namespace presence {
enum class HuskWhy { NoPointer, Unregistered, Emptied };
struct Presence {
    enum class Kind { Husk, Live, Absent } kind = Kind::Absent;
    HuskWhy why = HuskWhy::NoPointer;  // for a husk
    bool is_live() const { return kind == Kind::Live; }
};
// Reads files only: in a folder that is no longer a worktree, git would answer for the checkout
// around it.
Presence presence_of(std::string_view dir);
}  // namespace presence

namespace headstate {
struct HeadState {
    struct Attached { std::string branch; };
    struct Rebasing { std::optional<std::string> head_name, orig_head; };
    struct InOperation { std::string op; };  // "merge", "cherry-pick", "revert"
    struct Detached {};
    std::variant<Attached, Rebasing, InOperation, Detached> v;
    static HeadState read(const std::filesystem::path& dir);
    std::optional<std::string> operation() const;
};
}  // namespace headstate

struct AheadBehind {
    uint32_t ahead = 0, behind = 0;
};
AheadBehind ahead_behind_of(const std::filesystem::path& dir, std::string_view base, std::string_view rev);

namespace gitmerge {
struct Stated {
    AheadBehind counts;
    headstate::HeadState state;
};
// Counts the pre-rebase tip of a child mid-rebase, which would otherwise read 0 ahead.
Stated ahead_behind_stated(const std::filesystem::path& dir, std::string_view base);
}  // namespace gitmerge

namespace landing {
struct Landing {
    struct AlreadyLanded { bool by_content = false; };
    struct FastForward {};
    struct Merge {};
    struct Unknown { std::string why; };
    std::variant<AlreadyLanded, FastForward, Merge, Unknown> v;
};
Landing probe(const std::filesystem::path& repository, std::string_view branch, std::string_view base);
}  // namespace landing

struct LandingContent {
    struct AllUpstream { std::string base; std::vector<std::string> commits; };
    struct NothingAhead { std::string base; };
    struct WouldLandCode { std::string base; uint32_t not_upstream = 0, total = 0; };
    struct Unknown { std::string why; };
    std::variant<AllUpstream, NothingAhead, WouldLandCode, Unknown> v;
};
LandingContent cherry_reading(const std::filesystem::path& worktree, std::string_view base, std::string_view head);

}  // namespace tarn::crew
