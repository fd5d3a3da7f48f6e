/*
 * Answers a close with the issue's recorded verify: a command is matched against stored gate
 * verdicts or run to completion, and an agent criterion goes to its own gate. close_stored_verify
 * picks the route, sv_command_verify settles force, stale build, tree and ledger in that order,
 * and sv_run takes the lock, runs the command and judges the outcome. Each step either returns a
 * final answer or falls through to the next, so the costly run comes last. The tree settled before
 * the run is the one that is labelled, watched and run in.
 */
#include "issue/closing/storedverify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/host/pressure.hpp"
#include "gate/cover.hpp"
#include "issue/closing/agentverify.hpp"
#include "issue/closing/closelock.hpp"
#include "issue/command.hpp"
#include "issue/closing/evidence.hpp"
#include "issue/closing/evidencetree.hpp"
#include "issue/tracking/gitfacts.hpp"
#include "issue/tracking/treestability.hpp"
#include "issue/closing/verifychecks.hpp"
#include "issue/closing/verifyrun.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

std::string sv_cut8(std::string_view s) { return std::string(s.substr(0, std::min<size_t>(8, s.size()))); }

// Prefers the verdict's own ISO time, trimmed; a missing or blank one falls back to formatting the
// numeric `at`.
std::string sv_when(const gate::Verdict& v) {
    if (v.at_iso && !trim(*v.at_iso).empty()) return std::string(trim(*v.at_iso));
    return utc_timestamp_at(static_cast<int64_t>(v.at));
}

// Why a verdict that holds for the tree is not a pass; nothing when it is a full green.
std::optional<std::string> sv_not_a_pass(const gate::Verdict& v) {
    // The order of the checks decides which reason is given: a disowned run is reported as
    // disowned even if it also lists failures. `nothing` has three states, so unset (unknown) is
    // handled before its value is read.
    if (v.is_void()) return "the gate DISOWNED that run — the tree moved under it";
    const auto nothing = gate::verdict_judged_nothing(v);
    if (!nothing)
        return "that record carries no `passed` field — UNKNOWN whether it judged anything (#0560), and an unknown is "
               "not a pass";
    if (*nothing) return "that run judged NOTHING — 0 passed, 0 failed";
    if (!v.failed.empty()) return fmt::format("that run FAILED: {}", fmt::join(v.failed, ", "));
    // Catches what the named reasons above did not: no failure is listed, yet verdict_is_green
    // still rejects the record.
    if (!gate::verdict_is_green(v)) return "that record is not a green this build will lean on";
    const std::string targets = v.targets.value_or("");
    // Three states again: unset means the targets text could not be read, false means only a part
    // of the targets ran.
    const auto full = targets_all_ran(targets);
    if (!full) return fmt::format("this build cannot read its targets field ({}) — UNKNOWN, not a pass", targets);
    if (!*full) return fmt::format("that run covered only {} of the targets — a slice is not the gate", targets);
    return std::nullopt;
}

// An empty result means there is no command to run: no verify object, a type other than `command`,
// or blank text. A verify without a type counts as `agent`, so text is not executed unless the
// record calls itself a command.
std::string sv_command(const Issue& issue) {
    if (!issue.verify || !issue.verify->is_object()) return {};
    if (json_str(*issue.verify, "type").value_or("agent") != "command") return {};
    return std::string(trim(json_str(*issue.verify, "text").value_or("")));
}

// Deletes the verify slot on every path out of the run.
struct SvSlot {
    // Empty until the lock is taken, so a refusal before that point has nothing to release.
    std::optional<HeldLock> lock;
    ~SvSlot() {
        if (lock) lock_release(*lock);
    }
};

CloseGateAnswer sv_refuse(std::string text) { return {std::move(text), {}, {}}; }

// Runs nothing and says so in the record. The tree is selected only to name where the command
// would have run; if the selection gives a reason instead of a tree, the root is named.
CloseGateAnswer sv_forced(const CloseGateInput& in, const std::string& command) {
    const auto chosen = evidence_tree_select(in.root, in.id, in.fix_ref, true, EvidenceMode::Verify, in.base);
    const fs::path where = std::holds_alternative<EvidenceTree>(chosen) ? std::get<EvidenceTree>(chosen).path : in.root;
    print_err(fmt::format("⚠ #{}: closing WITHOUT running verify-cmd (--force): `{}`\n", in.id, command));
    return {std::nullopt,
            {fmt::format("{} — the verify-cmd was NOT run.\n\n```\n$ {}\n```\n\nIt would have run in {}. Nothing here "
                         "was verified by machine; whatever makes this issue resolved is stated by hand or not at all.",
                         kClosedWithForce, command, where.string())},
            {}};
}

