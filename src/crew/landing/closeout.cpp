/*
 * Finishes a merge that has already landed: it renews the commit guard for the child, installs the
 * hook, and then either recycles the child's worktree or removes it. close_out is the entry point
 * and fixes that order. Recycling resets the worktree onto a base that holds the merged work, but
 * only when git reports no uncommitted change; otherwise the tree stays as it is and its changes
 * are captured under a ref. Removal carries session transcripts out before git deletes the
 * directory. Trouble while recycling is only printed, whereas a removal that stops early also
 * returns a sentence to the caller.
 */
#include "crew/landing/closeout.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/members/census.hpp"
#include "crew/git.hpp"
#include "crew/guard/hooks.hpp"
#include "crew/fence/marker.hpp"
#include "crew/landing/mergecall.hpp"
#include "crew/reap/scope.hpp"
#include "crew/reap/verb.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Makes a session id usable as one component of a ref name. Slashes, dots and spaces become
// dashes, so `a/b.lock` turns into `a-b-lock`, which adds no ref level and avoids the `.lock`
// ending git rejects.
std::string child_word(std::string_view child_session) {
    std::string s;
    for (char c : child_session) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        s += keep ? c : '-';
    }
    // One pass for each character, trimming both ends. An id made up only of dashes ends up empty
    // here and falls back to `child`.
    for (char strip : {'-', '.', '_'}) {
        const auto b = s.find_first_not_of(strip);
        s = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(strip) - b + 1);
    }
    return s.empty() ? "child" : s;
}

// Looks up the areas already recorded for this session and passes them on, so that arming again
// does not declare an empty set in their place. A failure is printed and the close-out goes on.
void rearm(const MergeBackInput& in) {
    if (in.child_session.empty()) return;
    std::vector<std::string> areas;
    for (const auto& c : guard::armed(in.project_root))
        if (c.session_id == in.child_session) areas = c.areas;
    auto armed = guard::arm_child_declaring(in.project_root, in.child_session, in.worktree_path, areas, false, {});
    if (!armed)
        plat::print_err(fmt::format("   ⚠ could not arm the crew commit guard for {}: {}\n     That child can still commit into this "
                           "shared checkout once its worktree is gone (#0281).\n",
                           in.child_session, armed.error().message));
}

constexpr std::string_view kNoteFile = ".tarnkit/PRESERVED-BY-RECYCLE.md";

std::string preserved_note(std::string_view child, std::string_view ref, std::string_view sha, std::string_view wt) {
    return fmt::format(
        "# Your uncommitted work was PRESERVED, not discarded (#1021)\n\n`tarn feature merge` recycled this child, found "
        "this worktree DIRTY, and did NOT reset it.\nYour uncommitted work at that moment is ALSO captured as a commit, "
        "anchored on a ref:\n\n- child:  {0}\n- ref:    {1}\n- commit: {2}\n\nYour worktree still holds the work — this "
        "ref is the backstop, not the only copy:\n\n```sh\ngit -C {3} show {1}\ngit -C {3} stash apply {1}\ngit -C {3} "
        "for-each-ref refs/crew-preserved/   # every preservation\n```\n",
        child, ref, sha, wt);
}

