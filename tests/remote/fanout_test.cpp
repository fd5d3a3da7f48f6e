// The fan-out against reads that answer late or never, and the service call and session location
// against the stand-in server with fake machines registered on its mesh.
#include <gtest/gtest.h>

#include <atomic>

#include "base/timer.hpp"
#include "remote/fanout.hpp"
#include "remote/servicecall.hpp"
#include "support/testing.hpp"
#include "mesh_fixture.hpp"

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;
using test::run;

std::vector<RosterEntry> roster_of(size_t n) {
    std::vector<RosterEntry> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(fmt::format("tarnkit-machine-m{}", i), "PRESENT");
    return out;
}

// Machine i answers after delays[i] (a negative delay: never), with one row naming it.
MachineRead delayed_reads(std::vector<std::chrono::milliseconds> delays, std::shared_ptr<std::atomic<int>> started = {}) {
    return [delays, started](RosterEntry e) -> asio::awaitable<Result<SessionRows>> {
        if (started) ++*started;
        const size_t i = std::stoul(e.first.substr(e.first.rfind('m') + 1));
        if (delays[i] < 0ms) co_await sleep_for(1h);
        co_await sleep_for(delays[i]);
        co_return SessionRows{Json{{"sessionId", e.first}}};
    };
}

TEST(Fanout, AnswersInRosterOrderWithinTheBudget) {
    // Seconds apart, so a machine too loaded to run a timer on time still tells the window, the slow
    // answer and the budget apart.
    FanoutTimings t{1s, 5s, 16};
    testing::internal::CaptureStderr();
    auto answers = run(collect_fanout(roster_of(4), delayed_reads({2500ms, 0ms, -1ms, 0ms}), t));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(answers.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(answers[i].service_id, fmt::format("tarnkit-machine-m{}", i));
    ASSERT_TRUE(answers[0].result);  // slow, but inside its budget
    EXPECT_EQ(answers[0].result->front()["sessionId"], "tarnkit-machine-m0");
    ASSERT_FALSE(answers[2].result);
    EXPECT_EQ(answers[2].result.error().message,
              "gave up after 5s — m2 accepted the call and never answered (TARN_VERBOSE=1 for the transport error)");
    EXPECT_TRUE(answers[3].result);
    // One note for each machine still silent at the first-answer window.
    EXPECT_EQ(err.find("(m1:"), std::string::npos);
    EXPECT_NE(err.find("(m0: no answer after 1s — still waiting"), std::string::npos);
    EXPECT_EQ(err.find("(m2: no answer"), err.rfind("(m2: no answer"));

    auto split = split_fanout(std::move(answers));
    EXPECT_EQ(split.by_machine.size(), 3u);
    ASSERT_EQ(split.unreachable.size(), 1u);
    EXPECT_EQ(split.unreachable[0].first, "tarnkit-machine-m2");
}

TEST(Fanout, AWindowOfSixteenCountsAnswersWaitingBehindASilentMachine) {
    // The budget is each read's own: the four reads that start once the silent one gives up get the
    // whole of it, so a loaded machine still answers them inside it. Only the time tells that the
    // sixteen started while the silent one was still waiting: the look below (at most 3.8 s, then
    // 200 ms) ends a second inside the 5 s budget, of which a loaded machine needs little to start
    // sixteen reads.
    FanoutTimings t{50ms, 5s, 16};
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<std::chrono::milliseconds> delays(20, 0ms);
    delays[0] = -1ms;
    Fanout fanout(roster_of(20), delayed_reads(delays, started), t);
    testing::internal::CaptureStderr();
    auto first = std::make_shared<std::optional<FanoutAnswer>>();
    std::atomic<bool> done{false};
    asio::co_spawn(runtime().io(), [](Fanout& f, std::shared_ptr<std::optional<FanoutAnswer>> out,
                                      std::atomic<bool>& flag) -> asio::awaitable<void> {
        *out = co_await f.next();
        flag = true;
    }(fanout, first, done), asio::detached);
    // Sixteen start at once; 17 to 20 wait for the first machine to give up, which is seconds away.
    ASSERT_TRUE(test::wait_until([&] { return started->load() >= 16; }, 3800ms));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started->load(), 16);
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(test::wait_until([&] { return done.load(); }, 60s));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first->has_value());
    EXPECT_FALSE((*first)->result);
    size_t rest = 0;
    while (auto a = run(fanout.next())) rest += a->result.has_value();
    EXPECT_EQ(rest, 19u);
    EXPECT_EQ(started->load(), 20);
}

