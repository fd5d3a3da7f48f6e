/*
 * Turns a base name into the refs that exist, measures the local branch against its
 * remote-tracking twin, and moves the local one forward when that is possible. Control runs from
 * refresh_shared_base into refresh_quietly, which fetches, resolves the base, lets resync classify
 * the gap, and then merges or returns a reason. The comparison has to follow the fetch, and the
 * merge has to follow the refusals, because nothing here undoes a moved branch. Outcomes travel as
 * variants, so a refusal is an ordinary value that refresh_report turns into text.
 */
#include "crew/spawn/base.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/landing/mergemark.hpp"
#include "crew/members/gitask.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Lets a caller give the base either way: `origin/main` and `main` both become `main`, the form
// the refspec and the `{0}..origin/{0}` range are built from. One prefix is removed at most.
std::string short_name(std::string_view base) {
    if (base.starts_with("origin/")) base.remove_prefix(7);
    return std::string(base);
}

// The NUL-separated pieces of `text` that are not empty.
std::vector<std::string_view> nul_pieces(std::string_view text) {
    // The pieces are views into `text`, so the git output they come from must outlive them. Input
    // `a\0\0b` gives `a` and `b`; a last piece without a closing NUL is kept as well.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t z = text.find('\0');
        std::string_view piece = text.substr(0, z);
        if (!piece.empty()) out.push_back(piece);
        if (z == std::string_view::npos) break;
        text.remove_prefix(z + 1);
    }
    return out;
}

// Keeps a multi-line git error from breaking up the sentence it is put into. Without a line break
// find gives npos and the whole trimmed text is returned.
std::string first_line(std::string_view s) {
    s = trim(s);
    return std::string(s.substr(0, s.find('\n')));
}

BaseRefresh not_refreshed(std::string why) { return {BaseRefresh::NotRefreshed{std::move(why)}}; }

}  // namespace

// `main` gives `origin/main` then `main`, while `origin/main` gives itself alone and so never gets
// a local candidate. The order matters: resolve_base_now takes the first name as the
// remote-tracking one until git says otherwise.
std::vector<std::string> base_candidate_names(std::string_view base) {
    if (base.starts_with("origin/")) return {std::string(base)};
    return {fmt::format("origin/{}", base), std::string(base)};
}

// Holds the names that resolved in `dir`, not those that were tried, so it is empty when the base
// is unknown there.
std::vector<std::string> base_ref_names(const fs::path& dir, std::string_view base) {
    std::vector<std::string> out;
    for (const BaseCandidate& c : gitmerge::resolve_base(dir, base).candidates) out.push_back(c.name);
    return out;
}

// Puts the whole resolution into one sentence. With both refs present it reads like `origin/main @
// abc (remote-tracking) + main @ def (local, 2 behind / 0 ahead of origin)`. A local ref without
// counts is called plain `local`, so an unmeasured distance is not passed off as level.
std::string BaseResolution::describe() const {
    if (candidates.empty())
        return fmt::format("base `{0}` UNRESOLVED — neither `origin/{0}` nor `{0}` exists in this repo, so nothing was "
                           "compared",
                           base);
    std::vector<std::string> parts;
    for (const BaseCandidate& c : candidates) {
        std::string kind = "remote-tracking";
        if (!c.remote_tracking) {
            if (!local_vs_remote) kind = "local";
            else if (local_vs_remote->first == 0 && local_vs_remote->second == 0) kind = "local, level with origin";
            else
                kind = fmt::format("local, {} behind / {} ahead of origin", local_vs_remote->first,
                                   local_vs_remote->second);
        }
        parts.push_back(fmt::format("{} @ {} ({})", c.name, c.sha, kind));
    }
    // A lone candidate means that no comparison took place, and the suffix says which side was
    // absent.
    std::string suffix;
    if (candidates.size() == 1)
        suffix = candidates[0].remote_tracking
                     ? fmt::format(" — no local `{}` in this repo", base)
                     : fmt::format(" — no remote-tracking `origin/{}` in this repo, so staleness was not checked", base);
    return fmt::format("base `{}` = {}{}", base, fmt::join(parts, " + "), suffix);
}

// Reads `git status --porcelain -z`, where each entry is two status letters, a space and the path.
// The output must come from the -z form: the line-based form quotes unusual paths and writes
// renames differently.
std::vector<StatusEntry> porcelain_z_entries(std::string_view out) {
    std::vector<StatusEntry> entries;
    auto pieces = nul_pieces(out);
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string_view p = pieces[i];
        // The shortest possible entry is four bytes, such as `M  a`; anything shorter has no path
        // to take at offset 3.
        if (p.size() < 4) continue;
        const char x = p[0], y = p[1];
        const bool staged = x != ' ' && x != '?' && x != '!';
        entries.push_back({std::string(p.substr(3)), staged});
        // With -z a rename or copy is followed by its source path as a piece of its own. `R
        // new\0old\0` therefore yields both `new` and `old`, staged alike. Advancing `i` here
        // keeps `old` from being parsed as a status entry on the next round.
        if ((x == 'R' || x == 'C' || y == 'R' || y == 'C') && i + 1 < pieces.size())
            entries.push_back({std::string(pieces[++i]), staged});
    }
    return entries;
}

