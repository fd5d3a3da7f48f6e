// The ref-only questions a command asks git, answered without starting git where the repository's
// files (and one listing of its refs) fix the answer: where a tree's git folders are, what its
// HEAD names, what a plain ref name resolves to, and the reachability questions about two commits
// that one `rev-list --left-right --count` settles.
//
// Every answer is the text and exit status git would give, or nothing: anything unusual (an
// environment that redirects git, a repository another user owns, a reftable store, a symbolic
// ref, an ambiguous or hex-looking name, grafts, replace refs or a shallow history) is left to git.
// Files are read bounded, as regular files, never through a link.
// Thread-safe: reads files only and keeps no state.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crew/members/gitask.hpp"

namespace tarn::crew::gitfiles {

// Where a tree's repository lives (`Place`: crew/members/gitask.hpp), when the files can say so as
// git would find it.
std::optional<Place> place_of(const std::filesystem::path& dir);

// What a git folder's HEAD file holds: the ref it names, or a detached commit id.
struct Head {
    std::string ref, sha;  // exactly one is set
};
std::optional<Head> head_of(const std::filesystem::path& gitdir);

// Every ref as one `for-each-ref` lists it (`Ref`, `RefTable`: crew/members/gitask.hpp).
// The listing every table is read from, and its reading; per-worktree refs are left out (they
// differ between the trees that share the table). Nothing when a line does not parse.
std::vector<std::string> ref_listing_args();
std::optional<RefTable> parse_ref_listing(std::string_view out);

// Whether reachability answers drawn from one count hold here: no grafts, shallow history or
// replace refs, which the two commands might read differently.
bool plain_history(const Place& place, const RefTable& refs);

// The commit `rev` names in the tree whose repository is `place` ("HEAD" or a plain ref name);
// nothing when git's own reading is needed.
std::optional<std::string> commit_of(const Place& place, const RefTable& refs, std::string_view rev);

// The answer to `git <args>` from the files and `refs`, for the questions that need no count.
std::optional<GitRun> answer(const Place& place, const RefTable& refs, const std::vector<std::string>& args);

// A count question in commits: the included and the excluded, each one commit.
struct Pair {
    std::string a, b;
};
// How a question reads a pair's (a-only, b-only) counts.
struct Counted {
    enum class Kind { Count, LeftRight, IsAncestor, Known } kind;
    std::optional<Pair> pair;  // nothing: `known` answers it outright
    std::optional<GitRun> known;
};
// The pair a `rev-list --count`, `rev-list --left-right --count` or `merge-base --is-ancestor`
// question reduces to; nothing when it does not reduce to one (or names something not plain).
std::optional<Counted> counted(const Place& place, const RefTable& refs, const std::vector<std::string>& args);
// The answer `c` gives once the pair's counts are known.
GitRun from_counts(const Counted& c, uint32_t a_only, uint32_t b_only);

}  // namespace tarn::crew::gitfiles