// The tree's HEAD, for the watch during the run.
std::optional<std::string> sv_head(const fs::path& tree) { return gate::head_sha(tree); }

// Continues the numbered steps of sv_command_verify and expects the tree to be settled. Every exit
// but the last one is a refusal.
CloseGateAnswer sv_run(const CloseGateInput& in, const std::string& command, const fs::path& tree,
                       const std::string& label, const std::string& containment) {
    const std::string& id = in.id;
    // 5. Announce.
    print_err(fmt::format("#{}: running verify-cmd in {} — this is the issue's own verify-cmd and it runs to "
                          "completion before anything is written.\n  $ {}\n",
                          id, label, command));
    // No program means the command reads as cheap: it skips the pressure probe below but not the
    // lock.
    const auto program = verify_cmd_program(command);
    SvSlot slot;
    if (program) {
        // 6. Price.
        const PressureReading reading =
            memory_pressure_probe(tree, home_dir(), static_cast<uint64_t>(unix_now_secs()));
        const std::string line = pressure_verdict_line(reading);
        if (auto refusal = pressure_refusal(id, command, program, pressure_level_name(reading.level), line, in.fix_ref))
            return sv_refuse(*refusal);
        // A level that could not be read and did not lead to a refusal still gets a warning, so
        // that going ahead without a reading is visible.
        if (reading.level == PressureLevel::Unknown)
            if (auto warn = pressure_unread_warning(id, program, line)) print_err(*warn + "\n");
    }
    // 7. The repository's verify slot, for a command that reads as cheap too: the reading is of its
    // words, and a word such as awk's system() or find's -exec can still start a build.
    auto taken = verify_run_lock(in.root, id, command);
    // The call answers with a held lock or a text. The text becomes the refusal, so the command
    // does not start without the slot.
    if (auto* refusal = std::get_if<std::string>(&taken))
        return sv_refuse(fmt::format("Refusing to close #{}: {}", id, *refusal));
    // Moved into the guard before anything below can return, so each later exit gives the slot
    // back.
    slot.lock = std::get<HeldLock>(std::move(taken));
    if (slot.lock->took_over) print_err(verify_slot_takeover_line(id, *slot.lock->took_over));
    // 8. Run, watching HEAD.
    const TreeSnapshot before = head_and_status(tree);
    const auto head_before = sv_head(tree);
    std::optional<std::string> watch_note;
    std::optional<AbortCheck> watch;
    // Without a starting HEAD there is nothing to compare with, so the run goes unwatched and only
    // the two snapshots can show a move.
    if (head_before)
        watch = AbortCheck{std::chrono::seconds(2), [&]() -> std::optional<std::string> {
                               const auto now = sv_head(tree);
                               // The comparison is between optionals, so a HEAD that can no longer
                               // be read differs from the start as well and is printed as
                               // "nothing".
                               if (now == head_before) return std::nullopt;
                               // Kept outside the lambda because the stability verdict needs the
                               // text after the run is over.
                               watch_note = fmt::format("HEAD moved from {} to {} while the verify-cmd was running.",
                                                        short_sha(*head_before), now ? short_sha(*now) : "nothing");
                               return watch_note;
                           }};
    const VerifyRun run = verify_cmd_run(command, tree, watch, [&](const plat::ProcessIdentity& leader) {
        if (slot.lock) verify_slot_record_suite(*slot.lock, leader);
    });
    const TreeSnapshot after = head_and_status(tree);
    // The watch covers a case the snapshots can miss: HEAD goes from A to B and back to A, so
    // before and after look alike although the command may have read B. This verdict has to be
    // judged before run.failed, or a disturbed run would be taken for a result about the fix.
    const StabilityVerdict stability = tree_stability_with_abort(watch_note, tree_stability(before, after));
    // 9. A tree that moved says nothing either way.
    if (stability.kind == StabilityVerdict::Moved) {
        // Filled only when both snapshots exist and their heads differ. A change in status alone,
        // with the same head, gets no such line.
        std::string reach;
        if (before && after && trim(before->first) != trim(after->first))
            reach = "\n  " + evidence_tree_move_note(move_reach(tree, trim(before->first), trim(after->first), command));
        return sv_refuse(fmt::format(
            "Refusing to close #{}: THE TREE MOVED UNDER ITS VERIFY-CMD — so whatever it printed is not a result about "
            "this tree.\n  ran in {}\n  $ {}\n  {}{}\n⚠ This says nothing about the fix — the harness ran, but the tree "
            "it was reading changed underneath it, so the result is UNKNOWN, not FAILED. Close again once nothing is "
            "checking out, rebasing or committing in that tree.",
            id, label, command, stability.text, reach));
    }
    const std::string stability_line = evidence_tree_stability_line(stability);
    print_err(fmt::format("#{}: {}\n", id, stability_line));
    // 10. A failure: a broken criterion, a harness that never ran, or the fix.
    if (run.failed) {
        // The causes go from the broken command, through a harness that did not start, to a real
        // failure. Testing them the other way round would blame the fix for a command the shell
        // cannot parse.
        if (auto matched = evidence_shell_syntax_error(run.output))
            return sv_refuse(fmt::format(
                "Refusing to close #{0}: this issue's recorded VERIFY CANNOT RUN — the criterion is broken, not the "
                "fix.\n  ran in {1}\n  $ {2}\n  matched: {3}\n{4}\n⚠ This says nothing about the fix — the stored "
                "criterion is not a runnable command, so the result is UNKNOWN, not FAILED. Repair the criterion, then "
                "close again:\n  tarn issue edit {0} --verify-cmd \"<a command that runs>\" (#0614)",
                id, label, command, *matched, run.output));
        if (auto matched = evidence_failure_kind(run.output))
            return sv_refuse(fmt::format(
                "Refusing to close #{}: its verify-cmd COULD NOT BE RUN — so nothing here is a result about the fix.\n"
                "  ran in {}\n  $ {}\n  matched: {}\n{}\n⚠ This says nothing about the fix — the harness itself never "
                "ran, so the result is UNKNOWN, not FAILED. Make it runnable in that tree (the matched line says what "
                "was missing), then close again.",
                id, label, command, *matched, run.output));
        // Neither pattern matched the output, so the failure is held against the fix.
        return sv_refuse(fmt::format("Refusing to close #{}: its verify-cmd failed — the fix is not verified.\n  ran in "
                                     "{}\n  $ {}\n{}\n(Fix the issue, or pass --force to override.){}",
                                     id, label, command, run.output, tree_not_fix_note(tree, in.base)));
    }
    // 11. A pass that tested nothing is not a pass.
    if (auto none = evidence_ran_no_tests(run.output))
        return sv_refuse(fmt::format(
            "Refusing to close #{}: its verify-cmd {}\n  ran in {}\n  $ {}\n{}\n(Point the verify-cmd at a test that "
            "actually covers this issue, or pass --force to close WITHOUT verifying — which records that nothing was "
            "checked.)",
            id, *none, label, command, run.output));
    print_err(fmt::format("#{}: verify-cmd passed in {}\n  $ {}\n{}", id, label, command,
                          run.output.empty() ? std::string() : run.output + "\n"));
    // The record keeps the place, the containment and the stability line next to the output. A
    // silent pass is written as "(no output)" instead of an empty block.
    return {std::nullopt,
            {fmt::format("{} — the verify-cmd ran and PASSED in {}:\n\n```\n$ {}\n```\n\n{}\n{}\n\n{}",
                         kClosedOnVerifyCmd, label, command, containment, stability_line,
                         run.output.empty() ? std::string("(no output)") : fmt::format("```\n{}\n```", run.output))},
            {}};
}

