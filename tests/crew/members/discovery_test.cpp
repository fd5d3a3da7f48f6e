// Crew session discovery: the roster split by machine id, the local-first read with its one remote
// budget (against scripted reads, then against fake machines on the stand-in's mesh), the rows as
// the crew names them, and the agent state of an activity word.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/timer.hpp"
#include "crew/members/discovery.hpp"
#include "remote/mesh_fixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

using namespace std::chrono_literals;
using test::run;

RosterEntry m(const char* name) { return {fmt::format("tarnkit-machine-{}", name), "PRESENT"}; }

std::vector<std::string> ids(const std::vector<RosterEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.first);
    return out;
}

TEST(CrewRosterSplit, ByExactMachineIdOrNotAtAll) {
    const std::vector<MachineWithId> roster{{m("a"), "id-a"}, {m("b"), "id-b"}, {m("c"), "id-a2"}};
    auto one = split_roster(roster, std::string("id-a"));
    EXPECT_TRUE(one.identified);
    EXPECT_EQ(ids(one.local), (std::vector<std::string>{"tarnkit-machine-a"}));
    EXPECT_EQ(ids(one.remote), (std::vector<std::string>{"tarnkit-machine-b", "tarnkit-machine-c"}));
    // Unread, empty, or matching nothing (a service id is never compared): the whole roster is local.
    for (const Result<std::string>& own : {Result<std::string>(std::unexpected(Error("no file"))),
                                           Result<std::string>(""), Result<std::string>("tarnkit-machine-a")}) {
        auto s = split_roster(roster, own);
        EXPECT_FALSE(s.identified);
        EXPECT_EQ(s.local.size(), 3u);
        EXPECT_TRUE(s.remote.empty());
    }
    EXPECT_EQ(unidentified_line("", 3),
              "⚠ cannot tell which roster machine is this one — asking all 3 machine(s) and waiting for every answer, "
              "so this command costs the SLOWEST machine. Nothing is hidden and nothing is reported as missing; it is "
              "only slow.");
    EXPECT_TRUE(unidentified_line("no machine id at /x", 2).starts_with("⚠ cannot tell which roster machine is this "
                                                                        "one (no machine id at /x) — asking all 2"));
}

// Machine reads by name: a delay (negative: never answers) or a failure. A read cancelled while it
// waits marks `cancelled`.
struct Reads {
    std::map<std::string, std::chrono::milliseconds> delay;
    std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(0);

    remote::MachineRead read() const {
        return [delay = delay, cancelled = cancelled](RosterEntry e) -> asio::awaitable<Result<remote::SessionRows>> {
            struct Mark {
                std::shared_ptr<std::atomic<int>> c;
                bool done = false;
                ~Mark() { if (!done) ++*c; }
            } mark{cancelled};
            auto d = delay.at(e.first);
            if (d == -2ms) {
                mark.done = true;
                co_return std::unexpected(Error("HTTP 502: bad gateway"));
            }
            const auto pause = d < 0ms ? 1h : d;
            co_await sleep_for(pause);
            mark.done = true;
            co_return remote::SessionRows{Json{{"sessionId", e.first + "-s"}}};
        };
    }
};

