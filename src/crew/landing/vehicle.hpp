// The two copies of a crew's base on the lead's computer (the shared local branch, routinely
// stale, and its remote-tracking ref), how far apart they are, whether the local-only commits are
// already upstream, and the one decision that depends on it: does a full merge run in the shared
// tree or out of tree on the remote-tracking ref. Every unanswered question leads to the shared
// tree, which keeps the stale-base refusals in force. Also the facts `feature merge` reads before
// it gates, and the reader of the untracked entries of a porcelain status.
// Blocking (git runs); read-only except the base-facts fetch; keeps no state; thread-safe.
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

// The base without a leading "origin/" (the branch name both refs are built from).
std::string short_base(std::string_view base);

// ("refs/heads/<base>", "refs/remotes/origin/<base>").
std::pair<std::string, std::string> base_ref_pair(std::string_view base);

// (behind, ahead) of the local base against its remote-tracking ref; nothing when git could not
// count. Never read as level when absent.
using Drift = std::pair<uint32_t, uint32_t>;
std::optional<Drift> base_drift(const std::filesystem::path& project_root, std::string_view base);

struct CherryVouch {
    struct AllUpstream { uint32_t count = 0; };
    struct LocalOnly { std::vector<std::string> commits; };  // "<sha> <subject>" as git prints them
    struct Unknown { std::string reason; };
    std::variant<AllUpstream, LocalOnly, Unknown> v;
};
CherryVouch cherry_vouch(const std::filesystem::path& project_root, std::string_view base);

namespace vehicle {
struct Vehicle {
    struct OutOfTree { std::string base_rev; };
    struct SharedTree {};
    std::variant<OutOfTree, SharedTree> v{SharedTree{}};
    bool out_of_tree() const { return std::holds_alternative<OutOfTree>(v); }
};
Vehicle decide(const std::filesystem::path& project_root, std::string_view base);
}  // namespace vehicle
using vehicle::Vehicle;

// One step over the NUL-separated entries of `git status --porcelain --untracked-files=normal -z`:
// consumes entries up to and including the next untracked one ("?? <path>") and yields its path;
// nothing at the end of the listing.
std::optional<std::string> first_untracked_path(std::string_view& entries);

struct BaseFacts {
    std::string base;                        // as the child records it
    std::string landing;                     // the rev the landing resolves the base to
    std::optional<Drift> local_vs_remote;
    bool contained_in_landing = false;       // the branch is already an ancestor of `landing`
    std::optional<std::string> fetch_error;  // why the refresh fetch did not happen
    std::optional<std::string> out_of_tree_base;
};
// The base-facts task (run on the blocking pool): refreshes the shared base, fetches the
// remote-tracking ref, then reads the facts from the refs as they stand. Answers the facts and the
// base resolution's sentence.
std::pair<BaseFacts, std::string> base_facts(const std::filesystem::path& project_root, std::string_view base,
                                             std::string_view branch);

}  // namespace tarn::crew