// Force is handled before every check that could refuse. The stale-build check comes next because
// it needs no tree.
CloseGateAnswer sv_command_verify(const CloseGateInput& in, const std::string& command) {
    if (in.force) return sv_forced(in, command);
    const std::string& id = in.id;
    // 1. A verify of this program with a build older than the fix.
    if (auto refusal = stale_self_binary_refusal(in.root, id, {command}, in.fix_branch, buildinfo::commit))
        return sv_refuse(*refusal);
    // 2. A tree that contains the fix.
    const auto chosen = evidence_tree_select(in.root, id, in.fix_ref, false, EvidenceMode::Verify, in.base);
    if (auto* why = std::get_if<std::string>(&chosen))
        return sv_refuse(fmt::format("Refusing to close #{}: {}.\nThe verify-cmd is NOT being run in {} instead — a pass "
                                     "there would prove nothing, because that tree predates the fix.\n  $ {}\n(Check "
                                     "the branch out somewhere, or pass --force to close without verifying.)",
                                     id, *why, in.root.string(), command));
    // The text alternative has returned above, so a tree is held here. The path is copied because
    // step 3 may replace it.
    fs::path tree = std::get<EvidenceTree>(chosen).path;
    const std::string containment = containment_line(std::get<EvidenceTree>(chosen).containment);
    // 3. A gate-class command: a clean tree, then the gate's own ledger.
    if (const auto gate_class = verify_gate_class(command)) {
        // Checks whether the directory the close was started in should be used instead of the
        // chosen tree. If the current directory cannot be read, this is skipped and the chosen
        // tree stays.
        std::error_code ec;
        const fs::path invoking = fs::current_path(ec);
        if (!ec && invoking != tree) {
            const auto chosen_state = git_head_dirty(tree);
            const auto invoking_state = git_head_dirty(invoking);
            // Containment has to be shown: a missing fix ref or an answer of CannotTell counts as
            // not containing the fix.
            const bool contains = in.fix_ref && branch_merged_into_head(invoking, *in.fix_ref) == MergeAnswer::Merged;
            // Unreadable states are passed on as such: an unset count for the chosen tree, and for
            // the invoking one a false flag, next to which the 0 is no measurement.
            if (auto moved = gate_verify_relocation(
                    tree.string(), chosen_state ? std::optional<uint32_t>(chosen_state->dirty) : std::nullopt,
                    invoking.string(), invoking_state.has_value(), invoking_state ? invoking_state->dirty : 0, contains)) {
                print_err(fmt::format("#{}: {}\n", id, moved->second));
                tree = moved->first;
            }
        }
        // Worked out after the possible move, so that the label and the ledger lookup speak of the
        // tree in use.
        const std::string label = evidence_tree_label(tree, in.base);
        const DryRunLedger outcome = gate_ledger_consult(gate::gate_verdicts_list(gate::default_verdict_dir()), tree);
        // A dry run of a gate-class command ends in this block: a usable pass gives the empty
        // answer, anything else a refusal, and sv_run is not reached.
        if (in.dry_run) {
            if (!std::holds_alternative<LedgerPass>(outcome))
                return sv_refuse(dry_run_ledger_text(id, *gate_class, command, outcome));
            print_err(dry_run_ledger_text(id, *gate_class, command, outcome) + "\n");
            return {};
        }
        // A full green recorded for this tree replaces the run, and the close text names the
        // reused record.
        if (auto* pass = std::get_if<LedgerPass>(&outcome)) {
            const ReusedVerdict reused{pass->verdict, pass->from, pass->targets, pass->selection};
            print_err(*gate_verdict_reuse_notice(id, *gate_class, command, reused) + "\n");
            return {std::nullopt, {*close_on_gate_verdict(command, label, reused, containment)}, {}};
        }
        // With no reusable pass in the ledger, a gate-class command is run like any other.
        return sv_run(in, command, tree, label, containment);
    }
    return sv_run(in, command, tree, evidence_tree_label(tree, in.base), containment);
}

}  // namespace

