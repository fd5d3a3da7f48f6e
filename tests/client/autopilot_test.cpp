// The autopilot command's argument reading and its round loop, driven by test doubles for the
// machine look-up, the session, the check and the steering service.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "client/automation/autopilot.hpp"
#include "support/testing.hpp"

namespace tarn::client {
namespace {

using test::J;

struct Doubles {
    std::string machine = "m-1";
    std::optional<std::string> here = "m-1";
    std::string activity = "idle";
    Json messages = J(R"([{"content":{"role":"agent","content":{"type":"output","data":{"message":{"role":"assistant",
            "content":[{"type":"text","text":"before the user spoke"}]}}}}},
        {"content":{"role":"user","content":{"type":"text","text":"go"}}},
        {"content":{"role":"agent","content":{"type":"output","data":{"message":{"role":"assistant",
            "content":[{"type":"text","text":"one"},{"type":"tool_use"},{"type":"text","text":"more"}]}}}}},
        {"content":{"role":"agent","content":{"type":"output","data":{"message":{"role":"user","content":[]}}}}},
        {"content":{"role":"agent","content":{"type":"output","data":{"message":{"role":"assistant",
            "content":[{"type":"text","text":"two"}]}}}}}])");
    std::vector<Json> answers;  // the service's answers, the last repeated
    std::optional<std::string> refusal;
    std::vector<Json> requests;
    std::vector<std::string> sent, checks;
    std::string out;
    int waits = 0;

    AutopilotDeps deps() {
        AutopilotDeps d;
        d.locate = [this]() -> asio::awaitable<Result<std::string>> { co_return machine; };
        d.this_machine = [this] { return here; };
        d.wait_idle = [this](uint64_t) -> asio::awaitable<Result<std::string>> {
            ++waits;
            co_return activity;
        };
        d.messages = [this]() -> asio::awaitable<Result<Json>> { co_return messages; };
        d.check = [this](const std::string& cmd, uint64_t) -> asio::awaitable<loop::OracleCheck> {
            checks.push_back(cmd);
            co_return loop::OracleCheck{1, false, "2 failing", std::nullopt};
        };
        d.decide = [this](const Json& request) -> asio::awaitable<Result<Json>> {
            requests.push_back(request);
            co_return answers[std::min(requests.size(), answers.size()) - 1];
        };
        d.send = [this](const std::string& text) -> asio::awaitable<Result<std::optional<std::string>>> {
            sent.push_back(text);
            co_return refusal;
        };
        d.print = [this](std::string_view s) { out += s; };
        return d;
    }
};

Result<void> run_autopilot(const AutopilotOptions& o, AutopilotDeps d) {
    return test::run(autopilot_run(o, std::move(d)));
}

AutopilotOptions options(std::vector<std::string> words) {
    auto o = autopilot_options(words);
    EXPECT_TRUE(o) << o.error().message;
    return *o;
}

TEST(Autopilot, ArgumentRefusals) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"s1"}, "usage: tarn session autopilot <session-id> --goal \"<what done means>\""},
        {{"s1", "--json"}, "steer: --goal is required — it is the only statement of what finished means, and without "
                           "it nothing can decide when to stop"},
        {{"s1", "--goal", "g", "--mode", "x"}, "autopilot: --mode must be 'smart' or 'ralph' (got 'x')"},
        {{"s1", "--goal", "g", "--oracle", " "}, "steer: --oracle needs a command, e.g. --oracle \"npm test\""},
    };
    for (const auto& c : cases) {
        auto o = autopilot_options(c.words);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().message, c.error);
    }
    EXPECT_EQ(options({"s1", "--goal", "g", "--mode", "ralph"}).max, 10u);
    EXPECT_EQ(options({"s1", "--goal", "g", "--max", "x"}).max, 20u);
    EXPECT_TRUE(autopilot_wants_help({"s1", "--help"}));
}

TEST(Autopilot, RalphRunsToItsCapAndSendsEachRound) {
    Doubles t;
    t.answers = {J(R"({"action":"continue","send":"keep going","note":"n"})")};
    ASSERT_TRUE(run_autopilot(options({"s1", "--goal", "g", "--mode", "ralph"}), t.deps()));
    EXPECT_EQ(t.sent.size(), 10u);
    EXPECT_EQ(t.requests[0]["lastReply"], "one\nmore\n\ntwo");
    EXPECT_NE(t.out.find("\nstopped: max_rounds — reached the 10-round cap\n"), std::string::npos);

    Doubles none;
    ASSERT_TRUE(run_autopilot(options({"s1", "--goal", "g", "--max", "0"}), none.deps()));
    EXPECT_EQ(none.waits, 0);
    EXPECT_NE(none.out.find("reached the 0-round cap"), std::string::npos);
}

