/*
 * Works out which directories count as this repository's worktrees, removes one of them if it
 * passes a fixed series of checks, and words the outcome. Scope::discover takes a snapshot of
 * git's worktree list and the parent directories; remove_worktree_dir tests a path against it,
 * asks git again just before the end, and returns either a Reaped or a typed refusal that
 * ReapRefusal::text turns into a message. The order of those checks matters, since later ones rely
 * on what earlier ones ruled out. Orphaned build caches follow a separate path, from
 * reclaim_orphaned_caches to reclaim_notice.
 */
#include "crew/reap/scope.hpp"

#include "crew/reap/caches.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/reap/caches.hpp"

namespace tarn::crew::reap {

namespace fs = std::filesystem;

namespace {

// The path is shell-quoted because it is the argument of a command the reader is told to run.
// store_lines_plain prints it raw, as its lines hold no command.
std::string store_lines_importable(const std::vector<TranscriptStore>& stores) {
    std::string out;
    for (const auto& s : stores)
        out += fmt::format("\n    {}  {}  {} file(s)\n      tarn session import {}", s.name, human_size(s.bytes),
                           s.files, shell_word(s.path.string()));
    return out;
}

std::string store_lines_plain(const std::vector<TranscriptStore>& stores) {
    std::string out;
    for (const auto& s : stores)
        out += fmt::format("\n    {}  {}  {} file(s)  {}", s.name, human_size(s.bytes), s.files, s.path.string());
    return out;
}

// An absent count means the number is unknown, not zero, so the sentence then gives no figure.
std::string count_sentence(const std::optional<uint32_t>& ahead) {
    if (!ahead) return "Its commits are not on the remote base.";
    if (*ahead == 1) return "1 commit is not on the remote base.";
    return fmt::format("{} commits are not on the remote base.", *ahead);
}

std::string active_notes(const refuse::Active& a) {
    std::string out;
    // When the gate question went unanswered, the notes stop here. The text below claims that both
    // registries were asked and named nobody, which would be untrue in this case.
    if (a.gate_unknown) {
        out += fmt::format("   ⚠ and whether a gate is running here is UNKNOWN: {}. An unanswered question is not "
                           "evidence either way, so this refuses.\n",
                           *a.gate_unknown);
        return out;
    }
    out += "   ⚠ NOTHING CLAIMS THIS TREE: both registries were asked and no gate — RUNNING or QUEUED — and no live "
           "session names it. (A holder would have been refused as IN USE instead, so reaching this line means the "
           "answer was `nobody`.)\n";
    // The caveat is tied to this one file name, because the age of any other newest file does
    // reflect a recent write.
    if (a.file.filename() == ".rustc_info.json")
        out += "   ⚠ AND THE MTIME ABOVE IS WEAK EVIDENCE: cargo writes that file ONCE, AT STARTUP, so it dates the last "
               "build that STARTED — a build that started an hour ago and finished 58 minutes ago looks identical to "
               "one still linking.\n";
    out += "   So this refusal rests on the mtime alone. If you know the build finished:\n     "
           "TARN_REAP_ACTIVE_MINUTES=0 tarn feature reap <name> --yes\n   — it skips THIS check and nothing else; every "
           "other refusal still applies.\n";
    return out;
}

// Just the list side is canonicalised here, so the caller must pass a path that already went
// through canonical_or_lexical. Otherwise the same directory spelled differently would not match.
bool listed(const std::vector<WorktreeEntry>& list, const fs::path& canonical) {
    return std::ranges::any_of(list, [&](const WorktreeEntry& w) { return canonical_or_lexical(w.path) == canonical; });
}

}  // namespace

// Returns nullopt both when git fails and when its output names no worktree. A returned list
// therefore has at least one entry, which callers rely on when they use front() or begin() + 1.
std::optional<std::vector<WorktreeEntry>> read_worktree_list(const fs::path& dir) {
    auto out = gitmerge::git(dir, {"worktree", "list", "--porcelain"});
    if (!out) return std::nullopt;
    std::vector<WorktreeEntry> list;
    for (const std::string& line : split(*out, '\n')) {
        // In porcelain output a "worktree <path>" line opens each record and the "HEAD <id>" line
        // after it belongs to that record. Cutting a fixed 9 or 5 characters, the prefix lengths,
        // keeps paths with spaces whole. Other lines, such as the branch, are skipped.
        if (line.starts_with("worktree ")) list.push_back({fs::path(line.substr(9)), {}});
        else if (line.starts_with("HEAD ") && !list.empty()) list.back().head = line.substr(5);
    }
    if (list.empty()) return std::nullopt;
    return list;
}

// Folds a failed read into an empty list. Code that must tell "no answer" from "nothing listed"
// has to call read_worktree_list instead.
std::vector<WorktreeEntry> git_worktree_list(const fs::path& dir) {
    return read_worktree_list(dir).value_or(std::vector<WorktreeEntry>{});
}

// With git listing /r and /r/.dev/worktree/a, main becomes /r, worktrees holds the second entry,
// and parents holds /r/.dev/worktree. If the list can't be read, project_root stands in for main
// and list_read stays false, so a caller can tell that the empty worktree list is not an answer.
Scope Scope::discover(const fs::path& project_root) {
    Scope s;
    auto read = read_worktree_list(project_root);
    s.list_read = read.has_value();
    const auto list = read.value_or(std::vector<WorktreeEntry>{});
    // Git puts the main worktree first in its list, so the first entry is main and the rest are
    // linked worktrees.
    s.main = list.empty() ? canonical_or_lexical(project_root) : list.front().path;
    if (!list.empty()) s.worktrees.assign(list.begin() + 1, list.end());
    const fs::path main = canonical_or_lexical(s.main);
    auto add = [&](const fs::path& p) {
        fs::path c = canonical_or_lexical(p);
        if (std::ranges::find(s.parents, c) == s.parents.end()) s.parents.push_back(c);
    };
    // These two directories are added even if git lists nothing in them, so leftover directories
    // there are still in scope once their registration is gone.
    for (const char* rel : {".dev/worktree", ".claude/worktrees"}) {
        const fs::path p = project_root / rel;
        std::error_code ec;
        // symlink_status reports on the link itself, so a link to a directory fails this test.
        // Using status would follow it and let a parent lie anywhere on the disk.
        if (!fs::is_directory(fs::symlink_status(p, ec))) continue;  // a link is never a parent
        const fs::path c = canonical_or_lexical(p);
        // Main itself must never become a parent, because every direct child of the repository
        // root would then count as a possible worktree.
        if (c != main && path_within(c, main)) add(p);
    }
    for (const auto& w : s.worktrees) {
        // A worktree at /r/.dev/worktree/a contributes its parent. One at /r/b doesn't, as its
        // parent is main, nor does one outside the repository, whose neighbours have nothing to do
        // with it.
        fs::path parent = canonical_or_lexical(lexical_normal(w.path).parent_path());
        if (parent != main && path_within(parent, main)) add(parent);
    }
    return s;
}

// Rebuilds the path without empty and "." components, so "a/./b/" becomes "a/b". Dropping the
// trailing slash matters to remove_worktree_dir: with it, a symlink would be resolved to its
// target instead of being seen as a link. ".." is kept, and a path with nothing left becomes ".".
fs::path path_from_components(const fs::path& p) {
    fs::path out;
    for (const auto& c : p) {
        if (c.empty() || c == ".") continue;
        out /= c;
    }
    return out.empty() ? fs::path(".") : out;
}

// A directory that can't be opened gives nullopt, while an empty one gives an empty list; the
// refusal text words the two differently.
std::optional<std::vector<std::string>> root_names(const fs::path& main) {
    std::error_code ec;
    fs::directory_iterator it(main, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    // worktree_evidence looks names up by binary search, which needs this order.
    std::ranges::sort(names);
    return names;
}

// Looks for a .git entry first and compares names only when there is none. With root names
// README.md, src and tests, a directory holding src and target shares just src. If either listing
// is unavailable, the evidence stays empty, which later leads to a refusal and not to a removal.
Evidence worktree_evidence(const fs::path& dir, const std::optional<std::vector<std::string>>& names) {
    Evidence e;
    std::error_code ec;
    auto st = fs::symlink_status(dir / ".git", ec);
    if (!ec && fs::exists(st)) {
        // The kind is taken without following links. Git gives a linked worktree a .git file and a
        // normal clone a .git directory, and own_repository depends on that difference.
        e.git_kind = fs::is_symlink(st) ? "symlink" : fs::is_directory(st) ? "directory" : "file";
        return e;
    }
    if (!names) return e;
    auto own = root_names(dir);
    if (!own) return e;
    for (const auto& n : *own)
        if (std::ranges::binary_search(*names, n)) e.shared.push_back(n);
    return e;
}

// A "file" kind is not counted, since that is what a linked worktree has. A symlink is counted
// with the directory, so it gets the cautious answer.
bool own_repository(const Evidence& e) { return e.git_kind == "directory" || e.git_kind == "symlink"; }

std::string no_evidence_refusal(const fs::path& path, std::optional<size_t> root_count) {
    std::string tail =
        root_count ? fmt::format(" (compared against the {} name(s) at the repository root)", *root_count)
                   : std::string(" (and the repository root could not be listed, so nothing could have vouched for it)");
    return fmt::format(
        "{} sits beside this repository's worktrees but shows NO evidence of ever having been one — no `.git` entry, "
        "and not one name in common with the repository's own root{}. Refusing. A directory inherits the worktree "
        "parent of whatever lives next to it, which is how the gate's verdict store came to be offered for deletion as "
        "`4 KB` (#0889). If this really is residue, remove it by hand.",
        path.string(), tail);
}

// For a tree named fix, the command pushes head to refs/heads/rescue/fix on origin. The full ref
// name is needed when head is a bare commit id, because git can't then tell whether a new branch
// or a tag is meant. A path without a final component falls back to the name "worktree".
std::string rescue_command(const fs::path& tree, std::string_view head) {
    std::string name = tree.filename().string();
    if (name.empty()) name = "worktree";
    return fmt::format("git -C {} push origin {}:refs/heads/rescue/{}", shell_word(tree.string()), head,
                       shell_word(name));
}

namespace {

// "<path>: <what> — refusing.", then the reason on lines of its own.
std::string refusing(const fs::path& p, std::string_view what, std::string_view rest) {
    return fmt::format("{}: {} — refusing.\n   {}", p.string(), what, rest);
}

}  // namespace

// Each alternative picks its branch at compile time. One without a branch of its own falls to the
// last else, which compiles only if the type has a usable text member, so a new refusal type needs
// either a branch or that member.
std::string ReapRefusal::text() const {
    using namespace refuse;
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Gone>) {
                return fmt::format("nothing at {} — already gone", r.p.string());
            } else if constexpr (std::is_same_v<T, Symlink>) {
                return fmt::format(
                    "{} is a SYMLINK, not a directory — refusing. Removing it would either delete the link alone or "
                    "(with a trailing slash) empty whatever it points at, and this command cannot tell which you "
                    "meant. Delete the link by hand if that is really what you want.",
                    r.p.string());
            } else if constexpr (std::is_same_v<T, NotInScope>) {
                return fmt::format("{} is neither a worktree git lists for {} nor a direct child of a known worktree "
                                   "parent — refusing. This command only removes this repository's worktrees.",
                                   r.p.string(), r.main.string());
            } else if constexpr (std::is_same_v<T, NoEvidence>) {
                return no_evidence_refusal(r.p, r.root_count);
            } else if constexpr (std::is_same_v<T, MainCheckout>) {
                return fmt::format("{} is the MAIN CHECKOUT, not a worktree — refusing. Every worktree's node_modules "
                                   "links point into it; removing it would empty them all at once.",
                                   r.p.string());
            } else if constexpr (std::is_same_v<T, StillRegistered>) {
                return fmt::format("{} is still a registered git worktree — use `tarn feature reap <name>`, which runs "
                                   "`git worktree remove` first.",
                                   r.p.string());
            } else if constexpr (std::is_same_v<T, ContainsWorktrees>) {
                std::vector<std::string> paths;
                for (const auto& w : r.worktrees) paths.push_back(w.string());
                return fmt::format("{} CONTAINS {} live worktree(s) — refusing. It is not a shell, it is the directory "
                                   "the shells sit in, and removing it would take every one of them (and any "
                                   "uncommitted work in them) with it: {}",
                                   r.p.string(), r.worktrees.size(), fmt::join(paths, " "));
            } else if constexpr (std::is_same_v<T, Transcripts>) {
                return fmt::format(
                    "{} holds {} SESSION TRANSCRIPT(S) — refusing. This directory is finished as a worktree, but a "
                    "session wrote its history into it (the store is rooted at the session's cwd), and that history "
                    "exists nowhere else; deleting it is not cleanup, it is data loss.\n   Carry it out first, then "
                    "reap — and these commands WILL work, because the store was checked against `session import`'s "
                    "own predicate before this message was written (#0589):{}",
                    r.p.string(), r.stores.size(), store_lines_importable(r.stores));
            } else if constexpr (std::is_same_v<T, UnreadableTranscripts>) {
                // Kept apart from Transcripts because the import command offered there would find
                // nothing here. The stores are listed by plain path instead.
                return fmt::format(
                    "{} holds {} SESSION TRANSCRIPT(S) that NO IMPORTER CAN READ — refusing. There is no "
                    "`session.json` under {}, and `tarn session import` answers \"no sessions found\" for every path "
                    "argument there is, so that command is NOT the way out of this one (#0589).{}\n   `tarn feature "
                    "reap <path>` will CARRY IT OUT to a durable directory and then remove the tree — nothing is "
                    "deleted. This refusal is the primitive removal, which must not move anybody's files on its own.",
                    r.p.string(), r.stores.size(), r.stores.size() == 1 ? "it" : "them", store_lines_plain(r.stores));
            } else if constexpr (std::is_same_v<T, CarryOutFailed>) {
                return fmt::format(
                    "{}: a session transcript here cannot be read by any importer, so this command was carrying it "
                    "out itself — and THE CARRY-OUT FAILED. Nothing was removed.\n   transcript: {}\n   reason: {}\n   "
                    "The history is still where it was. Move it somewhere durable by hand and re-run, or fix the "
                    "reason above; do NOT reach for `rm -rf` on the worktree — that is the one hazard this command "
                    "exists to remove, and it would take the transcript with it.",
                    r.p.string(), r.transcript.string(), r.reason);
            } else if constexpr (std::is_same_v<T, NowhereToCarry>) {
                return refusing(
                    r.p,
                    "a session transcript here cannot be read by any importer and there is nowhere durable to carry "
                    "it to",
                    fmt::format("reason: {}\n   Set HOME, or move the transcript out by hand and re-run. It is "
                                "deliberately NOT carried to somewhere under the project: `.dev` becomes a scanned "
                                "parent as soon as any worktree lives in it, and `reap --all --yes` has really removed "
                                "`.dev/rescued` once already — a rescue directory the reaper reaps is worse than none.",
                                r.reason));
            } else if constexpr (std::is_same_v<T, HoldsUnpushed>) {
                // The id is cut to its first 8 characters for reading; a shorter one is shown
                // whole. The rescue command comes ready-made in r.work.
                return fmt::format(
                    "{}: its tip {} is reachable from NO REMOTE REF — refusing, with or without --yes.\n   {}\n   "
                    "Those commits exist ONLY in this directory. Removing it makes them unreachable and collectable, "
                    "silently and unrecoverably.\n   Rescue them first, then reap:\n     {}",
                    r.p.string(), r.work.head.substr(0, 8), count_sentence(r.work.ahead), r.work.rescue);
            } else if constexpr (std::is_same_v<T, Active>) {
                return refusing(
                    r.p, fmt::format("something wrote to it {}s ago", r.age),
                    fmt::format("newest file: {}\n   Removing a tree mid-compile does not fail loudly: the running gate "
                                "fails with a link or metadata error attributed to the BRANCH under test, and somebody "
                                "else spends an hour proving the red was not theirs.\n{}",
                                r.file.string(), active_notes(r)));
            } else if constexpr (std::is_same_v<T, InUse>) {
                return refusing(
                    r.p, claimant_description(r.claim),
                    "Removing it deletes work in flight, and on this box that presents as a partial log with no "
                    "summary — so it reads as an unfinished run, not as a deletion, and the cost lands on whoever "
                    "spends the next hour looking for the bug. Ask the session to finish, or `tarn session whoami "
                    "--all` to see who is where.");
            } else if constexpr (std::is_same_v<T, GateRunning>) {
                return refusing(
                    r.p, gate_claim_reason(r.gate),
                    "The same cost as writing to it mid-compile, reached earlier: the gate fails with a link or "
                    "metadata error attributed to the BRANCH under test, and somebody spends an hour proving the red "
                    "was not theirs. A queued gate has written nothing yet, so the mtime check above cannot see this "
                    "one.\n   `tarn gate list` to see it; it frees its slot when it finishes.");
            } else if constexpr (std::is_same_v<T, Dirty>) {
                return fmt::format(
                    "{}: {} — refusing, with or without --yes.\n   Uncommitted and untracked files exist ONLY in this "
                    "directory: no ref and no reflog can bring them back once it is gone. Commit and push them, or "
                    "move them out, then reap.\n     git -C {} status --untracked-files=all",
                    r.p.string(), r.reason, shell_word(r.p.string()));
            } else {
                return r.text;
            }
        },
        v);
}

