// Cohorts of a goal: the arguments read before anything is sent, the create body of one cohort,
// and runs against the stand-in: a first run that makes every cohort under the root feed, a second
// that leaves them alone, and a read that fails without saying "missing", which must not become a
// second collection.
#include <gtest/gtest.h>

#include "collection/goals/cohorts.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

ParsedWords cohort_words(std::vector<std::string> w) { return cli_args_split(w); }

TEST(CohortArgs, GoalAndCount) {
    struct Case {
        std::vector<std::string> args;
        std::string outcome;  // "goal k" or the error
    };
    const std::string usage = "usage: tarn collection cohorts <goal> --k <n> [--about \"…\"]";
    const Case cases[] = {
        {{"cohorts", "Fix Login Flow", "--k", "3"}, "fix-login-flow 3"},
        {{"cohorts", "x"}, "x 4"},
        {{"cohorts", "x", "--k", "abc"}, "x 4"},
        {{"cohorts", "x", "--k", "12"}, "x 12"},
        {{"cohorts", "x", "--k", "1"}, "--k must be between 2 and 12 (got 1); each cohort wants ~16-32 agents"},
        {{"cohorts", "x", "--k", "13"}, "--k must be between 2 and 12 (got 13); each cohort wants ~16-32 agents"},
        {{"cohorts"}, usage},
        // Nothing to make a slug of is no goal at all, not collections named "-c1".
        {{"cohorts", "***"}, usage},
    };
    for (const Case& c : cases) {
        auto plan = cohorts_args(cohort_words(c.args));
        EXPECT_EQ(plan ? plan->goal + " " + std::to_string(plan->k) : plan.error().message, c.outcome);
    }
}

TEST(CohortArgs, BodyMembersInOrder) {
    CohortsPlan plan{"g", 3, ""};
    Json body = cohort_body(plan, 2, "feed-1");
    EXPECT_EQ(test::keys_of(body), (std::vector<std::string>{"alias", "type", "parent_id", "config", "manifest"}));
    EXPECT_EQ(body["alias"], "collections/g-c2");
    EXPECT_EQ(body["parent_id"], "feed-1");
    EXPECT_EQ(test::keys_of(body["config"]), (std::vector<std::string>{"is_collection", "collection_schema", "style"}));
    EXPECT_EQ(json_compact(body["manifest"]),
              R"({"title":"g · cohort 2","description":"Cohort 2 of 3 working the goal 'g'. Read THIS collection )"
              R"(before starting; the other cohorts reach you as digest creations, not as a firehose.","goal":"g",)"
              R"("cohort":"c2","cohort_of":3})");
    plan.about = "the login flow";
    EXPECT_EQ(cohort_body(plan, 1, "f")["manifest"]["description"],
              "Cohort 1 of 3 working: the login flow. Read THIS collection first; other cohorts arrive as digests.");
}

struct CohortRun {
    test::Standin standin;
    ArtifactContext ctx{standin.url(), test::token_with(R"({"sub":"u1","workspace":"ws-1"})"), "ws-1"};
    std::string said;

    Result<void> make(uint64_t k) {
        said.clear();
        return test::run(cohorts_make(ctx, CohortsPlan{"goal", k, ""}, [this](std::string_view t) { said += t; }));
    }
    std::vector<std::string> created_aliases() {
        std::vector<std::string> out;
        for (const Json& e : standin.journal())
            if (json_str(e, "path").value_or("").ends_with("/artifacts/create"))
                out.push_back(json_str(J(json_str(e, "text")->c_str()), "alias").value_or(""));
        return out;
    }
};

TEST(CohortRuns, MadeOnceAndLeftAloneAfter) {
    CohortRun r;
    ASSERT_TRUE(r.make(2));
    EXPECT_EQ(r.created_aliases(), (std::vector<std::string>{"collections", "collections/goal-c1", "collections/goal-c2"}));
    EXPECT_TRUE(r.said.starts_with("goal 'goal' across 2 cohorts:\n  goal-c1  art-2\n  goal-c2  art-3\n\n")) << r.said;
    EXPECT_TRUE(r.said.ends_with("--cron \"*/47 * * * *\" --run \"tarn collection digest goal\"\n")) << r.said;

    r.standin.reset();
    ASSERT_TRUE(r.make(3));
    EXPECT_EQ(r.created_aliases(), (std::vector<std::string>{"collections/goal-c3"}));
    EXPECT_NE(r.said.find("  goal-c1  (already exists — left alone)\n  goal-c2  (already exists — left alone)\n"),
              std::string::npos);
}

TEST(CohortRuns, AReadThatFailsIsNotAMissingCohort) {
    CohortRun r;
    ASSERT_TRUE(r.make(2));
    r.standin.reset();
    // The feed and c1 read fine; c2's read answers 502 once.
    r.standin.set_switch("artifacts_fail", J(R"({"read":{"after":2,"times":1,"status":502,"body":{"error":"busy"}}})"));
    auto failed = r.make(3);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("502"), std::string::npos) << failed.error().message;
    EXPECT_TRUE(r.created_aliases().empty()) << "c2 exists; c3 is never reached";
}

}  // namespace
}  // namespace tarn::collection
