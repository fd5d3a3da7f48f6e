/*
 * Splits one goal into a numbered set of collections under a common feed and prints how to use
 * them. Arguments are checked into a plan first, then cohorts_make walks the numbers in order,
 * looking up each name and creating only what is absent. Because existing collections are skipped,
 * a run that stopped halfway can be repeated.
 */
#include "collection/goals/cohorts.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

// Positional 0 is the verb, so the goal is word 1. A missing word is handed on as an empty
// optional, and whatever yields no slug ends in the usage text.
Result<std::string> goal_arg(const ParsedWords& args, std::string_view usage) {
    std::optional<std::string> word;
    if (args.positionals.size() > 1) word = args.positionals[1];
    auto goal = collection_slug(word);
    // An empty goal would name collections "-c1", … that no other goal's digest could tell apart.
    if (!goal || goal->empty()) return fail(std::string(usage));
    return *goal;
}

Result<CohortsPlan> cohorts_args(const ParsedWords& args) {
    auto goal = goal_arg(args, "usage: tarn collection cohorts <goal> --k <n> [--about \"…\"]");
    if (!goal) return fail(std::move(goal.error()));
    CohortsPlan plan{std::move(*goal)};
    // A missing or unparsable --k leaves the plan's default in place, and the range test below
    // applies to that value as well.
    if (auto k = args_value_of(args.flags, "k"))
        if (auto n = parse_u64_decimal(*k)) plan.k = *n;
    // Both ends are allowed: 2 and 12 pass, 1 and 13 are refused.
    if (plan.k < 2 || plan.k > 12)
        return failf("--k must be between 2 and 12 (got {}); each cohort wants ~16-32 agents", plan.k);
    plan.about = std::string(trim(args_value_of(args.flags, "about").value_or("")));
    return plan;
}

// Builds the create request for cohort `i`, counted from 1. For goal "speed", k 3 and i 2, the
// alias is made from "speed-c2", the title is "speed · cohort 2", `cohort` is "c2" and `cohort_of`
// is 3.
Json cohort_body(const CohortsPlan& plan, uint64_t i, std::string_view feed_id) {
    Json config = Json::object();
    config["is_collection"] = true;
    config["collection_schema"] = creation_schema();
    config["style"] = cover_prompt();

    Json manifest = Json::object();
    manifest["title"] = fmt::format("{} · cohort {}", plan.goal, i);
    manifest["description"] =
        plan.about.empty()
            ? fmt::format("Cohort {} of {} working the goal '{}'. Read THIS collection before starting; the other "
                          "cohorts reach you as digest creations, not as a firehose.",
                          i, plan.k, plan.goal)
            : fmt::format("Cohort {} of {} working: {}. Read THIS collection first; other cohorts arrive as digests.",
                          i, plan.k, plan.about);
    manifest["goal"] = plan.goal;
    manifest["cohort"] = fmt::format("c{}", i);
    manifest["cohort_of"] = plan.k;

    Json body = Json::object();
    // Must be formed exactly as the name in cohorts_make, or its lookup would miss the collection
    // and try to create it again.
    body["alias"] = collection_ref(fmt::format("{}-c{}", plan.goal, i));
    body["type"] = "collection";
    body["parent_id"] = feed_id;
    body["config"] = std::move(config);
    body["manifest"] = std::move(manifest);
    return body;
}

asio::awaitable<Result<void>> cohorts_make(ArtifactContext ctx, CohortsPlan plan, Say say) {
    // Comes first because the feed's id is the parent of the cohorts created below.
    auto feed = co_await collection_ensure(ctx);
    if (!feed) co_return fail(std::move(feed.error()));
    say(fmt::format("goal '{}' across {} cohorts:\n", plan.goal, plan.k));
    for (uint64_t i = 1; i <= plan.k; ++i) {
        const std::string name = fmt::format("{}-c{}", plan.goal, i);
        auto existing = co_await artifact_lookup(ctx, collection_ref(name));
        if (!existing) co_return fail(std::move(existing.error()));
        // The lookup has two layers: the outer one is a failed request, which stops the run, and
        // the inner one says whether the collection exists. An existing cohort is not updated, so
        // going from --k 3 to --k 5 adds c4 and c5 while c1 to c3 keep `cohort_of` 3.
        if (*existing) {
            say(fmt::format("  {}  (already exists — left alone)\n", name));
            continue;
        }
        auto created = co_await collection_post(ctx, "create", cohort_body(plan, i, *feed));
        // Stops at the first failure and keeps the cohorts already made; the next run passes over
        // them.
        if (!created) co_return fail(std::move(created.error()));
        say(fmt::format("  {}  {}\n", name, terminal_safe(artifact_id_of(*created))));
    }
    say(fmt::format("\nassign each agent ONE cohort, and cross-pollinate on a schedule:\n"
                    "  tarn collection digest {0}          # run it once, by hand, to see what it carries\n"
                    "  tarn workflow add {0}-digest --on schedule --cron \"*/47 * * * *\" --run \"tarn collection "
                    "digest {0}\"\n",
                    plan.goal));
    co_return Result<void>{};
}

Say stdout_say() {
    // Say returns nothing, so the print result is dropped on purpose and a failed print does not
    // stop the work.
    return [](std::string_view text) { (void)print_result(text); };
}

asio::awaitable<Result<void>> cohorts_verb(const ParsedWords& args) {
    // Parsed before the context is built, so a usage mistake is reported without that step.
    auto plan = cohorts_args(args);
    if (!plan) co_return fail(std::move(plan.error()));
    auto ctx = co_await artifact_context(args);
    if (!ctx) co_return fail(std::move(ctx.error()));
    co_return co_await cohorts_make(std::move(*ctx), std::move(*plan), stdout_say());
}

}  // namespace tarn::collection
