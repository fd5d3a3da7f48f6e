/*
 * Session rows become membership in two steps: signal_of reduces a row to three facts, and
 * is_member judges them against the quiet window. membership_at applies both to the rows of all
 * machines, but only after ruling out an empty roster and unanswered machines, since a partial
 * list would make absent children look gone. The remaining functions read a child's parent, rank
 * children for the lead, and match worktrees or fence owners. Missing data leans towards keeping a
 * child as a member, so leaving has to be shown by the row.
 */
#include "crew/members/membership.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "remote/display.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace ownership {

// Leaving takes all three facts together. An archived, inactive row with no known activity time
// stays a member, and so does one whose last activity lies in the future, as its quiet time is
// negative. With a window of 21600000, a quiet time of exactly 21600000 has left and 21599999 has
// not.
bool is_member(const Signal& s, int64_t window_ms) {
    return !(s.archived && !s.active && s.quiet_ms && *s.quiet_ms >= window_ms);
}

}  // namespace ownership

Json session_meta(const Json& row) {
    const Json* meta = json_obj(row, "metadata");
    return meta ? *meta : Json::object();
}

bool child_is_archived(const Json& row) {
    const Json* meta = json_obj(row, "metadata");
    return meta && json_bool(*meta, "archived") == true;
}

bool is_feature_child_of(const Json& row, std::string_view lead) {
    const Json* meta = json_obj(row, "metadata");
    if (!meta) return false;
    // The optional is compared with a string, so a row without a parent never matches, not even
    // when `lead` is empty.
    if (json_str(*meta, "parentSessionId") != std::string(lead)) return false;
    auto crew = meta->find("crew");
    return crew != meta->end() && !crew->is_null();
}

namespace {

// a - b without wrapping past either end of int64.
int64_t saturating_sub(int64_t a, int64_t b) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    // The bound is moved instead of computing a - b, because signed overflow is undefined. hi + b
    // cannot overflow while b is negative, nor lo + b while b is positive. For a = 5 and b = lo,
    // hi + b is -1, 5 is above it, and the result is hi.
    if (b < 0 && a > hi + b) return hi;
    if (b > 0 && a < lo + b) return lo;
    return a - b;
}

}  // namespace

ownership::Signal signal_of(const Json& row, int64_t now_ms) {
    ownership::Signal s;
    s.archived = child_is_archived(row);
    s.active = json_bool(row, "active") == true;
    // quiet_ms stays empty when the row has no activity time; a default of 0 or a large number
    // would claim a measurement nobody made.
    if (const Json* meta = json_obj(row, "metadata"))
        if (auto last = json_i64(*meta, "lastActivityAt")) s.quiet_ms = saturating_sub(now_ms, *last);
    return s;
}

Result<std::string> parent_of(const Json& meta) {
    std::string parent(trim(json_str(meta, "parentSessionId").value_or("")));
    if (parent.empty()) return failf("This session has no parent (lead) to report to.");
    return parent;
}

std::optional<std::string> lead_of_session(const std::vector<std::pair<std::string, std::vector<Json>>>& by_machine,
                                           std::string_view id) {
    for (const auto& [machine, rows] : by_machine)
        for (const Json& row : rows)
            if (json_str(row, "sessionId") == std::string(id)) {
                std::string parent(trim(json_str(session_meta(row), "parentSessionId").value_or("")));
                // The first row with this id settles the answer: a blank parent ends the search,
                // and later machines are not consulted.
                if (parent.empty()) return std::nullopt;
                return parent;
            }
    return std::nullopt;
}

std::string machines_text(const std::vector<remote::RosterEntry>& machines) {
    std::vector<std::string> parts;
    for (const auto& [id, presence] : machines) parts.push_back(fmt::format("{} ({})", id, presence));
    return fmt::format("{}", fmt::join(parts, ", "));
}

