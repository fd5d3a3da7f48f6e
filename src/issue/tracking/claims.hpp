// Small exact readings the pending classification is built from: the claim registrations and
// deferred closes written on an issue, whether the session holding an issue can still act, whether
// an issue's recorded fix branch exists and is merged, and where the history scan puts the commit
// claiming an issue (with where a branch fix stands against the remotes). Each is a pure reading
// of text, of `HistoryFacts` or of one or two git commands; nothing is written. Thread-safe apart
// from the verdict cache, which belongs to one caller.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crew/fence/marker.hpp"
#include "issue/tracking/history.hpp"

namespace tarn::issue {

inline constexpr std::string_view kRefutedMarker = "✗ CLAIM REFUTED";
inline constexpr std::string_view kConfirmedMarker = "✓ CLAIM CONFIRMED";
inline constexpr std::string_view kDeferredMarker = "⏳ CLOSE DEFERRED";

struct Deferral {
    std::string commit;
    std::string ref;
};

// One armed crew child as its fence record (crew marker) shows it.
using ArmedChild = crew::guard::ArmedChild;

struct Liveness {
    enum Kind { Fenced, Dead, Unverified } kind = Unverified;
    std::string why;  // for Dead
};

enum class TipVerdict { Merged, NotMerged, NoCommit, NoBase };
using TipCache = std::map<std::string, TipVerdict>;

// Where a branch fix's commit stands against the remotes; the tag order is the JSON order.
struct BranchPush {
    enum Kind { OnRemote, Elsewhere, BranchRefDiverged, BranchRefUnchecked, RemoteLacksRef, NotFetched, RefsUnfetched,
                LocalOnly, Unknown } kind = Unknown;
    std::optional<std::string> ref;  // the local ref for RefsUnfetched
    std::optional<std::string> tip;
    std::optional<std::string> fetched_at;
};
std::string_view push_name(BranchPush::Kind k);
enum class PushBucket { Pushed, NotPushed, Unknown };
PushBucket push_bucket(BranchPush::Kind k);

struct BranchFix {
    std::string branch, sha;
    BranchPush push;
};

inline constexpr std::string_view kBranchUnrecorded = "(branch unrecorded — use the sha)";

struct ClaimStanding {
    struct Landed { std::string sha; };
    struct OnBranch { BranchFix fix; };
    struct Reverted { std::string sha, reverting, branch; };  // branch: empty when unrecorded
    struct DetachedOnly { std::string worktree, sha; std::optional<BranchFix> also; };
    struct Unreferenced { std::string sha; };
    struct NoClaim {};
    struct NotScanned {};
    std::variant<Landed, OnBranch, Reverted, DetachedOnly, Unreferenced, NoClaim, NotScanned> v;
};

std::vector<std::string> marker_coordinates(const std::optional<std::string>& text, std::string_view marker);
std::optional<std::string> coordinate_match(const std::vector<std::string>& coords, std::string_view commit);
std::vector<Deferral> close_deferrals(const std::optional<std::string>& text);

Liveness holder_liveness(const std::vector<ArmedChild>& roster, const std::filesystem::path& state_dir,
                         std::string_view session);
// A branch text that begins with "-" is never handed to git: it resolves to no commit.
TipVerdict branch_tip_verdict(TipCache& cache, const std::filesystem::path& root, const std::optional<std::string>& base,
                              const std::string& branch);
std::optional<std::string> branch_tip_note(TipVerdict v, std::string_view branch);
ClaimStanding claim_standing(const HistoryFacts& facts, const std::string& id);
BranchPush branch_push(const HistoryFacts& facts, const std::string& commit, std::string_view branch);

}  // namespace tarn::issue
