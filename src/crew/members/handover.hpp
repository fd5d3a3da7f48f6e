// The issue step of `tarn feature assign`: the whole batch is resolved and every question that can
// refuse is asked for every issue (is it already fixed on another branch of this repository, would
// handing it over record two children on its row) before the first issue is marked delegated, so a
// refusal never leaves half a batch handed over and the backlog never shows an issue unclaimed
// while the child already works on it. `--retake` overrides a finding, never a scan that could not
// run, and is recorded on the issue. Blocking (git, the issue store, the marker store); no state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "crew/fence/bindings.hpp"
#include "crew/fence/ownership.hpp"

namespace tarn::crew {

// The conventional-commit types whose claim on an issue is a claim to have fixed it.
inline constexpr std::array<std::string_view, 4> FIX_CLAIMING_TYPES = {"fix", "feat", "perf", "refactor"};

struct BranchFixClaim {
    std::string branch, sha, subject;
};

struct OffBaseScan {
    size_t scanned = 0;
    std::optional<BranchFixClaim> claim;
};

// Whether a commit subject like `fix(#0841): x` claims to fix the issue (four-digit ids only).
bool subject_claims_fix_of(std::string_view subject, std::string_view issue_id);

// git in the repository root: its standard output, or the failure naming the command and why.
Result<std::string> offbase_git(const std::filesystem::path& root, const std::vector<std::string>& args);

// Scans the local and remote-tracking branches, minus the base, for a commit claiming the issue;
// reads only refs already present (no fetch). A failed git run is a failed scan, never "none".
Result<OffBaseScan> fix_claimed_off_base(const std::filesystem::path& root, std::string_view issue_id,
                                         std::string_view base);

// The live holders of one issue through its two planes.
struct IssueHold {
    enum class Via { Session, Owner, Both };
    struct Nobody {};
    struct One { std::string id; Via via; };
    struct Split { std::string session_holder, owner_holder; };
    std::variant<Nobody, One, Split> v;
};

// A plane resolves when, trimmed, it names a fence owner that is not gone.
IssueHold issue_hold(const std::optional<std::string>& session, const std::optional<std::string>& owner,
                     const std::vector<ownership::FenceOwner>& owners);
// (already, becomes) when the delegation would leave two children matching the row.
std::optional<std::pair<std::string, std::string>> delegation_would_split(const IssueHold& hold, std::string_view child);

std::string already_fixed_refusal(std::string_view issue_id, const BranchFixClaim& claim, size_t scanned);
std::string split_holder_refusal(std::string_view issue_id, std::string_view already, std::string_view becomes);
std::string partial_delegation_note(const std::vector<std::string>& done);
// For `feature start`: the refusal for the first issue of the batch that a live child already
// holds through either plane. A child being started has no id yet, so any live holder is another.
std::optional<std::string> held_issue_refusal(const std::filesystem::path& root, const std::vector<CrewIssue>& batch,
                                              const std::vector<ownership::FenceOwner>& owners);
// "#<id>" each, joined by ", "; empty for an empty batch.
std::string issue_ids_line(const std::vector<CrewIssue>& batch);

struct HandOverInput {
    std::filesystem::path root;
    std::string child, lead, branch, base;
    Membership membership;
    std::vector<std::string> issue_ids;
    bool retake = false;
};

struct HandedOver {
    std::vector<CrewIssue> batch;
    std::vector<std::string> delegated;
};

// The whole step; writes its `--retake` lines to standard output and standard error.
Result<HandedOver> hand_over(const HandOverInput& in);

}  // namespace tarn::crew
