/*
 * Turns what stands in the way of a landing into text a person can act on, and boils it down to
 * one call. The two `describe` overloads visit a variant and hand the longer cases to a helper
 * each; a dirty lead tree passes from the blocker overload to the dirt overload, which may add the
 * sessions holding the paths. `decide` takes the blocker, the refusals and the gate evidence,
 * sorts each refusal by how much it proves, and returns a `MergeCall` that `line` renders. No
 * state is kept between calls, but several messages run git while they are being built, so they
 * describe the tree at that moment. The commands in the texts are printed for the reader and not
 * run here.
 */
#include "crew/landing/mergecall.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/fence/area.hpp"
#include "crew/git.hpp"
#include "crew/fence/marker.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;
using gitmerge::LeadDirt;
using mergeability::Blocker;
using mergeability::Owner;

namespace {

// Merges a set of lambdas into one callable by inheriting their call operators, so `std::visit`
// picks the one matching the alternative held. A visit without a generic lambda stops compiling
// when the variant gains an alternative, which forces a text to be written for it.
template <class... F>
struct overload : F... {
    using F::operator()...;
};

// Shared cap for path lists and for the commands built from them, so a listing and its restore
// command cover the same first rows. With 15 paths, 12 are printed and the tail line says 3 more.
constexpr size_t kPathRows = 12;

// `substr` clamps the length, so a hash shorter than `n` comes back whole, and an empty one stays
// empty instead of throwing.
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// The separator goes in front of each item but the first, so one item has none and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
    return out;
}

// Used by both staged-index messages, the reversible one and the one that must wait, so the reason
// for refusing reads the same in each.
constexpr std::string_view kIndexWhy =
    "This is an INDEX conflict, not a file conflict: every session in this checkout shares one git index, and `git "
    "merge` refuses while the index differs from HEAD — a merge commit would otherwise sweep someone else's staged "
    "work into its tree.";

// Each pair holds a path and the id of the blob staged for it. The text names the paths, gives one
// command to unstage them, and gives one command per blob to get the staged version back, since
// unstaging drops the index entry but not the object.
std::string staged_on_base_text(const LeadDirt::StagedOnBase& s, const fs::path& root) {
    const std::string r = shell_word(root.string());
    std::vector<std::string> paths;
    for (const auto& [p, b] : s.pairs) paths.push_back(p);
    // The trailing `--` makes git read everything after it as paths, so a file name that starts
    // with a dash is not taken for an option. Each path is quoted as a shell word because the line
    // is meant to be pasted.
    std::string restore = fmt::format("  git -C {} restore --staged --", r);
    for (size_t i = 0; i < paths.size() && i < kPathRows; ++i) restore += " " + shell_word(paths[i]);
    // The remainder goes on a line of its own, outside the command. Once the first 12 paths are
    // unstaged they no longer show up as staged, so the next check lists the ones left over.
    if (paths.size() > kPathRows)
        restore += fmt::format("\n  … and {} more — re-run `tarn feature check` after this one to get the rest",
                               paths.size() - kPathRows);
    // Capped at the same rows as the restore command, so there is a way back for exactly the paths
    // that command unstages.
    std::string recovery;
    for (size_t i = 0; i < s.pairs.size() && i < kPathRows; ++i)
        recovery += fmt::format("\n  git -C {} cat-file -p {} > {}", r, shell_word(s.pairs[i].second),
                                shell_word(s.pairs[i].first));
    return fmt::format(
        "SHARED INDEX BUSY, and the staged state CARRIES NO INFORMATION: lead tree {} has {} path(s) STAGED in the git "
        "index whose content the base already has — 0 insertions against it, and not one line absent from every "
        "resolved base ref:{}\n{}\nThis one is REVERSIBLE: the base already holds every staged line, so unstaging the "
        "index (and only the index — the files on disk stay as they are) loses nothing:\n{}\nShould a staged version "
        "be wanted back, each blob is still in the object store:{}",
        root.string(), paths.size(), path_lines(paths), kIndexWhy, restore, recovery);
}