MembershipRead membership_at(size_t machines, const std::vector<std::pair<std::string, std::vector<Json>>>& by_machine,
                             const std::vector<remote::RosterEntry>& unanswered, int64_t now_ms) {
    // This test comes first because with no machines the unanswered list can be empty too, and the
    // loop below would then report a known crew of nobody.
    if (machines == 0)
        return {Membership::unknown(), std::string("the machine roster listed NO machines, so nothing was asked — an "
                                                   "empty crew and an unread roster are not the same answer")};
    if (!unanswered.empty())
        return {Membership::unknown(), fmt::format("{} of {} machine(s) did not answer: {}", unanswered.size(), machines,
                                                   machines_text(unanswered))};
    std::vector<std::string> ids;
    for (const auto& [machine, rows] : by_machine)
        for (const auto& row : rows) {
            // A row without a session id is passed over even if it counts as a member, as there is
            // no id to report.
            if (!ownership::is_member(signal_of(row, now_ms), ownership::QUIET_WINDOW_MS)) continue;
            if (auto id = json_str(row, "sessionId")) ids.push_back(*id);
        }
    return {Membership::known(std::move(ids)), std::nullopt};
}

MembershipRead membership_from(size_t machines, const std::vector<std::pair<std::string, std::vector<Json>>>& by_machine,
                               const std::vector<remote::RosterEntry>& unanswered) {
    return membership_at(machines, by_machine, unanswered, static_cast<int64_t>(now_ms()));
}

std::pair<std::string, std::optional<uint64_t>> activity_of(const Json& answer, std::string_view id) {
    // A null row stands for "no entry", so a malformed answer and a child missing from it get the
    // same activity word.
    if (!answer.is_object()) return remote::activity_word_of_row(nullptr);
    auto it = answer.find(std::string(id));
    return remote::activity_word_of_row(it != answer.end() ? &*it : nullptr);
}

bool needs_the_lead(std::string_view activity, const MergeState& merge) {
    return (activity == "idle" || activity == "no-process") && merge.kind == MergeState::Kind::Mergeable;
}

std::pair<int, uint64_t> check_sort_key(std::string_view activity, std::optional<uint64_t> idle_ms,
                                        const MergeState& merge) {
    // Working is tested first, so it lands in band 2 whatever the merge state.
    const int band = activity == "working" ? 2 : needs_the_lead(activity, merge) ? 0 : 1;
    // Subtracting from the maximum turns ascending order into longest idle first: 5000 ms gives a
    // smaller key than 1000 ms. An unknown idle time counts as 0 and sorts last in its band.
    return {band, std::numeric_limits<uint64_t>::max() - idle_ms.value_or(0)};
}

std::optional<std::string> armed_child_in(const std::vector<guard::ArmedChild>& armed, std::string_view worktree) {
    const std::string_view want = trim(worktree);
    for (const auto& c : armed)
        if (trim(c.worktree) == want) return c.session_id;
    return std::nullopt;
}

namespace {

// The path's names, with `/` and `\` both separating and "." and empty names dropped.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // The loop runs one step past the end so the last name is flushed without a trailing
    // separator. `/a//b/./c/` gives a, b, c. A `..` is kept as a name, not resolved, and the views
    // live only as long as the text behind `p`.
    for (size_t i = 0; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
        std::string_view name = p.substr(start, i - start);
        if (!name.empty() && name != ".") out.push_back(name);
        start = i + 1;
    }
    return out;
}

bool same_components(std::string_view a, std::string_view b) {
    const bool abs_a = !a.empty() && (a[0] == '/' || a[0] == '\\'), abs_b = !b.empty() && (b[0] == '/' || b[0] == '\\');
    // The leading separator leaves no trace in the components, so it is compared apart; otherwise
    // `/a/b` would equal `a/b`.
    return abs_a == abs_b && components(a) == components(b);
}

}  // namespace

bool recorded_for_folder(const guard::ArmedChild& child, std::string_view folder, const fs::path& folder_canonical) {
    // The textual match goes first, so a worktree that no longer exists on disk can still be
    // recognised by its recorded path.
    if (same_components(child.worktree, folder)) return true;
    std::error_code ec;
    const fs::path canon = fs::canonical(fs::path(child.worktree), ec);
    // canonical fails when the path does not exist or cannot be read; that counts as no match, not
    // as an error for the caller.
    if (ec) return false;
    return same_components(canon.native(), folder_canonical.native());
}

std::optional<std::string> live_owner(std::string_view id, const std::vector<ownership::FenceOwner>& owners) {
    const std::string_view want = trim(id);
    if (want.empty()) return std::nullopt;
    for (const auto& o : owners)
        if (o.session_id == want && o.standing != ownership::Standing::NotMember) return o.session_id;
    return std::nullopt;
}

}  // namespace tarn::crew