// Saves the tracked changes without touching the worktree, in three steps: make a commit, anchor
// it with a ref, leave a note in the tree. The note comes last because it names the ref and the
// commit. If it cannot be written, the ref still holds the work.
void capture_dirt(const MergeBackInput& in, const std::string& child) {
    const fs::path wt = in.worktree_path;
    auto not_captured = [&](std::string_view why) {
        plat::print_err(fmt::format("     ⚠ could NOT capture the uncommitted work: {}\n       Nothing was discarded either — the "
                           "reset did not run, so the work is still in {}.\n",
                           why, in.worktree_path));
    };
    // `stash create` only builds the commit and prints its id; it neither changes the files nor
    // adds an entry to the stash list. Until update-ref below names it, nothing refers to the
    // commit and git may collect it.
    auto made = gitmerge::git(wt, {"stash", "create", fmt::format("crew recycle: preserved uncommitted work of {} (#1021)", child)});
    if (!made) return not_captured(made.error().message);
    const std::string sha(trim(*made));
    // Empty output with a successful exit means there was nothing to stash, so it is handled apart
    // from a failure.
    if (sha.empty()) {
        plat::print_err("     Nothing to capture on a ref: git found no tracked modification and no staged change, so the dirt is "
               "untracked-only — which `reset --hard` does not discard.\n");
        return;
    }
    const std::string ref = preservation_ref(in.child_session, sha);
    if (auto up = gitmerge::git(wt, {"update-ref", ref, sha}); !up) return not_captured(up.error().message);
    plat::print_err(fmt::format("     PRESERVED at {0}\n     Recover it with:  git -C {1} stash apply {0}\n", ref, in.worktree_path));
    const fs::path note = wt / kNoteFile;
    std::error_code ec;
    fs::create_directories(note.parent_path(), ec);
    if (ec) {
        plat::print_err(fmt::format("     ⚠ could not leave the note for the child: {}: {}\n", note.parent_path().string(), ec.message()));
        return;
    }
    if (auto w = plat::write_private_file_atomic(note, preserved_note(child, ref, sha, in.worktree_path)); !w)
        plat::print_err(fmt::format("     ⚠ could not leave the note for the child: {}: {}\n", note.string(), w.error().message));
    else plat::print_err(fmt::format("     The child is told in its own tree: {}\n", note.string()));
}

// Works in two stages: choose the base to reset onto, collecting notes about that choice, then
// reset only if the worktree status could be read and is empty. The choice prefers a base shown to
// contain the branch, remote before local, since a base without the merge would take the child's
// own work out of its tree.
void recycle(const MergeBackInput& in) {
    const fs::path root = in.project_root;
    const BaseResolution res = gitmerge::resolve_base(root, in.base_branch);
    // The first candidate of each kind wins. A kind with no candidate stays empty, and its answer
    // below is Unknown.
    std::optional<std::string> R, L;
    for (const auto& c : res.candidates) {
        if (c.remote_tracking && !R) R = c.name;
        if (!c.remote_tracking && !L) L = c.name;
    }
    const Contains in_r = R ? base_contains_branch(root, *R, in.branch) : Contains::Unknown;
    const Contains in_l = L ? base_contains_branch(root, *L, in.branch) : Contains::Unknown;
    std::string target = in.base_branch;
    std::vector<std::string> notes;
    bool chose_local = false;
    // For a merge that has landed on `main` but is not pushed, `origin/main..branch` still counts
    // commits and gives No, while `main..branch` counts 0 and gives Yes, so the local ref is
    // chosen.
    if (in_r == Contains::Yes) {
        target = *R;
    } else if (in_l == Contains::Yes) {
        target = *L;
        chose_local = true;
        const std::string r = R ? *R : "the remote base";
        notes.push_back(fmt::format(
            "♻ resetting onto LOCAL `{0}`, NOT `{1}` (#1147): the merge just made is on `{0}` and `{1}` does NOT carry it "
            "yet — `merge` lands locally and does not push. Resetting onto `{1}` would put this child on a base MISSING "
            "its own just-merged work, and its next commit would then read as a revert of it.",
            *L, r));
        if (res.local_vs_remote && res.local_vs_remote->first > 0)
            notes.push_back(fmt::format("  ⚠ `{}` is also {} commit(s) BEHIND `{}`, so this child's new tree is behind "
                                        "published work as well as carrying the merge. Publishing resolves both: git push "
                                        "origin {}",
                                        *L, res.local_vs_remote->first, r, in.base_branch));
    } else if (R || L) {
        // Neither base was confirmed, so this is a best guess with a warning. If there was no
        // candidate at all, this branch is skipped and the target remains the base branch name as
        // given.
        target = R ? *R : *L;
        // Unknown also stands for a missing ref, so it is blamed on git only where the ref exists.
        const std::string why = (in_r == Contains::Unknown && R) || (in_l == Contains::Unknown && L)
                                    ? "git could not compare the branch against it"
                                    : "neither base contains the branch's commits by sha, which is what a landing by "
                                      "REBASE               looks like from here";
        notes.push_back(fmt::format("⚠ resetting onto `{}`, but it could NOT be confirmed to contain this child's "
                                    "just-merged commits: {}. If the work landed under rebased shas it IS there and this "
                                    "is fine; if not, the child must rebase before it edits anything (#1147).",
                                    target, why));
    }
    // The local choice has already explained how the two refs differ, so the general note is added
    // only for the other outcomes.
    if (!chose_local)
        if (auto n = base_refs_note(res)) notes.push_back(*n);

    const std::string child = in.child_session.empty() ? "child" : in.child_session;
    auto status = gitmerge::worktree_status(in.worktree_path);
    // `reset --hard` throws away tracked changes, so a status that failed to read is treated like
    // a dirty one. The notes speak of a reset and are therefore printed on this path only.
    if (status && trim(*status).empty()) {
        for (const auto& n : notes) plat::print_err(fmt::format("   {}\n", n));
        // The closing `--` makes git take the target as a revision even when a file has the same
        // name.
        auto reset = gitmerge::git(in.worktree_path, {"reset", "--hard", target, "--"});
        if (reset)
            plat::print_out(fmt::format("♻ Recycled child {} — worktree kept at {}, branch {} reset onto {}.\n", child,
                               in.worktree_path, in.branch, target));
        else
            plat::print_err(fmt::format("   ⚠ could not reset {} onto {}: {}\n     The child keeps its worktree but is still on the "
                               "pre-merge base; it must rebase.\n",
                               in.worktree_path, target, reset.error().message));
        return;
    }
    std::vector<std::string> lines;
    if (status)
        for (const auto& l : split(trim(*status), '\n')) lines.emplace_back(l);
    const std::string reason = status ? fmt::format("its worktree is DIRTY ({} uncommitted path(s))", lines.size())
                                      : fmt::format("`git status` there could NOT be read: {}", status.error().message);
    plat::print_err(fmt::format("   ⚠ child {} was to be RECYCLED but {} — NOT resetting it.\n", child, reason));
    // At most 12 paths are listed: with 15 the first 12 appear, followed by `… and 3 more`. After
    // a failed status the list is empty and nothing is printed here.
    for (size_t i = 0; i < lines.size() && i < 12; ++i) plat::print_err(fmt::format("       {}\n", lines[i]));
    if (lines.size() > 12) plat::print_err(fmt::format("       … and {} more\n", lines.size() - 12));
    // An unread status may hide tracked changes as well as show them: capture either way.
    capture_dirt(in, child);
    plat::print_err(fmt::format("     Branch {} still holds the merged work; nothing was discarded. It is still on the pre-merge "
                       "base, so it must rebase before its next issue.\n",
                       in.branch));
}

