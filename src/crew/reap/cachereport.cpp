/*
 * Measures the build caches that sit inside checkouts, works out how much of each could be given
 * up, and writes the text sections of a disk report. The census and the main-checkout reading do
 * the disk work with time limits on their size walks; the summary and the sections then only add
 * and format, some of them over a census of outside cache roots supplied by the caller. A single
 * rule decides what a row offers, and both the summary and the budget block use it, so their
 * figures agree. Sizes that could not be read are carried as unknown and not as zero, and sums
 * stop at the largest value instead of wrapping.
 */
#include "crew/reap/cachereport.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crew/members/census.hpp"
#include "crew/reap/classify.hpp"
#include "crew/reap/scope.hpp"

namespace tarn::crew::reap {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 2700 seconds is 45 minutes. It is the limit behind `written_45m` and also stands in for the
// active window when none is set.
constexpr std::chrono::seconds kCrWrittenThreshold{2700};
constexpr std::string_view kCrReclaimCommand = "tarn machine reap-caches --yes";

// The test comes before the addition because unsigned sums wrap. A total that is too large stays
// at the maximum instead of turning into a small, believable number.
uint64_t cr_add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The zero test on `b` also protects the division.
uint64_t cr_mul_sat(uint64_t a, uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }

// Called with depth 1 for the tree itself and stops descending at depth 3, so `a/b/target` is
// found and `a/b/c/target` is not. A found `target` is not entered, which keeps a nested one from
// being counted twice.
void cr_find_targets(const fs::path& dir, int depth, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // Advanced by hand with an error code, because the range form of the loop throws when a
    // listing fails midway. On an error the search keeps what it has found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        // The link test must come first, because the directory test follows links. A linked
        // `target` has its bytes elsewhere, and following links could also lead out of the tree or
        // round in a circle.
        if (it->is_symlink(tec) || !it->is_directory(tec)) continue;
        const std::string name = it->path().filename().string();
        if (name == "target") {
            out.push_back(it->path());
            continue;
        }
        if (name.starts_with(".") || name == "node_modules" || depth >= 3) continue;
        cr_find_targets(it->path(), depth + 1, out);
    }
}

}  // namespace

std::vector<fs::path> checkout_target_dirs(const fs::path& worktree) {
    std::vector<fs::path> out;
    cr_find_targets(worktree, 1, out);
    // Directory order is unspecified, so sorting gives the same list on each run.
    std::ranges::sort(out);
    return out;
}

InCheckoutCensus in_checkout_census(const fs::path& base, const Occupancy& claimants) {
    const std::chrono::seconds window = reap_active_window().value_or(kCrWrittenThreshold);
    // One deadline of 12 seconds is shared by all worktrees. A slow tree early in the list leaves
    // less time for those after it, which may then end up as unmeasured.
    const auto deadline = Clock::now() + std::chrono::seconds(12);
    InCheckoutCensus c;
    for (const auto& w : git_worktree_list(base)) {
        const fs::path& tree = w.path;
        auto dirs = checkout_target_dirs(tree);
        // A tree without a `target`, and further down one whose `target` holds 0 bytes, both count
        // as not built yet. The budget block bills each of them at the size of the largest
        // measured tree.
        if (dirs.empty()) {
            c.no_build.push_back(tree);
            continue;
        }
        auto tally = size_tree(dirs, deadline);
        // Kept apart from the unbuilt trees, because a walk that gave no figure says nothing about
        // the size.
        if (!tally) {
            c.unmeasured.push_back(tree);
            continue;
        }
        if (tally->bytes == 0) {
            c.no_build.push_back(tree);
            continue;
        }
        InCheckoutRow row{tree, std::nullopt, false, false, tally->bytes, tally->incremental_bytes};
        // The comparison is strict, so with a limit of 2700 a write 2699 seconds old is recent and
        // one exactly 2700 seconds old is not.
        auto recent = [&](std::chrono::seconds limit) {
            auto wr = newest_write_in_tree(tree, limit);
            return wr && wr->age < static_cast<uint64_t>(limit.count());
        };
        row.written_45m = recent(kCrWrittenThreshold);
        row.written_in_window = recent(window);
        auto holder = worktree_claimant(claimants, tree);
        // When the claimant cannot be determined, the reason takes the place of a name. The field
        // is then set, so the offer rule treats doubt in the same way as a tree in use.
        if (auto* unknown = std::get_if<ClaimantUnknown>(&holder)) row.claimant = unknown->why;
        else if (auto& found = std::get<std::optional<OccupancyClaim>>(holder)) row.claimant = claimant_description(*found);
        c.rows.push_back(std::move(row));
    }
    c.free = volume_free_bytes(base);
    return c;
}