// remove_worktree_dir returns an empty carried list, so the carried-out clauses appear only when a
// caller has filled it in. The outside links are a subset of all unlinked ones, as in 4 unlinked
// with 1 of them pointing outside.
std::string Reaped::summary() const {
    std::string out =
        fmt::format("removed {} ({} file(s), {})", path.string(), census.files, human_size(census.bytes));
    for (const auto& c : carried)
        out += fmt::format("; CARRIED OUT the session transcript {} ({} file(s), {}) to {} — no importer could read "
                           "it, so it was moved rather than deleted",
                           c.name, c.files, human_size(c.bytes), c.destination.string());
    if (!census.symlinks.empty()) {
        size_t m = census.outside_links();
        out += fmt::format("; {} symlink(s) UNLINKED (not followed){}", census.symlinks.size(),
                           m > 0 ? fmt::format(", {} of them pointing OUTSIDE the worktree", m) : std::string());
    }
    return out;
}

// Nothing on disk changes until the remove_all near the end, so each refusal before it leaves the
// tree as it was. The cheap checks on the path come first, then the scope, then git's current
// view, and last the walk through the contents.
std::variant<Reaped, ReapRefusal> remove_worktree_dir(const Scope& scope, const fs::path& path) {
    using namespace refuse;
    auto refused = [](auto r) -> std::variant<Reaped, ReapRefusal> { return ReapRefusal{std::move(r)}; };
    const fs::path p = path_from_components(path);
    const fs::path main = canonical_or_lexical(scope.main);
    // Tested before anything else, so no later rule about scope or evidence can let the main
    // checkout through.
    if (canonical_or_lexical(p) == main) return refused(MainCheckout{p});
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    // A missing path may also set ec, so this test has to precede the general error check;
    // otherwise an already removed tree would be reported as an I/O error.
    if (st.type() == fs::file_type::not_found) return refused(Gone{p});
    if (ec) return refused(Io{fmt::format("{}: {}", p.string(), ec.message())});
    if (fs::is_symlink(st)) return refused(Symlink{p});
    const fs::path cp = canonical_or_lexical(p);

    // Collects worktrees strictly below the path. The path's own entry is skipped, or no
    // registered worktree could get past this point. Passing /r/.dev/worktree while
    // /r/.dev/worktree/a is registered is refused here.
    std::vector<fs::path> inside;
    for (const auto& w : scope.worktrees) {
        fs::path cw = canonical_or_lexical(w.path);
        if (cw != cp && path_within(cw, cp)) inside.push_back(w.path);
    }
    if (!inside.empty()) return refused(ContainsWorktrees{p, inside});
    const bool is_listed = listed(scope.worktrees, cp);
    // The path is made absolute first, because a bare relative name such as "a" has an empty
    // parent and would match nothing in scope.parents.
    const fs::path parent = canonical_or_lexical(lexical_normal(fs::absolute(p, ec)).parent_path());
    // Only direct children of a known parent qualify. With /r/.dev/worktree as parent,
    // /r/.dev/worktree/a passes but an unlisted /r/.dev/worktree/a/sub does not.
    if (!is_listed && std::ranges::find(scope.parents, parent) == scope.parents.end())
        return refused(NotInScope{p, scope.main});
    // The scope is one view for a whole invocation; whether git still tracks this tree is asked
    // now, because removing a registered worktree's directory leaves git pointing at nothing. An
    // unanswered question removes nothing.
    auto fresh = read_worktree_list(scope.main);
    if (!fresh)
        return refused(Io{fmt::format("{}: `git worktree list` could not be read in {}, so whether git still tracks "
                                      "this directory is UNKNOWN — refusing.",
                                      p.string(), scope.main.string())});
    // The first entry is the main checkout, already handled above, and is skipped. The begin() + 1
    // is valid because a successful read is never empty. A tree that was in the snapshot but is
    // gone from the fresh list goes on to removal.
    if (listed(std::vector<WorktreeEntry>(fresh->begin() + 1, fresh->end()), cp)) return refused(StillRegistered{p});
    // Git itself vouched for a listed path when the scope was taken. An unlisted one qualifies
    // just by its location, so it must also show signs of having been a worktree.
    if (!is_listed) {
        auto names = root_names(scope.main);
        const Evidence e = worktree_evidence(p, names);
        if (!e.any()) return refused(NoEvidence{p, names ? std::optional<size_t>(names->size()) : std::nullopt});
        // A .git entry counts as evidence, so a clone gets past the check above and has to be
        // stopped separately.
        if (own_repository(e))
            return refused(Io{fmt::format("{} holds its own `.git` {} — it is a repository of its own (a clone), not "
                                          "a worktree of {}, and its commits, stashes and uncommitted work are "
                                          "invisible from here — refusing.",
                                          p.string(), e.git_kind, scope.main.string())});
    }
    // Taken before the removal because it finds the transcripts that forbid it, and because the
    // file and byte counts in the result can't be gathered afterwards.
    TreeCensus census = tree_census(p);
    if (!census.stores.empty()) {
        std::vector<TranscriptStore> importable;
        for (const auto& s : census.stores)
            if (s.importable) importable.push_back(s);
        // Importable stores take priority: with one importable and one unreadable, the refusal
        // names just the importable one. The unreadable refusal is used when no store can be
        // imported, so it can list them all.
        if (!importable.empty()) return refused(Transcripts{p, importable});
        return refused(UnreadableTranscripts{p, census.stores});
    }
    // remove_all deletes symlinks themselves and doesn't descend into their targets. If it fails
    // partway, some of the contents may already be gone even though a refusal is returned.
    fs::remove_all(p, ec);
    if (ec) return refused(Io{fmt::format("removing {}: {}", p.string(), ec.message())});
    return Reaped{p, std::move(census), {}};
}

