// Many agents on one goal, split into cohorts: `cohorts` makes the goal's cohort collections
// ("<goal>-c1" … "<goal>-c<k>") under the workspace's root feed, each working in its own
// collection and hearing of the others only through digests (collection/goals/digest.hpp). Safe to
// repeat: an existing cohort is left alone, and a cohort is created only when the service says it
// is missing, never because a read failed (a failing service would otherwise get a second copy).
// Arguments are checked before any request; requests are awaited one after another, and lines are
// handed to `say` as they happen, so what was made before a failure has been said. Thread-safe.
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

// The goal of `cohorts`/`digest`: the word after the verb as a slug. No word, or one with no
// letter or digit to make a slug of, fails with `usage`.
Result<std::string> goal_arg(const ParsedWords& args, std::string_view usage);

struct CohortsPlan {
    std::string goal;
    uint64_t k = 4;     // how many cohorts, 2..12
    std::string about;  // what the cohorts work on, "" for the goal alone
};
Result<CohortsPlan> cohorts_args(const ParsedWords& args);

// The create body of cohort `i` of `plan`, a child of the root feed `feed_id`.
Json cohort_body(const CohortsPlan& plan, uint64_t i, std::string_view feed_id);

// Makes the missing cohort collections of `plan`; a read that fails for any other reason than
// "not found", or a failed create, ends the run (cohorts made before stay).
asio::awaitable<Result<void>> cohorts_make(ArtifactContext ctx, CohortsPlan plan, Say say);

// Writes each text to standard output as it comes.
Say stdout_say();

// `tarn collection cohorts <goal> [--k <n>] [--about "…"]`.
asio::awaitable<Result<void>> cohorts_verb(const ParsedWords& args);

}  // namespace tarn::collection