MainCheckoutCache main_checkout_cache(const fs::path& base) {
    MainCheckoutCache m{base, base / "connector" / "target", MainCheckoutCache::NotPresent{}};
    std::error_code ec;
    auto st = fs::symlink_status(m.target, ec);
    // The state is already NotPresent at this point and stays so on an error. A missing path, or
    // one that is neither a link nor a directory, ends the same way, since no branch below
    // applies.
    if (ec) return m;
    // The status was read without following the link, so a linked cache is seen as a link and its
    // bytes are not measured a second time here.
    if (fs::is_symlink(st)) {
        fs::path t = fs::read_symlink(m.target, ec);
        m.state = MainCheckoutCache::Link{ec ? std::string("?") : t.string()};
    } else if (fs::is_directory(st)) {
        // This walk has its own 10 seconds, apart from the census. If they run out, both fields
        // hold text in place of a number, so readers must check for `uint64_t` before they add.
        auto tally = size_tree({m.target}, Clock::now() + std::chrono::seconds(10));
        if (tally) m.state = MainCheckoutCache::Measured{tally->incremental_bytes, tally->bytes};
        else m.state = MainCheckoutCache::Measured{std::string("walk deadline"), std::string("walk deadline")};
    }
    return m;
}

// The incremental part needs only 45 quiet minutes, so its return must stay ahead of the claimant
// and window tests that guard the whole cache. Take a row of 10 GB with 3 GB incremental, last
// written an hour ago and held by a claimant: it offers 3 GB as Incremental and 0 as WholeTarget.
uint64_t in_checkout_offer(const InCheckoutRow& row, OfferUnit unit) {
    if (row.written_45m) return 0;
    if (unit == OfferUnit::Incremental) return row.incremental_bytes;
    if (row.claimant || row.written_in_window) return 0;
    return row.bytes;
}

InCheckoutSummary in_checkout_summary(const InCheckoutCensus& census, const MainCheckoutCache& main) {
    InCheckoutSummary s;
    s.caches = census.rows.size();
    for (const auto& r : census.rows) {
        // Every row adds to the total, while only rows that offer something right now add to
        // `incremental_now` and `offering`.
        s.bytes = cr_add_sat(s.bytes, r.bytes);
        const uint64_t offer = in_checkout_offer(r, OfferUnit::Incremental);
        s.incremental_now = cr_add_sat(s.incremental_now, offer);
        if (offer != 0) ++s.offering;
    }
    s.unmeasured = census.unmeasured.size();
    // Set even when the census is empty, so that the outside section can tell "looked and found
    // nothing" from "did not look".
    s.surveyed = true;
    // The main checkout adds to the totals but never to what is on offer. A linked or missing
    // cache adds nothing, and a walk that ran out of time counts as one unmeasured cache.
    if (const auto* m = std::get_if<MainCheckoutCache::Measured>(&main.state)) {
        if (const auto* b = std::get_if<uint64_t>(&m->whole)) {
            ++s.caches;
            s.bytes = cr_add_sat(s.bytes, *b);
        } else {
            ++s.unmeasured;
        }
    }
    return s;
}

CensusTotals census_totals(const std::vector<RootCensus>& census) {
    CensusTotals t;
    for (const auto& rc : census) {
        if (rc.unanswered) ++t.unanswered_roots;
        for (const auto& e : rc.entries) {
            // An entry without a number is counted but adds no bytes, so each byte total is a
            // lower bound whenever something is unmeasured.
            const auto* b = std::get_if<uint64_t>(&e.size);
            if (b) t.measured_bytes = cr_add_sat(t.measured_bytes, *b);
            else ++t.unmeasured;
            // Orphan bytes are a part of `measured_bytes`, not an addition to it. One orphan of 5
            // GB and one of unknown size give 2 orphans, 5 GB of orphan bytes, and 1 in both
            // `unmeasured` and `orphans_unmeasured`.
            if (std::holds_alternative<cachecls::Orphan>(e.cls)) {
                ++t.orphans;
                if (b) t.orphan_bytes = cr_add_sat(t.orphan_bytes, *b);
                else ++t.orphans_unmeasured;
            } else if (std::holds_alternative<cachecls::Undetermined>(e.cls)) {
                ++t.undetermined;
                if (b) t.undetermined_bytes = cr_add_sat(t.undetermined_bytes, *b);
            }
        }
    }
    return t;
}