// Exactly 8 paths print without a tail; 10 print 8 lines and `… and 2 more`. An empty list gives
// an empty string.
std::string path_list_block(const std::vector<std::string>& paths) {
    std::string out;
    for (size_t i = 0; i < paths.size() && i < 8; ++i) out += fmt::format("\n       {}", paths[i]);
    if (paths.size() > 8) out += fmt::format("\n       … and {} more", paths.size() - 8);
    return out;
}

namespace gitmerge {

namespace {

// Tries the candidate names in order and keeps those that lead to a commit. `refs` runs parallel
// to `names`, one entry for each index, whether it came from the listing or was default-made.
BaseResolution resolve_base_now(const fs::path& dir, std::string_view base, bool listed) {
    BaseResolution res{std::string(base), {}, std::nullopt};
    std::vector<std::string> full_names;
    const auto names = base_candidate_names(base);
    // Inside a command that asks once, one ref listing stands for the rev-parse runs it can answer.
    const auto refs = listed ? gitask::listed_refs(dir, names) : std::vector<gitask::ListedRef>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool hint = i == 0;  // the remote-tracking name comes first
        std::string sha;
        std::optional<std::string> full;
        // A name the listing reports missing is settled without a git run, and a found one brings
        // its sha and full name along. Any other kind falls through to rev-parse.
        if (refs[i].kind == gitask::ListedRef::Kind::Missing) continue;
        if (refs[i].kind == gitask::ListedRef::Kind::Found) {
            sha = refs[i].sha;
            full = refs[i].full;
        } else {
            // The `^{commit}` suffix makes git peel a tag to its commit and fail for a name that
            // leads to anything else, such as a blob. `--end-of-options` keeps a name with a
            // leading dash from being read as a flag.
            auto asked = git(dir, {"rev-parse", "--verify", "--quiet", "--short", "--end-of-options",
                                   fmt::format("{}^{{commit}}", name)});
            if (!asked || trim(*asked).empty()) continue;
            sha = std::string(trim(*asked));
            // The full name decides below whether the ref is local or remote-tracking. When git
            // prints none, the two usual namespaces are probed by hand; if neither resolves, as
            // for a raw commit id, `full` stays unset and the candidate can be neither
            // deduplicated nor reclassified.
            if (auto f = git(dir, {"rev-parse", "--verify", "--quiet", "--symbolic-full-name", "--end-of-options", name});
                f && !trim(*f).empty())
                full = std::string(trim(*f));
            else
                for (const std::string& ref : {fmt::format("refs/heads/{}", name), fmt::format("refs/remotes/{}", name)})
                    if (commit_resolves(dir, ref)) {
                        full = ref;
                        break;
                    }
        }
        // The position in the list is only a first guess. The namespace of the full ref overrides
        // it, so a local branch literally named `origin/x` counts as local; a tag keeps the guess.
        bool remote = hint;
        if (full) {
            // Two spellings of one ref are listed once.
            if (std::ranges::find(full_names, *full) != full_names.end()) continue;
            full_names.push_back(*full);
            if (full->starts_with("refs/remotes/")) remote = true;
            else if (full->starts_with("refs/heads/")) remote = false;
        }
        res.candidates.push_back({name, std::move(sha), remote});
    }
    // Two candidates mean that both `origin/<base>` and `<base>` resolved. With origin on the
    // left, the left count is what the local branch lacks and the right count is what it has on
    // its own, which gives (behind, ahead).
    if (res.candidates.size() == 2) res.local_vs_remote = left_right_counts(dir, fmt::format("origin/{}", base), base);
    return res;
}

}  // namespace

// Without a current GitAsk each name is put to git directly; with one, the resolution goes through
// it and may use the ref listing. The callback holds `dir` and `base` by reference, so it is valid
// only while this call runs.
BaseResolution resolve_base(const fs::path& dir, std::string_view base) {
    GitAsk* ask = GitAsk::current();
    if (!ask) return resolve_base_now(dir, base, false);
    return ask->base(dir, base, [&] { return resolve_base_now(dir, base, true); });
}

// The fallback is returned even when nothing resolved, so a caller must still expect git to reject
// the name.
std::string landing_rev(const fs::path& dir, std::string_view base) {
    for (const BaseCandidate& c : resolve_base(dir, base).candidates)
        if (c.remote_tracking) return c.name;
    return std::string(base);
}

