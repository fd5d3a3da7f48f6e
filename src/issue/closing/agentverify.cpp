/*
 * Decides whether an issue whose verify clause runs no command may be closed, on the strength of
 * evidence items the closer names. agent_criterion picks out the criterion text;
 * close_agent_verify then takes either the forced path, which records what became of the evidence
 * and does not refuse, or the checked path. The checked path gathers objections in one list before
 * running anything, runs the items in a tree that holds the fix, and then judges their output. In
 * the answer, the first member is the refusal text and the second the record for the issue;
 * exactly one of them is filled here.
 */
#include "issue/closing/agentverify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/host/pressure.hpp"
#include "issue/closing/closecheck.hpp"
#include "issue/closing/closelock.hpp"
#include "issue/command.hpp"
#include "issue/storage/criterion.hpp"
#include "issue/closing/evidence.hpp"
#include "issue/closing/evidencetree.hpp"
#include "issue/closing/verifychecks.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Gives the run slot back on whichever return ends close_agent_verify, including the refusals
// after the run. An empty slot, for items that need no lock, releases nothing. A copy would
// release the same lock twice, so it stays one local object.
struct AvSlot {
    std::optional<HeldLock> lock;
    ~AvSlot() {
        if (lock) lock_release(*lock);
    }
};

// A provisional finding is a warning that the run itself may still settle, so it does not block.
// An empty list blocks nothing either.
bool av_blocking(const std::vector<PreconditionRefusal>& findings) {
    return std::ranges::any_of(findings, [](const PreconditionRefusal& f) { return !f.provisional; });
}

std::optional<std::string> av_output(const EvidenceItem& item) {
    if (auto* r = std::get_if<EvidenceItem::Ran>(&item.v)) return r->output;
    if (auto* a = std::get_if<EvidenceItem::Asserted>(&item.v)) return a->output;
    return std::nullopt;
}

std::string av_blocks(const std::vector<ItemOutcome>& outcomes) {
    std::vector<std::string> blocks;
    for (const auto& o : outcomes)
        if (o.pass) blocks.push_back(evidence_item_block(*o.pass));
    return fmt::format("{}", fmt::join(blocks, "\n\n"));
}

// Always allows the close: each path ends in the same return with no refusal. What varies is the
// record, which says whether the evidence passed, ran and failed, or did not execute.
// `nothing_ran` covers three cases: no items, no tree to run in, and a run in which not one item
// executed.
CloseGateAnswer av_forced(const CloseGateInput& in, const std::string& criterion, const std::vector<std::string>& items,
                          const std::vector<Expectations>& expectations) {
    const std::string& id = in.id;
    const bool live = in.live_evidence;
    std::string evidence;
    bool nothing_ran = false;
    if (items.empty()) {
        evidence = "No `--evidence` was cited.";
        nothing_ran = true;
    } else {
        // Tree selection gets true for its fourth argument here and false on the checked path. A
        // missing tree is not a refusal: the reason is recorded, with the cited items listed but
        // not run.
        const auto chosen = evidence_tree_select(in.root, id, in.fix_ref, true,
                                                 live ? EvidenceMode::Live : EvidenceMode::Tree, in.base);
        if (auto* why = std::get_if<std::string>(&chosen)) {
            evidence = fmt::format("{} — {}\n\n```\n{}\n```", kEvidenceCitedNotRun, *why, fmt::join(items, "\n"));
            nothing_ran = true;
        } else {
            const auto& tree = std::get<EvidenceTree>(chosen);
            const std::string label = evidence_tree_label(tree.path, in.base);
            const Staleness st = evidence_staleness_gate(id, tree.path, tree.path.string(), in.base, true, live);
            print_err(st.text + "\n");
            const std::string prefix = st.kind == Staleness::StaleForced ? st.record + "\n\n" : std::string();
            // `cls` picks both the warning and the heading: 0 for evidence that passed, 1 for
            // items that ran without a pass, and other values for items of which not one executed.
            // The per-item detail travels in `blocks`, whichever it is.
            const auto [blocks, cls] = evidence_failure_note(items, expectations, tree.path);
            std::string line;
            if (cls == 0) {
                print_err(fmt::format("#{}: {} evidence item(s) RUN in {} — `--force` overrode the gate, not the check "
                                      "(#0596)\n",
                                      id, items.size(), label));
                line = fmt::format("{} — `--force` overrode the GATE, not the CHECK (#0596): the items below RAN in {}",
                                   kClosedWithEvidence, label);
            } else if (cls == 1) {
                print_err(fmt::format("⚠ #{}: {} evidence item(s) RAN in {} and NONE PASSED — the close is NOT verified; "
                                      "see the per-item reason on the issue (#0596)\n",
                                      id, items.size(), label));
                line = fmt::format("{} — `--force` overrode the GATE, not the CHECK (#0596): the items below were RUN in "
                                   "{} and NONE of them PASSED",
                                   kEvidenceRanFailed, label);
            } else {
                print_err(fmt::format("⚠ #{}: {} evidence item(s) were examined in {} and NOT ONE executed — see the "
                                      "per-item reason on the issue (#0596)\n",
                                      id, items.size(), label));
                line = fmt::format("{} — each item was examined in {} under `--force` and NOT ONE of them EXECUTED; the "
                                   "reason is recorded per item below",
                                   kEvidenceCitedNotRun, label);
                nothing_ran = true;
            }
            evidence = fmt::format("{}{}:\n\n{}\n\n{}", prefix, line, containment_line(tree.containment), blocks);
            if (cls == 0)
                print_err(fmt::format("⚠ #{}: closing on an agent-type verify (--force) — the CRITERION ran nothing, by "
                                      "its nature, but your evidence did and is on the record: {}\n",
                                      id, criterion));
            else if (cls == 1)
                print_err(fmt::format("⚠ #{}: closing on an agent-type verify (--force) with evidence that RAN AND FAILED "
                                      "— on the record, and NOT proof: {}\n",
                                      id, criterion));
        }
    }
    if (nothing_ran)
        print_err(fmt::format("⚠ #{}: closing on an agent-type verify with NOTHING run (--force): {}\n", id, criterion));
    return {std::nullopt,
            {fmt::format("{} — the evidence gate (#0197) was overridden.\n\nThe verify is agent-type, so it executes "
                         "nothing. The criterion stands as a claim:\n\n> {}\n\n{}",
                         kClosedWithForce, criterion, evidence)},
            {}};
}

}  // namespace

