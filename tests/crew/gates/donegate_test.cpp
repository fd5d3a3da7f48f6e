/*
 * Checks when a child's claim of being done is verified, declined or refused. One test passes a
 * queue count and a pressure word through choose_spend and hands the result to
 * decide_feature_done_with; the other fixes the spend and varies the oracle command, the directory
 * and the evaluator's answer. The evaluators are lambdas with canned replies, and both tests point
 * the verdict directory into their own fixture's temp tree.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "crew/gates/donegate.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew::gate {
namespace {
namespace fs = std::filesystem;

// The pid is passed as text so that malformed contents such as abc can be written too.
void ticket(const fs::path& slots, const std::string& name, const std::string& pid) {
    gitfix::put(slots / "queue" / name / "pid", pid + "\n");
}

// Any other outcome gives a marker string, so a wrong alternative fails the text comparison
// instead of dereferencing null.
std::string refused(const DoneGate& g) {
    auto* r = std::get_if<DoneGate::Refused>(&g.v);
    return r ? r->detail : "<not refused>";
}

TEST(DoneGate, QueueAndPressureDecideTheSpend) {
    gitfix::Repo repo;
    test::ScopedEnv verdicts("TARN_GATE_VERDICT_DIR", (repo.tmp / "v").string());
    fs::path slots = repo.tmp / "slots";
    std::string me = std::to_string(getpid());
    ticket(slots, "t-1", me);
    ticket(slots, "t-2", me);
    ticket(slots, "t-dead", "999999999");  // no such process
    ticket(slots, "t-junk", "abc");
    ticket(slots, "x-other", me);           // not a ticket
    // Neither a link to a live ticket nor a live ticket of another user is one of ours.
    fs::create_directory_symlink(slots / "queue" / "t-1", slots / "queue" / "t-link");
    ticket(slots, "t-theirs", me);
    // Giving the entry to another uid needs root, so without it the entry is removed. Either way
    // the count must be 2: t-1 and t-2.
    if (geteuid() == 0) ASSERT_EQ(::lchown((slots / "queue" / "t-theirs").c_str(), 65534, 65534), 0);
    else fs::remove_all(slots / "queue" / "t-theirs");
    EXPECT_EQ(live_queue_tickets(slots), 2u);

    auto spend = choose_spend(repo.lead.string(), 2, "SATURATED");
    ASSERT_TRUE(std::holds_alternative<FeatureDoneSpend::Decline>(spend.v));
    bool evaluated = false;
    EvaluatorRunner eval = [&](const std::string&) -> Result<std::string> {
        // The reply would be favourable, so the refusal has to come from the declined spend; the
        // flag shows whether the evaluator was reached at all.
        evaluated = true;
        return std::string("{\"verdict\":\"done\"}");
    };
    std::string text = refused(decide_feature_done_with(spend, std::nullopt, "true", repo.lead.string(), std::nullopt,
                                                         "main", eval, "2026-01-01T00:00:00Z"));
    EXPECT_TRUE(text.starts_with("NOT VERIFYING, and nothing was run: 2 gate(s) are already queued")) << text;
    size_t n = 0;
    for (size_t at = text.find("SATURATED"); at != std::string::npos; at = text.find("SATURATED", at + 1)) ++n;
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(evaluated);

    auto clear = choose_spend(repo.lead.string(), 2, "CLEAR");
    auto* s = std::get_if<DoneSpend>(&clear.v);
    // Ends the test on a wrong alternative, because s is dereferenced next.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::get<DoneSpend::Spend>(s->v).why, "no green verdict on this box covers this tree; 2 queued, box CLEAR");
    auto unknown = choose_spend(repo.lead.string(), 3, "UNKNOWN");
    EXPECT_TRUE(std::holds_alternative<DoneSpend>(unknown.v));  // an unread box never declines
}

TEST(DoneGate, EveryFailureIsARefusal) {
    gitfix::Repo repo;
    test::ScopedEnv verdicts("TARN_GATE_VERDICT_DIR", (repo.tmp / "v").string());
    FeatureDoneSpend spend{DoneSpend{DoneSpend::Spend{"w"}}};
    auto run = [&](std::string oracle, fs::path dir, Result<std::string> answer) {
        return decide_feature_done_with(spend, std::string("subject"), oracle, dir.string(), std::string("sum"), "main",
                                        [&](const std::string&) { return answer; }, "2026-01-01T00:00:00Z");
    };
    std::string done = "{\"verdict\":\"done\"}";
    // An oracle of blanks counts as none, giving NotGated rather than Verified even though the
    // evaluator says done.
    EXPECT_TRUE(std::holds_alternative<DoneGate::NotGated>(run("  ", repo.lead, done).v));
    EXPECT_TRUE(std::holds_alternative<DoneGate::Verified>(run("true", repo.lead, done).v));
    EXPECT_TRUE(refused(run("true", repo.tmp / "gone", done)).starts_with("cannot verify: this child's own directory"));
    EXPECT_TRUE(refused(run("true", repo.lead, fail("no evaluator")))
                    .starts_with("the verifier itself failed (evaluator spawn failed: no evaluator). Fail-closed"));
    EXPECT_NE(refused(run("true", repo.lead, std::string("{\"verdict\":\"continue\",\"reason\":\"tests missing\"}")))
                  .find("tests missing"),
              std::string::npos);
    // With the evaluator still answering done, the failing oracle command alone must keep the
    // result from being Verified.
    EXPECT_FALSE(std::holds_alternative<DoneGate::Verified>(run("false", repo.lead, done).v));
}

}  // namespace
}  // namespace tarn::crew::gate
