/*
 * Decides whether a close may go ahead by asking git which commits of the fix branch the base
 * lacks and sorting them by the issue ids their subjects claim. unlanded_split does the sorting;
 * close_landing_gate turns the result into a refusal, a text for the forced close, the branch name
 * as landed, or an empty answer when there is nothing to check or git could not tell. Only the
 * blocking list can refuse, while the other list just adds notes.
 */
#include "issue/closing/landinggate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/gates/unlanded.hpp"
#include "issue/command.hpp"
#include "issue/tracking/gitfacts.hpp"
#include "issue/tracking/history.hpp"

namespace tarn::issue {

namespace {

// There is no trailing newline, so each caller places its own breaks around the block.
std::string commit_lines(const std::vector<std::pair<std::string, std::string>>& commits) {
    std::vector<std::string> lines;
    lines.reserve(commits.size());
    for (const auto& [sha, subject] : commits) lines.push_back(fmt::format("  {}  {}", sha, subject));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

// Both lists keep the input order. For id 0123, a subject claiming 0123 and 0456 blocks, one
// claiming only 0456 goes to the others, and one claiming nothing blocks, since nothing shows it
// to be someone else's.
UnlandedSplit unlanded_split(const std::vector<std::pair<std::string, std::string>>& commits, std::string_view id) {
    UnlandedSplit s;
    for (const auto& c : commits) {
        const auto claimed = claimed_issue_ids(c.second);
        const bool mine = claimed.empty() || std::ranges::find(claimed, id) != claimed.end();
        (mine ? s.blocking : s.others).push_back(c);
    }
    return s;
}

CloseGateAnswer close_landing_gate(const CloseGateInput& in) {
    // No branch, or a blank one, gives the empty answer: no refusal, and no branch marked as
    // landed.
    if (!in.fix_branch) return {};
    const std::string branch(trim(*in.fix_branch));
    if (branch.empty()) return {};
    const std::string& id = in.issue ? in.issue->id : in.id;
    const std::string& base = in.base;
    const std::string description = in.base_resolution ? in.base_resolution->describe()
                                                       : crew::gitmerge::resolve_base(in.root, base).describe();

    // A branch git would read as an option is never handed to it: that is a lookup that failed.
    auto unlanded = branch.starts_with('-')
                        ? Result<crew::UnlandedCommits>(std::unexpected(
                              Error(fmt::format("`{}` would reach git as an option, so it was not asked;", branch))))
                        : crew::unlanded_commits(in.root, branch, base);
    // Returning the branch here would record as landed something that was not checked, so that
    // field stays unset.
    if (!unlanded) {
        print_err(fmt::format("⚠ #{}: could not check whether `{}` landed in `{}` — {} NOT verified as landed.\n  {}\n",
                              id, branch, base, unlanded.error().message, description));
        return {};
    }
    // Commits matched by subject are not in `missing`; they only shape the wording of the success
    // line.
    const UnlandedSplit split = unlanded_split(unlanded->missing, id);
    const std::string others_note =
        split.others.empty()
            ? std::string()
            : fmt::format("\n  (plus {} unlanded commit(s) on this branch claiming OTHER issues, which do not block "
                          "this close — #0574.)",
                          split.others.size());

    if (!split.blocking.empty()) {
        const std::string lines = commit_lines(split.blocking);
        if (!in.force)
            return {fmt::format("Refusing to close #{0}: `{1}` holds {2} commit(s) that `{3}` does not and that nothing "
                                "rules out as this issue's fix — the fix has not landed, and a closed issue leaves the "
                                "backlog.\n{4}{5}\n  {6}\n(Land them on {3}, or pass --force if they landed under "
                                "another branch name.)",
                                id, branch, split.blocking.size(), base, lines, others_note, description),
                    {},
                    std::nullopt};
        // Forced closes also leave the landed field empty, because these commits are still only on
        // the branch.
        print_err(fmt::format("⚠ #{}: closing with {} commit(s) still only on `{}` (--force):\n{}{}\n  {}\n", id,
                              split.blocking.size(), branch, lines, others_note, description));
        return {std::nullopt,
                {fmt::format("{} — the landing gate (#0170) was overridden.\n\n`{}` held {} commit(s) that `{}` had "
                             "never seen at the moment of the close, and that nothing ruled out as this issue's fix "
                             "(#0574):\n\n```\n{}\n```{}\n\n{}",
                             kClosedWithForce, branch, split.blocking.size(), base, lines, others_note, description)},
                std::nullopt};
    }

    // No commit blocks from here on. The push state is reported but does not change the answer.
    const std::string push = push_state_line(base_remote_divergence(in.root, base), base);
    if (!split.others.empty())
        print_err(fmt::format("#{0}: nothing `{1}` is missing from `{2}` claims this issue, so this issue's fix is in "
                              "`{1}` (#0574). The branch still carries {3} commit(s) for OTHER issues — somebody's to "
                              "land, not this close's to wait on:\n{4}\n  {5}\n  {6}\n",
                              id, base, branch, split.others.size(), commit_lines(split.others), description, push));
    else
        print_err(fmt::format(
            "#{}: `{}` has landed in `{}`{}.\n  {}\n  {}\n", id, branch, base,
            unlanded->landed_by_subject.empty()
                ? std::string()
                : fmt::format(" ({} ahead by sha, every subject already there — a rebase)", unlanded->landed_by_subject.size()),
            description, push));
    // The branch counts as landed even when it still holds other issues' commits.
    return {std::nullopt, {}, branch};
}

}  // namespace tarn::issue
