/*
 * Decides, for each candidate directory, whether removing it could lose commits or edits or
 * disturb a running job, and words the verdict. Candidates become rows in shell_from_candidate,
 * classify_shells passes each row through reap_tree_state, and class_reason turns the resulting
 * class into a sentence. The verdict combines git queries with occupancy claims, gate claims and
 * file modification times. A git question that a live tree's verdict depends on and that gets no
 * answer ends in a refusal, not in an offer. Rows and classes are matched by index, so neither
 * list may be reordered or filtered on its own after classification.
 */
#include "crew/reap/classify.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "crew/git.hpp"

namespace tarn::crew::reap {

namespace fs = std::filesystem;

namespace {

// Handed to walk_tree afresh for each root, so it bounds one walk and not a whole tree: a tree
// with ten probe roots may visit ten times as many entries.
constexpr size_t kProbeEntryBudget = 400000;

// Accepts only a bare run of digits, so a failed git command or unexpected output becomes "no
// answer" and cannot be mistaken for a count of zero, which callers read as "nothing outside the
// remotes".
std::optional<uint32_t> parse_count(const Result<std::string>& out) {
    if (!out) return std::nullopt;
    std::string_view s = trim(*out);
    // Nine digits is the longest length that cannot overflow: 999999999 fits in 32 bits, while
    // some ten-digit numbers do not.
    if (s.empty() || s.size() > 9 || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint32_t n = 0;
    for (char c : s) n = n * 10 + static_cast<uint32_t>(c - '0');
    return n;
}

// The trailing k components of the normalised path, or all of them when there are fewer: /a/b/c
// with k = 2 gives {b, c}. The root is dropped, and so is the empty component a trailing slash
// leaves, so /a/b and /a/b/ compare equal.
std::vector<std::string> last_components(const fs::path& p, size_t k) {
    std::vector<std::string> parts;
    for (const auto& c : lexical_normal(p).relative_path())
        if (!c.empty()) parts.push_back(c.string());
    if (parts.size() > k) parts.erase(parts.begin(), parts.end() - static_cast<std::ptrdiff_t>(k));
    return parts;
}

// Must count the same way as last_components, because shell_label uses it as the largest k worth
// trying.
size_t component_count(const fs::path& p) {
    size_t n = 0;
    for (const auto& c : lexical_normal(p).relative_path())
        if (!c.empty()) ++n;
    return n;
}

// The directories whose contents are probed for recent writes: below the tree, to depth 3,
// hidden directories and node_modules skipped, `target` descended into.
std::vector<fs::path> write_probe_roots(const fs::path& tree) {
    // Only directories named `target` are queued for a further listing. Any other accepted
    // directory becomes a root as it stands, since newest_write_under walks it to the bottom. So
    // src is a root itself, while target/debug is one because target was opened.
    std::vector<fs::path> roots;
    std::vector<std::pair<fs::path, int>> walk{{tree, 0}};
    while (!walk.empty()) {
        auto [dir, depth] = walk.front();
        walk.erase(walk.begin());
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        std::vector<fs::path> subs;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code sec;
            // symlink_status does not follow links, so a link to a directory is not a directory
            // here and the probe cannot wander out of the tree through it.
            if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
            subs.push_back(it->path());
        }
        // Directory order is unspecified; sorting makes the order of the roots, and with it which
        // root's fresh file is reported first, repeatable between runs.
        std::ranges::sort(subs);
        for (const auto& s : subs) {
            const std::string name = s.filename().string();
            if (name == "target") {
                // With the tree itself at depth 0, `target` directories found at depths 0, 1 and 2
                // are opened, and one found at depth 3 is not.
                if (depth < 3) walk.push_back({s, depth + 1});
            } else if (!name.starts_with(".") && name != "node_modules") {
                roots.push_back(s);
            }
        }
    }
    return roots;
}

// State carried from one root to the next, so that youngest ends up as the minimum over every root
// walked. fresh is set once, by the file that ended the walk.
struct Probe {
    std::optional<Write> fresh;
    std::optional<Write> youngest;
    uint64_t youngest_ns = UINT64_MAX;
};

// With a window, the walk stops at the first file younger than it, since one such file settles the
// question. Without a window it cannot stop early that way and keeps the youngest file it sees.
// Ages are compared in nanoseconds and reported in whole seconds, rounded down.
void newest_write_under(const fs::path& root, std::optional<std::chrono::seconds> window, Probe& probe) {
    const uint64_t window_ns =
        window ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*window).count()) : 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    walk_tree(
        root,
        [&](const WalkEntry& e) {
            if (!e.regular) return WalkStep::Continue;
            // A modification time in the future is a write happening now.
            const uint64_t ns = e.mtime_ns >= now ? 0 : static_cast<uint64_t>(now - e.mtime_ns);
            // The bound is exclusive: with a 600 s window a file aged 599.9 s is fresh and one
            // aged exactly 600 s is not. Callers repeat this test on the rounded age and agree,
            // because rounding down cannot bring an age of 600 s or more below 600.
            if (window && ns < window_ns) {
                probe.fresh = Write{e.path(), ns / 1000000000ULL};
                return WalkStep::Stop;
            }
            if (ns < probe.youngest_ns) {
                probe.youngest_ns = ns;
                probe.youngest = Write{e.path(), ns / 1000000000ULL};
            }
            return WalkStep::Continue;
        },
        kProbeEntryBudget);
}