TEST(CrewLocalFirst, RemoteHalfIsOneBudgetAndNeverPartial) {
    testing::internal::CaptureStderr();
    Reads r;
    r.delay = {{m("a").first, 200ms}, {m("b").first, -1ms}, {m("c").first, 10ms}};
    RosterSplit split{{m("a")}, {m("b"), m("c")}, true};
    auto t0 = std::chrono::steady_clock::now();
    auto got = run(sessions_local_first_with(split, 300ms, r.read()));
    auto took = std::chrono::steady_clock::now() - t0;
    // The local machine is awaited in full, then the remote half costs the budget and no more.
    EXPECT_GE(took, 500ms);
    ASSERT_EQ(got.by_machine.size(), 1u);
    EXPECT_EQ(got.by_machine[0].first, m("a").first);
    // c answered in time but the half did not: nothing of it is used.
    EXPECT_EQ(ids(got.not_measured), (std::vector<std::string>{m("b").first, m("c").first}));
    EXPECT_TRUE(got.unreachable.empty());
    EXPECT_EQ(ids(got.unanswered()), ids(got.not_measured));
    // The silent read is cancelled, not left running.
    EXPECT_TRUE(test::wait_until([&] { return r.cancelled->load() == 1; }, 30s));

    // A remote half that completes in time: its failure is unreachable, nothing is not measured.
    r.delay[m("b").first] = -2ms;
    got = run(sessions_local_first_with(split, 1s, r.read()));
    EXPECT_EQ(ids(got.unreachable), (std::vector<std::string>{m("b").first}));
    EXPECT_TRUE(got.not_measured.empty());
    ASSERT_EQ(got.by_machine.size(), 2u);
    EXPECT_EQ(got.by_machine[1].first, m("c").first);
    testing::internal::GetCapturedStderr();
}

TEST(CrewSessionRows, NameDirAndAgentState) {
    struct Case { const char* row; const char* id; const char* name; const char* dir; };
    const Case cases[] = {
        {R"({"sessionId":"s1","directory":"/d","metadata":{"friendlyName":"F","name":"N","path":"/p"}})", "s1", "F", "/p"},
        {R"({"sessionId":"s2","directory":"/d","metadata":{"name":"N"}})", "s2", "N", "/d"},
        {R"({"sessionId":"s3","metadata":{}})", "s3", "?", ""},
        // A friendlyName that is not text names nothing, even beside a usable name.
        {R"({"sessionId":"s4","directory":"/d","metadata":{"friendlyName":7,"name":"N","path":3}})", "s4", "?", "/d"},
    };
    for (const Case& c : cases) {
        auto s = session_here_of_row(test::J(c.row));
        ASSERT_TRUE(s) << c.row;
        EXPECT_EQ(s->id, c.id);
        EXPECT_EQ(s->name, c.name) << c.row;
        EXPECT_EQ(s->dir, c.dir) << c.row;
        EXPECT_EQ(s->activity, "unknown");
    }
    EXPECT_FALSE(session_here_of_row(test::J(R"({"sessionId":"","metadata":{}})")));
    EXPECT_FALSE(session_here_of_row(test::J(R"({"directory":"/d"})")));

    using K = AgentState::Kind;
    EXPECT_EQ(agent_state_of_word(" working ", {}).kind, K::Working);
    EXPECT_EQ(agent_state_of_word("mid-turn", {}).kind, K::Working);
    auto idle = agent_state_of_word("idle", 5000);
    EXPECT_EQ(idle.kind, K::Idle);
    EXPECT_EQ(idle.idle_ms, 5000u);
    EXPECT_EQ(agent_state_of_word("no-process", {}).kind, K::NoProcess);
    EXPECT_EQ(agent_state_of_word("unknown", {}).kind, K::Unknown);
    EXPECT_EQ(agent_state_of_word("sleeping", 1).kind, K::Unknown);
}

using remote::testing_mesh::MeshFixture;

