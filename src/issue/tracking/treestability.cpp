/*
 * Judges whether a git tree stayed put during a command by comparing a reading of HEAD and the
 * working copy listing taken before the run with one taken after it. The comparison yields a
 * verdict kind plus a detail text. A note from a watch that ran alongside the command can then be
 * folded in, and it outranks whatever the two readings say. The resulting verdict is worded as one
 * evidence sentence, while a separate function words how far a move reached. Nothing is kept
 * between calls, so the caller carries the verdict from step to step.
 */
#include "issue/tracking/treestability.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "issue/tracking/gitfacts.hpp"

namespace tarn::issue {

namespace {

// Turns a listing into a sorted set of trimmed, non-blank lines, so order, blank lines and
// duplicates no longer count when two listings are compared.
std::set<std::string> ts_entries(std::string_view listing) {
    std::set<std::string> out;
    for (const auto& line : split(listing, '\n'))
        if (auto t = trim(line); !t.empty()) out.emplace(t);
    return out;
}

// The `min` keeps the end iterator in range for short lists. Eight items print the first six
// joined by "; " and then " … and 2 more".
std::string ts_first_six(const std::vector<std::string>& items) {
    std::vector<std::string> shown(items.begin(), items.begin() + std::min<size_t>(items.size(), 6));
    std::string text = fmt::format("{}", fmt::join(shown, "; "));
    if (items.size() > 6) text += fmt::format(" … and {} more", items.size() - 6);
    return text;
}

std::string ts_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> shown(paths.begin(), paths.begin() + std::min<size_t>(paths.size(), 6));
    std::string text = fmt::format("{}", fmt::join(shown, ", "));
    if (paths.size() > 6) text += fmt::format(" … and {} more", paths.size() - 6);
    return text;
}

}  // namespace

// The checks run from strongest to weakest. Without a first reading there is no baseline, so the
// answer is Unknown; a tree readable before but not after counts as Moved.
StabilityVerdict tree_stability(const TreeSnapshot& before, const TreeSnapshot& after) {
    if (!before) return {StabilityVerdict::Unknown, fmt::format("the tree could not be read before the run: {}", before.error().message)};
    if (!after)
        return {StabilityVerdict::Moved,
                fmt::format("the tree answered git before the run and not after it ({}) — it was removed or replaced "
                            "while the verify-cmd was running.",
                            after.error().message)};
    // HEAD is compared before the listing, so a changed commit gives Moved even when the working
    // copy changed too. Both sides are trimmed so a trailing newline is not taken for a move.
    if (trim(before->first) != trim(after->first))
        return {StabilityVerdict::Moved, fmt::format("HEAD was {} when the verify-cmd started and {} when it finished.",
                                                     short_sha(trim(before->first)), short_sha(trim(after->first)))};
    if (trim(before->second) == trim(after->second)) return {StabilityVerdict::Still, {}};
    // An entry whose status alone changed shows up twice: "M a" turning into "MM a" gives "+MM a"
    // and "-M a". New entries are collected first, so when more than six differ the vanished ones
    // are the first to be cut.
    const auto was = ts_entries(before->second), now = ts_entries(after->second);
    std::vector<std::string> diff;
    for (const auto& e : now)
        if (!was.contains(e)) diff.push_back("+" + e);
    for (const auto& e : was)
        if (!now.contains(e)) diff.push_back("-" + e);
    // Reached when the raw texts differ but the sets match, for example after a reordering. The
    // kind stays WorkingCopyChanged, and the fixed text spares the reader an empty difference.
    if (diff.empty())
        return {StabilityVerdict::WorkingCopyChanged,
                "the working copy listing changed but no entry differs (whitespace or ordering)."};
    return {StabilityVerdict::WorkingCopyChanged, ts_first_six(diff)};
}

// Without a note the verdict passes through untouched. With one, every kind ends as Moved, because
// a watch can see HEAD go from A to B and back to A, which two readings at the ends cannot.
StabilityVerdict tree_stability_with_abort(const std::optional<std::string>& note, StabilityVerdict v) {
    if (!note) return v;
    switch (v.kind) {
        case StabilityVerdict::Moved: return {StabilityVerdict::Moved, fmt::format("{}\n  and after the run: {}", *note, v.text)};
        case StabilityVerdict::WorkingCopyChanged:
            return {StabilityVerdict::Moved,
                    fmt::format("{}\n  and after the run HEAD was back where it started, with the working copy changed: {}",
                                *note, v.text)};
        case StabilityVerdict::Unknown:
            return {StabilityVerdict::Moved,
                    fmt::format("{}\n  and the two-sample check could not corroborate it: {}", *note, v.text)};
        // Still leaves the switch for the return below, whose wording explains why the two
        // readings agreed although HEAD had moved.
        case StabilityVerdict::Still: break;
    }
    return {StabilityVerdict::Moved,
            fmt::format("{}\n  and after the run HEAD was back where it started — it moved and moved BACK, which is why "
                        "the two-sample check alone would have called this tree still.",
                        *note)};
}

// The Still sentence ignores `text`, which is empty for that kind; the other kinds append theirs,
// so they need one that reads on from the sentence.
std::string evidence_tree_stability_line(const StabilityVerdict& v) {
    switch (v.kind) {
        case StabilityVerdict::Still:
            return "The tree did not move under the run (same HEAD, same working copy before and after).";
        case StabilityVerdict::Moved: return "⚠ THE TREE MOVED UNDER THE RUN: " + v.text;
        case StabilityVerdict::WorkingCopyChanged:
            return fmt::format("⚠ The working copy changed under the run while HEAD held: {} The result stands, but it "
                               "was not taken on a still tree.",
                               v.text);
        case StabilityVerdict::Unknown: break;
    }
    return "Whether the tree moved under the run could NOT be established — " + v.text;
}

std::string evidence_tree_move_note(const MoveReach& reach) {
    if (std::holds_alternative<MoveReach::SameTree>(reach.v))
        return "NARROWED: the commit changed but the CONTENT DID NOT — both commits name the same tree object, so what "
               "the harness read is exactly what this tree holds. What is missing is only a COMPLETE run, and the "
               "re-run is cheap: this one was stopped the moment HEAD moved.";
    if (auto* o = std::get_if<MoveReach::OutsideWorkdir>(&reach.v))
        return fmt::format("NARROWED: the move changed {} — nothing under `{}`, which is where this verify-cmd runs. "
                           "That is a reason to expect a re-run to come back clean; it is NOT a proof that the result "
                           "stands, because a path list does not bound what a command READ (a doc comment outside the "
                           "crate is still compiled by rustdoc — #0573).",
                           ts_paths(o->paths), o->workdir);
    if (auto* t = std::get_if<MoveReach::Touches>(&reach.v))
        return fmt::format("NOT narrowed: the move changed {} — under the very directory this verify-cmd runs in, so "
                           "something real moved beneath it.",
                           ts_paths(t->paths));
    // `std::get` throws when the variant holds something else, so a new alternative of MoveReach
    // needs its own branch above this line.
    return "How far the move reached is UNKNOWN: " + std::get<MoveReach::Unknown>(reach.v).reason;
}

}  // namespace tarn::issue
