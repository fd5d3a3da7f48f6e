// `tarn feature start`: a lead creates one crew child, a new `claude` session on the lead's machine
// working a brief in a fresh worktree and branch (or, standalone, directly in an existing folder),
// fenced to a checked area, handed its issues and told its brief through a file.
//
// Every check that can refuse runs while nothing exists yet; the worktree is created only after the
// fence was judged; the session is spawned with its crew record already in place; the commit
// guard is armed and the issues linked before the brief goes out. Everything after the spawn is a
// note on standard error and never undoes the child. Runs in the command process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "crew/flags.hpp"
#include "crew/members/membership.hpp"
#include "crew/fence/ownership.hpp"
#include "remote/roster.hpp"

namespace tarn::crew {

struct StartOpts {
    std::string brief;
    std::optional<std::string> lead, directory, base, oracle, name, area;
    bool no_worktree = false, no_issue = false, silent_on_stop = false;
    std::vector<std::string> issues;
    FenceOp area_op = FenceOp::Replace;
};

// The refusal of a brief that names issues no `--issue` hands over; nothing when it names none.
std::optional<std::string> unattached_issue_refusal(const StartOpts& o);

// What a live sibling's fence and this grant both claim, as the note printed before anything is
// created; nothing when the roster was complete and nobody overlaps.
struct SiblingHits {
    std::string session_id;
    std::vector<std::string> paths;
    bool unconfirmed = false;
};
std::optional<std::string> sibling_note(const std::vector<SiblingHits>& holders, const std::optional<std::string>& incomplete);
// The tree paths, in order and once each, that match one of `areas` and one of `holder`'s globs,
// leaving out the paths every fenced child shares.
std::vector<std::string> overlap_paths(const std::vector<std::string>& tree, const std::vector<std::string>& areas,
                                       const std::vector<std::string>& holder);

// The crew record of a new child and the spawn options around it, members in the order later
// verbs read them.
Json start_crew_meta(const StartOpts& o, std::string_view label, const std::optional<std::string>& branch,
                     const std::optional<std::string>& worktree, const std::optional<std::string>& base,
                     const std::optional<std::string>& oracle, const std::vector<std::string>& areas);

// The spawn answer's session id, or the failure naming why there is none.
Result<std::string> spawned_child_id(const Json& answer);

// "  gate:   …": how the oracle reads back from the child's metadata (`crew` as read; null when the
// call did not answer).
std::string describe_start_gate(const std::optional<std::string>& oracle, bool standalone, std::string_view child_id,
                                const Json& crew_read_back);

boost::asio::awaitable<Result<void>> feature_start(StartOpts o);

}  // namespace tarn::crew