TEST(CrewDiscoveryLive, LocalFirstOverTheMesh) {
    test::TempDir home;
    test::ScopedEnv h("TARN_HOME", home.path().string());
    test::write_file(home.path() / "machine-id", "m1\n");
    MeshFixture f;
    const std::string rows = R"([{"sessionId":"L","directory":"/w","metadata":{"name":"lead"}},)"
                             R"({"sessionId":"c1","directory":"/w/c1","metadata":{"parentSessionId":"L",)"
                             R"("crew":{"role":"feature","branch":"crew/c1","baseBranch":"main","worktreePath":"/w/c1"}}}])";
    auto m1 = std::make_unique<test::Standin>(
        std::vector<std::string>{"--url", f.standin.url(), "--ws", "ws-1", "--token", remote::testing_mesh::token(),
                                 "--name", "m1", "--rows", rows, "--script",
                                 R"({"sessionsActivity":[{"result":{"c1":{"found":true,"activity":"idle","idleMs":42}}}]})"},
        "fake_machine.py");
    auto m2 = f.fake({"m2"}, R"({"listSessions":["hang"],"sessionsActivity":["hang"]})");
    auto m3 = f.fake({"m3"}, R"({"listSessions":[{"delay_ms":1000,"result":[]}]})");
    testing::internal::CaptureStderr();

    auto roster = run(roster_for_supervision(f.creds, "ws-1", false));
    ASSERT_TRUE(roster) << roster.error().message;
    EXPECT_TRUE(roster->split.identified);
    EXPECT_EQ(ids(roster->split.local), (std::vector<std::string>{"tarnkit-machine-m1"}));
    auto t0 = std::chrono::steady_clock::now();
    auto got = run(sessions_local_first(f.creds, "ws-1", roster->split, REMOTE_FIRST_ANSWER_BUDGET));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 2900ms);
    ASSERT_EQ(got.by_machine.size(), 1u);
    EXPECT_EQ(got.by_machine[0].second.size(), 2u);
    EXPECT_EQ(ids(got.not_measured), (std::vector<std::string>{"tarnkit-machine-m2", "tarnkit-machine-m3"}));
    EXPECT_TRUE(got.unreachable.empty());

    // The activity is asked of the machine that listed the session.
    auto here = run(sessions_here(f.creds, "ws-1", roster->split.local));
    ASSERT_EQ(here.size(), 2u);
    EXPECT_EQ(here[0].name, "lead");
    EXPECT_EQ(here[0].activity, "unknown");
    EXPECT_EQ(here[1].activity, "idle");
    EXPECT_EQ(here[1].idle_ms, 42u);
    EXPECT_EQ(run(agent_state_of(f.creds, "ws-1", "tarnkit-machine-m1", "c1")).kind, AgentState::Kind::Idle);

    // A short reference this computer holds resolves here; a lead that cannot be found falls back.
    auto found = run(resolve_session_local_first(f.creds, "ws-1", roster->split, roster->machines, "c1"));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->first, "tarnkit-machine-m1");
    auto parent = run(resolve_parent(f.creds, "ws-1", roster->split.local, "nobody", "tarnkit-machine-m1"));
    EXPECT_EQ(parent, (std::pair<std::string, std::string>{"tarnkit-machine-m1", "nobody"}));

    // Without a machine id the whole roster is awaited and the caller is told why.
    std::filesystem::remove(home.path() / "machine-id");
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    auto blind = run(roster_for_supervision(f.creds, "ws-1", false));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(blind);
    EXPECT_FALSE(blind->split.identified);
    EXPECT_EQ(blind->split.local.size(), 3u);
    EXPECT_NE(err.find("⚠ cannot tell which roster machine is this one (no machine id at "), std::string::npos) << err;
}

TEST(CrewDiscoveryLive, RefusingMachineIsUnreachable) {
    test::TempDir home;
    test::ScopedEnv h("TARN_HOME", home.path().string());
    test::write_file(home.path() / "machine-id", "m1");
    MeshFixture f;
    auto m1 = f.fake({"m1"});
    // The machine answers with its own refusal; a lost answer (a gateway 502) is retried by the shared
    // reader past the budget, and then reads as not measured instead.
    auto m2 = f.fake({"m2"}, R"({"listSessions":[{"result":{"type":"error","message":"no listing today"}}]})");
    testing::internal::CaptureStderr();
    auto roster = run(roster_for_supervision(f.creds, "ws-1", true));
    ASSERT_TRUE(roster) << roster.error().message;
    auto got = run(sessions_local_first(f.creds, "ws-1", roster->split, REMOTE_FIRST_ANSWER_BUDGET));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids(got.unreachable), (std::vector<std::string>{"tarnkit-machine-m2"}));
    EXPECT_TRUE(got.not_measured.empty());
    ASSERT_EQ(got.by_machine.size(), 1u);
}

}  // namespace
}  // namespace tarn::crew