// Keeps untracked collisions and modified tracked files under separate counts, because losing the
// first cannot be undone through git. Both sets are still gathered in `all`, so the ownership
// block at the end looks up holders for every path named.
std::string untracked_text(const Blocker::LeadUntracked& u, const fs::path& root) {
    std::string entries;
    std::vector<std::string> all;
    for (const auto& [path, holder] : u.collisions) {
        entries += "\n  " + path;
        // The holder differs from the path when the untracked thing is a directory above it. If
        // the merge would create `a/b.txt` and the whole of `a/` is untracked, the line names the
        // file and then the directory that holds it.
        if (holder != path) entries += fmt::format(" (inside the untracked directory {})", holder);
        all.push_back(path);
    }
    std::string out = fmt::format(
        "MERGE UNSAFE: lead tree {} holds {} UNTRACKED file(s) THIS MERGE WOULD CREATE:{}\ngit refuses a merge that "
        "would overwrite an untracked file, in its own words and after the merge has started. This is that refusal, "
        "made BEFORE it (#0886): nothing has been merged and nothing in either tree has changed.",
        root.string(), u.collisions.size(), entries);
    if (!u.overlap.empty()) {
        out += fmt::format("\n\n...and SEPARATELY, {} MODIFIED tracked file(s) in the same write set — a different "
                           "problem with a different fix, so they are not added to the count above:",
                           u.overlap.size());
        for (const std::string& p : u.overlap) out += "\n  " + p;
        all.insert(all.end(), u.overlap.begin(), u.overlap.end());
    }
    out += "\n\n⚠ The two halves are NOT interchangeable. An untracked file is in no commit, no index and no reflog, "
           "so `rm` and `git clean` destroy it with nothing to recover from — a modified tracked file at least has its "
           "base. Neither is yours to clear.";
    return out + whose_work_block(root, all);
}

// Beyond listing the predicted conflicts, this measures how many of those files the branch itself
// edited. That tells a conflict the child caused from one that comes from comparing against the
// wrong base.
std::string conflict_text(const Blocker::WouldConflict& w, const MergeBackInput& in) {
    const std::string& branch = in.branch;
    const std::string base = short_base(in.base_branch);
    const fs::path root = in.project_root;
    std::string conflicts, touch;
    // With no file names there is nothing to measure, so both optional parts stay empty and the
    // message keeps only its first sentences and the remedy.
    if (!w.files.empty()) {
        conflicts = fmt::format(" Conflicts in {} file(s):", w.files.size());
        for (const std::string& p : w.files) conflicts += "\n  " + p;
        const std::string ref = gitmerge::landing_rev(root, in.base_branch);
        // Diffing from the merge base leaves out what the base gained since the fork, so only the
        // branch's own changes are counted. If either git run fails, `touch` stays empty and the
        // message makes no claim about who edited what. `--end-of-options` keeps a branch name
        // with a leading dash from being read as a flag.
        if (auto mb = gitmerge::git(root, {"merge-base", "--end-of-options", ref, branch}))
            if (auto changed = gitmerge::git(root, {"diff", "--name-only", "--no-renames", "-z", "--end-of-options",
                                                    std::string(trim(*mb)), branch, "--"})) {
                // `-z` output ends each name with a NUL, so the split can yield an empty last
                // piece, which is dropped. `--no-renames` reports a rename as a delete plus an
                // add, so a conflict on the old or the new name is found in the set.
                std::set<std::string> mine;
                for (std::string& n : split(*changed, '\0'))
                    if (!n.empty()) mine.insert(std::move(n));
                // With conflicts in `a.c` and `b.c` and a branch that edited `b.c` and `d.c`, `k`
                // is 1 and the text says 1 of those 2 paths. At 0 the text points at the base ref
                // instead of the child.
                size_t k = std::ranges::count_if(w.files, [&](const std::string& p) { return mine.contains(p); });
                touch = k > 0 ? fmt::format("\n\n{} of those {} path(s) are touched by `{}`'s own commits (against `{}`).",
                                            k, w.files.size(), branch, ref)
                              : fmt::format("\n\n⚠ ZERO of those {} path(s) are touched by `{}`'s own commits (measured "
                                            "against `{}`). A conflict in files the branch never edited is a fact about "
                                            "the BASE, not about the child's work — check that `{}` is the ref the crew "
                                            "shares before asking anyone to rebase.",
                                            w.files.size(), branch, ref, ref);
            }
    }
    // The range `branch..base` counts commits the base has and the branch lacks, so it reaches 0
    // exactly when the branch contains the whole base. That is why it is the number to watch after
    // a rebase.
    return fmt::format("merging `{0}` into `{1}` WOULD conflict — predicted by `git merge-tree`, nothing was merged and "
                       "no tree was touched. `{0}` is {2} commit(s) behind `{1}`.{3}{4}\n\nThe CHILD must rebase. Watch "
                       "`git rev-list --count {5}` reaching 0; re-running the merge does not change this answer.",
                       branch, base, w.behind, conflicts, touch, shell_word(fmt::format("{}..{}", branch, base)));
}