std::string outside_caches_section(const std::vector<RootCensus>& census, std::optional<uint64_t> free,
                                   const InCheckoutSummary& summary) {
    // With no roots the section is left out altogether instead of being printed with zeros.
    if (census.empty()) return {};
    const CensusTotals t = census_totals(census);
    std::string s = "\nBuild caches (outside every worktree — #1015)\n";
    size_t entries = 0;
    for (const auto& rc : census) {
        const std::string label = rc.owner ? fmt::format("linked from {}", rc.owner->string())
                                           : fmt::format("$HOME/{}", ".cargo-local-target");
        s += fmt::format("  {}  [{}]\n", rc.dir.string(), label);
        // The silent root is tested before the empty one, because a root that did not answer can
        // have no entries either and would then be shown as "(empty)".
        if (rc.not_present) s += "    (not present)\n";
        else if (rc.unanswered)
            s += fmt::format("    ⚠ did not answer in {}s — NOT MEASURED and nothing here is offered\n",
                             kCacheQuestionWait.count());
        else if (rc.entries.empty()) s += "    (empty)\n";
        else
            for (const auto& e : rc.entries)
                s += fmt::format("    {:<10} {:>12}  {}  — {}\n", class_word(e.cls), row_size_text(e.size), e.name,
                                 class_reason(e.cls));
        entries += rc.entries.size();
    }
    // "0 B" is printed only when every size was read and every root answered. A zero that comes
    // from missing readings is shown as not known.
    std::string size = t.measured_bytes != 0                              ? human_size(t.measured_bytes)
                       : (t.unmeasured == 0 && t.unanswered_roots == 0) ? std::string("0 B")
                                                                          : std::string("size NOT KNOWN");
    s += fmt::format("  {} in {} cache director(ies)", size, entries);
    if (t.unmeasured != 0) s += fmt::format(", {} NOT measured", t.unmeasured);
    s += "\n";
    if (t.unanswered_roots != 0)
        s += fmt::format("  ⚠ {} root(s) above did not answer, so this total is INCOMPLETE and no conclusion about "
                         "what is reclaimable can be drawn from it\n",
                         t.unanswered_roots);
    if (t.undetermined != 0)
        s += fmt::format("  ⚠ {} cache(s) holding {}: THE OWNING TREE CANNOT BE DETERMINED.\n      Kept, and NOT "
                         "offered — neither reclaimable nor shown to belong to a\n      live worktree. Each row above "
                         "says what was read; resolve it by hand,\n      or let the owning tree write to it again.\n",
                         t.undetermined, human_size(t.undetermined_bytes));
    if (summary.surveyed) {
        s += fmt::format("  + {} in {} checkout(s)' own connector/target — listed below, NOT reclaimable here\n",
                         human_size(summary.bytes), summary.caches);
        // The sum of both halves is left out when both are zero, where it would say nothing new.
        if (t.measured_bytes != 0 || summary.bytes != 0)
            s += fmt::format("  = {} of build cache on this box\n",
                             human_size(cr_add_sat(t.measured_bytes, summary.bytes)));
    } else {
        s += "  ⚠ The caches INSIDE checkouts were NOT surveyed by this run, so no total here is a total for the box. "
             "On this repository that half is routinely the larger one (#1153).\n";
    }
    // The order of these branches is the verdict. A root that did not answer is ruled out before
    // anything may say that nothing is reclaimable, yet orphans already found are offered even if
    // another root was silent. The last line, that every cache has a live owner, is reached only
    // with no silent root, no orphan and no undetermined cache.
    if (t.unanswered_roots != 0 && t.orphans == 0) {
        s += fmt::format("  COULD NOT ANSWER — {} root(s) went unread, so NOTHING here is known about what is "
                         "reclaimable. This is NOT a report that there was nothing: re-run `{}` on a quieter box "
                         "before concluding the disk is accounted for.\n",
                         t.unanswered_roots, kCrReclaimCommand);
    } else if (t.orphans != 0) {
        s += fmt::format("  {} reclaimable in {} orphan(s){}\n", human_size(t.orphan_bytes), t.orphans,
                         t.orphans_unmeasured != 0 ? fmt::format(" ({} of them NOT measured)", t.orphans_unmeasured)
                                                   : std::string());
        // The estimate adds only the measured orphan bytes: 20 GB free and 5 GB of orphans make
        // about 25 GB. Unmeasured orphans are not in it.
        if (free)
            s += fmt::format("  free on that volume now: {} — `{}` would make it about {}\n", human_size(*free),
                             kCrReclaimCommand, human_size(cr_add_sat(*free, t.orphan_bytes)));
        s += fmt::format("  reclaim it with:  {}\n", kCrReclaimCommand);
    } else if (summary.surveyed && summary.incremental_now != 0) {
        s += fmt::format("  nothing reclaimable HERE — but {} of `debug/incremental` sits in {} checkout(s) that "
                         "offer it right now. See the in-tree section below; it regenerates on the next build, so it "
                         "is the cheap half and the one a lead under disk pressure wants.\n",
                         human_size(summary.incremental_now), summary.offering);
    } else if (t.undetermined != 0) {
        s += "  nothing reclaimable among the caches whose owner could be determined\n";
    } else {
        s += "  nothing reclaimable — every cache belongs to a live worktree\n";
    }
    return s;
}

