// The lifecycle verbs of `tarn issue`: `ready`, `start`, `reopen` and `backlog` write the status;
// `close`, `done` and `archive` are the close gate. A close archives an issue only on footing (a
// claiming commit on the base, something that ran and passed, or a `--no-fix` reason), holds the
// issue's close lock while it decides, rehearses everything under `--dry-run`, and writes what it
// rested on as one follow-up block before setting the status.
//
// The gates installed from outside the close (the landing of a fix branch, a live crew child and
// its archive, evidence items, the stored verify run) are slots in `close_hooks()`. Their defaults
// never claim a check they did not make: the landing and crew-child gates pass, `--evidence` items
// run in a tree shown to contain the fix, and a stored command or agent verify counts as not run
// (refused unless `--force`, which is recorded).
// Blocking (git and the file system); the hooks are installed once at start-up, before any close.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "issue/storage/record.hpp"

namespace tarn::crew {
struct BaseResolution;
}

namespace tarn::issue {

// The close record's headers that a later reader (and the footing gate) looks for.
inline constexpr std::string_view kClosedWithEvidence = "✓ CLOSED WITH EVIDENCE";
inline constexpr std::string_view kClosedOnVerifyCmd = "✓ CLOSED ON VERIFY-CMD";
inline constexpr std::string_view kClosedOnReusedVerdict = "✓ CLOSED ON A REUSED GATE VERDICT";
inline constexpr std::string_view kClosedWithForce = "⚠ CLOSED WITH --force";
inline constexpr std::string_view kClosedNoFix = "⚠ CLOSED WITH NO FIX TO POINT AT";
inline constexpr std::string_view kClosedNothingRun = "⚠ CLOSED WITH NOTHING RUN";
inline constexpr std::string_view kEvidenceCitedNotRun = "⚠ EVIDENCE CITED BUT NOT RUN";
inline constexpr std::string_view kEvidenceRanFailed = "⚠ EVIDENCE RAN AND FAILED (--force)";

// What one close hands a gate hook.
struct CloseGateInput {
    std::filesystem::path root;
    std::string id;
    std::string base;
    const Issue* issue = nullptr;
    const std::vector<std::string>* words = nullptr;
    bool force = false;
    bool dry_run = false;
    bool live_evidence = false;
    std::optional<std::string> fix_branch;
    std::optional<std::string> fix_ref;
    const std::vector<std::string>* record = nullptr;  // the blocks so far
    // `base` as this close resolved it, so a gate need not ask git again (null: resolve it).
    const crew::BaseResolution* base_resolution = nullptr;
};

// A gate's answer: a refusal ends the close; blocks join the close record; `landed_branch` is the
// branch the landing gate found on the base.
struct CloseGateAnswer {
    std::optional<std::string> refusal;
    std::vector<std::string> blocks;
    std::optional<std::string> landed_branch;
    // Passing evidence stood in for the stored verify, which is then not run.
    bool stood_down_verify = false;
};

struct CloseHooks {
    std::function<CloseGateAnswer(const CloseGateInput&)> landing;
    std::function<CloseGateAnswer(const CloseGateInput&, bool branch_landed)> crew_child;
    // The cited items: parse, the prepass, the evidence gate of an agent verify, the rest run anyway.
    std::function<CloseGateAnswer(const CloseGateInput&)> evidence;
    // The stored verify when the evidence did not stand it down: reused verdict, a run, or --force.
    std::function<CloseGateAnswer(const CloseGateInput&)> stored_verify;
    // The archive of the issue's crew child once the status is written; its outcome (null: none).
    std::function<Json(const CloseGateInput&)> crew_archive;
};
// The process's slots, holding the defaults until something installs its own.
CloseHooks& close_hooks();
CloseHooks default_close_hooks();

// "its {}-type verify executed nothing in this close" or the no-criterion reason, and the hint.
std::pair<std::string, std::string> close_missing_criterion_note(std::string_view verify_type, bool cited_not_run);

struct CloseRequest {
    std::filesystem::path root;
    std::string verb;
    std::vector<std::string> words;  // after the verb
    bool json = false;
    bool child_in_json = false;
    // The final line goes to standard error: the caller's standard output is one JSON document.
    bool final_line_to_stderr = false;
};
// The stored verify's command, trimmed, when the issue's verify is a command with a text.
std::optional<std::string> stored_verify_command(const Issue& issue);

// Runs the verb; the refusal (already printed on standard error) or nothing.
std::optional<std::string> issue_close(const CloseRequest& request);

}  // namespace tarn::issue
