/*
 * Decides whether a child's branch has a verdict that lets it land, then lands it and closes the
 * child out. The gating half skips, reuses or runs the suite, rebases a worktree that is behind
 * before judging it, and hands merge_back the cherry reading it took. merge_back refreshes the
 * base, asks the shared probe for a blocker, then writes nothing, pushes the branch as a ref
 * update, builds the merge out of tree, or merges in the lead tree. The two merge helpers return
 * nothing on success and a refusal otherwise, so success falls through to close_out. No state is
 * kept in memory between calls.
 */
#include "crew/landing/mergeback.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/landing/closeout.hpp"
#include "crew/landing/deferral.hpp"
#include "crew/git.hpp"
#include "crew/gates/ledgercover.hpp"
#include "crew/landing/mergecall.hpp"
#include "crew/landing/mergemark.hpp"
#include "crew/gates/readiness.hpp"
#include "crew/gates/reuse.hpp"
#include "crew/gates/unlanded.hpp"
#include "crew/landing/vehicle.hpp"
#include "foundation/host/gatelease.hpp"
#include "gate/cover.hpp"
#include "gate/roster.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

std::string first_line(std::string_view text) {
    // With no newline, `nl` is npos and substr takes the whole text, so a one-line message comes
    // back complete.
    const auto nl = text.find('\n');
    return std::string(trim(text.substr(0, nl)));
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
    // unique drops only adjacent duplicates, so the sort must come first: b, a, b becomes a, b, b
    // and then a, b.
    std::ranges::sort(v);
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Empty when the tracking ref does not exist, which the refresh message prints as "(absent)". The
// doubled braces are fmt escapes: for `main` git receives `refs/remotes/origin/main^{commit}`.
std::optional<std::string> remote_short_sha(const fs::path& root, const std::string& short_name) {
    return git_quiet(root, {"rev-parse", "--verify", "--quiet", "--short", "--end-of-options",
                            fmt::format("refs/remotes/origin/{}^{{commit}}", short_name)});
}

// Step one of a landing: the remote-tracking base brought up to date, bounded; a failure is said
// and the landing goes on with the ref as last fetched.
void refresh_remote_base(const fs::path& root, std::string_view base) {
    // A repository with no `origin` has nothing to fetch, so it returns without a warning; the
    // landing then works from local refs.
    if (!git_quiet(root, {"config", "--get", "remote.origin.url"})) return;
    const std::string name = short_base(base);
    const std::string tracking = "origin/" + name;
    // Read before the fetch overwrites the ref; afterwards the old value could not be reported.
    const auto before = remote_short_sha(root, name);
    // The leading `+` lets the tracking ref follow a remote whose history was rewritten. The
    // refspec writes under refs/remotes/origin, so the local branch of the same name stays where
    // it was. The time limit keeps a dead network from holding up the landing.
    auto fetched = git_bounded(root,
                               {"fetch", "--quiet", "--no-tags", "--end-of-options", "origin",
                                fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", name)},
                               kLandNetworkSecs);
    if (fetched) {
        const auto after = remote_short_sha(root, name);
        // Both sides are optionals, so a ref that appears for the first time counts as a change,
        // and a fetch that brought nothing new prints nothing.
        if (after != before)
            plat::print_err(fmt::format("base refreshed: {} {} -> {}\n", tracking, before.value_or("(absent)"),
                               after.value_or("(absent)")));
        return;
    }
    std::string reason = first_line(fetched.error().message);
    if (reason.empty()) reason = "git fetch failed";
    // The pair is (behind, ahead) from the local base's side: (3, 1) prints as "local is 3 behind
    // / 1 ahead of it". Without a reading the sentence says so rather than showing zeros.
    const auto drift = base_drift(root, name);
    const std::string distance = drift ? fmt::format("local is {} behind / {} ahead of it", drift->first, drift->second)
                                       : "its distance from the local base could not be measured";
    plat::print_err(fmt::format("⚠ could not refresh the base: {}\n  Using {} AS LAST FETCHED — {}.\n  Anything built, gated or "
                       "pushed below is against that commit, not the remote's current tip.\n",
                       reason, tracking, distance));
}

// The conflicted paths of a failed `git merge`: what follows "Merge conflict in " on each line.
std::vector<std::string> conflicted_paths(std::string_view text) {
    // For "CONFLICT (content): Merge conflict in src/a.cpp" this yields src/a.cpp. A line without
    // the phrase adds nothing, so the list can be empty although the merge failed; the caller then
    // leaves the path list out of its message.
    std::vector<std::string> out;
    constexpr std::string_view kMark = "Merge conflict in ";
    for (const auto& line : split(text, '\n')) {
        const auto at = line.find(kMark);
        if (at == std::string::npos) continue;
        std::string p(trim(std::string_view(line).substr(at + kMark.size())));
        if (!p.empty()) out.push_back(std::move(p));
    }
    return sorted_unique(std::move(out));
}

// Paths that differ between the merge base and one side. Renames are turned off so that a moved
// file is listed under both its old and its new path, and a conflict reported under either name
// can be matched. A failed diff gives an empty list, the same as a side that changed nothing, so
// use the result for labels and not for decisions.
std::vector<std::string> side_changes(const fs::path& root, const std::string& merge_base, const std::string& side) {
    auto out = gitmerge::git(root, {"diff", "--name-only", "--no-renames", "--end-of-options",
                                    fmt::format("{}..{}", merge_base, side)});
    std::vector<std::string> paths;
    if (!out) return paths;
    for (const auto& l : split(*out, '\n'))
        if (!trim(l).empty()) paths.emplace_back(trim(l));
    return paths;
}

// Turns merge-tree's failure text into a refusal that the child must rework. The conflicted paths
// come from that text; the two diffs only explain which side touched each path. The blocker
// carries a behind count of 0 because no count is taken on this route.
MergeBackResult out_of_tree_conflict(const fs::path& root, const MergeBackInput& in, const std::string& base_rev,
                                     std::string_view text) {
    const auto paths = mergeability::conflict_paths_of_merge_tree(text);
    const auto mb = git_quiet(root, {"merge-base", "--end-of-options", base_rev, in.branch});
    std::vector<std::string> ours, theirs;
    // Without a merge base both lists stay empty, and the paths are still reported, labelled
    // "neither side's diff names it".
    if (mb) {
        ours = side_changes(root, *mb, base_rev);
        theirs = side_changes(root, *mb, in.branch);
    }
    auto has = [](const std::vector<std::string>& v, const std::string& p) { return std::ranges::find(v, p) != v.end(); };
    std::string detail = fmt::format("CONTENT CONFLICT: {} and {} (read as {}) changed the same file(s).\nThis is a real "
                                     "collision in the merge itself, not a dirty working tree — no tree was read:\n",
                                     in.branch, in.base_branch, base_rev);
    for (const auto& p : paths) {
        // For example, a path found in `ours` but not in `theirs` gives b true and c false, so the
        // label is "the base changed it".
        const bool b = has(ours, p), c = has(theirs, p);
        const char* label = b && c ? "both sides changed it"
                            : b    ? "the base changed it"
                            : c    ? "the branch changed it"
                                   : "neither side's diff names it";
        detail += fmt::format("  - {} — {}\n", p, label);
    }
    if (paths.empty()) detail += "  (git reported a conflict but named no path)\n";
    detail += fmt::format("Rebase the branch onto {}, resolve those path(s), re-gate, and merge again.", base_rev);
    return MergeBackResult::refused(std::move(detail), true,
                                    mergeability::Blocker{mergeability::Blocker::WouldConflict{paths, 0}});
}

// Builds the merge from git objects alone and publishes it by push, leaving index, HEAD and files
// untouched. An empty return means it landed; a value is the refusal. `base_rev` must be the
// commit-ish the vehicle decision chose, since it is both the merge input and the first parent.
std::optional<MergeBackResult> land_out_of_tree(const fs::path& root, const MergeBackInput& in,
                                                const std::string& base_rev) {
    const std::string name = short_base(in.base_branch);
    auto tree = gitmerge::git(root, {"merge-tree", "--write-tree", "--name-only", "--end-of-options", base_rev, in.branch});
    if (!tree) return out_of_tree_conflict(root, in, base_rev, tree.error().message);
    const std::string tree_id(trim(*tree));
    // The id goes straight into commit-tree, so an answer that is empty or has a second line is
    // refused here instead of being passed on as a tree.
    if (tree_id.empty() || tree_id.find('\n') != std::string::npos)
        return MergeBackResult::refused(
            fmt::format("git merge-tree answered something that is not a single tree oid: {}", tree_id), false, {});
    // Parent order matters: the base comes first and the branch second, so first-parent history of
    // the base keeps following the base. The subject comes from merge_commit_message, as for a
    // merge in the shared tree.
    auto commit = gitmerge::git(root, {"commit-tree", tree_id, "-p", base_rev, "-p", in.branch, "-m",
                                       merge_commit_message(in.branch, in.base_branch)});
    if (!commit)
        return MergeBackResult::refused(
            fmt::format("built the merged tree but could not commit it: {}", commit.error().message), false, {});
    const std::string sha(trim(*commit));
    // Called with the new merge commit, not the branch tip, because the merge commit is what the
    // push below publishes, and called before that push.
    if (auto notice = defer_landing(root, sha).notice()) plat::print_out(*notice + "\n");
    // There is no force here. The new commit descends from base_rev, so the push is a fast-forward
    // only while the remote branch is still at base_rev or one of its ancestors; if someone else
    // pushed meanwhile, git rejects it and the refusal below asks for a re-run.
    auto pushed = git_bounded(root, {"push", "--end-of-options", "origin", fmt::format("{}:refs/heads/{}", sha, name)}, kLandNetworkSecs);
    if (!pushed)
        return MergeBackResult::refused(
            fmt::format("built the merge out of tree ({}) but could not push it to origin/{}: {}\nNothing was written to "
                        "any working tree. If origin moved, re-run the merge.",
                        sha, name, pushed.error().message),
            false, {});
    (void)gitmerge::git(root, {"update-ref", fmt::format("refs/remotes/origin/{}", name), sha});
    // By this point the push has succeeded and the tracking ref was moved to the same commit by
    // hand. That update's result is ignored: the landing is already published, and failing now
    // would report it as not landed.
    plat::print_out(fmt::format("  ↑ landed OUT OF TREE: merged {} into {} as {} and pushed it to origin/{}.\n    No working tree "
                       "was read or written — the shared checkout was not an input to this merge.\n    Local `{}` was "
                       "NOT moved, reset or fast-forwarded — it is where you left it.\n",
                       in.branch, base_rev, sha.substr(0, 8), name, name));
    return std::nullopt;
}

// Runs a real `git merge` in the lead checkout. An empty return means the merge commit exists;
// otherwise the result separates a lead tree that became dirty from a genuine conflict, because
// the first is the lead's problem and the second needs a rebase.
std::optional<MergeBackResult> land_in_shared_tree(const fs::path& root, const MergeBackInput& in) {
    // The note outlives us only if we die mid-merge; the next merge then knows the leftover is ours.
    const auto tip = git_quiet(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", in.branch + "^{commit}"});
    const auto head = git_quiet(root, {"rev-parse", "--verify", "--quiet", "HEAD"});
    // Written before the merge starts, and only when both commits are known, since the note
    // identifies a leftover by the tip being merged and the HEAD it was merged into.
    if (tip && head) mergemark::write(root, in.branch, *tip, *head);
    // `--no-ff` forces a merge commit even where a fast-forward is possible, so the landing leaves
    // a commit with the subject that local_base_note searches for.
    auto merged = gitmerge::git_both(
        root, {"merge", "--no-ff", "-m", merge_commit_message(in.branch, in.base_branch), "--end-of-options", in.branch});
    if (merged) {
        mergemark::clear(root);
        return std::nullopt;
    }
    const std::string said(trim(merged.error().message));
    // Abort only the merge this call started: one in progress for another tip may be a peer's.
    const auto pending = git_quiet(root, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"});
    // When git refuses before starting, for instance over local changes, there is no MERGE_HEAD
    // and nothing to abort. When MERGE_HEAD names another commit, an abort would throw away
    // somebody else's merge.
    if (tip && pending && *tip == *pending) (void)gitmerge::git(root, {"merge", "--abort"});
    // Cleared on failure as well as on success, so a note that is still there points to a run that
    // died in between.
    mergemark::clear(root);
    // Taken after the abort, because conflict leftovers from this very merge would otherwise be
    // read as dirt in the lead tree. If the census blocks, the tree changed after the probe looked
    // at it, and LeadDirty is reported instead of a conflict.
    const auto dirt = gitmerge::worktree_census(root, in.base_branch, in.branch);
    if (dirt.blocks())
        return MergeBackResult::refused(
            fmt::format("merge refused — the lead tree changed under us after the check:\n{}\n\ngit said:\n{}",
                        describe(dirt, root), said),
            true, mergeability::Blocker{mergeability::Blocker::LeadDirty{dirt}});
    const auto paths = conflicted_paths(said);
    // Refs that do not resolve are left out, since one unknown name would make the whole rev-list
    // fail. A repository without `origin/<base>` is thus counted against the local base alone.
    std::vector<std::string> base_refs;
    for (const auto& r : {in.base_branch, "origin/" + short_base(in.base_branch)})
        if (commit_resolves(root, r)) base_refs.push_back(r);
    // Counts commits on either form of the base that the branch lacks, with shared ones counted
    // once. If the local base has 2 such commits and origin's has the same 2 plus 1 more, the
    // result is 3, not 5. With no resolvable base it is 0.
    const uint32_t behind = base_refs.empty() ? 0 : rev_list_count(root, base_refs, {in.branch});
    const std::string list =
        paths.empty() ? std::string() : fmt::format(" Conflicts in {} file(s):{}", paths.size(), path_lines(paths));
    MergeBackResult r = MergeBackResult::refused(
        fmt::format("merge conflict — aborted, nothing in the lead tree changed. `{0}` is {2} commit(s) behind `{1}`.{3}"
                    "\n\nThe CHILD must rebase; it has been re-woken. Do NOT retry on a timer — a retry re-wakes it "
                    "again for the same reason and costs it a turn. Watch instead: `git rev-list --count {5}` "
                    "reaching 0.\n\ngit said:\n{4}",
                    in.branch, in.base_branch, behind, list, said, shell_word(in.branch + ".." + in.base_branch)),
        true, mergeability::Blocker{mergeability::Blocker::WouldConflict{paths, behind}});
    return r;
}

}  // namespace

std::string_view as_str(MergeStage s) {
    switch (s) {
    case MergeStage::Verify: return "verify";
    case MergeStage::Merge: return "merge";
    case MergeStage::RemoveWorktree: return "remove-worktree";
    case MergeStage::Done: return "done";
    }
    // Reached only for a value outside the enumerators. With no default case in the switch, the
    // compiler can still warn when a new stage is added and not named here.
    return "verify";
}

// For failures before or after the landing step. `rework` and `blocker` keep their defaults;
// merge_back fills them in afterwards when the probe found the reason.
MergeBackResult MergeBackResult::fail(MergeStage stage, std::string detail) {
    MergeBackResult r;
    r.stage = stage;
    r.detail = std::move(detail);
    return r;
}

// For failures of the landing step itself, hence the fixed Merge stage. `rework` tells whether the
// child has to change its branch; callers pass false and no blocker when the trouble is a rejected
// push or a git command that failed, which a rework would not cure.
MergeBackResult MergeBackResult::refused(std::string detail, bool rework, std::optional<mergeability::Blocker> blocker) {
    MergeBackResult r;
    r.stage = MergeStage::Merge;
    r.detail = std::move(detail);
    r.rework = rework;
    r.blocker = std::move(blocker);
    return r;
}

// The delivery clause continues the headline on the same line when the work reached the remote,
// and otherwise gets a line of its own so that it stands out.
std::string merge_success_line(std::string_view head, std::string_view base, const Delivery& delivery) {
    return fmt::format("{}{}{}", head, delivery.reached_remote() ? " " : "\n", delivery.clause(base));
}

std::string render_merge_detail(std::string_view headline, std::string_view detail_in) {
    const std::string_view detail = trim(detail_in);
    // Tested after trimming, so a detail of blanks and newlines also gets the placeholder. It also
    // guarantees that the text split below is not empty, which lines.front() depends on.
    if (detail.empty()) return fmt::format("{}: (the stage reported a failure and no detail)", headline);
    const auto lines = split(detail, '\n');
    std::string out = fmt::format("{}: {}", headline, trim_end(lines.front()));
    // Later lines are set off with a bar so they read as part of this message. "merge failed" with
    // the detail "a", a blank line and "b" prints "merge failed: a", then "  |", then "  | b"; the
    // blank line gets no trailing space.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view l = trim_end(lines[i]);
        out += l.empty() ? std::string("\n  |") : fmt::format("\n  | {}", l);
    }
    return out;
}

// This text is also a key: local_base_note compares commit subjects with it exactly. Changing the
// wording means merges made under the old wording are no longer recognised.
std::string merge_commit_message(std::string_view branch, std::string_view base) {
    return fmt::format("crew: merge {} into {}", branch, base);
}

// Lands without judging the suite: a caller that wants a verdict must get it first. `content` may
// be empty, and the probe then works without the cherry reading. On success `ok` is set at the
// very end, after close_out, so a landed branch whose worktree could not be removed still returns
// a failure.
MergeBackResult merge_back(const MergeBackInput& in, const std::optional<LandingContent>& content) {
    const fs::path root = in.project_root;
    // Both names end up inside git arguments and refspecs below, so they are checked before the
    // first git command uses them.
    for (auto [what, name] : {std::pair<std::string_view, std::string_view>{"branch", in.branch}, {"base", in.base_branch}})
        if (auto ok = usable_ref_name(what, name); !ok) return MergeBackResult::fail(MergeStage::Verify, ok.error().message);

    // Must precede the probe, the census and the landing decision, all of which compare the branch
    // with the base; otherwise they would describe the remote as it was at the last fetch.
    refresh_remote_base(root, in.base_branch);
    (void)refresh_shared_base(root, in.base_branch);

    // The probe is asked again although the gate phase may have run for a long time before: the
    // lead tree, the base and the child can all have changed meanwhile. A blocker stops here,
    // before anything has landed.
    if (auto blocker = mergeability::mergeability_probe(in, content)) {
        MergeBackResult r = MergeBackResult::fail(MergeStage::Verify, describe(*blocker, in));
        r.rework = blocker->rework();
        r.blocker = std::move(blocker);
        return r;
    }

    // Kept from before the landing because its list of bystanders, the uncommitted lead files the
    // merge does not touch, is quoted in the success message at the end.
    const auto census = gitmerge::worktree_census(root, in.base_branch, in.branch);
    const auto probe = landing::probe(root, in.branch, in.base_branch);
    // Can be true only when `content` was supplied; the "already upstream" message further down
    // dereferences `content` on the strength of that.
    const bool no_code = content && readiness::lands_nothing(*content);
    const int need = mergeability::decide_landing_need(no_code, probe, in.push_base);
    // The branch tip itself becomes the new remote base, so no merge commit is made and no tree is
    // written. Values 0 and 1 match neither branch of this test and go straight to close_out,
    // since there is nothing to land.
    if (need == 2) {
        if (auto notice = defer_landing(root, in.branch).notice()) plat::print_out(*notice + "\n");
        // Without force, the remote accepts this only as a fast-forward, so a base that moved
        // after the probe ends in a refusal and not in lost commits.
        auto pushed = git_bounded(root, {"push", "--end-of-options", "origin", fmt::format("{}:refs/heads/{}", in.branch, short_base(in.base_branch))},
                                  kLandNetworkSecs);
        if (!pushed)
            return MergeBackResult::refused(
                fmt::format("`origin/{0}` is an ancestor of `{1}`, so this CAN be landed by a REF UPDATE — no checkout, "
                            "no working tree, and a peer's uncommitted edits cannot be touched:\n    tarn feature merge "
                            "<child> --push\nWithout `--push` it goes through the shared working tree, which is why the "
                            "lead-tree check above applies. Publishing is outward-facing, so it is not done for you."
                            "\n\nthe ref update was REFUSED — nothing landed and nothing in either tree                  "
                            "        changed. `origin/{0}` has moved since the probe; re-run `tarn feature merge`        "
                            "                  (it re-decides the mechanism).\n\ngit said:\n{2}",
                            short_base(in.base_branch), in.branch, trim(pushed.error().message)),
                false, {});
    } else if (need == 3) {
        // Decided after the refresh, so an out-of-tree merge starts from the base as just fetched.
        const Vehicle vehicle = vehicle::decide(root, in.base_branch);
        std::optional<MergeBackResult> refused;
        if (auto* oot = std::get_if<Vehicle::OutOfTree>(&vehicle.v)) refused = land_out_of_tree(root, in, oot->base_rev);
        else refused = land_in_shared_tree(root, in);
        if (refused) return std::move(*refused);
    }

    // An empty answer is success here. On a failure the landing above has already happened and is
    // not undone; the RemoveWorktree stage tells the caller that only the cleanup is left.
    if (auto removal = close_out(in)) return MergeBackResult::fail(MergeStage::RemoveWorktree, std::move(*removal));

    MergeBackResult r;
    r.ok = true;
    r.stage = MergeStage::Done;
    // Measured after the landing, so the report tells where the work is now: on the remote, or
    // just in the local base.
    r.delivery = base_remote_divergence(root, in.base_branch);
    if (need == 1) {
        r.detail = fmt::format("nothing to merge — `{0}`'s work is ALREADY UPSTREAM in `{1}`, so this landing wrote no "
                               "commit and no tree; {0} is closed out as finished. The gate phase established it and the "
                               "land phase did not re-derive it (#1129): {2}",
                               in.branch, in.base_branch, readiness::landing_line(*content));
    } else if (auto* b = std::get_if<gitmerge::LeadDirt::Bystanders>(&census.v); b && !b->paths.empty()) {
        r.detail = fmt::format("merged {} into {} — {} uncommitted file(s) in the lead tree were untouched by it:{}",
                               in.branch, in.base_branch, b->paths.size(), path_lines(b->paths));
    } else {
        r.detail = fmt::format("merged {} into {}", in.branch, in.base_branch);
    }
    return r;
}

// ---- the merge gate ----

namespace {

// An absent oracle and one made of blanks both become the empty string, which the gate below
// treats as "no oracle".
std::string trimmed_oracle(const std::optional<std::string>& oracle) {
    return oracle ? std::string(trim(*oracle)) : std::string();
}

// Has an earlier run already merged this branch into the shared checkout's base? Said beside a
// gate that reached no verdict, so that failure is not read as the base being left alone.
std::optional<std::string> local_base_note(const fs::path& root, std::string_view base, std::string_view branch) {
    auto unmeasured = [&](std::string_view why) {
        return fmt::format("⚠ Whether this checkout's `{}` already carries a merge of this branch is UNMEASURED ({}) — "
                           "so this failure is not evidence that `{}` was left alone.",
                           base, why, base);
    };
    const Delivery d = base_remote_divergence(root, base);
    std::string range;
    std::string remote_sentence = fmt::format("How far local `{}` is ahead of the remote was not measured.", base);
    // An unreadable divergence is reported as unmeasured. Returning nothing would look the same as
    // having checked and found no earlier merge.
    if (auto* u = std::get_if<Delivery::Unknown>(&d.v)) return unmeasured(u->reason);
    // With no remote ref there is no lower bound for the range, so the whole history of the base
    // is searched and all of it counts as unpublished.
    if (auto* n = std::get_if<Delivery::NotPushed>(&d.v); n && n->remote_ref_missing) {
        range = std::string(base);
        remote_sentence = fmt::format("There is no `origin/{0}` at all, so NOTHING of `{0}` is on the remote.", base);
    } else {
        std::optional<uint32_t> ahead;
        if (n) ahead = n->ahead;
        if (auto* dv = std::get_if<Delivery::Diverged>(&d.v)) ahead = dv->ahead;
        // Nothing ahead means no local-only commits, so no unpublished merge can exist and no note
        // is added. The other delivery states leave `ahead` empty and end here too.
        if (!ahead || *ahead == 0) return std::nullopt;
        range = fmt::format("origin/{0}..{0}", base);
        remote_sentence = fmt::format(
            "Local `{0}` is {1} commit(s) ahead of `origin/{0}`, so that merge is in this checkout and nowhere else.", base,
            *ahead);
    }
    // The NUL separates hash from subject because a subject may hold any visible character. The
    // closing `--` makes git read the range as a revision and not as a path.
    auto log = gitmerge::git(root, {"log", "--merges", "--format=%H%x00%s", "--end-of-options", range, "--"});
    if (!log) return unmeasured(fmt::format("could not read `git log --merges {}`: {}", range, log.error().message));
    const std::string want = merge_commit_message(branch, base);
    for (const auto& line : split(*log, '\n')) {
        const auto nul = line.find('\0');
        if (nul == std::string::npos) continue;
        const std::string subject(trim(std::string_view(line).substr(nul + 1)));
        // The whole subject must match. A search for the branch name alone would also hit a merge
        // of `feat-2` while looking for `feat`.
        if (subject != want) continue;
        return fmt::format("⚠ THIS FAILURE DID NOT LEAVE `{0}` ALONE. This checkout's `{0}` already carries the merge:\n "
                           "   {1}  {2}\n    {3} An EARLIER run created it; this run neither created nor verified it, "
                           "and no verdict here covers it. This checkout is shared (#0281), so the next session that "
                           "pushes `{0}` publishes it under its own name.",
                           base, line.substr(0, nul), subject, remote_sentence);
    }
    return std::nullopt;
}

// Resolves symlinks and relative parts so that two spellings of one directory compare equal.
// canonical needs the path to exist; for one that is gone the trimmed text is compared instead.
std::string same_path_form(const std::string& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? std::string(trim(p)) : c.string();
}

// Gates already running in this worktree share its build directory, so this run will queue.
void say_same_tree_gates(const std::string& worktree) {
    const auto rows = ::tarn::gate::gate_roster_rows(::tarn::gate::gate_registry_dir(), gate_slots_dir(),
                                                     static_cast<uint64_t>(unix_now_secs()));
    const std::string want = same_path_form(worktree);
    std::vector<std::string> items;
    for (const auto& r : rows) {
        // This process may have a row of its own in the registry and must not announce that it is
        // waiting for itself.
        if (r.pid == static_cast<int32_t>(::getpid())) continue;
        // A stale row is skipped unless it records an orphaned child process, which may still be
        // holding the build directory after its gate has gone.
        if (r.state == ::tarn::gate::RosterState::Stale && r.orphanedChild.value_or(0) == 0) continue;
        if (same_path_form(r.worktree) != want) continue;
        // Minutes are not folded into hours and seconds are padded to two digits: 125 seconds
        // prints as "2m05s".
        const std::string age = r.ageSecs ? fmt::format(", {}m{:02}s", *r.ageSecs / 60, *r.ageSecs % 60) : "";
        items.push_back(fmt::format("{} ({}{})", r.pid, r.phase, age));
    }
    if (items.empty()) return;
    plat::print_err(fmt::format("Gate: ⚠ {} gate(s) ALREADY running in this same tree: {}. They share one `target/` and serialise "
                       "on cargo's artifact lock, so this run waits out theirs — it is queued, not hung (#0513).\n",
                       items.size(), fmt::join(items, ", ")));
}

// Pairs a verdict with a failed merge result. Other refusals in the gate return no merge result at
// all, so callers can tell "declined, with this explanation" from "stopped by the verdict itself".
GatedMerge declined(GateVerdict verdict, std::string detail) {
    return {std::move(verdict), MergeBackResult::fail(MergeStage::Verify, std::move(detail))};
}

}  // namespace

// The steps run from cheap to expensive, and the suite comes last before landing. An outcome that
// stops the merge returns early; all others reach merge_back at the end, including a branch with
// nothing to land, because it still has to be closed out.
GatedMerge gated_merge_back_in(const GateDirs& dirs, const std::optional<std::string>& oracle_in,
                               const MergeBackInput& in, UnderGatePolicy policy) {
    const std::string& base = in.base_branch;
    const std::string& branch = in.branch;
    const std::string oracle = trimmed_oracle(oracle_in);

    // 1. Nothing ahead: no verdict could be about this branch.
    std::optional<std::string> level_reason;
    // Only a definite Level answer sets the reason; any other reading continues as if there were
    // work to judge. Once set, it also skips the cherry reading, the land train, the ledger and
    // the suite.
    if (std::holds_alternative<HeadAhead::Level>(head_unlanded_commits(in.worktree_path, base).v))
        level_reason = fmt::format(
            "every commit on this branch is already in `{0}`, and it is 0 commits ahead of it. There is nothing this "
            "oracle could be a verdict about: a RED would be a statement about `{0}` itself, which merging this child "
            "cannot change. Going straight to the bookkeeping (#0583).",
            base);

    // 2. What would land, by patch id.
    std::optional<LandingContent> content;
    bool no_code = false;
    if (!level_reason) {
        // Compared by patch and not by commit id, so work that reached the base under other
        // hashes, say by cherry-pick, is recognised as landed. The reading is kept for merge_back.
        content = cherry_reading(in.worktree_path, base, branch);
        no_code = readiness::lands_nothing(*content);
        if (no_code) plat::print_err(fmt::format("Gate: ⏭ {}\n", readiness::landing_line(*content)));
    }

    // 3. The land train.
    if (policy == UnderGatePolicy::Refuse && !level_reason) {
        // Looks for running gates whose refs already contain this tip. Gates that could not be
        // compared produce a warning and do not stop the merge; an override policy skips the whole
        // check.
        UnderGateReading under = land_train_check(dirs.registry, dirs.slots, in.project_root, branch, in.worktree_path);
        for (const auto& g : under.unanswerable)
            plat::print_err(fmt::format("Gate: ⚠ a RUNNING gate could not be compared with this branch — {}. Proceeding: an "
                               "unanswerable question is not evidence (#0557).\n",
                               g.describe()));
        if (under.refuses()) {
            const std::string child = trim(in.child_session).empty() ? "<child>" : std::string(trim(in.child_session));
            std::string why = fmt::format(
                "refusing to merge `{0}` into `{1}`: its tip is ALREADY CONTAINED in {2} ref(s) that a gate is running "
                "against RIGHT NOW. Landing it separately would move `{1}` to a commit those refs are not descendants "
                "of, so their push stops being a fast-forward and their verdict expires MID-RUN (#0550) — the livelock, "
                "arriving through a door nobody is watching (#0557). NOTHING was merged.",
                branch, base, under.contains.size());
            for (const auto& g : under.contains) why += fmt::format("\n   • {}", g.describe());
            why += fmt::format("\n   This work is not lost — it is in those refs, and lands when they land.\n   To land it "
                               "anyway:  tarn feature merge {} --force   (it records the override on the child's issue)",
                               child);
            return {GateVerdict{GateVerdict::RefusedUnderGate{std::move(why), std::move(under)}}, std::nullopt};
        }
    }

    // 4. The ledger, for a merge no oracle judges.
    std::optional<LedgerCover> cover;
    // Read here but acted on after the verdict is settled. With an oracle, the suite's own verdict
    // decides; with nothing to land, there is nothing for the ledger to cover.
    if (oracle.empty() && !level_reason && !no_code) cover = ledger_cover(dirs.verdicts, in);

    // 5 and 6. The verdict before the merge.
    GateVerdict verdict{GateVerdict::NotGated{}};
    if (oracle.empty()) {
        verdict = {GateVerdict::NotGated{}};
    } else if (no_code) {
        verdict = {GateVerdict::NothingToGate{oracle, readiness::landing_line(*content)}};
    } else if (level_reason) {
        plat::print_err(fmt::format("Gate: ⏭ NOT RUN — {}\n", *level_reason));
        verdict = {GateVerdict::NothingToGate{oracle, *level_reason}};
    } else {
        // A branch that is not behind already contains the base, so merging it yields the tree
        // that is checked out. Once it is behind, the two differ, and a suite run here would judge
        // the wrong one.
        const TreeFacts facts = tree_facts(in.worktree_path, base);
        // Git refuses to rebase over uncommitted tracked changes, so behind and dirty together
        // leave no way to produce the landing tree. Behind and clean goes on to the rebase below.
        if (facts.behind > 0 && !facts.clean) {
            std::string why = fmt::format(
                "refusing to gate: `{}` is {} commit(s) ahead of this branch, so the tree that LANDS is not the one "
                "checked out — and this worktree has uncommitted tracked changes, so it cannot be rebased onto the base "
                "to produce the landing tree either. A suite run here would judge a tree that will never exist: not the "
                "branch (the base has moved), and not the landing tree (this carries a diff that does not land).\n  "
                "Remedy: commit or discard the changes, then re-run — the rebase and the re-gate are automatic from "
                "there (#0699).",
                base, facts.behind);
            plat::print_err(fmt::format("Gate: ⛔ NOT RUN — {}\n", why));
            return {GateVerdict{GateVerdict::RefusedStaleTree{std::move(why), facts.behind}}, std::nullopt};
        }
        if (facts.behind > 0) {
            plat::print_err(fmt::format("Gate: ⟳ `{0}` is {1} commit(s) ahead of this branch, so a suite run in this worktree "
                               "would judge the BRANCH tree while the merge lands a combination no verdict covers. "
                               "Rebasing onto {0} first, so the verdict is about the tree that LANDS (#0699).\n",
                               base, facts.behind));
            // The rebase must target the same commit the landing will merge onto. For an
            // out-of-tree landing that is the vehicle's base_rev, which may differ from the local
            // base; rebasing onto the local one would gate a tree that does not land.
            const Vehicle v = vehicle::decide(in.project_root, base);
            const std::string target =
                std::holds_alternative<Vehicle::OutOfTree>(v.v) ? std::get<Vehicle::OutOfTree>(v.v).base_rev : base;
            auto stale = [&](std::string why) {
                plat::print_err(fmt::format("Gate: ⛔ NOT RUN — {}\n", why));
                return GatedMerge{GateVerdict{GateVerdict::RefusedStaleTree{std::move(why), facts.behind}}, std::nullopt};
            };
            auto rebased = gitmerge::git_both(in.worktree_path, {"rebase", "--end-of-options", target});
            if (!rebased) {
                (void)gitmerge::git_both(in.worktree_path, {"rebase", "--abort"});
                std::string why = fmt::format(
                    "refusing to gate: the rebase of this worktree onto `{}` FAILED, so the landing tree could not be "
                    "produced — and a run against the branch tree as it stands would judge a combination the merge will "
                    "not land (#0699).\n{}",
                    target, rebased.error().message);
                // Git records a rebase in one of these two directories, depending on its backend.
                // If either survives the abort, the worktree is still mid-rebase, and the message
                // has to say so because later git commands there will fail for that reason.
                if (git_path_exists(in.worktree_path, "rebase-merge") || git_path_exists(in.worktree_path, "rebase-apply"))
                    why += fmt::format(
                        "\n  ⚠ AND THE ABORT DID NOT CLEAR IT: `{}/.git` still holds a rebase-in-progress directory. "
                        "Nothing in this tree can be committed, merged or archived until that is resolved — run `git "
                        "rebase --abort` there, or resolve the conflict and `git rebase --continue`.",
                        in.worktree_path);
                return stale(std::move(why));
            }
            const auto head = ::tarn::gate::head_sha(in.worktree_path);
            if (!head)
                return stale(fmt::format("the rebase onto `{}` reported success but HEAD does not resolve in {}", target,
                                         in.worktree_path));
            plat::print_err(fmt::format("Gate: ⟳ rebased onto `{}` — gating {}, which IS the tree that lands.\n", target,
                               head->substr(0, 12)));
        }
        // Must come after the rebase: a new HEAD may make an earlier verdict inapplicable, so the
        // ledger is asked about the commit that is now checked out.
        const GateReuse reuse = decide_gate_reuse_in(dirs.verdicts, oracle, in.worktree_path, base);
        if (auto* r = std::get_if<GateReuse::Reuse>(&reuse.v)) {
            verdict = {GateVerdict::Reused{oracle, r->verdict}};
        } else {
            plat::print_err(fmt::format("Gate: running the suite — {}\n", std::get<GateReuse::Run>(reuse.v).why));
            say_same_tree_gates(in.worktree_path);
            verdict = run_oracle_gate(oracle_in, in.worktree_path);
            verdict = reread_after_cleanup_kill(std::move(verdict), dirs.verdicts, oracle, in.worktree_path, base);
        }
        if (verdict.blocked()) {
            const bool is_fail = std::holds_alternative<GateVerdict::Fail>(verdict.v);
            // A failure blamed on the tree, or another blocking verdict, speaks for itself and
            // returns without a merge result. What remains is a failure that proves nothing about
            // the branch; it is declined with an explanation, plus a note if an earlier run
            // already merged this branch locally.
            if (!is_fail || verdict.blames_the_tree()) return {std::move(verdict), std::nullopt};
            plat::print_err(fmt::format("Gate: ⛔ NO VERDICT — {}\n", verdict.judgement().why()));
            std::string detail = verdict.refusal();
            if (auto note = local_base_note(in.project_root, base, branch)) {
                plat::print_err(fmt::format("Gate: {}\n", *note));
                detail += "\n\n" + *note;
            }
            return declined(std::move(verdict), std::move(detail));
        }
    }

    // 7. The ledger's answer.
    if (cover) {
        const std::string sentence = cover->sentence(branch, base);
        // Three outcomes: covered work lands with a printed sentence, NothingGated lands silently,
        // and the remaining answers refuse the merge unless the caller chose to override, in which
        // case the lack of verification is printed.
        if (std::holds_alternative<LedgerCover::Covered>(cover->v)) {
            plat::print_err(fmt::format("Gate: {}\n", sentence));
        } else if (!std::holds_alternative<LedgerCover::NothingGated>(cover->v)) {
            if (policy == UnderGatePolicy::Overridden) {
                plat::print_err(fmt::format("Gate: ⚠ --force: MERGING UNVERIFIED. {}\n", sentence));
            } else {
                plat::print_err(sentence + "\n");
                return declined(std::move(verdict), sentence);
            }
        }
    }

    // 8. Land.
    return {std::move(verdict), merge_back(in, content)};
}

namespace gate {
// Supplies the real directories, while gated_merge_back_in takes them as a parameter and can be
// pointed elsewhere. The braces fill GateDirs by position, so this order has to follow the
// struct's declaration.
GatedMerge gated_merge_back(const std::optional<std::string>& oracle, const MergeBackInput& input,
                            UnderGatePolicy policy) {
    return gated_merge_back_in({verdict_dir(), ::tarn::gate::gate_registry_dir(), gate_slots_dir()}, oracle, input,
                               policy);
}
}  // namespace gate

}  // namespace tarn::crew