std::string unpushed_reason(const HoldsUnpushedWork& h) {
    std::string local = h.local_ref ? fmt::format(" (the local {} still points at it, which survives gc but is not a "
                                                  "backup)",
                                                  *h.local_ref)
                                    : std::string(", not even a local branch");
    std::string upstream;
    // Checked before the count, because not_upstream is also 0 when git cherry gave no answer, and
    // that zero must not read as "nothing is missing upstream".
    if (!h.patch_id_measured)
        upstream = fmt::format("whether they are upstream by patch-id against {} COULD NOT BE MEASURED, so the loss "
                               "cannot be ruled out",
                               h.base);
    else if (h.not_upstream == 1)
        upstream = fmt::format("1 of them is NOT upstream by patch-id against {}", h.base);
    else
        upstream = fmt::format("{} of them are NOT upstream by patch-id against {}", h.not_upstream, h.base);
    std::string commits = !h.ahead ? "its commits" : *h.ahead == 1 ? "1 commit" : fmt::format("{} commits", *h.ahead);
    return fmt::format("⛔ its tip {} is reachable from NO REMOTE REF{} — and {}. Removing it makes {} UNREACHABLE and "
                       "collectable. REFUSED with or without --yes.",
                       h.head.substr(0, 8), local, upstream, commits);
}

}  // namespace

std::string dirty_reason(size_t changes) {
    return fmt::format("{} uncommitted change(s) — somebody is working here, or a run left something behind", changes);
}

Result<std::vector<std::string>> uncommitted_paths(const fs::path& tree) {
    // Calls git_plain directly because run_git_in_tree trims its output. An entry such as " M
    // a.txt" begins with a meaningful space, and losing it would shift the path away from offset
    // 3.
    auto out = git_plain(tree, status_args({"-z"}));
    if (!out) return std::unexpected(out.error());
    std::vector<std::string> paths;
    bool source_next = false;
    for (std::string_view rest = *out; !rest.empty();) {
        // With -z each entry ends in a NUL and paths are not quoted, so names with spaces or
        // newlines stay whole. An entry is two status letters, a space and the path, which is why
        // anything under four bytes is skipped.
        const size_t z = rest.find('\0');
        std::string_view e = rest.substr(0, z);
        rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
        if (source_next) {  // a rename's source: the same change as the entry before it
            source_next = false;
            continue;
        }
        if (e.size() < 4) continue;
        // A rename arrives as "R  new", NUL, "old", NUL. The flag is set before the scaffold
        // filter runs, so the source is still consumed when the new path is filtered out;
        // otherwise "old" would be parsed as an entry of its own.
        source_next = e[0] == 'R' || e[0] == 'C';
        if (!child_scaffold_path(e.substr(3))) paths.emplace_back(e.substr(3));
    }
    return paths;
}

Result<std::string> run_git_in_tree(const fs::path& tree, const std::vector<std::string>& args) {
    auto out = git_plain(tree, args);
    if (!out) return std::unexpected(out.error());
    return std::string(trim(*out));
}