// The digests are cut to 12 characters for display only, and nothing is compared here. The judged
// subtree and the one that would land are shown side by side so the reader can see that they are
// different objects.
std::string green_text(const Blocker::GreenCoversOnlyTheBranch& g, const MergeBackInput& in) {
    const std::string base = short_base(in.base_branch);
    return fmt::format(
        "the green on `{0}` does NOT cover the tree that would land, and nothing was merged (#0569).\n\nThe verdict "
        "recorded at {2} judged the covered subtree {3}, while `git merge-tree` says the merge would produce {4}: the "
        "suite that passed was a claim about the child's worktree, not about the merge commit. `{0}` is {5} commit(s) "
        "behind `{1}`.\n\nThis is not a red suite but the wrong tree, and no re-run can correct that.\n\nThe CHILD must "
        "rebase onto `origin/{1}` and re-gate; the digests then become the same object and this refusal clears by "
        "construction. Re-running the merge without rebasing does not change this answer.",
        in.branch, base, cut(g.tip, 12), cut(g.judged, 12), cut(g.lands, 12), g.behind);
}

// States both distances, then lets the `git cherry` outcome choose what advice may follow. A
// command that moves the local ref is offered only when the examined commits are known to be
// upstream; the other two outcomes offer only a way to look.
std::string diverged_text(const Blocker::BaseDiverged& d, const fs::path& root_path, std::string_view base_name) {
    const std::string base(base_name), root = root_path.string(), r = shell_word(root), b = shell_word(base);
    std::string out = fmt::format(
        "MERGE UNSAFE: the base ref `{0}` in {1} has DIVERGED from `origin/{0}` — local holds {2} commit(s) the remote "
        "has never seen while the remote holds {3} that local does not. NOTHING was merged, removed or reset.\n\nA "
        "merge here would build on a ref only this machine has: a plain `git push` of it would be refused, and forcing "
        "it would publish the other unpushed commits as well (#0794), so the work would reach nobody.",
        base, root, d.local, d.remote);
    // The three-dot range lists commits on either side but not both. With `--left-right`, `<`
    // marks those only on the remote ref and `>` those only on the local one. Full ref names avoid
    // a clash with a tag or branch of the same short name.
    const std::string both = fmt::format("git -C {} log --oneline --left-right refs/remotes/origin/{}...refs/heads/{}",
                                         r, base, base);
    out += std::visit(
        overload{
            [&](const CherryVouch::AllUpstream& a) {
                std::string t = fmt::format(
                    "\n\nAll {0} local-only commit(s) `git cherry` examined are ALREADY UPSTREAM by patch-id (it marks "
                    "every one of them `-`), so local `{1}` holds no work `origin/{1}` lacks and moving it on loses "
                    "nothing. Resolve with a fast-forward of the local ref:\n\n  git -C {2} fetch origin && git -C {2} "
                    "reset --keep {3}\n\n`--keep` and not `--hard`: it keeps uncommitted work and ABORTS rather than "
                    "overwriting a file that differs across the move. This checkout is shared.",
                    a.count, base, r, shell_word("origin/" + base));
                // `git cherry` skips merge commits, so its count can fall short of the local-only
                // total. With 5 local commits and 3 examined, the warning says 2 of the 5 are not
                // accounted for and prints the command that lists them. Without it, the reset
                // above would look harmless for commits nobody compared.
                if (a.count < d.local)
                    t += fmt::format("\n\n⚠ {} of the {} are NOT accounted for above: `git cherry` does not examine "
                                     "MERGE commits. A merge can carry a conflict resolution that is in neither parent "
                                     "and therefore nowhere else, so read them before you move the ref:\n  git -C {} log "
                                     "--oneline --merges refs/remotes/origin/{}..refs/heads/{}",
                                     d.local - a.count, d.local, r, base, base);
                return t;
            },
            [&](const CherryVouch::LocalOnly& l) {
                // One commit without an upstream twin is enough to withhold the reset command,
                // since moving the ref would leave that commit on no branch here. The commits are
                // listed without a cap.
                std::string t = fmt::format("\n\n⚠ {} of those {} local-only commit(s) are NOT upstream by content — "
                                            "this is a DIFFERENT problem, and a dangerous one to automate, so no command "
                                            "is offered for it:",
                                            l.commits.size(), d.local);
                for (const std::string& c : l.commits) t += "\n  " + c;
                return t + fmt::format("\nPublish or discard those first (they are on `{}` in this checkout and nowhere "
                                       "else), then the local ref can be fast-forwarded. See both sides: {}",
                                       base, both);
            },
            [&](const CherryVouch::Unknown& u) {
                // A failed comparison gets its own text and its reason, so that it cannot be
                // mistaken for a finding that everything is upstream.
                return fmt::format("\n\n⚠ WHICH of the {} local-only commit(s) are already upstream could not be "
                                   "determined ({}), so no resolution is named — an unanswered question is not evidence "
                                   "that the local ref is safe to move. See both sides: {}",
                                   d.local, u.reason, both);
            }},
        d.vouch.v);
    (void)b;
    return out + fmt::format("\n\n⚠ This tool will not move `{}` for you. Several sessions have this checkout open "
                             "with uncommitted files in it, and moving the branch under them is the shared-checkout "
                             "hazard #0281 is about. A human or a lead runs the command above.",
                             base);
}

