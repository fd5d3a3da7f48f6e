// Steering: the offered options, the decision and its outcome, the oracle record, the trace files
// and a whole steering round against the steering stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "loop/steer.hpp"
#include "support/testing.hpp"

namespace tarn::loop {
namespace {

namespace fs = std::filesystem;
using test::J;

TEST(SteerOptions, Blocks) {
    struct Case {
        const char* reply;
        std::vector<SteerOption> want;
    } cases[] = {
        {"<options>\n<option>a</option>\n</options>\n<options>\n  <option kind=\"edit\">b</option>  \n"
         "<option>c</option>\n</options>",
         {{"b", "edit"}, {"c", "append"}}},
        // The last block is never closed: the earlier complete one stands.
        {"<options>\n<option>a</option>\n</options>\n<options>\n<option>z</option>", {{"a", "append"}}},
        // An empty block leaves the result as it was.
        {"<options>\n<option>a</option>\n</options>\n<options>\n</options>", {{"a", "append"}}},
        {"<option>outside</option>", {}},
        {"<options>\n<option></option>\n<option>no close\n<option x>  </option>\n</options>", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(steer_options_parse(c.reply), c.want) << c.reply;
}

TEST(SteerDecisions, OutcomesAndSummary) {
    struct Case {
        const char* answer;
        SteerOutcome::Kind kind;
        std::string reason, detail;
    } cases[] = {
        {"{}", SteerOutcome::Kind::stop, "", ""},
        {R"({"action":"stop","stopReason":" ","note":"n"})", SteerOutcome::Kind::stop, "n", ""},
        {R"({"action":"stop","stopReason":"goal_met","send":"x"})", SteerOutcome::Kind::stop, "goal_met", ""},
        {R"({"action":"repeat","send":"  "})", SteerOutcome::Kind::stop, "steerer returned `repeat` with nothing to send", ""},
        {R"({"action":"pick","send":" do b ","note":""})", SteerOutcome::Kind::go_on, "pick", "do b"},
        {R"({"action":"pick","send":"x","note":"because"})", SteerOutcome::Kind::go_on, "because", "x"},
    };
    for (const auto& c : cases) {
        auto o = steer_outcome(steer_response_parse(J(c.answer)));
        EXPECT_EQ(o.kind, c.kind) << c.answer;
        EXPECT_EQ(o.reason, c.reason) << c.answer;
        EXPECT_EQ(o.detail, c.detail) << c.answer;
    }
    auto d = steer_response_parse(
        J(R"({"optionIndex":1,"signals":{"goalFit":0.8,"no-progress_risk":0.125,"bad":"x"},"confidence":0.75,"override":"person"})"));
    EXPECT_EQ(steer_decision_summary(d), "option 2 · goal fit 0.80 · no progress risk 0.12 · confidence 0.75 · OVERRIDDEN by person");
    EXPECT_FALSE(steer_decision_summary(steer_response_parse(J("{}"))));
}

TEST(SteerOracle, Records) {
    auto pass = steer_oracle_record("make test", {0, false, "ok", {}});
    EXPECT_EQ(pass.verdict, "pass");
    EXPECT_EQ(pass.exitCode, 0);
    auto missing = steer_oracle_record("nope", {127, false, "sh: nope: not found\n", {}});
    EXPECT_EQ(missing.verdict, "error");
    EXPECT_EQ(missing.detail, "the command does not exist — the shell said: sh: nope: not found");
    auto failed = steer_oracle_record("t", {2, false, std::string(2500, 'x'), {}});
    EXPECT_EQ(failed.verdict, "fail");
    EXPECT_EQ(failed.detail, "…(earlier output dropped)…\n" + std::string(2000, 'x'));
    auto killed = steer_oracle_record("t", {std::nullopt, true, "partial", {}});
    EXPECT_EQ(killed.detail, "the check was killed by a signal before it could answer\npartial");
    EXPECT_FALSE(killed.exitCode);
    EXPECT_EQ(steer_oracle_record("t", {std::nullopt, false, "", "no shell"}).detail, "no shell");

    SteerRequestInput in;
    in.oracle = failed;
    in.context = J("{}");
    auto req = steer_request(in);
    EXPECT_EQ(test::keys_of(req), (std::vector<std::string>{"mode", "goal", "lastReply", "options", "previousSummary",
                                                             "round", "maxRounds", "noProgress", "moreAsked", "human",
                                                             "oracle"}));
    EXPECT_EQ(test::keys_of(req["oracle"]), (std::vector<std::string>{"verdict", "command", "detail", "exitCode"}));
}

TEST(SteerTrace, KeepsTheTwentyHighestRounds) {
    test::TempDir dir;
    for (uint64_t round = 1; round <= 21; ++round)
        ASSERT_TRUE(steer_trace_write(dir.path(), round, 5, J(R"({"a":1})"), J(R"({"b":2})")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "steer-trace")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 20u);
    EXPECT_FALSE(fs::exists(dir / "steer-trace" / "round-1.json"));
    EXPECT_TRUE(fs::exists(dir / "steer-trace" / "round-21.json"));
    auto trace = J(test::read_file(dir / "steer-trace" / "round-21.json").c_str());
    EXPECT_EQ(test::keys_of(trace), (std::vector<std::string>{"round", "at", "request", "response"}));

    Json big = Json::object();
    big["text"] = std::string(7000, 'x');
    const std::string text = steer_trace_text(std::nullopt, big, J("{}"));
    EXPECT_TRUE(text.starts_with("── sent to /v1/decide ──\n{\n"));
    EXPECT_NE(text.find("\n… clipped, "), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\n── answered ──\n{}"));
}

TEST(SteerRound, AgainstTheService) {
    test::Standin s;
    test::TempDir home, loop;
    test::ScopedEnv h("TARN_HOME", home.path().string());
    test::ScopedEnv url("TARNKIT_STEER_URL", s.url() + "//");
    test::write_file(home / "credentials.json", R"({"server":"http://127.0.0.1:1","token":"tok-9"})");
    s.set_switch("steer_decisions", J(R"([{"action":"pick","send":"do b","optionIndex":1},{"action":"repeat"}])"));
    SteerContext ctx;
    ctx.lastReply = "done?\n<options>\n<option>a</option>\n<option>b</option>\n</options>";
    ctx.oracleCommand = "make check";
    ctx.turn = 3;
    ctx.loopDir = loop.path();
    ctx.observation = J(R"({"tools":1})");
    SteerOutcome first, second;
    // The round waits for the runtime, so it runs on a thread of its own as on the blocking pool.
    std::thread([&] {
        first = steer_round(ctx, false, "1 pending");
        second = steer_round(ctx, std::nullopt, "");
    }).join();
    EXPECT_EQ(first.kind, SteerOutcome::Kind::go_on);
    EXPECT_EQ(first.detail, "do b");
    EXPECT_EQ(second.reason, "steerer returned `repeat` with nothing to send");
    EXPECT_TRUE(ctx.trace.starts_with("full trace: " + (loop / "steer-trace" / "round-3.json").string()));
    Json journal = s.journal();
    std::vector<Json> bodies;
    for (const auto& e : journal)
        if (json_str(e, "path") == "/v1/decide") {
            bodies.push_back(J(json_str(e, "text")->c_str()));
            bool bearer = false;
            for (const auto& hdr : e["headers"]) bearer |= hdr[1] == "Bearer tok-9";
            EXPECT_TRUE(bearer);
        }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["options"].size(), 2u);
    EXPECT_EQ(bodies[0]["oracle"]["verdict"], "fail");
    EXPECT_EQ(bodies[0]["context"], J(R"({"tools":1})"));
    EXPECT_FALSE(bodies[1].contains("oracle"));

    s.set_switch("steer_status", 500);
    SteerOutcome down;
    std::thread([&] { down = steer_round(ctx, true, ""); }).join();
    EXPECT_EQ(down.kind, SteerOutcome::Kind::error);
    EXPECT_NE(down.reason.find("500"), std::string::npos) << down.reason;
}

TEST(SteerRound, RefusedWithoutARuntimeThreadOrOverPlainHttp) {
    test::TempDir home;
    test::ScopedEnv h("TARN_HOME", home.path().string());
    test::write_file(home / "credentials.json", R"({"server":"http://127.0.0.1:1","token":"tok-9"})");
    SteerContext ctx;
    ctx.loopDir = home.path();
    // On a runtime worker the round would wait for the very thread it holds.
    auto on_worker = test::run([&]() -> asio::awaitable<SteerOutcome> { co_return steer_round(ctx, std::nullopt, ""); }());
    EXPECT_EQ(on_worker.reason, "no async runtime on this thread");
    test::ScopedEnv url("TARNKIT_STEER_URL", "http://steer.example");
    auto r = test::run(steer_post(J("{}")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("over plain http://"), std::string::npos);
}

}  // namespace
}  // namespace tarn::loop