std::string build_caches_block(std::optional<uint64_t> free, const InCheckoutCensus& census) {
    uint64_t total = 0, per_tree = 0;
    for (const auto& r : census.rows) {
        total = cr_add_sat(total, r.bytes);
        // The largest cache stands for the cost of one tree, since a partly built tree would
        // understate it.
        per_tree = std::max(per_tree, r.bytes);
    }
    // What all trees need once each is built. Caches of 8 GB and 12 GB with 3 unbuilt trees give
    // 20 + 3 × 12 = 56 GB.
    const uint64_t committed = cr_add_sat(total, cr_mul_sat(per_tree, census.no_build.size()));
    std::optional<uint64_t> capacity;
    // The existing caches are part of the commitment, so the space they already occupy is added
    // back to the free space. With 30 GB free and 20 GB in caches the capacity is 50 GB, and a
    // commitment of 56 GB is over by 6 GB.
    if (free) capacity = cr_add_sat(*free, total);
    const bool over = capacity && committed > *capacity;
    // The smaller value is subtracted from the larger one, because an unsigned difference taken
    // the other way would wrap. The 0 for an unknown capacity is never printed.
    const uint64_t magnitude = !capacity ? 0 : over ? committed - *capacity : *capacity - committed;

    std::string s = "\nBUILD CACHES — the total, the headroom, and what is reclaimable WHILE BUSY\n";
    s += fmt::format("  TOTAL     {} across {} build cache(s)\n", human_size(total), census.rows.size());
    s += free ? fmt::format("  FREE      {} avail\n", human_size(*free))
              : std::string("  FREE      UNREADABLE — not zero, and not fine\n");
    s += fmt::format("  COMMITTED {} ({} unbuilt tree(s) × {} each)\n", human_size(committed), census.no_build.size(),
                     human_size(per_tree));
    if (!capacity) s += "  HEADROOM  UNKNOWN\n";
    else if (over) s += fmt::format("  HEADROOM  -{}  ⚠ OVER COMMITTED\n", human_size(magnitude));
    else s += fmt::format("  HEADROOM  {}\n", human_size(magnitude));
    // Both units run over the same rows, and the whole cache has the stricter test. A busy box can
    // therefore offer less as whole caches than as incremental parts.
    for (auto [unit, text] : {std::pair{OfferUnit::Incremental, "incremental/"},
                              std::pair{OfferUnit::WholeTarget, "the whole target/"}}) {
        uint64_t sum = 0, offering = 0;
        for (const auto& r : census.rows) {
            const uint64_t o = in_checkout_offer(r, unit);
            sum = cr_add_sat(sum, o);
            if (o != 0) ++offering;
        }
        s += fmt::format("  NOW       {:>10} at {} — {} of {} tree(s) offer it without waiting for idle\n",
                         human_size(sum), text, offering, census.rows.size());
    }
    if (!census.unmeasured.empty())
        s += fmt::format("  ⚠ {} tree(s) NOT fully measured — every figure above is a FLOOR\n",
                         census.unmeasured.size());
    // The division rounds down, so 30 GB free at 12 GB each gives 2 more trees. With nothing
    // measured `per_tree` is 0, and the test prevents a division by zero.
    if (free && per_tree != 0)
        s += fmt::format("  {} more tree(s) would fit in the space free right now\n", *free / per_tree);
    std::string verdict;
    // Each kind of missing knowledge is ruled out before a judgement is made. The last branch
    // relies on this order when it reads `*free` and `*capacity`, which are both set by then.
    if (!free) {
        verdict = "free space on the build volume is UNREADABLE — the build-cache commitment cannot be compared "
                  "against anything, and an unknown is not a pass";
    } else if (!census.unmeasured.empty()) {
        std::vector<std::string> paths;
        for (const auto& p : census.unmeasured) paths.push_back(p.string());
        verdict = fmt::format(
            "{} build cache(s) were NOT fully measured before the walk deadline, so the total is a FLOOR and the "
            "headroom cannot be computed: if one of the misses was the LARGEST tree then per_tree is understated, and "
            "per_tree is what every unbuilt tree is billed at, so the arithmetic would move headroom UP and report an "
            "over-committed box as fine. Not measured: {}",
            census.unmeasured.size(), fmt::join(paths, ", "));
    } else if (census.rows.empty()) {
        // Without this case the cost per tree and the commitment would both be 0, and any number
        // of unbuilt trees would be called within budget.
        verdict = fmt::format("{} worktree(s) and no build output yet — nothing measured, so the cost of one tree is "
                              "not known and the commitment cannot be computed",
                              census.no_build.size());
    } else {
        const std::string clause = fmt::format(
            "{} build cache(s) hold {}; {} worktree(s) have not built yet, at {} each (the LARGEST measured, because "
            "a build converges on a full tree); {} free",
            census.rows.size(), human_size(total), census.no_build.size(), human_size(per_tree), human_size(*free));
        verdict = !over ? fmt::format("within budget with {} spare: {}", human_size(magnitude), clause)
                        : fmt::format("OVER COMMITTED by {}: {}. Committed {} against a capacity of {}. The worktrees "
                                      "that already exist CANNOT all be built on this volume — one of them will fail, "
                                      "and it will arrive as a linker error naming an .rcgu.o file with the word disk "
                                      "nowhere in it.",
                                      human_size(magnitude), clause, human_size(committed), human_size(*capacity));
    }
    s += fmt::format("  {}\n", verdict);
    return s;
}