TEST(Autopilot, StopsDryRunAndFailures) {
    Doubles dry;
    dry.answers = {J(R"({"action":"continue","send":"x"})")};
    ASSERT_TRUE(run_autopilot(options({"s1", "--goal", "g", "--dry-run"}), dry.deps()));
    EXPECT_TRUE(dry.sent.empty());
    EXPECT_NE(dry.out.find("   [dry-run] would send: x\n"), std::string::npos);
    EXPECT_NE(dry.out.find("[dry-run] stopping after one round"), std::string::npos);

    Doubles met;
    met.answers = {J(R"({"action":"stop","stopReason":"oracle_satisfied","note":"green"})")};
    ASSERT_TRUE(run_autopilot(options({"s1", "--goal", "g", "--oracle", "make test"}), met.deps()));
    EXPECT_EQ(met.checks, std::vector<std::string>{"make test"});
    EXPECT_EQ(met.requests[0]["oracle"]["verdict"], "fail");

    Doubles down;
    down.answers = {J(R"({"action":"stop","note":"no key"})")};
    auto r = run_autopilot(options({"s1", "--goal", "g"}), down.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "autopilot s1: unavailable — no key");

    Doubles far;
    far.machine = "m-2";
    r = run_autopilot(options({"s1", "--goal", "g", "--oracle", "make"}), far.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("steer s1: --oracle runs the check on THIS machine (m-1), but the session is on "
                                      "m-2.",
                                      0),
              0u);
    EXPECT_EQ(far.waits, 0);
    // The host is named by its service id; the check compares its short name with this computer's.
    Doubles near;
    near.machine = "tarnkit-machine-m-1";
    near.answers = {J(R"({"action":"stop","stopReason":"goal_met"})")};
    EXPECT_TRUE(run_autopilot(options({"s1", "--goal", "g", "--oracle", "make"}), near.deps()));
    Doubles lost;
    lost.here = std::nullopt;
    r = run_autopilot(options({"s1", "--goal", "g", "--oracle", "make"}), lost.deps());
    EXPECT_EQ(r.error().message.rfind("steer s1: --oracle runs the check on THIS machine (which has not joined a "
                                      "workspace), but the session is on m-1.",
                                      0),
              0u);

    Doubles busy;
    busy.activity = "working";
    r = run_autopilot(options({"s1", "--goal", "g", "--timeout", "5"}), busy.deps());
    EXPECT_EQ(r.error().message,
              "steer s1: round 1 gave up waiting — the session is still `working` after 5s. Nothing was sent.");

    Doubles deaf;
    deaf.answers = {J(R"({"action":"continue","send":"x"})")};
    deaf.refusal = "no agent runs this session";
    r = run_autopilot(options({"s1", "--goal", "g"}), deaf.deps());
    EXPECT_EQ(r.error().message, "autopilot s1: round 1 is not being run by an agent — no agent runs this session — "
                                 "stopping rather than steering a session that is not reading");

    Doubles empty;
    empty.answers = {J(R"({"action":"repeat"})")};
    r = run_autopilot(options({"s1", "--goal", "g"}), empty.deps());
    EXPECT_EQ(r.error().message, "autopilot s1: the service returned action 'repeat' with nothing to send");
}

TEST(Autopilot, CheckRunsUnderAShellAndATimeOutEndsItsGroup) {
    loop::OracleCheck c = autopilot_check_run("printf out; echo err >&2; exit 3", 30);
    EXPECT_EQ(c.exit_code, 3);
    EXPECT_EQ(c.output, "out\nerr\n");
    test::TempDir dir;
    const std::string pidfile = (dir / "bg.pid").string();
    c = autopilot_check_run("sleep 30 & echo $! > " + pidfile + "; wait", 1);
    EXPECT_EQ(c.error, "the check did not finish within 1s");
    // The background sleep was in the check's group and went with it.
    const std::string pid(trim(test::read_file(pidfile)));
    auto gone = [&] {
        std::string stat;
        stat = test::read_file("/proc/" + pid + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    };
    EXPECT_TRUE(test::wait_until(gone, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tarn::client