// Predicts, without changing anything, whether a fast-forward can apply. `base` must be the short
// name, since the range is built as `main..origin/main`. Counts of (0, 5) give NotBehind, (3, 2)
// gives Diverged with 2, and (3, 0) goes on to compare files. Absent counts also give NotBehind,
// as there is no gap to close.
ResyncVerdict resync(const fs::path& dir, std::string_view base,
                     std::optional<std::pair<uint32_t, uint32_t>> local_vs_remote) {
    if (!local_vs_remote || local_vs_remote->first == 0) return {ResyncVerdict::NotBehind{}};
    if (local_vs_remote->second > 0) return {ResyncVerdict::Diverged{local_vs_remote->second}};
    // `-uno` leaves untracked files out, so the overlap covers changes to tracked paths only.
    auto status = git(dir, {"status", "--porcelain", "-uno", "-z"});
    if (!status)
        return {ResyncVerdict::Unknown{fmt::format("lead tree status failed: {}", trim(status.error().message))}};
    const std::string range = fmt::format("{0}..origin/{0}", base);
    // `--no-renames` makes a moved file appear as a deletion plus an addition. Both its old and
    // new path are then among the incoming ones, and an uncommitted edit under either name is
    // noticed.
    auto diff = git(dir, {"diff", "--name-only", "--no-renames", "-z", "--end-of-options", range});
    if (!diff)
        return {ResyncVerdict::Unknown{fmt::format("could not read `{}`: {}", range, trim(diff.error().message))}};
    // These views point into `*diff`, which has to stay alive until the comparison is done.
    auto incoming = nul_pieces(*diff);
    std::vector<std::string> overlap;
    for (const StatusEntry& e : porcelain_z_entries(*status))
        if (std::ranges::find(incoming, std::string_view(e.path)) != incoming.end()) overlap.push_back(e.path);
    // The number counts paths, so one renamed file adds two. With incoming `a`, `b` and a local
    // edit to `c` the verdict is Applies with 2; a local edit to `b` makes it Blocked with `b`.
    if (overlap.empty()) return {ResyncVerdict::Applies{static_cast<uint32_t>(incoming.size())}};
    return {ResyncVerdict::Blocked{std::move(overlap)}};
}

}  // namespace gitmerge