// Adds at most one row for the candidate. Identity is judged on the canonical path, so two
// spellings of one directory give one row, yet the row keeps the path as found. Only accepted
// candidates enter seen; a rejected one is judged again if it comes back.
void shell_from_candidate(const ShellScope& scope, const fs::path& candidate, std::vector<Shell>& rows,
                          std::vector<fs::path>& seen) {
    const fs::path c = canonical_or_lexical(candidate);
    if (std::ranges::find(seen, c) != seen.end() || c == scope.root) return;
    Shell row;
    row.path = candidate;
    row.live = std::ranges::find(scope.listed, c) != scope.listed.end();
    if (!row.live &&
        std::ranges::any_of(scope.listed, [&](const fs::path& w) { return w != c && path_within(w, c); }))
        return;  // a parent of worktrees is no shell
    row.evidence = worktree_evidence(candidate, scope.root_names);
    // A directory that git does not list and that shows no sign of having been a worktree is
    // simply somebody's directory, and must not become a row that could be selected for removal.
    if (!row.live && !row.evidence.any()) return;
    row.name = candidate.filename().string();
    if (row.name.empty()) row.name = candidate.string();
    // Measuring walks the whole directory, so live rows are measured here only at full depth.
    // classify_shells later fills in the census for those that turn out Safe.
    if (!row.live || scope.depth == Depth::Full) row.census = tree_census(candidate);
    rows.push_back(std::move(row));
    seen.push_back(c);
}

void sort_shells(std::vector<Shell>& rows) {
    // Path comparison differs from string comparison: a/b sorts before a-b because component "a"
    // is less than "a-b", although the byte '-' is less than '/'.
    std::ranges::stable_sort(rows, [](const Shell& a, const Shell& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.path < b.path;  // component by component
    });
}

// Returns indices into rows, valid only while the caller leaves that vector's order and length
// alone.
std::vector<size_t> reap_shells(const std::vector<Shell>& rows) {
    std::vector<size_t> out;
    for (size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].live && !own_repository(rows[i].evidence)) out.push_back(i);
    return out;
}

// The shortest trailing part of the path that no second row shares. With /x/a/tree and /x/b/tree,
// "tree" matches two rows, so the labels become "a/tree" and "b/tree". The full path is returned
// when no length is unique, as when two rows carry the same path. The label depends on the whole
// row set, so it can change when rows are added or removed.
std::string shell_label(const fs::path& path, const std::vector<Shell>& rows) {
    const size_t n = component_count(path);
    for (size_t k = 1; k <= n; ++k) {
        auto mine = last_components(path, k);
        size_t same = 0;
        for (const auto& r : rows)
            if (last_components(r.path, k) == mine) ++same;
        if (same < 2) return fmt::format("{}", fmt::join(mine, "/"));
    }
    return path.string();
}

// Matches the bare name, the label or the path, and may return several rows: "tree" finds both
// /x/a/tree and /x/b/tree. Choosing between them is left to the caller. The pointers refer into
// rows and dangle once that vector is resized or destroyed.
std::vector<const Shell*> shells_named(const std::vector<Shell>& rows, std::string_view name) {
    std::vector<const Shell*> out;
    const fs::path c = canonical_or_lexical(fs::path(name));
    for (const auto& r : rows)
        if (r.name == name || shell_label(r.path, rows) == name || canonical_or_lexical(r.path) == c)
            out.push_back(&r);
    return out;
}

// Inside a window the result is the first fresh file met, not necessarily the newest. If none is
// fresh the youngest file seen is returned, so callers must compare the age themselves rather than
// treat a result as activity. Nothing is returned when no regular file was seen.
std::optional<Write> newest_write_in_tree(const fs::path& tree, std::optional<std::chrono::seconds> window) {
    Probe probe;
    for (const auto& root : write_probe_roots(tree)) {
        newest_write_under(root, window, probe);
        if (probe.fresh) return probe.fresh;
    }
    return probe.youngest;
}

std::optional<Write> newest_cache_write(const fs::path& dir, std::optional<std::chrono::seconds> window) {
    Probe probe;
    newest_write_under(dir, window, probe);
    return probe.fresh ? probe.fresh : probe.youngest;
}

