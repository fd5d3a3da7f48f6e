/*
 * Builds the whole dry-run text as one string. render_dry_run has all the shells classified first,
 * then describes the selected rows one by one while adding up their counts and bytes. It follows
 * with summary lines, cache surveys and free space, and a classification that covers every row
 * whether selected or not. The rows and classes in the Classified result share one index, which
 * the per-class sections rely on. The free-space reading and the in-checkout census are taken once
 * and handed to the cache sections at the end.
 */
#include "crew/reap/listing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/shellquote.hpp"
#include "crew/reap/cachereport.hpp"
#include "crew/reap/caches.hpp"
#include "crew/reap/scope.hpp"

namespace tarn::crew::reap {

namespace fs = std::filesystem;

namespace {

// A missing census prints as a dash, so an unmeasured tree can't be mistaken for one that holds 0
// bytes.
std::string size_or_dash(const std::optional<TreeCensus>& c) { return c ? human_size(c->bytes) : "—"; }

// With base /w/a, the path /w/a/x/y becomes x/y. A path outside base is returned whole, because
// lexically_relative would turn it into a chain of ".." steps that is harder to recognise.
std::string relative_to(const fs::path& p, const fs::path& base) {
    if (!path_within(p, base)) return p.string();
    return p.lexically_relative(base).string();
}

template <class T>
bool is(const TreeClass& c) {
    return std::holds_alternative<T>(c);
}

}  // namespace

// The .git kind is tested first because worktree_evidence returns as soon as it finds such an
// entry and leaves the shared names empty. Testing the names first would report "NO evidence" for
// a directory that has a .git entry.
std::string evidence_text(const Evidence& e) {
    if (!e.git_kind.empty()) return fmt::format("was a worktree: .git {}", e.git_kind);
    if (e.shared.empty()) return "NO evidence it was ever a worktree";
    // Up to three shared names are printed in full. With five, the first three are printed,
    // followed by "+2", which keeps the why line short.
    if (e.shared.size() <= 3)
        return fmt::format("shares {} name(s) with the repo root: {}", e.shared.size(), fmt::join(e.shared, " "));
    return fmt::format("shares {} name(s) with the repo root: {} {} {} +{}", e.shared.size(), e.shared[0], e.shared[1],
                       e.shared[2], e.shared.size() - 3);
}

// The values in `selected` index the classified rows, not `all` directly, so they hold only while
// classify_shells keeps the input order. They are used unchecked, so each must be below the number
// of rows.
std::string render_dry_run(const fs::path& root, const std::vector<Shell>& all, const std::vector<size_t>& selected) {
    Classified cl = classify_shells(all);
    const auto& rows = cl.rows;
    std::string out;
    // A repository of its own among the shells is UNKNOWN, never an orphaned shell: it may hold
    // commits that exist nowhere else, which is just what an orphaned shell cannot.
    size_t live = 0, own = 0;
    for (const auto& r : rows) {
        if (r.live) ++live;
        else if (own_repository(r.evidence)) ++own;
    }
    // Orphans are what remains after live rows and repositories of their own are taken out: 7 rows
    // with 2 live and 1 own repository give 4. The loop above counts a row in at most one of the
    // two, so the subtraction can't go below zero. These figures cover all rows, while the totals
    // further down cover the selection.
    out += fmt::format("{} — {} worktree director(ies), {} live, {} ORPHANED SHELL(S){}.\n\n", root.string(),
                       rows.size(), live, rows.size() - live - own,
                       own > 0 ? fmt::format(", {} UNKNOWN (a repository of its own)", own) : std::string());

    auto rescue = rescue_root();
    // Having no rescue directory doesn't stop the listing. The error message takes the place of
    // the path in each warning about a transcript that can't be imported.
    const std::string rescue_text =
        rescue ? rescue->string() : fmt::format("(nowhere — {})", rescue.error().message);
    size_t orphans = 0, lives = 0, unmeasured = 0, cross = 0, with_transcripts = 0;
    uint64_t orphan_bytes = 0, live_bytes = 0;
    size_t live_measured = 0;
    for (size_t idx : selected) {
        const Shell& r = rows[idx];
        const std::string label = shell_label(r.path, rows);
        // The live test comes first, so a live row keeps its "live" label whatever its evidence
        // says. A row flagged here is added to neither the orphan nor the live totals.
        const bool repository = !r.live && own_repository(r.evidence);
        const std::string kind = r.live ? "live  " : repository ? "???   " : "orphan";
        const std::string why =
            r.live ? std::string()
                   : fmt::format("            why: {}{}\n", evidence_text(r.evidence),
                                 repository ? " — a repository of its own, UNKNOWN, never reaped" : "");
        if (r.live) ++lives;
        else if (!repository) ++orphans;
        // An unmeasured row has already been counted as live or orphan above, but the continue
        // keeps it out of the byte totals, the symlink count and the transcript checks, all of
        // which need a census.
        if (!r.census) {
            ++unmeasured;
            out += fmt::format("  {}  {:<28} {:>9}  (not measured — name it to size it)\n            {}\n{}", kind, label,
                               "—", r.path.string(), why);
            continue;
        }
        const TreeCensus& c = *r.census;
        out += fmt::format("  {}  {:<28} {:>9}  {} file(s)   [{}]\n            {}\n{}", kind, label, human_size(c.bytes),
                           c.files, c.names.empty() ? std::string("EMPTY") : fmt::format("{}", fmt::join(c.names, " ")),
                           r.path.string(), why);
        // Bytes are kept apart for live and orphaned rows because the summary makes different
        // promises about them. Outside links are added up just for orphans, to match the "IN THOSE
        // SHELLS" wording.
        if (r.live) {
            live_bytes += c.bytes;
            ++live_measured;
        } else if (!repository) {
            orphan_bytes += c.bytes;
            cross += c.outside_links();
        }
        // The flag belongs to the row, not to the store, so a directory with two importable
        // transcripts adds one to with_transcripts, which counts directories.
        bool importable = false;
        for (const auto& s : c.stores) {
            if (s.importable) {
                importable = true;
                out += fmt::format("            ⛔ SESSION TRANSCRIPT {} — {}, {} file(s). NOT removable; carry it out "
                                   "first:  tarn session import {}\n",
                                   s.name, human_size(s.bytes), s.files, shell_word(s.path.string()));
            } else {
                out += fmt::format("            ⚠ SESSION TRANSCRIPT {} — {}, {} file(s) — NO IMPORTER CAN READ IT (no "
                                   "session.json; `tarn session import` would answer \"no sessions found\" for every "
                                   "path). Reaping this row will CARRY IT OUT to {} first, then remove the tree. "
                                   "Nothing is deleted.\n              {}\n",
                                   s.name, human_size(s.bytes), s.files, rescue_text, s.path.string());
            }
        }
        if (importable) ++with_transcripts;
        for (const auto& l : c.symlinks)
            if (l.outside)
                out += fmt::format("            ⚠ {} -> {}  (OUTSIDE the worktree; unlinked, never followed)\n",
                                   relative_to(l.link, r.path), l.target.string());
    }

    if (orphans > 0)
        out += fmt::format("\nWould remove {} orphaned shell(s), {} of measured content; {} cross-tree symlink(s) IN "
                           "THOSE SHELLS would be UNLINKED and their targets left alone.\n",
                           orphans, human_size(orphan_bytes), cross);
    else
        out += fmt::format("\nNothing for `--all` to reap: 0 orphaned shells. All {} worktree(s) here are LIVE — naming "
                           "one still reaps it IF it is clean, pushed and landed; it is REFUSED otherwise, and the "
                           "refusal says which.\n",
                           lives);
    if (lives > 0) {
        std::string holding;
        // The wording depends on whether every selected live row had a census. With 3 live rows
        // and 2 measured, it reads "of which 2 measured holds ...", so a partial sum isn't taken
        // for the full size. When the sum is zero the clause is dropped.
        if (live_bytes > 0)
            holding = live_measured == lives ? fmt::format(", holding {}", human_size(live_bytes))
                                             : fmt::format(", of which {} measured holds {}", live_measured,
                                                           human_size(live_bytes));
        out += fmt::format("{} live worktree(s) LEFT ALONE by `--all`, which never touches them{}. Naming one still "
                           "reaps it IF it is clean, pushed and landed; otherwise it is REFUSED.\n",
                           lives, holding);
    }
    if (unmeasured > 0)
        out += fmt::format("⚠ {} live worktree(s) above are NOT MEASURED, so neither the size NOR the symlink count "
                           "covers them. The trees reaping OFFERS are sized below.\n",
                           unmeasured);
    if (with_transcripts > 0)
        out += fmt::format("⛔ {} of those director(ies) hold a SESSION TRANSCRIPT and will be REFUSED, with or without "
                           "--yes (#0466). Nothing is lost: `tarn session import <path>` carries the history out, and "
                           "the shell reaps normally afterwards.\n",
                           with_transcripts);

    // The build-cache survey is gathered before the free space is read, so both describe one moment.
    const InCheckoutCensus in_tree = in_checkout_census(root, cl.occupancy);
    const auto outside = census_with_defaults(cache_worktree_list(root));
    const MainCheckoutCache main_cache = main_checkout_cache(root);
    auto free = volume_free_bytes(root);
    // A failed reading is reported as UNKNOWN and not as zero. The same optional goes on to the
    // cache sections below.
    if (free)
        out += fmt::format("The volume has {} free; the orphaned shell(s) above hold {}.\n", human_size(*free),
                           human_size(orphan_bytes));
    else
        out += "⚠ Free space on this volume is UNKNOWN (statvfs failed), so the figure above cannot be read as "
               "\"enough\" or \"not enough\".\n";

    // Classification of every row, not only the selected ones.
    const auto& classes = cl.classes;
    // The lambda's template parameter can't be deduced from an argument, which is why the calls
    // are spelled count.operator()<T>().
    auto count = [&]<class T>() {
        return std::ranges::count_if(classes, [](const TreeClass& c) { return is<T>(c); });
    };
    std::string b;
    b += fmt::format("\nCLASSIFICATION — every worktree git lists, not one directory (#0474):\n  {} SAFE · {} "
                     "HOLDS-UNPUSHED-WORK · {} IN-USE · {} ACTIVE · {} LIVE · {} UNKNOWN\n",
                     count.operator()<cls::Safe>(), count.operator()<cls::HoldsUnpushedWork>(),
                     count.operator()<cls::InUse>(), count.operator()<cls::Active>(), count.operator()<cls::Dirty>(),
                     count.operator()<cls::Unknown>());
    const Occupancy& occ = cl.occupancy;
    // An occupancy error means the registries gave no answer, which differs from an answer with no
    // claims. The counts are therefore printed just in this branch, and the other one prints the
    // error.
    if (!occ.error) {
        size_t gates = 0, sessions = 0;
        // The conditional yields a reference to one of the two counters, and the increment applies
        // to that one. Any claim that isn't a Gate counts as a session.
        for (const auto& c : occ.claims) (c.kind == ClaimKind::Gate ? gates : sessions)++;
        std::string line = fmt::format("occupancy:  both registries asked — {} gate(s) and {} live session(s) claim a "
                                       "tree here. Sources: {} / {}",
                                       gates, sessions, claim_source(ClaimKind::Gate), claim_source(ClaimKind::Session));
        if (!occ.unplaced.empty())
            line += fmt::format("\n            ⚠ {} registration(s) COULD NOT BE PLACED, so absence is not measured for "
                                "any unclaimed tree: {}",
                                occ.unplaced.size(), fmt::join(occ.unplaced, "; "));
        b += fmt::format("  {}\n", line);
    } else {
        b += fmt::format("  ⚠ OCCUPANCY NOT ASKED — {}. No tree can be SAFE while this is true: a clean, fully-landed "
                         "worktree is indistinguishable from a recycled LIVE child (#0843).\n",
                         *occ.error);
    }
    // Returns row indices in ascending order. One index is used for both vectors, so classes must
    // stay parallel to rows; reordering either would print one tree's reason against another.
    auto rows_of = [&]<class T>() {
        std::vector<size_t> idx;
        for (size_t i = 0; i < rows.size(); ++i)
            if (is<T>(classes[i])) idx.push_back(i);
        return idx;
    };
    // A section is printed only when its class has rows. The std::get calls inside can't throw,
    // because rows_of has already filtered on that same alternative.
    if (auto held = rows_of.operator()<cls::HoldsUnpushedWork>(); !held.empty()) {
        b += fmt::format("\n⛔ {} TREE(S) HOLD COMMITS THAT EXIST NOWHERE ELSE — reaping them loses the work.\n",
                         held.size());
        for (size_t i : held)
            b += fmt::format("  HOLDS  {}\n           {}\n           RESCUE FIRST:  {}\n           {}\n",
                             shell_label(rows[i].path, rows), class_reason(classes[i]),
                             std::get<cls::HoldsUnpushedWork>(classes[i]).rescue, rows[i].path.string());
    }
    if (auto used = rows_of.operator()<cls::InUse>(); !used.empty()) {
        b += fmt::format("\n⛔ {} TREE(S) ARE SOMEBODY'S RIGHT NOW — a live session claims them.\n", used.size());
        for (size_t i : used)
            b += fmt::format("  IN USE {}\n           {}\n           {}\n", shell_label(rows[i].path, rows),
                             class_reason(classes[i]), rows[i].path.string());
    }
    if (auto active = rows_of.operator()<cls::Active>(); !active.empty()) {
        b += fmt::format("\n⛔ {} TREE(S) ARE BEING WRITTEN TO RIGHT NOW.\n", active.size());
        for (size_t i : active)
            b += fmt::format("  ACTIVE {}\n           {}\n", shell_label(rows[i].path, rows), class_reason(classes[i]));
    }
    if (auto safe = rows_of.operator()<cls::Safe>(); !safe.empty()) {
        size_t measured = 0;
        uint64_t bytes = 0;
        std::vector<std::string> labels;
        for (size_t i : safe) {
            if (rows[i].census) {
                ++measured;
                bytes += rows[i].census->bytes;
            }
            // Labels are shell-quoted here because they end up in the command printed at the end
            // of this section, which is meant to be pasted.
            labels.push_back(shell_word(shell_label(rows[i].path, rows)));
        }
        // Of 5 trees with 3 measured, 2 are unsized, and the tail gives the size of the 3 and then
        // names the 2. With none measured no size is printed at all, since "0 bytes" would read as
        // a measurement.
        const size_t unsized = safe.size() - measured;
        std::string tail;
        if (unsized == 0) tail = fmt::format(" They hold {}.", human_size(bytes));
        else if (measured > 0)
            tail = fmt::format(" The {} measured hold {}; {} COULD NOT BE SIZED — see the warning above.", measured,
                               human_size(bytes), unsized);
        else tail = fmt::format(" {} COULD NOT BE SIZED — see the warning above.", unsized);
        b += fmt::format("\n✅ {} SAFE — landed on the remote and clean; reaping loses nothing.{}\n", safe.size(), tail);
        for (size_t i : safe) {
            b += fmt::format("  SAFE   {:<28} {:>9}\n           {}\n", shell_label(rows[i].path, rows),
                             size_or_dash(rows[i].census), rows[i].path.string());
            // A tree judged by PatchId gets its class reason on an extra line; the other rows in
            // this section show just size and path.
            if (std::get<cls::Safe>(classes[i]).how == SafeHow::PatchId)
                b += fmt::format("           {}\n", class_reason(classes[i]));
        }
        // The command names each tree because `--all` leaves live worktrees alone, as the summary
        // above says, and a tree in this set may be live.
        b += fmt::format("\n  Remove the whole SAFE set:\n    tarn feature reap {} --yes\n", fmt::join(labels, " "));
    } else {
        b += "\nNo tree is provably SAFE to remove right now.\n";
    }
    if (auto dirty = rows_of.operator()<cls::Dirty>(); !dirty.empty()) {
        b += fmt::format("\n{} LIVE — listed, never offered:\n", dirty.size());
        for (size_t i : dirty)
            b += fmt::format("  LIVE   {:<28} {}\n", shell_label(rows[i].path, rows), class_reason(classes[i]));
    }
    if (auto unknown = rows_of.operator()<cls::Unknown>(); !unknown.empty()) {
        b += fmt::format("\n⚠ {} TREE(S) COULD NOT BE CLASSIFIED, and are therefore NOT offered:\n", unknown.size());
        for (size_t i : unknown)
            b += fmt::format("  ???    {:<28} {}\n", shell_label(rows[i].path, rows), class_reason(classes[i]));
    }
    out += b;
    out += build_caches_block(free, in_tree);
    // A failed survey of the outside caches costs only this section: its error is printed as a
    // warning and the main checkout section still follows.
    out += outside ? outside_caches_section(*outside, free, in_checkout_summary(in_tree, main_cache))
                   : fmt::format("\n⚠ {}\n", outside.error().message);
    out += main_checkout_section(main_cache);
    out += "Nothing removed. Re-run with --yes to remove.\n";
    return out;
}

}  // namespace tarn::crew::reap