namespace {

// Does the work of refresh_shared_base without printing. Every path before the merge leaves the
// local branch where it was, though the fetch may already have moved `origin/<name>`.
BaseRefresh refresh_quietly(const fs::path& root, std::string_view base) {
    const std::string name = short_name(base);
    // The name is checked before it is built into a refspec, where a colon or a wildcard would
    // change which refs are written.
    if (auto ok = usable_ref_name("base", name); !ok) return not_refreshed(ok.error().message);
    // Bounded like every other fetch: a dead remote must not hang the merge behind it.
    auto fetched = git_bounded(root,
                               {"fetch", "--quiet", "--no-tags", "--end-of-options", "origin",
                                fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", name)},
                               kRefreshFetchSecs);
    if (!fetched)
        return not_refreshed(fmt::format("the fetch failed ({}), so `origin/{}` is only as fresh as the last one",
                                         trim(fetched.error().message), name));
    // This must come after the fetch, as the counts are only as fresh as `origin/<name>`. Being
    // level or merely ahead ends here as Untouched.
    auto verdict = gitmerge::resync(root, name, gitmerge::resolve_base(root, name).local_vs_remote);
    if (std::holds_alternative<ResyncVerdict::NotBehind>(verdict.v)) return {BaseRefresh::Untouched{}};
    // resync reports overlapping paths only, so the index is read here to find everything staged.
    // A failed read refuses whatever the verdict was.
    auto index = gitmerge::git(root, {"status", "--porcelain", "-uno", "-z"});
    if (!index)
        return not_refreshed(fmt::format("the shared checkout's index could not be read ({}), so nothing was moved",
                                         trim(index.error().message)));
    std::vector<std::string> staged;
    for (const StatusEntry& e : porcelain_z_entries(*index))
        if (e.staged) staged.push_back(e.path);
    // std::unique drops neighbouring duplicates only, hence the sort. A path can occur twice, for
    // instance as the source of one rename and as an entry of its own, and the message gives their
    // number.
    std::ranges::sort(staged);
    staged.erase(std::unique(staged.begin(), staged.end()), staged.end());

    uint32_t files = 0;
    // Applies is the one verdict that continues past this chain; NotBehind has returned already
    // and the other three return below.
    if (auto* a = std::get_if<ResyncVerdict::Applies>(&verdict.v)) {
        // This is asked before the general check for an operation in progress, so its more
        // specific message wins when both hold.
        if (auto own = mergemark::own_leftover(root))
            return not_refreshed(fmt::format("the shared checkout holds {}. Nothing was moved.", *own));
        if (auto op = in_progress_operation(root))
            return not_refreshed(fmt::format("{} is already in progress in the shared checkout — a peer is "
                                             "mid-operation. Nothing was moved, and nothing here will abort somebody "
                                             "else's.",
                                             *op));
        // An overlap with the incoming files would have given Blocked, so this catches staged
        // paths the fast-forward does not touch, which git would let pass.
        if (!staged.empty())
            return not_refreshed(fmt::format(
                "{} path(s) are STAGED in the shared index:{}\n   A fast-forward moves HEAD under that index, so "
                "content staged against the old HEAD would quietly come to mean something else (#0281) — and "
                "`--ff-only`, unlike `merge --no-ff`, will go straight over it. It clears when the peer commits or "
                "runs `git restore --staged`.",
                staged.size(), path_list_block(staged)));
        files = a->files;
    } else if (auto* d = std::get_if<ResyncVerdict::Diverged>(&verdict.v)) {
        return not_refreshed(fmt::format(
            "local `{0}` carries {1} commit(s) `origin/{0}` does not — somebody committed to the shared local `{0}` "
            "without pushing, so `--ff-only` cannot apply AT ALL, however clean the tree is. Those commits must be "
            "pushed (or dropped) first; this is NOT a dirty-tree problem and waiting will not clear it.",
            name, d->ahead));
    } else if (auto* b = std::get_if<ResyncVerdict::Blocked>(&verdict.v)) {
        return not_refreshed(fmt::format(
            "{} uncommitted file(s) are among the ones the fast-forward must overwrite, so git would refuse it:{}\n   "
            "It clears when those paths are COMMITTED. Do NOT wait it out: the incoming commits touch these same "
            "files, so every further push makes the fast-forward LESS likely to apply, not more.",
            b->paths.size(), path_list_block(b->paths)));
    } else if (auto* u = std::get_if<ResyncVerdict::Unknown>(&verdict.v)) {
        return not_refreshed(fmt::format("whether the fast-forward can apply is UNKNOWN ({}). An unanswered question "
                                         "is not a green light, so nothing was moved.",
                                         u->why));
    }
    // `git merge` moves whichever branch HEAD is on, so HEAD has to be on `name` itself. On a
    // detached HEAD symbolic-ref fails, and that refuses too.
    auto head = gitmerge::git(root, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (!head || trim(*head) != name)
        return not_refreshed(fmt::format("`{}` is not the branch checked out in {}, so there is no `--ff-only` to run "
                                         "there. Nothing was moved — this tool advances the branch the merge lands on "
                                         "and no other ref.",
                                         name, root.string()));
    const std::string remote = fmt::format("origin/{}", name);
    // Both ids are read before the merge; afterwards `name` would already resolve to the new
    // commit and `from` would equal `to`.
    std::string from = sha_short(root, name), to = sha_short(root, remote);
    // Other sessions can change the checkout after the checks above, so git's own refusal is still
    // handled as an ordinary outcome.
    auto merged = gitmerge::git(root, {"merge", "--ff-only", "--end-of-options", remote});
    if (!merged)
        return not_refreshed(
            fmt::format("git refused the fast-forward ({}) — nothing was moved", first_line(merged.error().message)));
    return {BaseRefresh::FastForwarded{name, std::move(from), std::move(to), files}};
}

}  // namespace

std::string refresh_report(const BaseRefresh& r) {
    if (auto* f = std::get_if<BaseRefresh::FastForwarded>(&r.v))
        return fmt::format("base `{}` fast-forwarded: {} -> {} ({} file(s)).\n   It was behind because `{}` in the "
                           "shared checkout is ONE ref every session here shares and nobody owns (#1067). Nothing else "
                           "was touched.\n",
                           f->base, f->from, f->to, f->files, f->base);
    if (auto* n = std::get_if<BaseRefresh::NotRefreshed>(&r.v))
        return fmt::format("⚠ could not refresh the shared local base — {}\n   This is a fact about the SHARED "
                           "CHECKOUT, not about the child below: the same cause stands for EVERY child's merge on this "
                           "box until it clears (#1067). Whether it also BLOCKS them depends on whether the landing "
                           "needs that ref — one built out of tree on `origin/<base>` does not, and says so below "
                           "(#1269).\n",
                           n->why);
    return {};
}

// The report goes to standard error, which leaves standard output to the command's own result. For
// Untouched the report is empty and nothing is written.
BaseRefresh refresh_shared_base(const fs::path& root, std::string_view base) {
    BaseRefresh r = refresh_quietly(root, base);
    std::string report = refresh_report(r);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return r;
}

}  // namespace tarn::crew
