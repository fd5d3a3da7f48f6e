/*
 * Judges whether the area entries of a grant can match anything before a fence is armed with them.
 * `read_tree` lists the worktree and origin/main through git, `resolve_in` counts what each entry
 * matches and looks for a likely intended path, and `check_area_grant_in` turns those counts into
 * a refusal, a warning or a summary. An empty path list means the tree could not be measured, and
 * then nothing is refused. Warnings go to standard error, while refusals come back as the error of
 * the result.
 */
#include "crew/fence/grant.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/fence/area.hpp"
#include "crew/git.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace {

// git ends each path with a NUL under `-z`, so the split leaves an empty last piece, which is
// dropped here. The NUL form also keeps git from quoting unusual file names.
std::vector<std::string> nul_paths(std::string_view out) {
    std::vector<std::string> paths;
    for (const auto& p : split(out, '\0'))
        if (auto t = trim(p); !t.empty()) paths.emplace_back(t);
    return paths;
}

// Where the closing `]` of a class opened at `i` is, by the matcher's rule: a `!` may follow the
// `[`, and a `]` right after that is a member, not the end.
std::optional<size_t> class_close(std::string_view g, size_t i) {
    // In `[]a]` the bracket at index 1 is a member, so the close is index 3; in `[!]x]` it is
    // index 4. For `[abc` nothing closes, and the `[` is then an ordinary character.
    size_t j = i + 1;
    if (j < g.size() && g[j] == '!') ++j;
    bool first = true;
    for (; j < g.size(); ++j) {
        if (g[j] == ']' && !first) return j;
        first = false;
    }
    return std::nullopt;
}

bool grant_contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string_view last_segment(std::string_view p) {
    size_t s = p.rfind('/');
    return s == std::string_view::npos ? p : p.substr(s + 1);
}

// The directory segments of an entry (the text before its last "/").
std::vector<std::string> dir_segments(std::string_view glob) {
    size_t s = glob.rfind('/');
    if (s == std::string_view::npos) return {};
    return split(glob.substr(0, s), '/');
}

// The longest leading run of the entry's directories that some tree path lies under.
size_t existing_run(std::string_view glob, const std::vector<std::string>& paths) {
    // With `src/crew/a.cpp` in the tree, `src/crew/new/x.cpp` has three directories and a run of
    // 2.
    auto segs = dir_segments(glob);
    std::string prefix;
    size_t run = 0;
    for (size_t k = 0; k < segs.size(); ++k) {
        // The trailing slash makes the test match whole segments: `src/ab/` is not a prefix of
        // `src/abc/x`.
        prefix += segs[k] + "/";
        bool some = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.starts_with(prefix); });
        // Nothing can lie below a directory that holds no path, so deeper segments need no test.
        if (!some) break;
        run = k + 1;
    }
    return run;
}

std::string deepest_existing_dir(std::string_view glob, const std::vector<std::string>& paths) {
    auto segs = dir_segments(glob);
    size_t run = existing_run(glob, paths);
    std::string out;
    for (size_t k = 0; k < run; ++k) out += segs[k] + "/";
    return out;
}

std::string shown_dir(const std::string& deepest) { return deepest.empty() ? "<the repository root>" : deepest; }