// Takes a census of the caches, reaps the orphans among them, and sorts the outcome into
// reclaimed, left alone and failed. The same worktree list and activity window go to both steps,
// so they judge a cache by the same measure.
CacheReclaim reclaim_orphaned_caches(const fs::path& project_root) {
    CacheReclaim r;
    const auto worktrees = cache_worktree_list(project_root);
    const auto window = reap_active_window();
    // The deadline is on the steady clock, so a change to the system time can't stretch or shorten
    // it.
    auto census = census_build_caches(env_home(), worktrees, window,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(kCacheReclaimDeadlineSecs));
    if (!census) {
        r.failures.push_back(fmt::format("nothing was examined — {}", census.error().message));
        return r;
    }
    for (const auto& rc : *census) {
        // A root that didn't answer is noted, and whatever entries it did return are still counted
        // below, so the report can be partial without hiding that.
        if (rc.unanswered) r.unanswered_roots.push_back(rc.dir.string());
        for (const auto& e : rc.entries)
            if (!std::holds_alternative<cachecls::Orphan>(e.cls)) ++r.left_alone;
    }
    ReapOutcome outcome = reap_orphans(*census, worktrees, window, cache_roots(env_home(), worktrees));
    for (const auto& c : outcome.reclaimed) {
        r.reclaimed.push_back({c.path, c.census.bytes});
        r.total += c.census.bytes;
    }
    for (const auto& k : outcome.kept) {
        // A cache that turned out to be in use after all is left alone, not a failure.
        if (std::holds_alternative<kept::Reclassified>(k)) ++r.left_alone;
        else r.failures.push_back(kept_text(k));
    }
    // Read after the reaping so the figure includes the space just gained, and skipped when
    // nothing was reclaimed, since the notice prints it only beside reclaimed caches.
    if (!r.reclaimed.empty()) r.free_bytes = volume_free_bytes(project_root);
    return r;
}

