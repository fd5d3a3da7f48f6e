/*
 * Turns a finding about a child's previous work into the texts the child and its lead read. The
 * finding is a variant with five alternatives, and `landing_note` (for the child) and `lead_line`
 * (for the lead) each branch over it, so the two must be changed together: the lead's line reports
 * what the child was told. `charge_text` builds the whole charge on top of `recycle_note`, which
 * in turn ends with the landing note. No repository is read here; the caller passes in the
 * finding, and blank names get placeholders.
 */
#include "crew/fence/charge.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/spawn/kickoff.hpp"

namespace tarn::crew::recycle {

namespace {

using W = WorkOnBase;

// Closes the three notes that report nothing at risk (Landed, NeverCarried, Rebased), because
// those could tempt a child to reset. The Unmerged and Unknown notes carry their own warnings
// instead. It is appended after formatting, so it takes no arguments and braces in it would print
// as they are.
constexpr std::string_view kCaveats =
    "⚠ THAT CHECK COUNTED COMMITS, AND NOTHING ELSE. It says nothing about UNCOMMITTED edits: if you were mid-turn "
    "when this arrived, your working tree is the only copy of that work, and no part of this message claims otherwise. "
    "Run `git status` before you reset, rebase or discard anything.\n"
    "⚠ THAT COUNT WAS TAKEN WHEN THIS MESSAGE WAS WRITTEN, AND THIS MESSAGE IS A FILE. If you have committed anything "
    "since, it is no longer true, and this page cannot tell you that — it carries no timestamp. So do not act on the "
    "count: take it again in the tree you are standing in, with `git status` and your branch's own log, before you "
    "reset, rebase or discard anything.\n";

// The variant holds one alternative at a time, so the order of the tests does not affect the
// result. Each branch returns a full paragraph that starts with a newline, ready to follow the
// opening.
std::string landing_note(const W& work, std::string_view base) {
    if (std::holds_alternative<W::Landed>(work.v))
        return fmt::format(
                   "\nYou keep this worktree and this branch — you were RECYCLED rather than finished, and your previous "
                   "work is already merged: your branch is ZERO commits ahead of {0}, so nothing on it is absent from "
                   "{0}, and it has been reset onto it. That zero was CORROBORATED against this branch's reflog, which "
                   "the reset does not destroy, so it is not the artefact of a `git reset` having moved work out of the "
                   "count (#1119). (Checked against the repository just now, not assumed.)\n",
                   base) +
               std::string(kCaveats);
    // Kept apart from Landed because a branch without commits is also zero ahead of its base.
    // Sharing that text would tell the child that work had landed when there was none.
    if (std::holds_alternative<W::NeverCarried>(work.v))
        return fmt::format(
                   "\nYour branch has NEVER CARRIED A COMMIT of its own, so you have no previous work here: nothing of "
                   "yours has landed on {0}, and no commit of yours is at risk. This branch's reflog holds exactly one "
                   "entry — its own creation — so the ref has never moved since it was made. That is a DIFFERENT fact "
                   "from \"your commits are all on {0}\", and this message claims no landing either way (#1158). "
                   "(Checked against the repository just now, not assumed.)\n",
                   base) +
               std::string(kCaveats);
    if (const auto* r = std::get_if<W::Rebased>(&work.v))
        return fmt::format(
                   "\nYou keep this worktree and this branch — you were RECYCLED rather than finished, and your previous "
                   "work is already merged: all {} commit(s) your branch carried are on {} under rebased shas (matched "
                   "by subject), which is how work lands in this crew. Safe to build on top of. (Checked against the "
                   "repository just now, not assumed.)\n",
                   r->count, base) +
               std::string(kCaveats);
    // With `not_on_base` 2, `ahead` 5 and base `main` this reads "2 of the 5 commit(s)". The base
    // is passed twice: once for the sentence, once for the `main..HEAD` range. No caveats follow,
    // since this text already forbids a reset.
    if (const auto* u = std::get_if<W::Unmerged>(&work.v))
        return fmt::format(
            "\n⚠ YOUR BRANCH STILL CARRIES UNMERGED WORK — {} of the {} commit(s) it is ahead by appear nowhere on {}. "
            "Your lead has NOT merged it yet, so it has not been reset and it must NOT be reset: do not rebase it away, "
            "do not `git reset`, do not discard this worktree, and do not read this message as evidence that your "
            "previous work landed. Build the new work on top of what is there. If you cannot, stop and say so with "
            "`tarn feature report --blocker \"<why>\"` rather than making room.\nSee it for yourself: `git log "
            "--oneline {}..HEAD`.\n",
            u->not_on_base, u->ahead, base, base);
    // Whatever is left must be Unknown: `std::get` throws on any other alternative, so a sixth one
    // needs its own branch above this line.
    const auto& k = std::get<W::Unknown>(work.v);
    // Positional arguments, because the base appears twice: in the log range and in the sentence
    // after it.
    return fmt::format(
        "\n⚠ WHETHER YOUR PREVIOUS WORK LANDED IS UNKNOWN — the check could not run: {0}. Unknown is not merged, and "
        "nothing here says your previous work is safe to lose. Treat it as carrying work: do not reset or discard "
        "anything, and verify before you change the tree — `git log --oneline {1}..HEAD`, then `git status`. If that "
        "lists commits that are not on {1}, tell your lead before you start.\n",
        k.reason, base);
}

}  // namespace

// Takes the same five cases as `landing_note`, and the second half of each line says what the
// child was told. If a note's claim changes, the matching line here has to change with it, or the
// lead is misinformed.
std::string lead_line(std::string_view branch, const WorkOnBase& work, std::string_view base) {
    const std::string b = trim(branch).empty() ? "(unknown branch)" : std::string(trim(branch));
    if (std::holds_alternative<W::Landed>(work.v))
        return fmt::format("{} is landed on {} — the child was told its work is merged", b, base);
    if (std::holds_alternative<W::NeverCarried>(work.v))
        return fmt::format("{} has never carried a commit — the child was told it has NO previous work, and was NOT "
                           "told anything landed",
                           b);
    if (const auto* r = std::get_if<W::Rebased>(&work.v))
        return fmt::format("{}: all {} commit(s) it carried are on {} (rebased) — the child was told its work is merged",
                           b, r->count, base);
    // The smaller figure comes first: 2 commits missing from the base out of 5 ahead reads "2
    // UNMERGED commit(s) of 5 ahead of main".
    if (const auto* u = std::get_if<W::Unmerged>(&work.v))
        return fmt::format("⚠ {} still carries {} UNMERGED commit(s) of {} ahead of {} — the child was told NOT to "
                           "reset it. Merge it before you treat this branch as empty.",
                           b, u->not_on_base, u->ahead, base);
    return fmt::format("⚠ {}: landing state UNKNOWN ({}) — the child was told to verify before changing anything, and "
                       "was NOT told its work is merged",
                       b, std::get<W::Unknown>(work.v).reason);
}

std::string recycle_note(std::string_view lead_in, const WorkOnBase& work, bool carries_work, std::string_view base) {
    const std::string lead = trim(lead_in).empty() ? "(unnamed)" : std::string(trim(lead_in));
    std::string opening;
    // The flag picks only the opening. Without work the child must not take the message for a new
    // assignment, so the text says its charge stands and sends it to the backlog for the brief
    // this file no longer shows.
    if (carries_work) {
        opening = fmt::format("NEXT ASSIGNMENT from your lead {}.\n", lead);
    } else {
        opening = fmt::format(
            "AREA UPDATE from your lead {} — this message carries NO NEW issue and NO new brief, so it is not a "
            "re-assignment. Only the paths you may commit have changed, and your current charge is UNCHANGED.\n"
            "⚠ This file was REWRITTEN by that update, so whatever brief was on this page is gone from it — that is a "
            "limit of this message, not a change to your work. Read your charge back from the backlog, which still "
            "holds it:\n"
            "    tarn issue pending --session $TARNKIT_SESSION_ID    # the issue(s) you hold\n"
            "    tarn issue show <id>                                # the brief itself\n"
            "If that lists nothing, THEN ask your lead for an id — do not pick one yourself.\n",
            lead);
    }
    // Added in both cases, so a child whose area alone changed still learns the state of its
    // branch.
    return opening + landing_note(work, base);
}

std::string charge_text(const ChargeInput& in, const Ceiling& ceiling) {
    const std::string brief(trim(in.brief));
    // A brief of blanks counts as none: with no issues either, the charge opens as an AREA UPDATE.
    // One issue or one word of brief makes it an assignment.
    const bool work = !in.issues.empty() || !brief.empty();
    // Read once and handed to both the issue charges and the hand-back paragraph, so the two
    // cannot disagree. The brief alone is searched, not the issue bodies.
    const bool silent = handback::LeadOnDone::in_text(brief);
    std::string text = recycle_note(in.lead, in.work, work, in.base);
    if (!brief.empty()) text += "\n" + brief + "\n";
    for (const auto& issue : in.issues) text += childmode::issue_charge(issue, silent, ceiling);
    text += area_charge(in.areas);
    text += handback::hand_back(silent, ceiling);
    return text;
}

// Undoes nothing itself: it prints one `--unclaim` command per delegated id, in the order given,
// for the lead to run.
std::string untold_refusal(std::string_view error, const std::vector<std::string>& delegated) {
    std::vector<std::string> undo;
    for (const auto& id : delegated) undo.push_back(fmt::format("  tarn issue edit {} --unclaim", id));
    // Keeps "hand the issues back with:" from ending in an empty list when only the area changed.
    if (undo.empty()) undo.emplace_back("  (no issue was delegated — only the area changed)");
    return fmt::format("issue/area were updated but the child could NOT be told: {}\nRe-send it, or hand the issues "
                       "back with:\n{}",
                       error, fmt::join(undo, "\n"));
}

}  // namespace tarn::crew::recycle
