// Carrying what each cohort of a goal verified to the others: for every cohort, its recent
// creations that passed verification are gathered, and every cohort's collection receives a
// digest note of what the OTHER cohorts verified (in full with citations, as headlines, or as
// counts only). Made to run repeatedly, by hand or on a schedule: each digest names the previous
// one of its thread as superseded. Requests are awaited one after another; lines are handed to
// `say` as they happen. Thread-safe: a run shares nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"
#include "collection/goals/claim.hpp"

namespace tarn::collection {

// What a digest tells the other cohorts: everything (titles and ids, which it cites), headlines
// only, or only how many results each has.
enum class DigestMode { full, headline, counts };

struct DigestPlan {
    std::string goal;
    uint64_t limit = 5;  // findings taken per cohort
    uint64_t since = 0;  // epoch ms: findings published before it are left out
    DigestMode mode = DigestMode::full;
    bool dry_run = false;
};
// Reads the flags at `now_ms` (--since counts back from it).
Result<DigestPlan> digest_args(const ParsedWords& args, uint64_t now_ms);

struct Finding {
    std::string id;
    std::string title;  // as the service gave it; "(untitled)" when absent
};

// One cohort of the goal: its collection's slug and its cohort word ("?" when it has none).
struct CohortFindings {
    std::string alias;
    std::string cohort;
    std::vector<Finding> findings;
};

// The findings of one cohort's `creations_list` reply, in reply order: creations that are not
// notes (digests are notes), passed verification and were published at or after `since`, at most
// `limit` of them.
std::vector<Finding> verified_findings(const Json& reply, uint64_t limit, uint64_t since);

// The cohorts of `goal` among a `collections_list` reply, sorted by alias then cohort as plain text.
// A collection without an alias to address it by is left out.
std::vector<CohortFindings> goal_cohorts(const Json& reply, std::string_view goal);

// A digest for one target from the other cohorts that hold findings: the body shown by --dry-run,
// the header line stored as its summary, and the ids it cites (only in the full mode).
struct DigestText {
    std::string body;
    std::string summary;
    std::vector<std::string> cites;
};
DigestText digest_text(const std::vector<const CohortFindings*>& others, std::string_view goal, DigestMode mode);

// The thread a target's digests share, so each new one supersedes the last of the same mode.
std::string digest_thread(std::string_view goal, std::string_view cohort, DigestMode mode);

// Gathers each cohort's findings and writes into every cohort a digest of the others' (with
// `dry_run`, only shows them). Fails on a failed listing or create, or fewer than two cohorts; the
// look-up of the previous digest never fails it.
asio::awaitable<Result<void>> digest_run(ArtifactContext ctx, DigestPlan plan, uint64_t now_ms, Say say);

// `tarn collection digest <goal> [--since 24h] [--limit N] [--headline|--counts] [--dry-run]`.
asio::awaitable<Result<void>> digest_verb(const ParsedWords& args);

}  // namespace tarn::collection