// `git worktree list --porcelain` still names the path; nothing when the listing cannot be read.
Result<bool> still_listed(const fs::path& root, const std::string& wt) {
    auto listing = gitmerge::git(root, {"worktree", "list", "--porcelain"});
    if (!listing) return fail(listing.error());
    return listing->find(wt) != std::string::npos;
}

// Returns nothing when the close-out got through, or a sentence saying why it stopped. The early
// failure returns also skip the branch deletion, so the branch remains beside a worktree that may
// still be there. The branch has to come last in any case, because git refuses to delete one that
// is checked out in a worktree.
std::optional<std::string> remove(const MergeBackInput& in) {
    const fs::path root = in.project_root;
    // A branch landed without a worktree (its tree already gone) has nothing to remove.
    if (in.worktree_path.empty()) {
        // `-d` deletes only a branch git considers merged. The result is ignored, so a refusal
        // just leaves the branch in place.
        if (in.delete_branch) (void)gitmerge::git(root, {"branch", "-d", "--end-of-options", in.branch});
        return std::nullopt;
    }
    const fs::path wt = in.worktree_path;
    std::error_code ec;
    // git's forced removal deletes ignored files too, session transcripts among them: carry those
    // out first, verified, or keep the tree.
    if (fs::is_directory(fs::symlink_status(wt, ec))) {
        const TreeCensus census = tree_census(wt);
        if (!census.stores.empty()) {
            // Returning on failure here comes before the forced removal, so the transcripts remain
            // in the tree.
            auto carried = reap::carry_out_stores(wt, census.stores);
            if (!carried) {
                const std::string why = carried.error().text();
                plat::print_err(fmt::format("   ⚠ merged OK, but {} was NOT removed: it holds session transcripts that could not "
                                   "be carried out first: {}\nRun `tarn feature reap` to see it; do NOT `rm -rf` it "
                                   "(#0267).\n",
                                   in.worktree_path, why));
                return fmt::format("merged OK but the worktree was not removed: its session transcripts could not be "
                                   "carried out first: {}",
                                   why);
            }
            for (const auto& c : *carried)
                plat::print_err(fmt::format("   carried the session transcripts `{}` ({} file(s), {}) out of the worktree to {}\n",
                                   c.name, c.files, human_size(c.bytes), c.destination.string()));
        }
    }
    auto removed = gitmerge::git(root, {"worktree", "remove", "--force", "--end-of-options", in.worktree_path});
    if (!removed) {
        (void)gitmerge::git(root, {"worktree", "prune"});
        // Pruning drops entries whose directory is already gone. If the path is no longer listed
        // after that, the failed removal is not reported as a failure and the code goes on to any
        // leftover directory.
        auto listed = still_listed(root, in.worktree_path);
        if (!listed) {
            plat::print_err(fmt::format("   ⚠ could not confirm the worktree was removed: {} (and `git worktree list` could not be "
                               "read: {})\n",
                               removed.error().message, listed.error().message));
            return fmt::format("merged OK but could not confirm the worktree was removed: {} (and `git worktree list` "
                               "could not be read: {})",
                               removed.error().message, listed.error().message);
        }
        if (*listed) return fmt::format("merged OK but worktree removal failed: {}", removed.error().message);
    }
    // symlink_status does not follow links, so even a dangling link at this path counts as a
    // leftover. A refusal to reap is printed but does not stop the branch deletion below.
    if (fs::exists(fs::symlink_status(wt, ec))) {
        auto reaped = reap::remove_worktree_dir(reap::Scope::discover(root), wt);
        if (auto* r = std::get_if<reap::ReapRefusal>(&reaped)) {
            plat::print_err(fmt::format("   ⚠ merged OK, but {} survives and was NOT reaped: {}\nRun `tarn feature reap` to see it; "
                               "do NOT `rm -rf` it (#0267).\n",
                               in.worktree_path, r->text()));
        } else {
            plat::print_err(fmt::format("   (reaped the worktree shell: {})\n", std::get<reap::Reaped>(reaped).summary()));
            if (auto n = reap::reclaim_notice(reap::reclaim_orphaned_caches(root))) plat::print_err(fmt::format("   {}\n", *n));
        }
    }
    if (in.delete_branch) (void)gitmerge::git(root, {"branch", "-d", "--end-of-options", in.branch});
    return std::nullopt;
}

}  // namespace