TEST(ResolveSession, CandidatesAndWhatTheSilentMachinesCouldHold) {
    // Nothing listens here: the fresh roster read fails and the presences already known decide.
    const Credentials nowhere{"http://127.0.0.1:1", "t"};
    auto rows_of = [](std::vector<std::pair<const char*, const char*>> rows) {
        std::vector<std::pair<std::string, Json>> out;
        for (auto [machine, id] : rows) out.emplace_back(machine, Json{{"sessionId", id}});
        return out;
    };
    auto resolve = [&](std::vector<std::pair<const char*, const char*>> rows, std::string ref,
                       std::vector<RosterEntry> unreachable) {
        return run(resolve_session_in_rows(nowhere, "ws-1", rows_of(rows), std::move(ref), std::move(unreachable)));
    };
    EXPECT_EQ(resolve({{"m1", "abc1"}, {"m2", "abcd"}}, "abc", {}).error().message,
              "'abc' is ambiguous — 2 sessions match; use the full id");
    EXPECT_EQ(resolve({{"m1", "same"}, {"m2", "same"}}, "same", {}).error().message,
              "'same' is ambiguous — 2 sessions match; use the full id");

    testing::internal::CaptureStderr();
    auto one = resolve({{"m1", "abc1"}}, "abc", {{"tarnkit-machine-reef", "PRESENT"}});
    auto full = resolve({{"m1", "abc1"}}, "abc1", {{"tarnkit-machine-reef", "PRESENT"}});
    const std::string notes = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(one && full);
    EXPECT_EQ(one->first, "m1");
    EXPECT_EQ(notes, "(reef did not answer — 'abc' may match there too; use the full session id)\n"
                     "(reef did not answer — 'abc1' may match there too)\n");

    EXPECT_EQ(resolve({{"m1", "other"}}, "xyz", {}).error().message, "no session matching 'xyz'");
    EXPECT_TRUE(resolve({}, "xyz", {{"tarnkit-machine-reef", "PRESENT"}})
                    .error()
                    .message.starts_with("cannot tell whether a session matching 'xyz' exists: 1 machine(s) did not "
                                         "answer (tarnkit-machine-reef) — that is a machine which is down or busy"));
    EXPECT_EQ(resolve({}, "xyz", {{"tarnkit-machine-reef", "STALE"}}).error().message,
              "no session matching 'xyz' on the machines that answered — 1 did not answer and is not PRESENT "
              "(tarnkit-machine-reef), so a session hosted there would not have been seen.");
}

using testing_mesh::MeshFixture;

TEST(ServiceCallLive, BodiesEncodingAndRefusals) {
    test::TempDir home;
    test::ScopedEnv h("TARN_HOME", home.path().string());
    MeshFixture f;
    auto b = f.fake({"b"}, R"({"listSessions":[{"result":{"type":"error","message":"gone"}}]})");

    auto with_kwargs = run(call_service(f.creds, "ws-1", "tarnkit-machine-b", "getMachineInfo", Json::array(), Json::object()));
    ASSERT_FALSE(with_kwargs);
    auto weird = run(call_service(f.creds, "ws-1", "tarnkit-machine-b", "a b/c", Json::array()));
    ASSERT_FALSE(weird);
    // The server decoded the same method name the caller gave.
    EXPECT_EQ(weird.error().message, "tarnkit-machine-b: a b/c refused — unknown method a b/c");
    auto refused = run(call_service(f.creds, "ws-1", "tarnkit-machine-b", "listSessions", Json::array({Json::object()})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "tarnkit-machine-b: listSessions refused — gone");
    auto missing = run(call_service(f.creds, "ws-1", "tarnkit-machine-zz", "listSessions", Json::array()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "HTTP 404: Service not found: tarnkit-machine-zz");

    auto caller = run(mesh_caller_for(f.creds, "ws-1"));
    ASSERT_TRUE(caller) << caller.error().message;
    EXPECT_TRUE(caller->client && caller->device_keys.empty());
    f.standin.set_switch("mesh_connect", "reject");
    f.standin.set_switch("mesh_reject_message", "no entry");
    auto refused_link = run(mesh_caller_for(f.creds, "ws-1"));
    ASSERT_FALSE(refused_link);
    EXPECT_NE(refused_link.error().message.find("no entry"), std::string::npos) << refused_link.error().message;

    auto posts = f.posts();
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[0]["text"], R"({"_args":[],"_kwargs":{}})");
    EXPECT_EQ(posts[2]["text"], "[{}]");
}

TEST(LocateSession, RegistryDecidesWhenMachinesCannot) {
    test::TempDir home;
    test::ScopedEnv h("TARN_HOME", home.path().string());
    MeshFixture f;
    auto a = f.fake({"a"});
    auto b = f.fake({"b"}, R"({"listSessions":["hang"]})");
    const std::vector<RosterEntry> roster{{"tarnkit-machine-a", "PRESENT"}, {"tarnkit-machine-b", "PRESENT"}};
    // Long enough for a's answer to arrive on a loaded machine; b's silence costs the test this much.
    FanoutTimings t{2000ms, 8000ms, 16};
    testing::internal::CaptureStderr();

    // No entry, b silent and still PRESENT: it cannot tell.
    auto unknown = run(locate_session_machine(f.creds, "ws-1", roster, "sess-x", t));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "cannot tell which machine hosts session 'sess-x': 1 machine(s) did not answer (tarnkit-machine-b)");

    // The registry names b, which is PRESENT on the re-read: the caller's call goes to it.
    f.registry(Json{{"sess-x", {{"s", {{"machineId", "b"}}}}}, {"sess-y", {{"s", Json::object()}}}});
    auto found = run(locate_session_machine(f.creds, "ws-1", roster, "sess-x", t));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, "tarnkit-machine-b");

    // b gone from the roster: the registry's entry without a host is code 3.
    b.reset();
    ASSERT_TRUE(test::wait_until([&] { return f.standin.journal().size() > 0; }));
    auto c = f.fake({"c"});
    const std::vector<RosterEntry> answering{{"tarnkit-machine-a", "PRESENT"}, {"tarnkit-machine-c", "PRESENT"}};
    auto no_host = run(locate_session_machine(f.creds, "ws-1", answering, "sess-y", t));
    ASSERT_FALSE(no_host);
    EXPECT_TRUE(no_host.error().message.starts_with("session 'sess-y' is in this workspace's registry but its entry "
                                                    "names no host"));
    // Every machine answered and the registry has no entry: code 4.
    auto gone = run(locate_session_machine(f.creds, "ws-1", answering, "sess-z", t));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message,
              "no session 'sess-z': no machine hosts it and this workspace's registry has no entry for it — it was "
              "deleted, or it was never registered. Those two are the same bytes here, so this cannot tell you which.");
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tarn::remote
