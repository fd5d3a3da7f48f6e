/*
 * Reports on build caches and, with `--yes`, removes the orphaned ones. `machine_reap_caches`
 * finds the project root and its worktrees, then runs either the reclaim or the dry run; each
 * returns the finished text and adds to a shared failure count. The text is written before that
 * count decides the result, so the user sees the details as well as the error. An empty text means
 * that nothing was found and is replaced by a fixed message.
 */
#include "cli/machine/reapcaches.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crew/members/census.hpp"
#include "crew/git.hpp"
#include "crew/fence/occupancy.hpp"
#include "crew/reap/cachereport.hpp"
#include "crew/reap/caches.hpp"
#include "platform/files.hpp"

namespace tarn::cli {

namespace fs = std::filesystem;
using namespace tarn::crew;
using namespace tarn::crew::reap;

namespace {

// 2^33 bytes is 8 GiB, and the next constant is 25 GiB. The cast comes before the shift because
// shifting a 32-bit int that far would overflow.
constexpr uint64_t kRcCriticalFree = uint64_t(1) << 33;
constexpr uint64_t kRcLowFree = uint64_t(25) << 30;

// The size shown first is the allocated one. When the cache held hard links, the apparent size is
// added to explain why the two can differ. Each symbolic link from the census gets its own line
// with its target.
std::string rc_reclaimed_line(const ReclaimedCache& r) {
    std::string s = fmt::format("reclaimed cache {} ({} allocated, {} files", r.path.string(),
                                human_size(r.census.allocated), r.census.files);
    if (r.census.hard_links != 0)
        s += fmt::format("; {} apparent over {} hard link(s) counted once", human_size(r.census.apparent),
                         r.census.hard_links);
    s += ")";
    for (const auto& l : r.census.symlinks) s += fmt::format("\n   ↳ link {} -> {}", l.link.string(), l.target.string());
    return fmt::format("✅ {}\n", s);
}

// The --yes run: what was removed, what was kept and why, and the free space after it.
std::string rc_reclaim_text(const fs::path& base, const std::vector<fs::path>& worktrees, size_t& failures) {
    // One window value serves both the census and the removal, so a cache is judged by the same
    // activity limit in both steps.
    const auto window = reap_active_window();
    auto census = census_build_caches(env_home(), worktrees, window,
                                      std::chrono::steady_clock::now() + kCacheCensusBudget);
    // Without a census nothing is removed: the failure is counted and its message becomes the
    // whole report.
    if (!census) {
        ++failures;
        return fmt::format("⚠ {}\n", census.error().message);
    }
    // The empty string is a signal to the caller, which answers blank text with its "nothing to
    // reclaim" message.
    if (std::ranges::all_of(*census, [](const RootCensus& r) { return r.entries.empty(); })) return {};
    // Test hook: a cache that disappears between the census and the removal. Only a cache the
    // census itself listed can be named, so a stray setting cannot remove anything else.
    if (const char* gone = std::getenv("TARN_TEST_REAP_CACHES_VANISH"); gone && *gone)
        for (const auto& rc : *census)
            for (const auto& e : rc.entries)
                if (e.path == fs::path(gone)) {
                    std::error_code ec;
                    fs::remove_all(e.path, ec);
                }
    const ReapOutcome outcome = reap_orphans(*census, worktrees, window, cache_roots(env_home(), worktrees));
    std::string text;
    uint64_t reclaimed_bytes = 0;
    for (const auto& r : outcome.reclaimed) {
        text += rc_reclaimed_line(r);
        reclaimed_bytes += r.census.allocated;
    }
    for (const auto& k : outcome.kept) {
        // A cache whose class changed after the census is left alone and does not count as a
        // failure. Any other reason for being kept at this stage does, and makes the command end
        // in an error.
        if (std::holds_alternative<kept::Reclassified>(k)) {
            text += fmt::format("·  {}\n", kept_text(k));
        } else {
            text += fmt::format("❌ {}\n", kept_text(k));
            ++failures;
        }
    }
    size_t kept_count = 0, unmeasured = 0;
    uint64_t kept_bytes = 0;
    std::vector<std::string> kept_names;
    for (const auto& rc : *census)
        for (const auto& e : rc.entries) {
            // This tally covers what the census never offered for removal. Orphans are skipped
            // because the reclaimed and kept lines above already account for them.
            if (std::holds_alternative<cachecls::Orphan>(e.cls)) continue;
            ++kept_count;
            // A size that is not a number was not measured. It is counted separately and adds
            // nothing to the byte total: two caches of 3 and 2 GiB plus an unmeasured one are
            // reported as three caches holding 5 GiB, one not measured.
            if (const auto* b = std::get_if<uint64_t>(&e.size)) kept_bytes += *b;
            else ++unmeasured;
            kept_names.push_back(fmt::format("{} [{}]", e.name, class_word(e.cls)));
        }
    if (kept_count != 0)
        text += fmt::format("Kept {} cache(s) holding {}{} — {}\n", kept_count, human_size(kept_bytes),
                            unmeasured != 0 ? fmt::format(" ({} NOT measured)", unmeasured) : std::string(),
                            fmt::join(kept_names, ", "));
    text += fmt::format("Reclaimed {} allocated from {} orphaned build cache(s).", human_size(reclaimed_bytes),
                        outcome.reclaimed.size());
    // Read after the removal, so the figure already includes what was just freed.
    if (auto free = volume_free_bytes(base)) {
        text += fmt::format(" {} free now.\n", human_size(*free));
        if (outcome.reclaimed.empty()) {
            // Considered only when nothing was reclaimed. The limits are exclusive: 5 GiB free
            // gives the critical warning, exactly 8 GiB gives the milder note, and 25 GiB or more
            // gives neither.
            if (*free < kRcCriticalFree)
                text += fmt::format(
                    "\n*** RECLAIMED NOTHING AND THE DISK IS CRITICAL: {} free. ***\n    This is a FAILED sweep, not a "
                    "clean one. Do not read the kept lines as an all-clear.\n    Next: the TREES themselves — `tarn "
                    "feature reap` sizes what it offers, and a worktree\n    can hold 76.70 GB where its target/ holds "
                    "17 MiB (#0838). Then transcripts and /tmp.\n",
                    human_size(*free));
            else if (*free < kRcLowFree)
                text += fmt::format("   ({} free — low. A zero here is a zero to retry once a tree finishes "
                                    "building.)\n",
                                    human_size(*free));
        }
    } else {
        text += " Free space on this volume is UNKNOWN (statvfs failed).\n";
    }
    return text;
}

// The dry run: the outside section, the BUILD CACHES block and the main checkout.
std::string rc_dry_run_text(const fs::path& base, const std::vector<fs::path>& worktrees, size_t& failures) {
    const Occupancy claims = gate_registry_claims();
    const InCheckoutCensus in_tree = in_checkout_census(base, claims);
    const MainCheckoutCache main = main_checkout_cache(base);
    const InCheckoutSummary summary = in_checkout_summary(in_tree, main);
    auto census = census_with_defaults(worktrees);
    const auto free = volume_free_bytes(base);
    // Built before the outside census is checked, so that a failure there still leaves the user
    // with the report on the caches inside the checkouts.
    std::string in_checkout = build_caches_block(free, in_tree) + main_checkout_section(main);
    if (!census) {
        ++failures;
        return fmt::format("⚠ {}\n", census.error().message) + in_checkout;
    }
    // The outside section is printed first but takes the in-checkout summary as input, which is
    // why the in-checkout census has to run earlier.
    return outside_caches_section(*census, free, summary) + in_checkout;
}

}  // namespace

Result<void> machine_reap_caches(const std::vector<std::string>& positionals, const FlagMap& flags) {
    const bool yes = args_has_flag(flags, "yes") || std::ranges::find(positionals, "-y") != positionals.end();
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd = ".";
    // From inside a worktree this gives the project root, so the listing starts from there and not
    // from that one tree. If no root is found, the current directory is used.
    const fs::path base = gitmerge::project_root_from_worktree(cwd).value_or(cwd.string());
    const std::vector<fs::path> worktrees = cache_worktree_list(base);
    size_t failures = 0;
    std::string text = yes ? rc_reclaim_text(base, worktrees, failures) : rc_dry_run_text(base, worktrees, failures);
    // The parameter is `unsigned char` because `isspace` is undefined for negative values, and the
    // text contains UTF-8 symbols. An empty text counts as blank, since `all_of` over nothing is
    // true.
    const bool blank = std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
    if (blank) {
        (void)plat::write_standard_output(
            "No build cache directories found under any known root. Nothing to reclaim here.\n"
            "The TREES are the other verb: `tarn feature reap` sizes what it offers (#0838).\n");
        // Returning without looking at `failures` loses nothing, because each place that raises
        // the count also adds visible text.
        return {};
    }
    if (!yes) text += "\nThis was a DRY RUN. Nothing was removed. Add --yes to reclaim what is marked ORPHAN.\n";
    (void)plat::write_standard_output(text);
    // A reclaim can remove some caches and still end here, so an error from this command does not
    // mean that the disk was left unchanged.
    if (failures != 0) return failf("{} failure(s) above — nothing was concluded about those roots", failures);
    return {};
}

}  // namespace tarn::cli