// Stops at one character, so the root directory stays `/` instead of becoming empty. `/srv/repo//`
// becomes `/srv/repo`.
std::string trim_slash(std::string_view s) {
    while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// Each row begins with its own newline, so callers put the result straight after a colon. An empty
// list adds nothing, not even a blank line.
std::string path_lines(const std::vector<std::string>& paths) {
    std::string out;
    for (size_t i = 0; i < paths.size() && i < kPathRows; ++i) out += "\n  " + paths[i];
    if (paths.size() > kPathRows) out += fmt::format("\n  … and {} more", paths.size() - kPathRows);
    return out;
}

// Reads the crew roster once and looks every path up in it. A session holding several of the paths
// gets one line, with the reason taken from the first path that matched it, so the reasons shown
// are samples and not a full list per session.
std::string whose_work_block(const fs::path& root, const std::vector<std::string>& paths) {
    const std::vector<guard::ArmedChild> roster = guard::armed(root);
    std::vector<std::pair<std::string, std::string>> holders;
    for (const std::string& p : paths)
        for (const guard::Holder& h : guard::holders_of_path(roster, p))
            if (std::ranges::none_of(holders, [&](const auto& x) { return x.first == h.session_id; }))
                holders.emplace_back(h.session_id, h.why(p));
    std::string out = "\nWHOSE WORK THIS IS — and why the remedy is not yours:\n";
    for (const auto& [session, why] : holders) out += fmt::format("  {} — {}\n", session, why);
    // The roster covers crew children only, so an empty result means the holder is unknown, not
    // that nobody holds the paths. The text says so and names the command that can find out; the
    // warning below is added in either case.
    if (holders.empty())
        out += fmt::format("  The crew roster names no holder for these paths, so this was NOT resolved here — a "
                           "session working directly in {} is not a crew child and has no marker. Resolve it with "
                           "`tarn session whoami --all`, which reports the session and what it is touching.\n",
                           root.string());
    return out + "  ⚠ Do NOT commit, stash or reset these paths. They are another session's uncommitted work: "
                 "committing writes it under your name through the shared index (#0281), and the stash stack is shared "
                 "across every worktree on this box. The remedy belongs to the session holding them — ask it to "
                 "commit; nothing here will touch them.";
}

// The unstaging command comes only with `StagedOnBase`, where the base already holds the content.
// The plain `Index` case must not offer one, because there the index may be the only copy of the
// staged lines. `Overlap` is the case that also names holders.
std::string describe(const LeadDirt& dirt, const fs::path& root_path) {
    const std::string root = root_path.string();
    return std::visit(
        overload{
            [&](const LeadDirt::Clean&) { return fmt::format("lead tree {} is clean", root); },
            [&](const LeadDirt::Bystanders& b) {
                return fmt::format("lead tree {} has uncommitted edits this merge does not touch — left alone:{}", root,
                                   path_lines(b.paths));
            },
            [&](const LeadDirt::Overlap& o) {
                return fmt::format("MERGE UNSAFE: lead tree {} has uncommitted edits to {} file(s) THIS MERGE WOULD "
                                   "WRITE:{}\nSomeone is editing them in the shared checkout; merging would overwrite "
                                   "work in progress (git refuses this too). Wait for their commit, or ask them to "
                                   "commit these paths.",
                                   root, o.paths.size(), path_lines(o.paths)) +
                       whose_work_block(root_path, o.paths);
            },
            [&](const LeadDirt::Index& i) {
                return fmt::format("SHARED INDEX BUSY: lead tree {} has {} path(s) STAGED in the git index:{}\n{}\nThe "
                                   "staged content is NOT provably recoverable from the base — it adds lines the base "
                                   "does not have, or the comparison could not be made — so clearing the index would "
                                   "DESTROY it. Wait for the peer's `git commit`. Do NOT stash: in a shared tree that "
                                   "destroys someone else's mid-edit work.",
                                   root, i.paths.size(), path_lines(i.paths), kIndexWhy);
            },
            [&](const LeadDirt::StagedOnBase& s) { return staged_on_base_text(s, root_path); },
            [&](const LeadDirt::Unknown& u) {
                return fmt::format("lead tree {} has uncommitted changes and the set of files this merge would write "
                                   "could not be computed ({}), so whether they overlap is UNKNOWN. Refusing: "
                                   "commit/stash before merging.",
                                   root, u.why);
            }},
        dirt.v);
}

// Returns a note only when a remote-tracking and a local candidate both exist and point at
// different commits. With one of them absent there is nothing to compare, and with equal hashes
// the choice between them changes nothing.
std::optional<std::string> base_refs_note(const BaseResolution& res) {
    const BaseCandidate *remote = nullptr, *local = nullptr;
    // The pointers refer into `res.candidates`, so they are valid only as long as `res` is. If
    // there are several candidates of one kind, the last one is kept.
    for (const BaseCandidate& c : res.candidates) (c.remote_tracking ? remote : local) = &c;
    if (!remote || !local || remote->sha == local->sha) return std::nullopt;
    // The pair is read as behind first, then ahead, seen from the local ref. A pair of 4 and 1
    // prints as `4 behind / 1 ahead of it`; when git gave no counts the note still appears, with
    // words in place of the numbers.
    const std::string distance =
        res.local_vs_remote
            ? fmt::format("{} behind / {} ahead of it", res.local_vs_remote->first, res.local_vs_remote->second)
            : std::string("a distance git could not count");
    return fmt::format("⚠ BASE REFS DISAGREE — `{0}` @ {1} and `{2}` @ {3} are different commits (local is {4}). Using "
                       "`{0}`: a local base ref in a shared checkout is one a human may have been committing to by "
                       "hand, so it is not a base anything should be judged against.",
                       remote->name, remote->sha, local->name, local->sha, distance);
}

// Explains why files that `git status` lists may be absent from the remedy: they differ from the
// local HEAD but already match the resolved base. It returns an empty string when it has nothing
// to add, so callers can append it unconditionally.
std::string byte_identical_note(const fs::path& root, std::string_view base) {
    BaseResolution res = gitmerge::resolve_base(root, base);
    // Both names start as the base that was passed in, so the sentence still reads properly when
    // no candidate of one kind was found.
    std::string resolved(base), local(base);
    bool have_remote = false;
    for (const BaseCandidate& c : res.candidates) {
        // The first remote-tracking candidate wins and later ones are ignored. It becomes the ref
        // that dirty files are compared against, ahead of the local one.
        if (c.remote_tracking && !have_remote) {
            resolved = c.name;
            have_remote = true;
        } else if (!c.remote_tracking) {
            local = c.name;
        }
    }
    // `-uno` leaves untracked files out, since they have their own blocker and text. A failed
    // status drops the note but not the message it would have been appended to.
    auto status = gitmerge::git(root, {"status", "--porcelain", "-uno", "-z"});
    if (!status) return "";
    auto rel = gitmerge::relevant_dirt(root, resolved, porcelain_z_entries(*status));
    if (rel.dropped == 0) return "";
    // With 2 paths kept and 5 dropped, the text says 2 hold uncommitted work and 5 more match the
    // resolved ref, and that those 5 need no commit or stash.
    std::string out = fmt::format("\n\n⚠ {} path(s) hold uncommitted work; {} more differ only from `{}` and are "
                                  "byte-identical to `{}`. Those {} are named in no remedy above: there is nothing "
                                  "there to commit or stash.",
                                  rel.kept_count, rel.dropped, local, resolved, rel.dropped);
    if (auto note = base_refs_note(res)) out += "\n" + *note;
    return out;
}

// Short cases are worded in place and long ones go to their helpers. Text that names the base uses
// its short form, while helpers that run git take the base from the input and resolve it
// themselves.
std::string describe(const Blocker& blocker, const MergeBackInput& in) {
    const fs::path root = in.project_root;
    const std::string base = short_base(in.base_branch);
    return std::visit(
        overload{
            [&](const Blocker::ProjectRootMissing& b) { return fmt::format("project root not found: {}", b.root); },
            [&](const Blocker::NotAWorktree& b) { return fmt::format("not a git worktree: {} ({})", b.path, b.why); },
            [&](const Blocker::ChildDirty& b) {
                return "feature worktree has uncommitted changes — commit (or run `feature done`) first:\n" + b.status;
            },
            [&](const Blocker::LeadNotOnBase& b) {
                return fmt::format("lead tree {} is on '{}', not base '{}'. Check out {} there first.", in.project_root,
                                   b.current, base, base);
            },
            [&](const Blocker::LeadBusy& b) {
                // An operation known to be this program's own is checked first, because telling
                // the reader to retry once it concludes would have them wait for a session that
                // does not exist.
                if (b.ours)
                    return fmt::format("lead tree {} holds {}. It is this program's own, not another session's, so "
                                       "nothing here waits for it to conclude.",
                                       in.project_root, *b.ours);
                return fmt::format("lead tree {} already has {} in progress — another session is mid-operation in this "
                                   "shared checkout. Refusing rather than touching it; retry once it concludes.",
                                   in.project_root, b.op);
            },
            [&](const Blocker::ChildBusy& b) {
                // `b.op` is printed both as a description and as the git subcommand in the
                // suggested `--continue`, so it has to be a word git accepts there, such as
                // `rebase`.
                return fmt::format(
                    "the child's worktree {0} is mid-{1}. Its HEAD is DETACHED, so the usual counts read `+0 ahead` even "
                    "though work is at stake — and removing the worktree now would destroy the resolution in progress, "
                    "which lives in no commit and on no branch.\nThe child must finish it: `git -C {2} {1} --continue`, "
                    "or `--abort` to give up.\nDo NOT commit the tree as-is — mid-{1} that writes a half-resolved state "
                    "onto a detached HEAD.",
                    in.worktree_path, b.op, shell_word(in.worktree_path));
            },
            [&](const Blocker::LeadDirty& b) {
                return describe(b.dirt, root) + byte_identical_note(root, in.base_branch);
            },
            [&](const Blocker::LeadUntracked& b) { return untracked_text(b, root); },
            [&](const Blocker::WouldConflict& b) { return conflict_text(b, in); },
            [&](const Blocker::GreenCoversOnlyTheBranch& b) { return green_text(b, in); },
            [&](const Blocker::BaseDiverged& b) { return diverged_text(b, root, base); }},
        blocker.v);
}

// Suggests whom to ask about the dirty paths without claiming to know who edited them. Candidates
// are sessions whose reported directory equals the root after trailing slashes are trimmed. That
// is a plain text comparison, so the same directory reached through a symlink does not match. Ids
// in `leave_out` are skipped.
std::vector<std::string> lead_dirty_suspects(const fs::path& root, const std::vector<std::string>& paths,
                                             const std::vector<SessionHere>& sessions,
                                             const std::vector<std::string>& leave_out) {
    // No dirty paths means nobody to ask, so the result is empty and not the CANNOT TELL line,
    // which is kept for paths without a candidate.
    if (paths.empty()) return {};
    const std::string want = trim_slash(root.string());
    // Holds pointers into the caller's `sessions`, which stays untouched for the whole call, so
    // they remain valid until the lines are built.
    std::vector<const SessionHere*> candidates;
    for (const SessionHere& s : sessions)
        if (!s.dir.empty() && trim_slash(s.dir) == want && std::ranges::find(leave_out, s.id) == leave_out.end())
            candidates.push_back(&s);
    if (candidates.empty())
        return {"Which session owns these edits: CANNOT TELL — no other live session reports this checkout as its "
                "working directory. (git does not attribute uncommitted work, and the session registry's directory can "
                "lag.) Nobody here is waiting to be asked; the paths have to be committed by whoever holds them."};
    const size_t n = candidates.size();
    std::vector<std::string> out{fmt::format("Sessions that report this checkout as their working directory ({} — "
                                             "CANDIDATES, not attribution; git cannot say who edited an uncommitted "
                                             "file):",
                                             n)};
    for (size_t i = 0; i < n && i < SUSPECT_ROWS; ++i) {
        const SessionHere& s = *candidates[i];
        out.push_back(fmt::format("  {} ({}, {})", s.id, s.name,
                                  readiness::activity_word(s.activity, s.idle_ms, std::nullopt)));
    }
    if (n > SUSPECT_ROWS) out.push_back(fmt::format("  … and {} more", n - SUSPECT_ROWS));
    // Quoted as one shell word: the paths are other people's file names and must never run.
    const std::string ask = shell_single_quote(fmt::format(
        "commit or stash your edits to {} in {} — a crew merge-back is blocked on them", joined(paths, ", "),
        root.string()));
    // The command carries a real session id only when there is exactly one candidate. With
    // several, a placeholder is left in, so that pasting it cannot send the request to a guessed
    // session.
    if (n == 1) {
        out.push_back("  One candidate, so this one CAN be aimed:");
        out.push_back(fmt::format("    tarn session send {} {}", shell_word(candidates[0]->id), ask));
    } else {
        // At most one candidate holds a given file, so a message to all of them wastes at least `n
        // - 1` turns: with 3 candidates, the text says 2.
        out.push_back(fmt::format("  NOT aimed for you: {} candidates, and git cannot say which holds the edits — "
                                  "sending to all of them would spend {} peers' turns on files at most one of them "
                                  "owns. Pick the one you recognise, then run:",
                                  n, n - 1));
        out.push_back(fmt::format("    tarn session send <session-id> {}", ask));
    }
    return out;
}

std::string_view MergeCall::verdict() const {
    // Indexed by the position of the alternative in the variant, so these names must stay in the
    // order in which the alternatives are declared. Reordering one without the other would print
    // the wrong verdict and still compile.
    static constexpr std::string_view kNames[] = {"MERGE NOW", "NOT YET", "CANNOT TELL"};
    return kNames[v.index()];
}

// The opening words repeat those in `verdict`, so a change to one has to be made in both. A merge
// that is ready but would still be refused says so in the same sentence and names `--force`, so
// the reader does not run the plain command and meet a surprise.
std::string MergeCall::line() const {
    return std::visit(
        overload{[](const MergeNow& m) {
                     if (!m.still_refuses) return fmt::format("MERGE NOW — {}", m.why);
                     return fmt::format("MERGE NOW — {}. `tarn feature merge` will still refuse ({}), so this one needs "
                                        "`--force`, which records the override on the child's issue",
                                        m.why, *m.still_refuses);
                 },
                 [](const NotYet& n) { return fmt::format("NOT YET — {} ({}'s move)", n.why, mergeability::as_str(n.owner)); },
                 [](const CannotTell& c) {
                     return fmt::format("CANNOT TELL — nothing establishes this either way: {}. This is NOT a refusal "
                                        "and NOT a red; it is an absent reading, and the thing to do is read it",
                                        joined(c.unknowns, "; "));
                 }},
        v);
}

namespace {

// How much a refusal proves. `Firm` is a known reason to wait, `Absent` is a question nobody could
// answer, and `Override` is a missing formality that `--force` can pass. `decide` looks for them
// in that order.
enum class Sort { Firm, Absent, Override };
struct Reading {
    Sort sort;
    std::string sentence;
};

// Splits a missing green into evidence against the tip and lack of evidence. A red, a green on
// another commit and a disowned run are firm, because a gate did say something. A green without a
// commit, an unreadable ledger and no verdict at all are absent, because they leave the tip's
// state unknown.
Reading unverified_reading(const readiness::GateEvidence& g) {
    using G = readiness::GateEvidence;
    return std::visit(
        overload{
            [](const G::GreenOnOtherSha& e) {
                return Reading{Sort::Firm, fmt::format("the gate's green is on {}, but {} would be merged — it never "
                                                       "saw this tree",
                                                       cut(e.gate_sha, 8), cut(e.tip, 8))};
            },
            [](const G::VoidedByTreeMove& e) {
                return Reading{Sort::Firm, fmt::format("the gate DISOWNED its run on {} — the tree moved under it, so "
                                                       "it judged a tree that no longer exists; re-run on a tree nobody "
                                                       "is editing",
                                                       cut(e.sha, 8))};
            },
            [](const G::Red& e) {
                // A red without recorded test names still counts as a red, so the gap is put into
                // words instead of leaving an empty list after `failed:`.
                std::string failed = e.failed.empty() ? std::string("no test names were recorded with it")
                                                      : "failed: " + joined(e.failed, ", ");
                return Reading{Sort::Firm, fmt::format("gate `{}` reported a RED on {} — {}", e.oracle, cut(e.sha, 8), failed)};
            },
            [](const G::GreenShaUnknown& e) {
                return Reading{Sort::Absent, fmt::format("gate `{}` recorded a green but not WHICH commit it judged, so "
                                                         "it cannot be tied to what would land",
                                                         e.oracle)};
            },
            [](const G::Unreadable& e) {
                return Reading{Sort::Absent, fmt::format("the gate ledger for this tip could not be read ({}), so "
                                                         "whether a gate ran is not known — read it before treating "
                                                         "this child as ungated",
                                                         e.why)};
            },
            [](const G::None&) {
                return Reading{Sort::Absent, "no gate verdict could be tied to this tip — nothing anywhere says this "
                                             "code was checked, which is different from a check that failed and from "
                                             "a ledger that could not be read; both of those say so in their own words"};
            },
            [](const auto&) {  // green on the tip or by transfer, yet refused as unverified
                return Reading{Sort::Absent, "a vouching gate arrived on the non-vouching refusal — the two disagree, "
                                             "so neither is being read as evidence"};
            }},
        g.v);
}

// Gives each refusal kind its weight and its sentence. The neighbouring kinds `StillEditing` and
// `LivenessUnknown` rest on the same recent write; what sets them apart is whether the child is
// known to be alive, which makes the first firm and the second absent.
Reading reading_of(const readiness::Refusal& r) {
    using K = readiness::Refusal::Kind;
    switch (r.kind) {
        case K::AgentWorking:
            return {Sort::Firm, "the daemon says this child's agent is WORKING — merging would delete the worktree out "
                                "from under it"};
        case K::StillEditing:
            // Integer division rounds down to whole seconds, so an age of 4999 ms prints as 4s and
            // one under a second as 0s.
            return {Sort::Firm, fmt::format("the child is alive and wrote a tracked file {}s ago", r.age_ms / 1000)};
        case K::LivenessUnknown:
            return {Sort::Absent, fmt::format("a tracked file was written {}s ago and nothing could say whether the "
                                              "agent is alive, so the writes are unattributed",
                                              r.age_ms / 1000)};
        case K::WorktreeUnreadable:
            return {Sort::Absent, fmt::format("git could not answer for the worktree ({})", r.why)};
        case K::Unverified: return unverified_reading(r.gate);
        case K::NotSaidDone:
            // Every done state ends up as `Override`, and only the sentence changes. A report that
            // exists and a ledger that could not be read are told apart from a child that never
            // reported, so the child is not blamed for a record it did make or one nobody could
            // open.
            if (std::holds_alternative<DoneState::Reported>(r.done.v))
                return {Sort::Override, "a done report exists but was not counted as one"};
            if (auto* u = std::get_if<DoneState::Unreadable>(&r.done.v))
                return {Sort::Override, fmt::format("the done ledger could not be read ({}), so the record cannot be "
                                                    "shown",
                                                    u->why)};
            return {Sort::Override, "the child never recorded `tarn feature done`"};
    }
    // Reached only for a kind that no case handles. It counts as absent, so an unknown refusal can
    // end in CANNOT TELL but not in MERGE NOW.
    return {Sort::Absent, "an unknown refusal"};
}

}  // namespace

// The order of the checks is the rule here: blocker, firm refusals, absent readings, then the gate
// evidence. A never-reported done plus unknown liveness gives CANNOT TELL with the liveness
// sentence; add a child seen editing and the answer becomes NOT YET.
MergeCall decide(const std::optional<Blocker>& blocker, const std::vector<readiness::Refusal>& refusals,
                 const readiness::GateEvidence& gate, bool will_gate) {
    // A blocker outranks the refusals because the merge cannot go through whatever the gate says.
    // It also brings its own owner, while firm refusals below are put down to the child.
    if (blocker) return {MergeCall::NotYet{std::string(blocker->kind()), blocker->owner()}};
    std::vector<Reading> readings;
    for (const readiness::Refusal& r : refusals) readings.push_back(reading_of(r));
    // The first firm reading in the order the refusals were given supplies the whole reason; later
    // ones are not mentioned.
    for (const Reading& r : readings)
        if (r.sort == Sort::Firm) return {MergeCall::NotYet{r.sentence, Owner::Child}};
    // Unlike firm readings, all the absent ones are collected, since each is a separate thing to
    // go and read before the question can be settled.
    std::vector<std::string> absent;
    for (const Reading& r : readings)
        if (r.sort == Sort::Absent) absent.push_back(r.sentence);
    if (!absent.empty()) return {MergeCall::CannotTell{std::move(absent)}};
    // From here on only `Override` readings can remain. They do not change the verdict; the first
    // one travels with MERGE NOW to explain why the plain merge command will still refuse.
    std::optional<std::string> still;
    for (const Reading& r : readings)
        if (r.sort == Sort::Override) {
            still = r.sentence;
            break;
        }
    if (auto* g = std::get_if<readiness::GateEvidence::GreenOnTip>(&gate.v)) {
        // Inconclusive tests do not turn the green into a refusal, but they are counted in the
        // reason, so the reader knows that part of the suite asserted nothing.
        std::string why = g->inconclusive == 0
                              ? fmt::format("gate `{}` reported GREEN on {}, the commit this would merge", g->oracle,
                                            cut(g->sha, 8))
                              : fmt::format("gate `{}` reported green on {}, the commit this would merge — BUT {} "
                                            "test(s) INCONCLUSIVE, whose assertions did not run",
                                            g->oracle, cut(g->sha, 8), g->inconclusive);
        return {MergeCall::MergeNow{std::move(why), std::move(still)}};
    }
    // Without a green on the tip, the answer depends on whether the merge will run a gate of its
    // own. If it will not, nothing would ever check the code, so the evidence line is returned as
    // the open question even though no refusal was raised.
    if (!will_gate) return {MergeCall::CannotTell{{readiness::readiness_gate_line(gate)}}};
    return {MergeCall::MergeNow{"nothing blocks, and `feature merge` runs its own gate on the merged tree",
                                std::move(still)}};
}

}  // namespace tarn::crew
