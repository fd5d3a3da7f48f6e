// Who belongs to a lead's crew, read from the session rows every machine listed: which rows are a
// lead's feature children, which are archived, which still count as members for the fence store
// (an archived, inactive session quiet for six hours has left), and the membership answer itself,
// which is unknown whenever some machine did not answer, so an incomplete fan-out never frees a
// fence. Also the small readings the supervision screens share: a child's activity word and the
// order of `feature check --all`. Pure functions apart from the clock and, for a folder's canonical
// form, the file system; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "crew/fence/marker.hpp"
#include "crew/fence/ownership.hpp"
#include "remote/roster.hpp"

namespace tarn::crew {

namespace ownership {

inline constexpr int64_t QUIET_WINDOW_MS = 21'600'000;

// The three facts membership needs about one session row.
struct Signal {
    bool archived = false;
    bool active = false;
    std::optional<int64_t> quiet_ms;  // now minus metadata.lastActivityAt, saturating
};

// A member unless archived, inactive, and known to be quiet for at least `window_ms`.
bool is_member(const Signal& s, int64_t window_ms);

}  // namespace ownership

// The row's `metadata` object, or an empty object.
Json session_meta(const Json& row);
// metadata.archived is the JSON boolean true.
bool child_is_archived(const Json& row);
// metadata.parentSessionId is exactly `lead` and metadata.crew is present and not null.
bool is_feature_child_of(const Json& row, std::string_view lead);
ownership::Signal signal_of(const Json& row, int64_t now_ms);
// The trimmed parentSessionId of the metadata; fails when it is empty or absent.
Result<std::string> parent_of(const Json& meta);
// The lead named by the first row, over all machines, whose id is `id`; nothing when the roster
// does not say.
std::optional<std::string> lead_of_session(const std::vector<std::pair<std::string, std::vector<Json>>>& by_machine,
                                           std::string_view id);

// Machines rendered "<id> (<presence>)", joined by ", ".
std::string machines_text(const std::vector<remote::RosterEntry>& machines);

// The crew members the machines listed; incomplete with the reason when none was asked or some did
// not answer (callers fold the machines not measured in time into `unanswered`).
struct MembershipRead {
    Membership membership;
    std::optional<std::string> incomplete;
};
MembershipRead membership_from(size_t machines, const std::vector<std::pair<std::string, std::vector<Json>>>& by_machine,
                               const std::vector<remote::RosterEntry>& unanswered);
// The same at a given clock reading.
MembershipRead membership_at(size_t machines, const std::vector<std::pair<std::string, std::vector<Json>>>& by_machine,
                             const std::vector<remote::RosterEntry>& unanswered, int64_t now_ms);

// (activity word, idle ms) of the child's member of a `sessionsActivity` answer.
std::pair<std::string, std::optional<uint64_t>> activity_of(const Json& answer, std::string_view id);

// The merge prediction of one `check --all` row.
struct MergeState {
    enum class Kind { NotEvaluated, Mergeable, Blocked } kind = Kind::NotEvaluated;
    std::string reason;  // with Blocked: "<kind> (<owner>)"
};
// Idle (or without a process) and evaluated as mergeable: the lead is the one to move.
bool needs_the_lead(std::string_view activity, const MergeState& merge);
// (band, key) sorted ascending: rows needing the lead first, working rows last, longest idle first.
std::pair<int, uint64_t> check_sort_key(std::string_view activity, std::optional<uint64_t> idle_ms,
                                        const MergeState& merge);

// The session id of the first armed child whose trimmed worktree is the trimmed path.
std::optional<std::string> armed_child_in(const std::vector<guard::ArmedChild>& armed, std::string_view worktree);
// Whether the child's worktree is `folder`, compared component by component (`/` and `\` alike,
// `.`, doubled and trailing separators ignored), else through the worktree's canonical form
// against `folder_canonical`. The comparison only decides; it never builds a path.
bool recorded_for_folder(const guard::ArmedChild& child, std::string_view folder,
                         const std::filesystem::path& folder_canonical);
// `id` when a fence owner of that id still holds (is not known to have left); nothing for a blank id.
std::optional<std::string> live_owner(std::string_view id, const std::vector<ownership::FenceOwner>& owners);

}  // namespace tarn::crew
