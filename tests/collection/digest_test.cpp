// Digests between cohorts, without a service: which creations count as verified findings, which
// collections are the goal's cohorts and in what order, what each mode tells the other cohorts, and
// the flags read before anything is sent.
#include <gtest/gtest.h>

#include "collection/goals/digest.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

// A fixed clock in epoch milliseconds, so a relative --since resolves to an exact number the test
// can compare.
constexpr uint64_t kDigestNow = 1'700'000'000'000;

// Flattens findings to "id=title", so one comparison checks selection, order and the title
// fallback together.
std::vector<std::string> ids_of(const std::vector<Finding>& found) {
    std::vector<std::string> out;
    for (const Finding& f : found) out.push_back(f.id + "=" + f.title);
    return out;
}

TEST(DigestFindings, OnlyVerifiedRecentNonNotes) {
    // The rejected items: "n" is a note, "f" did not pass, "u" has verified_by as bare text
    // instead of an object with a result, and one has no id. "b" lacks both title and published_at
    // yet still counts when there is no threshold.
    const Json reply = J(R"({"items":[
        {"id":"n","manifest":{"kind":"note","verified_by":{"result":"pass"},"published_at":5}},
        {"id":"f","manifest":{"title":"F","verified_by":{"result":"fail"},"published_at":5}},
        {"id":"u","manifest":{"title":"U","verified_by":"pass","published_at":5}},
        {"id":"a","manifest":{"title":"A","verified_by":{"result":"pass"},"published_at":5}},
        {"manifest":{"title":"no id","verified_by":{"result":"pass"},"published_at":5}},
        {"id":"b","manifest":{"verified_by":{"result":"pass"}}},
        {"id":"c","manifest":{"title":"C","verified_by":{"result":"pass"},"published_at":9}},
        {"id":"d","manifest":{"title":"D","verified_by":{"result":"pass"},"published_at":9}}]})");
    struct Case {
        uint64_t limit;
        uint64_t since;
        std::vector<std::string> found;
    };
    // The limit counts accepted findings, not items read: with limit 2 the three rejected items
    // before "a" use up nothing. The threshold is inclusive, so 5 keeps "a", published at 5, while
    // 6 drops it. A limit of 0 gives an empty result, not an unlimited one.
    const Case cases[] = {
        {5, 0, {"a=A", "b=(untitled)", "c=C", "d=D"}},
        {2, 0, {"a=A", "b=(untitled)"}},
        // No published_at is older than any threshold.
        {5, 5, {"a=A", "c=C", "d=D"}},
        {5, 6, {"c=C", "d=D"}},
        {0, 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids_of(verified_findings(reply, c.limit, c.since)), c.found) << c.limit << " " << c.since;
}

TEST(DigestFindings, CohortsOfTheGoalSortedAsText) {
    // Goals match by exact case, so "G" is left out, as is an entry with no alias or with nothing
    // after "collections/". Sorting is by alias: "g-c10" precedes "g-c2" because '1' is less than
    // '2', and "renamed" comes last although its "?" label would sort before "c10".
    const Json reply = J(R"({"items":[
        {"alias":"collections/g-c2","manifest":{"goal":"g","cohort":"c2"}},
        {"alias":"collections/other","manifest":{"goal":"h","cohort":"c1"}},
        {"alias":"collections/g-c10","manifest":{"goal":"g","cohort":"c10"}},
        {"alias":"collections/renamed","manifest":{"goal":"g"}},
        {"alias":"collections/g-c1","manifest":{"goal":"G","cohort":"c1"}},
        {"alias":"collections/","manifest":{"goal":"g","cohort":"c9"}},
        {"manifest":{"goal":"g","cohort":"c8"}}]})");
    std::vector<std::string> got;
    for (const CohortFindings& c : goal_cohorts(reply, "g")) got.push_back(c.alias + "/" + c.cohort);
    EXPECT_EQ(got, (std::vector<std::string>{"g-c10/c10", "g-c2/c2", "renamed/?"}));
}

TEST(DigestText, WhatEachModeTells) {
    const CohortFindings c1{"g-c1", "c1", {{"i1", "Login works"}, {"i2", "Tokens refresh"}}};
    const CohortFindings c3{"g-c3", "c3", {{"i3", "Cookie fix"}}};
    // digest_text counts the entries it is given: two here read as "the other 2 cohort(s)". The
    // list holds pointers, so c1 and c3 must outlive it.
    const std::vector<const CohortFindings*> others{&c1, &c3};

    DigestText full = digest_text(others, "g", DigestMode::full);
    EXPECT_EQ(full.body,
              "**c1**\n- Login works  (`i1`)\n- Tokens refresh  (`i2`)\n\n**c3**\n- Cookie fix  (`i3`)\n\n");
    EXPECT_EQ(full.cites, (std::vector<std::string>{"i1", "i2", "i3"}));
    EXPECT_EQ(full.summary,
              "Verified findings from the other 2 cohort(s) working 'g': 3 item(s). Each carries its own verifier — "
              "check one before you build on it.");

    // Headline mode keeps the titles but withholds the ids, both in the body and as cites.
    DigestText headline = digest_text(others, "g", DigestMode::headline);
    EXPECT_EQ(headline.body, "**c1**\n- Login works\n- Tokens refresh\n\n**c3**\n- Cookie fix\n\n");
    EXPECT_TRUE(headline.cites.empty());
    EXPECT_TRUE(headline.summary.starts_with("HEADLINES ONLY from the other 2 cohort(s) working 'g': 3 result(s)"));

    DigestText counts = digest_text(others, "g", DigestMode::counts);
    EXPECT_EQ(counts.body, "- **c1**: 2 verified result(s)\n- **c3**: 1 verified result(s)\n");
    EXPECT_TRUE(counts.cites.empty());
    EXPECT_TRUE(counts.summary.starts_with("COUNTS ONLY from the other 2 cohort(s) working 'g': they have")) << counts.summary;

    // The counts mode is part of the thread name, so a counts digest and a full one for the same
    // cohort get different threads.
    EXPECT_EQ(digest_thread("g", "c2", DigestMode::counts), "digest-g-c2-counts");
    EXPECT_EQ(digest_thread("g", "c2", DigestMode::full), "digest-g-c2");
}

TEST(DigestArgs, ReadBeforeAnythingIsSent) {
    auto parse = [](std::vector<std::string> w) { return digest_args(cli_args_split(w), kDigestNow); };
    auto plan = parse({"digest", "Fix Login", "--headline", "--counts", "--limit", "x", "--since", "24h", "--dry-run"});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->goal, "fix-login");
    EXPECT_EQ(plan->mode, DigestMode::counts) << "counts wins over headline";
    EXPECT_EQ(plan->limit, 5u);
    // 24h is 24 × 3,600,000 = 86,400,000 ms before the fixed clock, which gives 1,699,913,600,000.
    EXPECT_EQ(plan->since, kDigestNow - 86'400'000);
    EXPECT_TRUE(plan->dry_run);

    // An unreadable --since is an error, unlike the unreadable --limit above, which falls back to
    // 5.
    EXPECT_EQ(parse({"digest", "g", "--since", "3w"}).error().message,
              "invalid --since '3w' — use 30m, 24h, 7d, or an epoch-ms value");
    EXPECT_EQ(parse({"digest"}).error().message,
              "usage: tarn collection digest <goal> [--since 24h] [--limit N] [--headline|--counts] [--dry-run]");
}

}  // namespace
}  // namespace tarn::collection
