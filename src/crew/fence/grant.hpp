// The one judgement made when a fence is granted: every entry resolved against a real tree (and
// against `origin/main`), a grant that would fence the child out of everything it names refused
// before anything exists, and what could not be checked said out loud on standard error. An
// unreadable tree is never a refusal: refusing from a failed measurement would reject a correct
// fence. Blocking (runs git); thread-safe, no state kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

namespace area {

// What git says of a tree, read once.
struct TreeRead {
    std::string dir;
    std::vector<std::string> paths;           // tracked plus untracked, not ignored
    std::optional<std::string> sha;           // short HEAD
    std::optional<uint64_t> drift;            // commits HEAD is behind origin/main
    std::vector<std::string> upstream_paths;  // every path of origin/main
};

// One fence entry against a tree.
struct Resolved {
    std::string glob;
    std::optional<std::string> bracket_hint;
    std::optional<std::string> did_you_mean;
    bool same_name = false;  // the hint is a path with the entry's own name, not its folder
    uint64_t matched = 0;
    uint64_t upstream = 0;  // counted only when nothing matched here
    bool has_wildcard = false;
};

// Reads the tree; when `git ls-files` fails the warning goes to standard error and `paths` is empty.
TreeRead read_tree(std::string_view tree_dir);
// The same from facts already read (tests hand these in).
std::vector<Resolved> resolve_in(const std::vector<std::string>& areas, const TreeRead& tree);
// "<dir> @ <sha><drift>, <n> path(s)".
std::string tree_line(const TreeRead& tree);
// The entry with every character class written `*`; nothing when it holds no class.
std::optional<std::string> debracketed(std::string_view glob);
// Any `*`, `?` or closed character class.
bool has_wildcard(std::string_view glob);

}  // namespace area

// Ok: the line printed after "Area:   " ("unrestricted" for an empty fence). Err: the whole
// refusal. Warnings go to standard error directly.
Result<std::string> check_area_grant(std::string_view tree_dir, const std::vector<std::string>& areas,
                                     const std::vector<std::string>& declared_new,
                                     const std::vector<std::string>& recorded_unborn);
// The judgement over a tree already read.
Result<std::string> check_area_grant_in(const area::TreeRead& tree, const std::vector<std::string>& areas,
                                        const std::vector<std::string>& declared_new,
                                        const std::vector<std::string>& recorded_unborn);

}  // namespace tarn::crew