// Walks the records in the order given, so they must come newest first. Records for another tree,
// or ones that cannot be judged, are passed over; the first that holds ends the search, whether it
// is a pass or not. With expired, failed and green in that order, the answer is the failed one and
// the green is not looked at.
DryRunLedger gate_ledger_consult(const std::vector<gate::Verdict>& ledger, const fs::path& tree) {
    std::optional<std::string> note;
    for (const gate::Verdict& v : ledger) {
        const gate::ExactAnswer answer = gate::verdict_covers_tree(tree, v, "HEAD");
        if (auto* e = std::get_if<gate::ExactAnswer::Expired>(&answer.v)) {
            // Only the first record passed over leaves a note, which is why the text can call it
            // the newest.
            if (!note)
                note = fmt::format("the newest record ({}) judged tree {} and this tree is {}", sv_cut8(v.sha),
                                   sv_cut8(e->covered_digest), sv_cut8(e->covered_digest_here));
            continue;
        }
        if (auto* u = std::get_if<gate::ExactAnswer::Unknown>(&answer.v)) {
            if (!note) note = fmt::format("the newest record ({}) cannot be transferred: {}", sv_cut8(v.sha), u->why);
            continue;
        }
        if (auto why = sv_not_a_pass(v)) return LedgerNotPass{v.sha, sv_when(v), *why};
        return LedgerPass{v.sha, sv_when(v), v.targets.value_or(""), v.selection.value_or("")};
    }
    // The size counts the records that were passed over too. Each of those has set the note, so
    // the fallback text appears only for an empty ledger.
    return LedgerNone{ledger.size(), note.value_or("the ledger holds no records at all")};
}

// Needs in.issue to be set, since it is dereferenced at once. A command is tried first, then an
// agent criterion; an issue with neither gets the empty answer, which refuses nothing.
CloseGateAnswer close_stored_verify(const CloseGateInput& in) {
    const std::string command = sv_command(*in.issue);
    if (!command.empty()) return sv_command_verify(in, command);
    if (auto criterion = agent_criterion(*in.issue)) return close_agent_verify(in, *criterion);
    return {};
}

}  // namespace tarn::issue
