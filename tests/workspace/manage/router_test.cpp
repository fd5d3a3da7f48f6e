// The heuristic router: every note and confidence it can give, the score parts it states, its
// order, the registry, and the decision's JSON form.
#include <gtest/gtest.h>

#include <cmath>

#include "rows.hpp"
#include "support/testing.hpp"
#include "workspace/manage/router.hpp"

namespace tarn::workspace::router_cases {
namespace {

// Passes small sets of sessions to the heuristic router and checks the order, the confidence and
// the sentence that explains it. Matching words carry most of the score, weighted by how rare they
// are in the set; recency and availability settle the rest. A message that names a session
// outright gets past word matching. The last test covers the JSON form of a decision and reaches
// the router by name, as a caller would.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kMin = 60'000;
constexpr uint64_t kHour = 3'600'000;

// Without an age the row has no last activity, so recency adds nothing and the scores in the first
// test come down to words.
SurveyRow cand(std::string id, std::string title, std::optional<uint64_t> ago = std::nullopt) {
    return manage_test_row(std::move(id), std::move(title), kNow, ago);
}

// Builds the router input around the fixed now and ranks it directly, without the registry.
RouteOutcome rank(std::string message, std::vector<SurveyRow> rows) {
    return route_rank(RouteInput{std::move(message), std::move(rows), kNow});
}

TEST(HeuristicRouter, NotesAndConfidence) {
    auto handled = [](std::string id, std::string title, std::string handle) {
        SurveyRow r = cand(std::move(id), std::move(title));
        r.handle = std::move(handle);
        return r;
    };
    std::vector<SurveyRow> archived = {cand("k1", "x"), cand("k2", "y"), cand("k3", "z")};
    for (auto& r : archived) r.archived = true;
    // s-b is put before s-a so that keeping the input order would fail: equal scores must be
    // ordered by session id.
    const std::vector<SurveyRow> identical_pair = {cand("s-b", "deploy fix"), cand("s-a", "deploy fix"),
                                                   cand("s-c", "docs")};

    // The ranking runs while the table is built and its outcome is kept, because the checks after
    // the loop look at some rows again by index. Insert new rows at the end or adjust those
    // indexes. In the one-hit row a title word found in one of three sessions gives 3 × ln 3 =
    // 3.30; two such words give 6.59 in the last row, which is enough for strong.
    struct Case {
        std::string name;
        RouteOutcome got;
        RouteConfidence confidence;
        std::string note;
    } cases[] = {
        {"none", rank("anything", {}), RouteConfidence::NoSignal, "no candidate sessions"},
        {"all archived", rank("x", archived), RouteConfidence::NoSignal,
         "all 3 candidate session(s) are archived — nothing can receive this"},
        {"only one", rank("unrelated words", {cand("k1", "mesh"), archived[0]}), RouteConfidence::Strong,
         "the only live candidate — nothing else was in the set"},
        {"full id", rank("please take abc-123-def now", {cand("abc-123-def", "x"), cand("k2", "y")}),
         RouteConfidence::Strong, "the message names its target"},
        {"two handles",
         rank("ask proj:docs and fix-login",
              {handled("k1", "t1", "proj:docs"), handled("k2", "t2", "web:fix-login"), cand("k3", "t3")}),
         RouteConfidence::Ambiguous, "the message names 2 different sessions — pick one"},
        {"shared words only", rank("the mesh session", {cand("k1", "mesh one"), cand("k2", "mesh two")}),
         RouteConfidence::NoSignal,
         "every one of the 2 sessions matches the message equally — the only terms it shares with them are terms "
         "they ALL share, which distinguish nothing — the order below is recency and availability only"},
        {"nothing matches", rank("zebra", {cand("k1", "mesh"), cand("k2", "docs")}), RouteConfidence::NoSignal,
         "nothing in the message matches any session's title, project, path or tags — the order below is recency "
         "and availability only"},
        {"identical pair", rank("deploy", identical_pair), RouteConfidence::Ambiguous,
         "only 0.00 separates it from deploy fix — too close to commit"},
        {"one hit", rank("deploy", {cand("k1", "deploy"), cand("k2", "docs"), cand("k3", "web")}),
         RouteConfidence::Ambiguous,
         "3.30 ahead of the runner-up, but on ONE lexical hit — too thin to call a clear winner. Check it, or name "
         "the session."},
        {"clear", rank("deploy script", {cand("k1", "deploy script"), cand("k2", "docs"), cand("k3", "web")}),
         RouteConfidence::Strong, "clear winner — 6.59 ahead of the runner-up"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.confidence, c.confidence) << c.name;
        EXPECT_EQ(c.got.note, c.note) << c.name;
    }
    // Equal scores fall back to session id order.
    EXPECT_EQ(cases[7].got.ranked[0].session_id, "s-a");
    EXPECT_EQ(cases[7].got.ranked[1].session_id, "s-b");
    // A session named by its full id gets at least 100, far above the word scores in this table,
    // so a direct name wins over similar wording.
    EXPECT_GE(cases[3].got.ranked[0].score, 100.0);
    // Archived sessions are left out of the ranking itself, not just marked down.
    EXPECT_TRUE(cases[0].got.ranked.empty() && cases[1].got.ranked.empty());
}

TEST(HeuristicRouter, ScorePartsAndTheirReasons) {
    // Shares no word with the message, so its score consists of recency and the two states alone.
    SurveyRow both = cand("id-w", "alpha", 90 * kMin);
    both.working = true;
    both.hibernating = true;
    // Each field holds a different word of the message, except gamma, which is in both the handle
    // and a tag and must be counted once.
    SurveyRow tagged = cand("id-t", "beta", 30'000);
    tagged.handle = "proj:gamma";
    tagged.tags = {"gamma", "delta"};
    tagged.directory = "/src/epsilon";
    // Three rows with every matched word in one of them make the rarity factor ln 3 throughout.
    // id-n matches zeta in its title for about 3.30, so it ranks second, behind three hits and
    // ahead of none.
    const RouteOutcome out = rank("gamma delta epsilon zeta", {both, tagged, cand("id-n", "zeta", 3 * 24 * kHour)});

    const RankedCandidate& t = out.ranked[0];
    ASSERT_EQ(t.session_id, "id-t");
    // gamma is in the handle and a tag: the tie stays with the handle, seen first.
    EXPECT_EQ(t.reasons[0].kind, "lexical");
    EXPECT_EQ(t.reasons[0].detail, "matches \"gamma\" in handle, \"delta\" in tag, \"epsilon\" in path");
    // A handle or tag hit weighs 2.5 and a path hit 1.5, so the sum is 6.5 × ln 3, about 7.14.
    // Counting gamma twice would add another 2.5.
    EXPECT_NEAR(t.lexical, std::log(3.0) * (2.5 + 2.5 + 1.5), 1e-9);
    EXPECT_EQ(t.lexical_terms, 3u);
    EXPECT_EQ(t.reasons[1].detail, "last active just now");
    EXPECT_EQ(t.label, "proj:gamma · beta");

    const RankedCandidate& w = out.ranked[2];
    ASSERT_EQ(w.session_id, "id-w");
    ASSERT_EQ(w.reasons.size(), 3u);
    EXPECT_EQ(w.reasons[0].detail, "last active 2h ago");  // 1.5 hours
    // Taking away the recency weight leaves the net effect of being mid-turn and hibernating,
    // which lowers the score by a quarter point.
    EXPECT_NEAR(w.score - w.reasons[0].weight, -0.25, 1e-9);
    EXPECT_EQ(w.reasons[1].detail, "mid-turn — a message queues behind it");
    EXPECT_EQ(w.reasons[2].detail, "hibernating — answers, from cold");
    EXPECT_EQ(out.ranked[1].reasons.back().detail, "last active 3d ago");

    // A single ASCII letter is no token, so nothing can match and recency decides: k2 moves ahead
    // although it was passed second.
    const RouteOutcome none = rank("x", {cand("k1", "one"), cand("k2", "two", 30 * kMin)});
    EXPECT_EQ(none.ranked[0].reasons[0].detail, "last active 30m ago");
    EXPECT_EQ(none.ranked[1].reasons[0].detail, "no last-activity reading on this row");
    // A missing reading is still stated as a reason, with weight 0, so the reader sees why this
    // row got no recency credit.
    EXPECT_EQ(none.ranked[1].reasons[0].weight, 0);
}

TEST(HeuristicRouter, DecisionJsonAndRegistry) {
    RouteOutcome outcome;
    outcome.note = "n";
    outcome.confidence = RouteConfidence::Ambiguous;
    // The numbers test rounding to two decimals in the JSON: 1.23456 becomes 1.23, 0.005 becomes
    // 0.01 and 101.239 becomes 101.24.
    outcome.ranked.push_back({"s1", "t", "m", {{"lexical", "matches x", 1.23456}, {"recency", "r", 0.005}}, 101.239});
    // No reasons gives an empty list, and why falls back to a fixed phrase instead of an empty
    // string.
    outcome.ranked.push_back({"s2", "u", "m", {}, 0});
    EXPECT_EQ(json_compact(route_decision_json("heuristic", outcome)),
              R"({"router":"heuristic","confidence":"ambiguous","note":"n","ranked":[)"
              R"({"sessionId":"s1","label":"t","machine":"m","score":101.24,"reasons":[)"
              R"({"kind":"lexical","detail":"matches x","weight":1.23},{"kind":"recency","detail":"r","weight":0.01}],)"
              R"("why":"matches x; r"},)"
              R"({"sessionId":"s2","label":"u","machine":"m","score":0.0,"reasons":[],"why":"no stated reason"}]})");

    // The empty name and default both lead to the heuristic router, which reports its own name
    // whichever word was used.
    for (std::string_view name : {"", "heuristic", "default"}) {
        auto r = router_by_name(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->name(), "heuristic");
        EXPECT_EQ(r->about(),
                  "lexical match on title/project/handle/path/tags (IDF-weighted), broken by recency and idle state");
    }
    // Router names are compared as written, like plane words and unlike selector keys.
    EXPECT_FALSE(router_by_name("Heuristic"));
    auto router = router_by_name("");
    RouteInput input{"deploy", {cand("k1", "deploy")}, kNow};
    // route does not hand back the outcome directly; test::run drives it to its value. The note
    // equals the one that ranking a single live candidate gives, so both ways in agree.
    auto routed = test::run(router->route(std::move(input)));
    EXPECT_EQ(routed.note, "the only live candidate — nothing else was in the set");
}

}  // namespace
}  // namespace tarn::workspace::router_cases