// Counts the commits reachable from the branch but not from the ref: 0 means the ref contains it,
// 2 means it does not. The comparison is by commit id, so work that landed under rebased ids gives
// No. A git failure or an unreadable count gives Unknown, which callers must not take for No.
Contains base_contains_branch(const fs::path& project_root, std::string_view ref, std::string_view branch) {
    auto out = gitmerge::git(project_root, {"rev-list", "--count", "--end-of-options", fmt::format("{}..{}", ref, branch), "--"});
    if (!out) return Contains::Unknown;
    auto n = parse_u64_decimal(trim(*out));
    if (!n) return Contains::Unknown;
    return *n == 0 ? Contains::Yes : Contains::No;
}

// Session `s/1` and a commit starting with `0123456789abcdef` give
// `refs/crew-preserved/s-1/0123456789ab`. The commit part lets several captures of one child stand
// side by side.
std::string preservation_ref(std::string_view child_session, std::string_view sha) {
    return fmt::format("refs/crew-preserved/{}/{}", child_word(child_session), sha.substr(0, 12));
}

// The guard is renewed first because removal takes away the worktree, after which the child could
// commit into the shared checkout. Hook trouble is printed and does not stop the close-out.
// Recycling returns nothing even when the reset was withheld or failed, so a caller learns of that
// only from the printed text.
std::optional<std::string> close_out(const MergeBackInput& in) {
    rearm(in);
    const guard::HookState hooks = guard::install_hook(in.project_root);
    if (hooks.kind == guard::HookState::Kind::Foreign || hooks.kind == guard::HookState::Kind::Failed)
        plat::print_err(fmt::format("   {}\n", *hooks.note()));
    if (in.recycle) {
        recycle(in);
        return std::nullopt;
    }
    return remove(in);
}

}  // namespace tarn::crew