// Decides whether an `--area-new` entry is really new; nothing returned means it is accepted. The
// first reason that applies wins, so the tests run from the broadest slip to the narrowest. It
// relies on the hints and counts that `resolve_in` filled in.
std::optional<std::string> new_path_reason(const area::Resolved& r, const std::vector<std::string>& paths) {
    const std::string deepest = deepest_existing_dir(r.glob, paths);
    if (r.has_wildcard && deepest.empty())
        return "that PATTERN is not anchored under any directory that exists, so it does not name\n"
               "        a subtree about to be created — it names the whole repository. Give the real\n"
               "        directory it will live under:  <dir-that-exists>/<new-dir>/*";
    if (r.has_wildcard && r.bracket_hint)
        return fmt::format(
            "`[…]` is a GLOB CHARACTER CLASS here, not a directory name — one character from\n"
            "        the letters inside it. This is the route-shaped slip, not a subtree about to\n"
            "        exist: the de-bracketed form matches real files.\n"
            "        did you mean  {}",
            *r.bracket_hint);
    if (r.matched > 0)
        return fmt::format("this tree ALREADY has {} path(s) matching it — it is not a file about to be\n"
                           "        created. Use --area (or --area-add) for a path that exists.",
                           r.matched);
    // This count is filled in only for entries that match nothing in the worktree, which the test
    // above has just ensured.
    if (r.upstream > 0)
        return std::string("origin/main already has it, so it exists and is merely absent from THIS working\n"
                           "        copy. --area accepts that case already (#0861) and is the verb for it.");
    // Only a path with the entry's own name makes a new file a slip: the folder hint exists for any
    // new file beside existing ones.
    if (!r.did_you_mean || !r.same_name) {
        // One missing level is allowed, because a new file may bring its directory. With only
        // `src` present, `src/new/x.cpp` has 2 - 1 = 1 missing level and passes, while
        // `src/a/b/x.cpp` has 3 - 1 = 2 and is refused. Wildcard entries end up here too, since
        // they get no name hint.
        size_t levels = dir_segments(r.glob).size() - existing_run(r.glob, paths);
        if (levels < 2) return std::nullopt;
        return fmt::format("{0} directory levels of it do not exist in this tree. A new file brings its OWN\n"
                           "        directory with it; it does not land {0} levels down a path nobody has.\n"
                           "        deepest directory that does exist  {1}",
                           levels, shown_dir(deepest));
    }
    return fmt::format("a path with that name ALREADY EXISTS somewhere else — this is the one-segment\n"
                       "        slip, not a new file.\n"
                       "        did you mean  {}",
                       *r.did_you_mean);
}

// Explains one entry that matches nothing, giving the most useful hint it has. The bracket case
// comes first because such an entry also counts as a wildcard and would otherwise get the general
// pattern text.
std::string dead_block(const area::Resolved& r, const std::vector<std::string>& paths) {
    if (r.bracket_hint)
        return fmt::format("      {}\n        `[…]` is a GLOB CHARACTER CLASS here, not a directory name — one character\n"
                           "        from the letters inside it. The path may well exist; this PATTERN still matches 0 "
                           "files.\n        did you mean  {}\n",
                           r.glob, *r.bracket_hint);
    if (r.has_wildcard)
        return fmt::format(
            "      {}\n        this PATTERN matches 0 path(s) here and 0 on origin/main, so it cannot fence\n"
            "        loosely — it can only refuse every commit. If that is DELIBERATE — a file or a\n"
            "        subtree the child is about to create — say so and it is RECORDED: --area-new\n"
            "        (#0969, #1107). If it is not, fence something that EXISTS.\n"
            "        deepest directory that does exist  {}\n",
            r.glob, shown_dir(deepest_existing_dir(r.glob, paths)));
    if (!r.did_you_mean) return fmt::format("      {}\n        no path in this tree has that name\n", r.glob);
    return fmt::format("      {}\n        did you mean  {}\n", r.glob, *r.did_you_mean);
}

// Printed once, after the blocks of all dead entries, to explain the matching rule they failed.
constexpr std::string_view kDeadWhy =
    "\n  The commit hook reads each entry with the shell's `case \"$f\" in ($g)` test under `set -f`:\n"
    "  `*` spans `/`, `?` is one character and `[...]` is a character class.\n"
    "  So an entry without a wildcard must EQUAL a staged path exactly, byte for byte.\n"
    "  A dead entry arms a fence that refuses every commit the child makes under it, and the\n"
    "  child reads that refusal as a fault of the guard, not of its grant (#0629, #0641).\n"
    "  The glob count the hook prints, \"(7 glob(s))\", confirms how many entries were armed;\n"
    "  it is blind to what they point at.\n"
    "  `git ls-files -- <path>` compares literally before it globs, so it agrees with a bracketed\n"
    "  path that this pattern does not match: it is not the check the hook makes.\n";

}  // namespace

