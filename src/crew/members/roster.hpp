// The lead's roster: `tarn feature list` (one row per child, footers that state the honest scope of
// what was measured) and `tarn feature check --all` (the same children with a merge prediction,
// those waiting on the lead first), plus the pure renderers and JSON bodies behind them.
//
// One rule governs every `--json` answer here: a top-level JSON array is a COMPLETE list of
// children and nothing else; an incomplete or failed answer is an object, so a consumer that
// iterates what it parsed never reads a failure as "no children". Every exit under `--json`
// writes exactly one JSON document. A machine that did not answer makes the answer incomplete,
// never a shorter list, and no fence is tombstoned on its account.
// Renderers are pure; the verbs run in the command process; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/members/featurerow.hpp"
#include "crew/fence/marker.hpp"
#include "crew/members/membership.hpp"
#include "remote/roster.hpp"

namespace tarn::crew {

// Put in front of an error whose JSON body is already on standard output: the catch-all strips it
// and writes nothing more there.
inline constexpr std::string_view JSON_BODY_ALREADY_WRITTEN = "\x01json-written\x01";

struct Stamp {
    uint64_t as_of_ms = 0;
    std::string base, base_sha;
};
// "HH:MM:SS" of the UTC day.
std::string hms_ms(uint64_t ms);
// "  as of HH:MM:SS UTC, <base clause>": the newest reading, and the base named once or per base.
std::string stamp_line(const std::vector<Stamp>& stamps);

// The table and its footers (no box line, no neighbours, no hidden count).
std::string render_feature_list_on(std::string_view lead, const std::vector<FeatureRow>& rows, const BoxGates& gates,
                                   bool fences);

// {ok: false, reason, error, note}, pretty; a compact {ok, reason} when it cannot be serialised.
std::string json_error_envelope(std::string_view reason, std::string_view detail);
// The object of an incomplete list: the rows obtained and each gap list under its own key.
Json json_partial_list(const std::vector<Json>& rows, const std::vector<remote::RosterEntry>& unreachable,
                       const std::vector<remote::RosterEntry>& not_measured);
// The standard-error warning about machines not waited for; nothing when there are none.
std::optional<std::string> not_measured_note(const std::vector<remote::RosterEntry>& not_measured, uint64_t budget_secs);

namespace cohabit {

// One listed child as the neighbour check sees it.
struct Mine {
    std::string id, worktree;
    std::vector<std::string> areas;  // empty when unfenced
};
struct Neighbour {
    guard::ArmedChild child;
    std::string why;
};
// Children of the fence store that are not listed and stand in a listed child's tree or share
// fence ground with it, ordered by session id.
std::vector<Neighbour> neighbours_of(const std::vector<guard::ArmedChild>& armed, const std::vector<Mine>& mine);

}  // namespace cohabit

// The block under the table; empty without neighbours.
std::string neighbours_block(const std::vector<cohabit::Neighbour>& neighbours);

struct ListOpts {
    std::optional<std::string> lead;
    bool json = false, all = false, fences = false;
};
boost::asio::awaitable<Result<void>> feature_list(ListOpts o);

// One row of `feature check --all`.
struct CheckRow {
    FeatureRow row;  // its activity, idle time and witness filled in
    MergeState merge;
    Json to_json() const;
};
// Needing the lead first, working last, longest idle first in a band; stable.
void sort_check_rows(std::vector<CheckRow>& rows);
// The text answer (without the final newline).
std::string render_check_all(std::string_view lead, const std::vector<CheckRow>& rows);

boost::asio::awaitable<Result<void>> feature_check_all(std::optional<std::string> lead, bool json);

}  // namespace tarn::crew