// Returns nullopt when nothing was reclaimed, nothing failed and every root answered. Caches left
// alone don't produce a notice by themselves; their count is shown only next to a reclaim.
std::optional<std::string> reclaim_notice(const CacheReclaim& r) {
    std::vector<std::string> parts;
    if (!r.reclaimed.empty()) {
        std::vector<std::string> names;
        for (const auto& c : r.reclaimed) {
            std::string n = c.path.filename().string();
            names.push_back(n.empty() ? "?" : n);
        }
        std::string s = fmt::format("♻ reclaimed {} orphaned build cache(s), {} allocated: {}", r.reclaimed.size(),
                                    human_size(r.total), fmt::join(names, ", "));
        if (r.left_alone > 0) s += fmt::format(" ({} live/unproven cache(s) untouched)", r.left_alone);
        if (r.free_bytes) s += fmt::format(" — {} free now", human_size(*r.free_bytes));
        parts.push_back(s + ".");
    }
    for (const auto& f : r.failures) parts.push_back(fmt::format("⚠ orphaned build caches were NOT fully reclaimed: {}", f));
    // Reported even when other caches were reclaimed, because silence from a root says nothing
    // about what it holds.
    if (!r.unanswered_roots.empty())
        parts.push_back(fmt::format(
            "⚠ {} build-cache root(s) did not answer within {}s, so this is NOT a report that there was nothing to "
            "reclaim: {} — re-run `{}` on a quieter box.",
            r.unanswered_roots.size(), kCacheQuestionWait.count(), fmt::join(r.unanswered_roots, ", "),
            "tarn machine reap-caches --yes"));
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, "\n"));
}

}  // namespace tarn::crew::reap
