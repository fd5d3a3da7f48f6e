// What a close decides and says that is not itself an evidence run: where the commit claiming the
// issue stands (the claim report, from one history scan), what the close rests on when nothing in
// it executed (the claim gate), which commit a close names, the dry run's answers from the gate
// ledger, how far a HEAD move during a verify reached, whether an issue is a UI issue, the
// coverage of criterion clauses, and the combined refusal when several preconditions are unmet.
// Pure functions except `close_claim_report` (runs the history scan) and `move_reach` (runs git);
// nothing is written. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "issue/tracking/claims.hpp"
#include "issue/storage/record.hpp"

namespace tarn::crew {
struct BaseResolution;
}

namespace tarn::issue {

// What the history says about the commit claiming the issue being closed.
using CloseClaimVerdict = ClaimStanding;

struct ClaimGate {
    struct RestsOnCommit { std::string sha8; };
    struct RestsOnBranch { std::string branch; };
    struct NoFix {};
    struct NotScanned {};
    struct Forced {};
    struct Refused { std::string text; };
    std::variant<RestsOnCommit, RestsOnBranch, NoFix, NotScanned, Forced, Refused> v;
};

// Asked only when nothing in the close executed and a verdict was computed.
ClaimGate close_claim_gate(std::string_view id, std::string_view base, const CloseClaimVerdict& verdict,
                           const std::optional<std::string>& branch, bool no_fix, bool force);
std::optional<std::string> close_commit_of(const std::optional<std::string>& text,
                                           const std::optional<CloseClaimVerdict>& verdict);

// The claim report: the history scan of `base` (as `resolved` found it) for this one issue,
// classified, with the paragraph the close prints (no trailing line break).
std::pair<CloseClaimVerdict, std::string> close_claim_report(const std::filesystem::path& root, std::string_view base,
                                                             std::string_view id, std::string_view created,
                                                             const crew::BaseResolution& resolved);
// The paragraph for a verdict, given the scan's facts (for the scanned note and the NoClaim note).
std::string close_claim_text(const CloseClaimVerdict& verdict, const HistoryFacts& facts, std::string_view base,
                             std::string_view id);

struct LedgerPass { std::string verdict, from, targets, selection; };
struct LedgerNotPass { std::string verdict, from, detail; };
struct LedgerNone { size_t considered = 0; std::string text; };
using DryRunLedger = std::variant<LedgerPass, LedgerNotPass, LedgerNone>;
std::string dry_run_ledger_text(std::string_view id, std::string_view reason, std::string_view command,
                                const DryRunLedger& outcome);

struct MoveReach {
    struct SameTree {};
    struct OutsideWorkdir { std::vector<std::string> paths; std::string workdir; };
    struct Touches { std::vector<std::string> paths; };
    struct Unknown { std::string reason; };
    std::variant<SameTree, OutsideWorkdir, Touches, Unknown> v;
};
// The directory a verify command first changes into (`cd <dir> && …`), when it is a plain
// relative path inside the tree.
std::optional<std::string> verify_workdir(std::string_view command);
MoveReach move_reach(const std::filesystem::path& dir, std::string_view before, std::string_view after,
                     std::string_view command);

std::optional<std::string> ui_issue_reason(const Issue& issue);
// (uncovered clause numbers, named numbers that do not exist), each ascending.
std::pair<std::vector<unsigned>, std::vector<unsigned>> bears_on_coverage(
    size_t clauses, const std::vector<std::vector<unsigned>>& items);
std::string clause_listing(const std::vector<std::string>& clauses, const std::vector<unsigned>& marked);

struct PreconditionRefusal {
    std::string detail, title;
    bool provisional = false;
};
std::string preconditions_summary(std::string_view id, const std::vector<PreconditionRefusal>& refusals);
std::string stopped_early_note(std::string_view id, const std::vector<PreconditionRefusal>& refusals);
std::string other_claims_note(size_t count);

}  // namespace tarn::issue
