// What in a backlog can be cleared now, and what stops the rest: every open issue gets exactly one
// class, decided from who holds it, the claim registrations on it, the commits that claim it,
// deferred closes, its recorded branch and the issues it says it is blocked on. Also the counts,
// labels, headline and JSON document built on that classification. The history is read once per
// call (see history.hpp); nothing here writes or starts a build. Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "issue/tracking/claims.hpp"
#include "issue/storage/record.hpp"

namespace tarn::issue {

struct PendingClass {
    struct Todo {};
    struct Delegated { std::string child; };
    struct HeldElsewhere { std::string holder; };
    struct HeldUnverified { std::string holder; };
    struct FixedAwaitingClose {};
    struct ClaimedFixedOnBase { std::optional<std::string> confirmed; std::string sha, settle; };
    struct FixedOnUnlandedBranch { std::optional<std::string> confirmed; BranchFix fix; };
    struct FixedOnDetachedHead { std::optional<std::string> confirmed; std::string worktree, sha; std::optional<BranchFix> also; };
    struct FixedOnUnreferencedCommit { std::optional<std::string> confirmed; std::string sha; };
    struct BlockedOn { std::optional<std::string> predecessor_holder; std::string predecessor, predecessor_status, because; };
    struct StaleClaims { std::string holder, why; };
    struct CannotTell { std::string why; };
    std::variant<Todo, Delegated, HeldElsewhere, HeldUnverified, FixedAwaitingClose, ClaimedFixedOnBase,
                 FixedOnUnlandedBranch, FixedOnDetachedHead, FixedOnUnreferencedCommit, BlockedOn, StaleClaims,
                 CannotTell>
        v;
    size_t tag() const { return v.index(); }
};

enum PendingTag : size_t {
    kTodo, kDelegated, kHeldElsewhere, kHeldUnverified, kFixedAwaitingClose, kClaimedFixedOnBase,
    kFixedOnUnlandedBranch, kFixedOnDetachedHead, kFixedOnUnreferencedCommit, kBlockedOn, kStaleClaims, kCannotTell
};

struct PendingRow {
    Issue issue;
    PendingClass cls;
};
// The row's class payload when it is of class T.
template <class T>
const T* row_payload(const PendingRow& r) {
    return std::get_if<T>(&r.cls.v);
}

struct IdSha {
    std::string id, sha;
    std::optional<std::string> branch;
};
struct ControlClaim {
    std::string id, kind, sha;
    std::optional<std::string> branch;
};
struct PredatingClaim {
    std::string id, sha, when;
};
struct RevertedClaim {
    std::string id, sha, reverting;
};

struct PendingReport {
    std::optional<unsigned> scan_truncated_at;
    std::vector<PendingRow> rows;
    std::vector<IdSha> references;
    std::vector<PredatingClaim> ignored_predating;
    std::vector<ControlClaim> controls;
    std::vector<RevertedClaim> reverted_claims;
    std::vector<std::pair<std::string, std::string>> branch_nothing_unmerged;
    std::optional<std::string> base;
    bool loose_scan_ran = false;
    bool loose_scan_capped = false;
    unsigned loose_scan_examined = 0;
    std::map<std::string, std::pair<std::string, Liveness>> holders;
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> cut_from;
    std::map<std::string, std::vector<std::string>> commit_lists;
    std::vector<Issue> store;  // every issue of the store, as this report read it
};

// The crew roster the holder checks read: the armed crew children of the repository.
std::vector<ArmedChild> crew_roster(const std::filesystem::path& root);

PendingReport issue_pending_rows(const std::filesystem::path& root, const std::optional<std::string>& session);
std::string settle_text(const std::optional<Json>& verify);
std::string criterion_line(std::string_view text);
std::vector<std::pair<std::string, std::string>> blockers_in(std::string_view body, std::string_view own_id);

std::vector<const PendingRow*> rows_of_class(const std::vector<PendingRow>& rows, size_t tag);
std::vector<const PendingRow*> outstanding_rows(const std::vector<PendingRow>& rows);
std::vector<std::string> distinct_children(const std::vector<PendingRow>& rows);
struct PushBuckets {
    std::vector<const PendingRow*> pushed, not_pushed, unknown;
};
PushBuckets push_buckets(const std::vector<PendingRow>& rows);
std::string class_label(const PendingClass& c);
Json cut_from_json(const PendingReport& report, const std::string& sha);
std::string pending_headline(const std::vector<PendingRow>& rows);
Json pending_json(const PendingReport& report);

}  // namespace tarn::issue
