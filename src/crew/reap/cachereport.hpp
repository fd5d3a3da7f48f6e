// The dry-run report of the build caches: where the space went outside every worktree (the
// census), inside the worktrees' own trees (with the headroom arithmetic: what the trees that
// have not built yet will cost), and inside the main checkout. Every section is built as text and
// printed by the caller; a measurement that could not be made shows as text in its place and
// never as a zero. Blocking (file system walks bounded by deadlines) on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crew/fence/occupancy.hpp"
#include "crew/reap/caches.hpp"

namespace tarn::crew::reap {

struct InCheckoutRow {
    std::filesystem::path tree;
    std::optional<std::string> claimant;  // who holds it, or why that is not known
    bool written_45m = false;
    bool written_in_window = false;
    uint64_t bytes = 0, incremental_bytes = 0;
};

struct InCheckoutCensus {
    std::optional<uint64_t> free;
    std::vector<InCheckoutRow> rows;
    std::vector<std::filesystem::path> no_build;
    std::vector<std::filesystem::path> unmeasured;
};

struct MainCheckoutCache {
    struct NotPresent {};
    struct Link { std::string target; };
    struct Measured { CacheSize incremental, whole; };
    std::filesystem::path base, target;
    std::variant<NotPresent, Link, Measured> state;
};

struct InCheckoutSummary {
    uint64_t caches = 0, bytes = 0, unmeasured = 0, incremental_now = 0, offering = 0;
    bool surveyed = false;
};

struct CensusTotals {
    uint64_t measured_bytes = 0, unmeasured = 0, orphans = 0, orphan_bytes = 0, orphans_unmeasured = 0,
             unanswered_roots = 0, undetermined = 0, undetermined_bytes = 0;
};

enum class OfferUnit { Incremental, WholeTarget };

// The real directories named `target` at most three levels below the worktree, not inside hidden
// directories or node_modules.
std::vector<std::filesystem::path> checkout_target_dirs(const std::filesystem::path& worktree);

InCheckoutCensus in_checkout_census(const std::filesystem::path& base, const Occupancy& claimants);
MainCheckoutCache main_checkout_cache(const std::filesystem::path& base);
InCheckoutSummary in_checkout_summary(const InCheckoutCensus& census, const MainCheckoutCache& main);
uint64_t in_checkout_offer(const InCheckoutRow& row, OfferUnit unit);
CensusTotals census_totals(const std::vector<RootCensus>& census);

std::string outside_caches_section(const std::vector<RootCensus>& census, std::optional<uint64_t> free,
                                   const InCheckoutSummary& summary);
std::string build_caches_block(std::optional<uint64_t> free, const InCheckoutCensus& census);
std::string main_checkout_section(const MainCheckoutCache& main);

}  // namespace tarn::crew::reap
