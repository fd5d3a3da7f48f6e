// The base a crew child lands on, resolved into the refs that exist here (the remote-tracking
// `origin/<base>` first, then the local branch), the one sentence every surface prints about it,
// whether the shared local base could be fast-forwarded, and the refresh of that shared base
// before a merge.
//
// The local base in the lead's shared checkout is one ref every session on the computer shares
// and nobody owns: the refresh moves it only by a fast-forward, only when it is the branch checked
// out there, and never over a staged index, an operation in progress or uncommitted files among
// the incoming ones. Whatever stops it is a fact about the shared checkout, reported as such.
// Blocking, keeps no state; no lock (peers are protected by refusing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarn::crew {

struct BaseCandidate {
    std::string name;  // "origin/<base>" or "<base>", as asked
    std::string sha;   // git's short form
    bool remote_tracking = false;
};

struct BaseResolution {
    std::string base;                       // as the caller gave it
    std::vector<BaseCandidate> candidates;  // those that resolved, remote-tracking first
    // (behind, ahead) of the local branch against "origin/<base>", when both resolved and counted.
    std::optional<std::pair<uint32_t, uint32_t>> local_vs_remote;
    std::string describe() const;
};

struct StatusEntry {
    std::string path;
    bool staged = false;
};

struct ResyncVerdict {
    struct NotBehind {};
    struct Applies { uint32_t files = 0; };
    struct Diverged { uint32_t ahead = 0; };
    struct Blocked { std::vector<std::string> paths; };
    struct Unknown { std::string why; };
    std::variant<NotBehind, Applies, Diverged, Blocked, Unknown> v;
};

struct BaseRefresh {
    struct Untouched {};
    struct FastForwarded { std::string base, from, to; uint32_t files = 0; };
    struct NotRefreshed { std::string why; };
    std::variant<Untouched, FastForwarded, NotRefreshed> v;
};

// How long the refresh waits for its fetch before going on with the refs it has.
inline constexpr unsigned kRefreshFetchSecs = 25;

std::vector<std::string> base_candidate_names(std::string_view base);
std::vector<std::string> base_ref_names(const std::filesystem::path& dir, std::string_view base);
std::vector<StatusEntry> porcelain_z_entries(std::string_view out);
// The first 8 paths on lines of their own (seven spaces in), then "… and <n> more".
std::string path_list_block(const std::vector<std::string>& paths);

namespace gitmerge {
BaseResolution resolve_base(const std::filesystem::path& dir, std::string_view base);
// The first remote-tracking candidate's name, else the base itself.
std::string landing_rev(const std::filesystem::path& dir, std::string_view base);
ResyncVerdict resync(const std::filesystem::path& dir, std::string_view base,
                     std::optional<std::pair<uint32_t, uint32_t>> local_vs_remote);
}  // namespace gitmerge

// Fetches `origin/<base>` (bounded) and fast-forwards the shared local base when nothing stands
// in the way; writes its report lines to standard error. Never stops the caller.
BaseRefresh refresh_shared_base(const std::filesystem::path& root, std::string_view base);
// The report lines of an outcome (empty for `Untouched`), each ending in a line break.
std::string refresh_report(const BaseRefresh& r);

}  // namespace tarn::crew