namespace area {

std::optional<std::string> debracketed(std::string_view glob) {
    std::string out;
    bool any = false;
    for (size_t i = 0; i < glob.size();) {
        if (glob[i] == '[') {
            if (auto close = class_close(glob, i)) {
                out += '*';
                // Resumes after the closing bracket, so the members of the class are not copied as
                // text.
                i = *close + 1;
                any = true;
                continue;
            }
        }
        out += glob[i++];
    }
    if (!any) return std::nullopt;
    return out;
}

bool has_wildcard(std::string_view glob) {
    if (glob.find_first_of("*?") != std::string_view::npos) return true;
    // A `[` that never closes is not a wildcard: such an entry can match one exact path only.
    return debracketed(glob).has_value();
}

// Does not fail outright: a tree that cannot be listed yields a warning and an empty `paths`,
// which the later checks take as "not measured". The other fields are extras, and each stays unset
// if its git command fails.
TreeRead read_tree(std::string_view tree_dir) {
    TreeRead t;
    t.dir = std::string(trim(tree_dir));
    const std::filesystem::path dir(t.dir.empty() ? "." : t.dir);
    // A blank path becomes an error without running git, which would otherwise list the current
    // directory. Untracked files count as present unless ignored, so a file the child has written
    // but not yet added still resolves.
    auto files = t.dir.empty() ? Result<std::string>(std::unexpected(Error("no path given")))
                               : gitmerge::git(dir, {"ls-files", "--cached", "--others", "--exclude-standard", "-z"});
    if (files) {
        t.paths = nul_paths(*files);
    } else {
        std::string why(trim(files.error().message));
        plat::print_err(fmt::format(
            "⚠ COULD NOT READ THE TREE at {} — {}\n   Every --area entry therefore resolves to 0 file(s), and the "
            "dead-grant check DECLINES on a tree it could not read, because refusing from a failed measurement would "
            "reject a CORRECT fence. So this fence is being armed WITHOUT being resolved: a typo in it is NOT caught "
            "here and will surface later as the CHILD being fenced out (#0629, #0814).\n",
            t.dir.empty() ? "<no path given>" : t.dir, why.empty() ? "git failed and said nothing" : why));
        // Leaves the sha, the drift and the upstream paths unset too; the caller sees only the
        // directory name.
        return t;
    }
    if (auto sha = gitmerge::git(dir, {"rev-parse", "--short", "HEAD"}); sha && !trim(*sha).empty())
        t.sha = std::string(trim(*sha));
    // Counts the commits origin/main has and HEAD lacks, so 3 means the worktree is 3 behind. A
    // failed command leaves the drift unknown, which is shown differently from zero.
    if (auto n = gitmerge::git(dir, {"rev-list", "--count", "HEAD..origin/main"}))
        t.drift = parse_u64_decimal(trim(*n));
    if (auto up = gitmerge::git(dir, {"ls-tree", "-r", "--name-only", "-z", "origin/main"})) t.upstream_paths = nul_paths(*up);
    return t;
}

// Gives one result per entry in the order given, duplicates included, so the summary lines up with
// the request.
std::vector<Resolved> resolve_in(const std::vector<std::string>& areas, const TreeRead& tree) {
    std::vector<Resolved> out;
    for (const auto& glob : areas) {
        Resolved r;
        r.glob = glob;
        r.has_wildcard = has_wildcard(glob);
        r.matched = std::count_if(tree.paths.begin(), tree.paths.end(),
                                  [&](const std::string& p) { return glob_match(glob, p); });
        // Hints and the upstream count are worked out only for entries without a match. For an
        // entry that does match, `upstream` therefore says nothing about origin/main.
        if (r.matched == 0) {
            if (auto plain = debracketed(glob)) {
                // The widened pattern becomes a hint only if it matches a real path, so the
                // suggestion printed later is known to reach something.
                if (std::any_of(tree.paths.begin(), tree.paths.end(),
                                [&](const std::string& p) { return glob_match(*plain, p); }))
                    r.bracket_hint = *plain;
            }
            if (!r.has_wildcard) {
                std::vector<std::string> same;
                for (const auto& p : tree.paths)
                    if (last_segment(p) == last_segment(glob) && p != glob) same.push_back(p);
                // Shortest path first, then alphabetical, so the suggestion does not depend on
                // listing order: `lib/git.hpp` is offered before `src/crew/git.hpp`.
                std::sort(same.begin(), same.end(), [](const std::string& a, const std::string& b) {
                    return a.size() != b.size() ? a.size() < b.size() : a < b;
                });
                if (!same.empty()) {
                    r.did_you_mean = same.front();
                    // Marks a true namesake. `new_path_reason` refuses a new file on this flag and
                    // not on the folder hint below, which any new file beside existing ones would
                    // get.
                    r.same_name = true;
                } else {
                    size_t s = glob.rfind('/');
                    std::string dir = s == std::string::npos ? std::string() : glob.substr(0, s);
                    // An entry without a slash gives `/` here. Paths listed by git are relative
                    // and do not start with one, so no folder is suggested for it.
                    const std::string under = dir + "/";
                    if (std::any_of(tree.paths.begin(), tree.paths.end(),
                                    [&](const std::string& p) { return p.starts_with(under); }))
                        r.did_you_mean = dir + "/*";
                }
            }
            r.upstream = std::count_if(tree.upstream_paths.begin(), tree.upstream_paths.end(),
                                       [&](const std::string& p) { return glob_match(glob, p); });
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Names what the entries were measured against, as in `/w/a @ 1a2b3c4 (3 behind origin/main), 120
// path(s)`. Unknown parts are spelled out, so a stale or partly read tree shows in the message.
std::string tree_line(const TreeRead& tree) {
    std::string drift = !tree.drift      ? " (drift vs origin/main unknown)"
                        : *tree.drift == 0 ? " (up to date with origin/main)"
                                           : fmt::format(" ({} behind origin/main)", *tree.drift);
    return fmt::format("{} @ {}{}, {} path(s)", tree.dir.empty() ? "<tree not named>" : tree.dir,
                       tree.sha ? *tree.sha : "<sha unknown>", drift, tree.paths.size());
}

}  // namespace area

// Checks entries declared new first, then dead ones, and either refusal ends the call before the
// warnings. On success the text is a summary of what each entry matched. Entries are recognised in
// `declared_new` and `recorded_unborn` by exact spelling, and names there that are not in `areas`
// have no effect.
Result<std::string> check_area_grant_in(const area::TreeRead& tree, const std::vector<std::string>& areas,
                                        const std::vector<std::string>& declared_new,
                                        const std::vector<std::string>& recorded_unborn) {
    const auto res = area::resolve_in(areas, tree);
    std::vector<const area::Resolved*> fresh, others;
    // The two lists hold pointers into `res`, which is const and outlives them. An entry goes to
    // one list only, so a declared new one is not also judged as dead.
    for (const auto& r : res) (grant_contains(declared_new, r.glob) ? fresh : others).push_back(&r);

    if (!tree.paths.empty() && !fresh.empty()) {
        std::string blocks;
        size_t refused = 0;
        // Runs through all declared entries before refusing, so one message lists each bad entry
        // with its reason.
        for (const auto* r : fresh)
            if (auto why = new_path_reason(*r, tree.paths)) {
                ++refused;
                blocks += fmt::format("      {}\n        {}\n", r->glob, *why);
            }
        if (refused > 0)
            return failf("REFUSING this --area-new: {} of its {} entr{} {} not a file this child is about to create.\n\n{}"
                         "\n  --area-new is the DECLARED door for work that does not exist yet — one file the child is\n"
                         "  about to write, or one subtree it is about to create, anchored under a directory that does."
                         "\n  A path that exists, or one that is a slip for a path that exists, belongs under --area."
                         "\n  Nothing was assigned.\n\n  Resolved against  {}\n",
                         refused, fresh.size(), fresh.size() == 1 ? "y" : "ies", refused == 1 ? "is" : "are", blocks,
                         area::tree_line(tree));
    }

    // An entry recorded earlier as not yet existing may go on matching nothing. The exemption
    // lapses as soon as a path appears here or on origin/main, and the entry then counts as an
    // ordinary one.
    auto exempt = [&](const area::Resolved& r) {
        return grant_contains(recorded_unborn, r.glob) && r.matched == 0 && r.upstream == 0;
    };
    std::vector<const area::Resolved*> standing;
    for (const auto* r : others)
        if (!exempt(*r)) standing.push_back(r);

    if (!tree.paths.empty()) {
        std::vector<const area::Resolved*> dead;
        // Dead means absent from both places. An entry found only on origin/main is left for the
        // warning below, since the worktree may simply be behind.
        for (const auto* r : standing)
            if (r->matched == 0 && r->upstream == 0) dead.push_back(r);
        if (!dead.empty()) {
            std::string blocks;
            for (const auto* r : dead) blocks += dead_block(*r, tree.paths);
            return failf("REFUSING this --area: {} of its {} entr{} match NOTHING IN THIS TREE, so the fence would be "
                         "armed and fence the child out.\n\n{}{}\n  Resolved against  {}\n  cross-checked against "
                         "origin/main, which has {} path(s) — an entry listed above\n  is in NEITHER. Nothing was "
                         "assigned.\n",
                         dead.size(), standing.size(), standing.size() == 1 ? "y" : "ies", blocks, kDeadWhy,
                         area::tree_line(tree), tree.upstream_paths.size());
        }
    }

    // Taken from the full result and not from `standing`; by now, in a tree that was read, a
    // declared new entry found on origin/main has already been refused.
    std::vector<const area::Resolved*> landed;
    for (const auto& r : res)
        if (r.matched == 0 && r.upstream > 0) landed.push_back(&r);
    if (!landed.empty()) {
        std::string text = fmt::format(
            "⚠ {} --area entr{} not in the tree this was resolved against, but IS on origin/main.\n   Accepted: that is a "
            "fence for work that has already landed, not a typo (#0861).\n   tree: {}\n",
            landed.size(), landed.size() == 1 ? "y is" : "ies are", area::tree_line(tree));
        for (const auto* r : landed) text += fmt::format("      {}\n        {} path(s) on origin/main, 0 here\n", r->glob, r->upstream);
        plat::print_err(text);
    }
    // Says openly that the checks above were skipped, since the grant still succeeds. With no
    // entries there was nothing to check, so nothing is printed.
    if (tree.paths.empty() && !areas.empty())
        plat::print_err(fmt::format("⚠ THE AREA WAS NOT CHECKED — {} listed 0 path(s), so the {} entr(ies) below were \n"
                               "               armed WITHOUT being resolved against anything. A typo here first shows "
                               "up as the \n               child's own commits being refused, hours later. Re-run once "
                               "git can read the tree.\n",
                               area::tree_line(tree), areas.size()));
    // No entries means no fence on paths, which must not read as a fence that matches nothing.
    if (areas.empty()) return std::string("unrestricted");
    std::vector<std::string> parts;
    for (const auto& r : res) parts.push_back(fmt::format("{} → {} file(s)", r.glob, r.matched));
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Reads the tree and judges it in one step; a caller that already holds a `TreeRead` can use the
// other form without running git again.
Result<std::string> check_area_grant(std::string_view tree_dir, const std::vector<std::string>& areas,
                                     const std::vector<std::string>& declared_new,
                                     const std::vector<std::string>& recorded_unborn) {
    return check_area_grant_in(area::read_tree(tree_dir), areas, declared_new, recorded_unborn);
}

}  // namespace tarn::crew