std::string main_checkout_section(const MainCheckoutCache& main) {
    std::string s = "\nBuild cache INSIDE the main checkout (#1098 — never reclaimed automatically)\n";
    s += fmt::format("  {}\n", main.target.string());
    if (std::holds_alternative<MainCheckoutCache::NotPresent>(main.state)) {
        s += "    (not present — nothing has been built in this checkout)\n";
    } else if (const auto* l = std::get_if<MainCheckoutCache::Link>(&main.state)) {
        s += fmt::format("    a SYMLINK -> {}  — its bytes are counted in the table above, not here\n", l->target);
    } else {
        // The other two states are handled above, so Measured is what remains and `std::get` does
        // not throw.
        const auto& m = std::get<MainCheckoutCache::Measured>(main.state);
        // Either figure may be the text left by a walk that ran out of time, and it is then
        // printed in the size column.
        s += fmt::format("    {:>12}  {:<18} — {}\n", row_size_text(m.incremental), "debug/incremental",
                         "costs recompile time on the next build, nothing else");
        s += fmt::format("    {:>12}  {:<18} — {}\n", row_size_text(m.whole), "the whole target",
                         "forces a COLD rebuild for EVERY session sharing this checkout");
        s += "    These are NOT in the reclaimable total and `--yes` will never touch them: this tree is SHARED by "
             "every session on the box, so it gets a stricter test than a worktree, not a looser one. Giving a layer "
             "up is a decision somebody takes, knowing who is compiling.\n";
        // This sentence quotes a number of bytes, so it is skipped when the walk produced none.
        if (const auto* b = std::get_if<uint64_t>(&m.whole))
            s += fmt::format("    Reported because it was INVISIBLE until #1098: the cache-root scan finds a "
                             "worktree's cache through its `connector/target` SYMLINK, and this one is a real "
                             "directory, so it was never a candidate — {} absent from every total this command had "
                             "ever printed.\n",
                             human_size(*b));
    }
    return s;
}

}  // namespace tarn::crew::reap