// Tries the named branch first and the remote's own default second. The result is shortened to the
// origin/<branch> form, so it reads well in messages and still works as a git revision.
std::optional<std::string> remote_base_ref(const fs::path& repository, std::string_view default_branch) {
    const std::string candidates[] = {fmt::format("origin/{}", default_branch), "origin/HEAD",
                                      fmt::format("refs/remotes/origin/{}", default_branch)};
    for (const auto& cand : candidates) {
        if (!commit_resolves(repository, cand)) continue;
        std::string ref = cand;
        // origin/HEAD is a symbolic ref; asking for its target lets the messages name the actual
        // branch. If that query fails, origin/HEAD itself is kept, since it has already resolved
        // to a commit.
        if (cand == "origin/HEAD")
            if (auto sym = git_quiet(repository, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"})) ref = *sym;
        // 13 is the length of "refs/remotes/".
        if (ref.starts_with("refs/remotes/")) ref.erase(0, 13);
        return ref;
    }
    return std::nullopt;
}

// The order of the checks decides which reason is shown when several hold. For a live tree,
// commits on no remote come first, then a claim, a gate, a recent write and uncommitted changes;
// Safe is reached only after all of them. A null window skips the recent-write check, and an
// orphan returns before reaching it, so a caller who wants that check for orphans must make it
// separately.
TreeClass reap_tree_state(const Shell& shell, std::string_view default_branch, const std::optional<std::string>& base,
                          std::optional<std::chrono::seconds> window, const Occupancy& occ,
                          const std::vector<GateClaim>& gates) {
    const fs::path& tree = shell.path;
    auto claimant = worktree_claimant(occ, tree);
    const auto* unknown = std::get_if<ClaimantUnknown>(&claimant);
    const auto* claim = std::get_if<std::optional<OccupancyClaim>>(&claimant);
    // Git has forgotten this directory, so there is no HEAD or status to ask about here. Only a
    // repository of its own or an occupant can hold it back.
    if (!shell.live) {
        if (own_repository(shell.evidence))
            return cls::Unknown{fmt::format("it holds its own `.git` {} — a repository of its own (a clone), not a "
                                            "worktree of this one, so its commits, stashes and uncommitted work are "
                                            "invisible from here",
                                            shell.evidence.git_kind)};
        if (unknown) return cls::Unknown{unknown->why};
        // unknown and claim point at alternatives of one variant, so claim is set once unknown has
        // been ruled out; the inner optional is empty when nobody claims the tree.
        if (*claim) return cls::InUse{**claim};
        return cls::Orphan{};
    }
    auto head = run_git_in_tree(tree, {"rev-parse", "HEAD"});
    if (!head || head->empty()) return cls::Unknown{"git cannot read HEAD here"};
    if (!base)
        return cls::Unknown{fmt::format("no remote base to compare against (no origin/{}, no origin/HEAD), so whether "
                                        "this tree's work has landed is UNKNOWABLE. A local branch is not a backup.",
                                        default_branch)};
    Ancestry anc = is_ancestor(tree, "HEAD", *base);
    if (anc == Ancestry::Unknown) return cls::Unknown{fmt::format("git could not compare HEAD against {}", *base)};
    const bool landed = anc == Ancestry::Yes;
    bool patch_id = false;
    uint32_t patch_count = 0;
    // Counts commits reachable from HEAD but from no remote-tracking ref. Zero means each commit
    // also exists under some remote ref, even if not on the base. An unanswered count matters only
    // when the tree has not landed, since an ancestor of the base is covered already.
    auto outside = parse_count(run_git_in_tree(tree, {"rev-list", "--count", "HEAD", "--not", "--remotes"}));
    if (!outside && !landed)
        return cls::Unknown{"git could not say whether this tree's tip is reachable from any remote ref, so it cannot "
                            "be shown to be safe to remove"};
    if (!landed && outside && *outside > 0) {
        // Peels the base to a commit id once, so that git cherry works on a fixed commit rather
        // than on a ref name.
        auto resolved = git_quiet(tree, {"rev-parse", "--verify", "--quiet", *base + "^{commit}"});
        std::optional<std::string> cherry;
        if (resolved)
            if (auto out = run_git_in_tree(tree, {"cherry", "-v", *resolved, "HEAD"})) cherry = *out;
        uint32_t total = 0, upstream = 0;
        if (cherry)
            for (const auto& line : split(*cherry, '\n')) {
                if (line.starts_with("+ ") || line.starts_with("- ")) ++total;
                if (line.starts_with("- ")) ++upstream;
            }
        // total must be at least 1 because git cherry leaves out merge commits: empty output,
        // after a nonzero outside count, is no proof that the work exists upstream.
        if (cherry && total >= 1 && total == upstream) {
            patch_id = true;
            patch_count = total;
        } else {
            HoldsUnpushedWork h;
            h.ahead = parse_count(run_git_in_tree(tree, {"rev-list", "--count", *base + "..HEAD"}));
            h.patch_id_measured = cherry.has_value();
            h.not_upstream = total - upstream;
            h.head = *head;
            h.base = *base;
            auto refs = run_git_in_tree(
                tree, {"for-each-ref", "--contains", *head, "--format=%(refname:short)", "refs/heads/", "refs/tags/"});
            // Only the first matching branch or tag is named; one is enough to show that the
            // commits stay reachable locally.
            if (refs && !refs->empty()) h.local_ref = split(*refs, '\n').front();
            h.rescue = rescue_command(tree, *head);
            return h;
        }
    }
    auto status = uncommitted_paths(tree);
    if (!status) return cls::Unknown{fmt::format("git status failed: {}", status.error().message)};
    if (claim && *claim) return cls::InUse{**claim};
    for (const auto& g : gates) {
        // True also when the gate's worktree lies inside this tree, since removing the outer
        // directory would take the inner one with it.
        if (path_within(lexical_normal(g.worktree), lexical_normal(tree))) return cls::GateRunning{g};
    }
    if (window)
        if (auto w = newest_write_in_tree(tree, window); w && std::chrono::seconds(w->age) < *window)
            return cls::Active{w->file, w->age};
    if (!status->empty()) return cls::Dirty{dirty_reason(status->size())};
    cls::Safe safe{landed ? SafeHow::Landed : SafeHow::PatchId, patch_count, *base};
    // Reached only when outside was 0: the commits are on some remote ref but not on the base.
    // With base..HEAD at 3 this yields Pushed with a count of 3, which class_reason words as
    // surviving but not landed.
    if (!landed && !patch_id) {
        auto ahead = parse_count(run_git_in_tree(tree, {"rev-list", "--count", *base + "..HEAD"}));
        if (!ahead)
            return cls::Unknown{fmt::format("its tip is reachable from a remote ref, but `git rev-list --count {}..HEAD` "
                                            "could not say how far ahead it is, so the offer cannot name its own "
                                            "evidence",
                                            *base)};
        safe = {SafeHow::Pushed, *ahead, *base};
    }
    // Left until last so that a more specific finding, such as uncommitted changes, is reported
    // first. It must stay ahead of the return below, or a tree whose occupant could not be
    // determined would be offered.
    if (unknown)
        return cls::Unknown{fmt::format("clean, and its work is recoverable without this directory — but {}. Not "
                                        "offered: a clean, silent worktree is indistinguishable from a recycled LIVE "
                                        "child (#0843).",
                                        unknown->why)};
    return safe;
}

// Reads the registries, the window and the gates once, so all rows are judged against the same
// snapshot. The result holds its own copy of the rows, with classes[i] belonging to rows[i].
Classified classify_shells(const std::vector<Shell>& rows) {
    Classified out;
    out.rows = rows;
    out.occupancy = gate_registry_claims();
    const auto window = reap_active_window();
    const auto gates = box_gate_claims();
    std::optional<std::string> base;
    // One live row is enough to find the base, because worktrees of one repository share their
    // remote-tracking refs. With no live row the base stays empty, which is harmless as orphans do
    // not consult it.
    for (const auto& r : rows)
        if (r.live) {
            base = remote_base_ref(r.path, "main");
            break;
        }
    for (auto& r : out.rows) {
        // The null window postpones the write probe to the step below, which avoids walking the
        // tree twice and extends the probe to Orphan and Unknown rows.
        TreeClass c = reap_tree_state(r, "main", base, std::nullopt, out.occupancy, gates);
        // Classes left out here, such as unpushed work or a claim, already refuse for a stronger
        // reason, so a recent write must not replace their message, and their trees need not be
        // walked.
        const bool may_be_active = std::holds_alternative<cls::Safe>(c) || std::holds_alternative<cls::Dirty>(c) ||
                                   std::holds_alternative<cls::Orphan>(c) || std::holds_alternative<cls::Unknown>(c);
        if (window && may_be_active)
            if (auto w = newest_write_in_tree(r.path, window); w && std::chrono::seconds(w->age) < *window)
                c = cls::Active{w->file, w->age};
        if (std::holds_alternative<cls::Safe>(c) && !r.census) r.census = tree_census(r.path);
        out.classes.push_back(std::move(c));
    }
    return out;
}

// Each unit runs past its usual end so that small values keep some precision, and division rounds
// down: 89 gives "89s", 90 gives "1m", 5399 gives "89m", 5400 gives "1h" and 172800 gives "2d".
std::string age_text(uint64_t secs) {
    if (secs < 90) return fmt::format("{}s", secs);
    if (secs < 5400) return fmt::format("{}m", secs / 60);
    if (secs < 172800) return fmt::format("{}h", secs / 3600);
    return fmt::format("{}d", secs / 86400);
}

std::string class_reason(const TreeClass& c) {
    return std::visit(
        [](const auto& k) -> std::string {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, cls::Safe>) {
                if (k.how == SafeHow::Landed)
                    return fmt::format("landed on {} and clean — reaping loses nothing (HEAD is an ancestor of it)",
                                       k.base);
                if (k.how == SafeHow::PatchId)
                    return fmt::format(
                        "every one of its {} commit(s) is already on {} BY PATCH-ID (0 unlanded) and the tree is "
                        "clean — reaping loses nothing. Its tip is reachable from no remote ref, which is what a "
                        "rebased landing looks like; `git cherry {} HEAD` is the check, and it survives the rebase "
                        "that gave the landed copies different shas.",
                        k.count, k.base, k.base);
                return fmt::format(
                    "{} commit(s) ahead of {} and not landed on it — but every one of them is reachable from a REMOTE "
                    "ref, so the commits survive removing this directory; what goes is the checkout. This is NOT a "
                    "claim that the work landed on {}: it has not. The check is `git -C <tree> rev-list --count HEAD "
                    "--not --remotes`, which answers 0.",
                    k.count, k.base, k.base);
            } else if constexpr (std::is_same_v<T, cls::HoldsUnpushedWork>) {
                return unpushed_reason(k);
            } else if constexpr (std::is_same_v<T, cls::InUse>) {
                return fmt::format("⛔ {} — removing it deletes work somebody is doing RIGHT NOW. On this box that "
                                   "presents as a partial log with no summary, so it reads as an unfinished run rather "
                                   "than as a deletion. REFUSED with or without --yes.",
                                   claimant_description(k.claim));
            } else if constexpr (std::is_same_v<T, cls::Active>) {
                return fmt::format("⛔ written {} ago — {} — something is building in it. Removing a build tree "
                                   "mid-compile fails the run and the error is attributed to the BRANCH under test.",
                                   age_text(k.age), k.path.string());
            } else if constexpr (std::is_same_v<T, cls::GateRunning>) {
                return gate_claim_reason(k.gate);
            } else if constexpr (std::is_same_v<T, cls::Dirty>) {
                return k.text;
            } else if constexpr (std::is_same_v<T, cls::Orphan>) {
                return "orphaned shell — git has forgotten it; no commits at risk";
            } else {
                // Handles Unknown. A new alternative in TreeClass without its own branch would
                // also land here, and would be worded as "not offered" if it had a text field or
                // fail to compile if it had none.
                return fmt::format("NOT OFFERED — {}", k.text);
            }
        },
        c);
}

// Labels are computed against all rows, not just the safe ones, so a label stays distinct from
// rows that are not offered. The measured flag separates a size of zero from a size that was not
// taken.
std::vector<SafeRow> safe_rows(const std::vector<Shell>& rows, const std::vector<TreeClass>& classes) {
    std::vector<SafeRow> out;
    for (size_t i = 0; i < rows.size() && i < classes.size(); ++i) {
        if (!std::holds_alternative<cls::Safe>(classes[i])) continue;
        const auto& r = rows[i];
        out.push_back({shell_label(r.path, rows), r.census ? r.census->bytes : 0, r.census.has_value()});
    }
    return out;
}

}  // namespace tarn::crew::reap