// Agent is the fallback: a clause without a type, or with a type other than "command", counts as
// agent. {"text": " all callers moved "} yields "all callers moved", while a blank or missing
// text, a clause that is not an object and no clause at all yield nothing.
std::optional<std::string> agent_criterion(const Issue& issue) {
    if (!issue.verify || !issue.verify->is_object()) return std::nullopt;
    if (json_str(*issue.verify, "type").value_or("agent") == "command") return std::nullopt;
    const std::string text(trim(json_str(*issue.verify, "text").value_or("")));
    if (text.empty()) return std::nullopt;
    return text;
}

// Objections that can be found without running the items are collected first, so the closer sees
// them together. A real close stops there if one of them blocks. A dry run goes on where it can,
// to report the items' outcomes as well, and gives up early when there is no tree, the cost is
// refused or the run slot is taken.
CloseGateAnswer close_agent_verify(const CloseGateInput& in, const std::string& criterion) {
    const std::string& id = in.id;
    const auto& words = *in.words;
    const auto items = evidence_items_of(words);
    const std::string hint = evidence_naming_hint(id);
    // Parsed before the force branch, so malformed expectations refuse the close even with
    // --force, which hands the parsed list on to the run.
    auto expectations = evidence_expectations_parse(words);
    if (!expectations) return {fmt::format("Refusing to close #{}: {}\n{}", id, expectations.error(), hint), {}, {}};
    if (in.force) return av_forced(in, criterion, items, *expectations);

    // a. An agent verify runs nothing: evidence is the whole of the check.
    if (items.empty())
        return {fmt::format("Refusing to close #{}: its verify is agent-type, which RUNS NOTHING — a close on it would "
                            "record a claim, not a check.\n  criterion: {}\nName evidence somebody else can re-run:\n{}",
                            id, criterion, hint),
                {},
                {}};
    std::vector<PreconditionRefusal> findings;
    auto refuse = [](std::string text) { return CloseGateAnswer{std::move(text), {}, {}}; };

    // b. Every clause has an item that says it bears on it.
    const auto clauses = criterion_clauses(criterion);
    // A parse error counts even for a criterion of one clause; the coverage rule starts at two,
    // since with a single clause there is nothing to tell apart.
    if (auto bears = evidence_bears_on_parse(words); !bears) {
        findings.push_back(
            {fmt::format("Refusing to close #{}: {}{}", id, bears.error(),
                         clauses.empty() ? std::string()
                                         : fmt::format("\nThe criterion parses into {} clause(s), numbered as --bears-on "
                                                       "reads them:\n{}",
                                                       clauses.size(), clause_listing(clauses, {}))),
             "--bears-on does not parse"});
    } else if (clauses.size() >= 2) {
        std::vector<std::vector<unsigned>> named;
        for (const auto& [item, numbers] : *bears) {
            named.emplace_back();
            // Numbers beyond 32 bits become 0 because a plain narrowing would wrap: 4294967297
            // would turn into 1 and be credited to the first clause.
            for (uint64_t n : numbers) named.back().push_back(n > 0xffffffffu ? 0u : static_cast<unsigned>(n));
        }
        // One command line can raise both objections. With two clauses and just --bears-on 3,
        // clause 3 does not exist and clauses 1 and 2 are both uncovered.
        const auto [uncovered, missing] = bears_on_coverage(clauses.size(), named);
        if (!missing.empty())
            findings.push_back({fmt::format("Refusing to close #{}: --bears-on names clause(s) {} that do not exist — the "
                                            "criterion has {}:\n{}",
                                            id, fmt::join(missing, ", "), clauses.size(), clause_listing(clauses, {})),
                                "--bears-on names a clause that does not exist"});
        if (!uncovered.empty())
            findings.push_back(
                {fmt::format("Refusing to close #{0}: its criterion has {1} separately-checkable clauses and your "
                             "evidence does not say it bears on {2}. Evidence that RAN is not evidence that it was ABOUT "
                             "this issue — which is the whole of what an agent-type verify cannot check for itself.\n{3}"
                             "\n\nSay which clause each item bears on:\n  tarn issue close {0} --evidence \"<cmd>\" "
                             "--bears-on 1 \\\n                      --evidence \"<cmd>\" --bears-on 2\nIf an item "
                             "genuinely covers several, name them: --bears-on 1,2.\nIf a clause cannot be evidenced, "
                             "`--force` still closes, loudly and on the record.",
                             id, clauses.size(),
                             fmt::format("{} {}", uncovered.size() == 1 ? "clause" : "clauses", fmt::join(uncovered, ", ")),
                             clause_listing(clauses, uncovered)),
                 "a criterion clause has no evidence bearing on it"});
    }
    // c. Items that would exercise a build older than the fix.
    std::vector<std::string> candidates = items;
    // The criterion is checked along with the items because its own text may name a command that
    // would use this binary. `candidates` is a copy, so the criterion is not run as evidence
    // later.
    candidates.push_back(criterion);
    if (auto stale = stale_self_binary_refusal(in.root, id, candidates, in.fix_branch, buildinfo::commit))
        findings.push_back({*stale, "the evidence would run against a stale binary"});
    // d. A tree that contains the fix.
    const bool live = in.live_evidence;
    // A failed selection is kept as a finding and not returned at once, so the viewport check
    // below can add to the same report. `chosen` is tested again before a tree is taken out of it.
    const auto chosen =
        evidence_tree_select(in.root, id, in.fix_ref, false, live ? EvidenceMode::Live : EvidenceMode::Tree, in.base);
    if (auto* why = std::get_if<std::string>(&chosen))
        findings.push_back({fmt::format("Refusing to close #{}: {}.\nThe evidence is NOT being run in {} instead — a "
                                        "pass there would prove nothing, because that tree predates the fix.\n(Check the "
                                        "branch out somewhere, or pass --force to close without verifying.)",
                                        id, *why, in.root.string()),
                            "the fix is not in a tree the evidence could run in"});
    // e. A UI issue names a desktop viewport (or its harness prints one, checked after the run).
    const auto surface = ui_issue_reason(*in.issue);
    // One item naming a viewport is enough for the whole close. The answer is used twice: for the
    // early warning below, and at step n to decide whether the output has to state one.
    const bool viewport_named =
        std::ranges::any_of(items, [](const std::string& i) { return viewport_of_text(i).has_value(); });
    if (surface && !viewport_named)
        findings.push_back(
            {fmt::format("#{} has a UI surface ({}) and nothing on the command line names a desktop viewport (a "
                         "<width>x<height> with width ≥ {}, `--width W --height H`, or `desktop`). This is NOT yet a "
                         "refusal: a harness that PRINTS its viewport answers the clause from its output (#0879). It is "
                         "said here because if it does not print one, the close is refused after the run — which is the "
                         "expensive way to find out.",
                         id, *surface, kDesktopFloor),
             "no --evidence COMMAND names a desktop viewport", true});
    // f. Decide before running.
    if (av_blocking(findings) && !in.dry_run) return refuse(preconditions_summary(id, findings));
    // With no blocker, what is left is provisional, and printing it now warns the closer before
    // the expensive run. In a dry run with blockers these findings wait for the summary instead.
    if (!av_blocking(findings))
        for (const auto& f : findings) print_err(fmt::format("⚠ {}\n", f.detail));
    // g. Nowhere to run.
    if (!std::holds_alternative<EvidenceTree>(chosen))
        return refuse(findings.empty()
                          ? fmt::format("Refusing to close #{}: no tree to run the evidence in, and the preflight did "
                                        "not say why. This is a bug in the preflight, not in your close — please report "
                                        "it.",
                                        id)
                          : preconditions_summary(id, findings) +
                                "\n⚠ The --evidence items were NOT RUN, so nothing above is an expectation that was "
                                "refuted — there is no tree to run them in. Fix the tree problem and re-run the dry run "
                                "to see the rest. (A check that could not run is not a pass.)");
    const auto& tree = std::get<EvidenceTree>(chosen);
    const std::string label = evidence_tree_label(tree.path, in.base);
    // h. A tree behind the base.
    bool stale_tree = false;
    const Staleness st = evidence_staleness_gate(id, tree.path, tree.path.string(), in.base, false, live);
    // A real close ends here. A dry run turns the refusal into a finding and goes on in the stale
    // tree, with `stale_tree` adding a caveat to the summary so that a pass or a failure there is
    // not read as a verdict on the fix.
    if (st.kind == Staleness::Refused) {
        if (!in.dry_run) return refuse(fmt::format("{}\n{}", st.text, hint));
        findings.push_back({fmt::format("{}\n{}", st.text, hint),
                            "the --evidence would run in a tree that is behind the base"});
        stale_tree = true;
    } else {
        print_err(st.text + "\n");
    }
    // i. A heavy item: priced in a tree it was relocated into, and one at a time per repository.
    AvSlot slot;
    // The first item for which verify_cmd_program names a program stands for all of them: one lock
    // covers the whole run, including the lighter items.
    auto heavy = std::ranges::find_if(items, [](const std::string& i) { return verify_cmd_program(i).has_value(); });
    if (heavy != items.end()) {
        const auto program = verify_cmd_program(*heavy);
        // The refusals in this block come before the items have run, so they carry the findings so
        // far in front; otherwise a dry run would lose them.
        const std::string prefix = stopped_early_note(id, findings);
        std::error_code ec;
        // Compares the directories themselves, not their spelling, so a symlink to the root counts
        // as the root. If the comparison fails the call yields false, and the tree is priced as a
        // relocated one.
        if (!fs::equivalent(tree.path, in.root, ec)) {
            const PressureReading reading =
                memory_pressure_probe(tree.path, home_dir(), static_cast<uint64_t>(unix_now_secs()));
            const TreeCost cost = tree_cost_note(tree.path, reading);
            if (auto refusal = cold_relocation_refusal(id, program, pressure_level_name(reading.level), cost.cold,
                                                       cost.note, tree.path))
                return refuse(prefix + *refusal);
            if (reading.level == PressureLevel::Unknown)
                if (auto warn = pressure_unread_warning(id, program, pressure_verdict_line(reading)))
                    print_err(*warn + "\n");
        }
        // The lock is asked for with in.root and not the chosen tree, so closes that picked
        // different trees of one repository still share one slot. It comes after the pricing, so a
        // refusal for cost does not occupy it.
        auto taken = verify_run_lock(in.root, id, *heavy);
        if (auto* held = std::get_if<std::string>(&taken))
            return refuse(fmt::format("{}Refusing to close #{}: {}", prefix, id, *held));
        // Moved into `slot` before a later return can happen, so its destructor releases the lock
        // after the items have run and their output has been judged.
        slot.lock = std::get<HeldLock>(std::move(taken));
        if (slot.lock->took_over) print_err(verify_slot_takeover_line(id, *slot.lock->took_over));
    }
    // j. Run every item.
    const auto outcomes = evidence_items_run(items, *expectations, tree.path);
    for (const auto& o : outcomes)
        if (!o.pass) findings.push_back({o.refusal, "an --evidence item did not pass"});
    // k. Everything that stands in the way, together.
    if (av_blocking(findings))
        return refuse(preconditions_summary(id, findings) +
                      (stale_tree ? "\n⚠ The items above RAN IN A TREE THAT IS BEHIND THE BASE, so their outcomes are "
                                    "DIAGNOSTIC ONLY — they do not bear on the fix either way. That is what the tree gate "
                                    "above is saying; fix it first, then re-read the rest."
                                  : ""));
    std::vector<EvidenceItem> passes;
    for (const auto& o : outcomes)
        if (o.pass) passes.push_back(*o.pass);
    // l. Something must have executed.
    if (std::ranges::none_of(passes, [](const EvidenceItem& i) { return i.executed(); }))
        return refuse(fmt::format("Refusing to close #{}: not one --evidence item RAN — they resolved to {}. A file "
                                  "nobody can regenerate, and a sentence nobody can execute, are both prose with a "
                                  "citation attached — cite the command that produces it too.\n{}",
                                  id, evidence_resolution_summary(passes), hint));
    // m. A stated count shows up in what ran.
    if (const auto count = criterion_count(criterion)) {
        // There are two levels here. With a stated count of 12, items that print no number at all
        // are refused, output such as "0 remaining" gives a warning and goes on, and output
        // containing 12 passes silently. The outputs are pooled, so the number may come from a
        // different item than the one meant to show it.
        bool any_number = false, found = false;
        for (const auto& p : passes) {
            const auto out = av_output(p);
            if (!out) continue;
            const auto numbers = text_numbers(*out);
            any_number = any_number || !numbers.empty();
            found = found || std::ranges::find(numbers, *count) != numbers.end();
        }
        if (!found && !any_number)
            return refuse(fmt::format(
                "Refusing to close #{}: its criterion states a count ({}) and not one --evidence item that RAN produced "
                "a number — so nothing here could bear on it. `git grep -q` and friends print nothing by construction; "
                "an exit code cannot measure a quantity.\nUse a counting form (`grep -c`, `| wc -l`, a test that prints "
                "the total) so the number is on the record and the next reader can re-derive it.\n  criterion: {}",
                id, *count, criterion));
        if (!found)
            print_err(fmt::format("⚠ #{0}: the criterion states {1} and no evidence output contains that number. Not a "
                                  "refusal — evidence for \"{1} sites fixed\" often shows 0 REMAINING — but if you meant "
                                  "to produce it, check the command.\n",
                                  id, *count));
    }
    // n. A UI issue whose command lines named no viewport: the output must state one.
    if (surface && !viewport_named) {
        const bool stated =
            std::ranges::any_of(passes, [](const EvidenceItem& p) { return viewport_line(av_output(p)).has_value(); });
        if (!stated) {
            const size_t printed = static_cast<size_t>(std::ranges::count_if(passes, [](const EvidenceItem& p) {
                const auto out = av_output(p);
                return out && !trim(*out).empty();
            }));
            return refuse(fmt::format("{}\n{}", viewport_refusal(id, *surface, items, printed), hint));
        }
    }
    // o. The pass: the criterion stands as a claim beside the evidence that was checked.
    print_err(evidence_checked_line(id, label, passes) + "\n");
    // The record opens by saying that the criterion was not evaluated, and the evidence follows as
    // a separate statement. The clause mapping is mentioned from two clauses up, matching the
    // threshold of the coverage check, because a single clause was not checked for it.
    return {std::nullopt,
            {fmt::format("⚠ NOT EVALUATED — this issue's verify is agent-type, so it executes nothing and NO step of "
                         "this close checked it. It stands as a claim:\n\n> {}\n\n{} — what WAS checked is below: the "
                         "evidence the closer named, run in {}{}.\n\n{}\n\n{}",
                         criterion, kClosedWithEvidence, label,
                         clauses.size() >= 2
                             ? fmt::format(", each item mapped to one of the {} criterion clauses (#0702)", clauses.size())
                             : std::string(),
                         containment_line(tree.containment), av_blocks(outcomes))},
            {}};
}

}  // namespace tarn::issue
