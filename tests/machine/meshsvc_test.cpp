// The machine service's connection loop against the mesh stand-in: registration, inbound calls,
// the reconnect and collision rules, companion retries; and the pure tables behind them.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "machine/links.hpp"
#include "machine/meshsvc.hpp"
#include "machine/services.hpp"
#include "mesh/mesh_fixture.hpp"

namespace tarn::machine {
namespace {

using namespace std::chrono_literals;
using mesh::testing::control;
using mesh::testing::eventually;

TEST(MachineRetry, DelaysCausesAndStandDown) {
    // A plain failure keeps the base delay whatever n is. A refusal waits the base times 2^(n-1):
    // with 2 s, n = 3 gives 8 s and n = 9 gives 512 s. With 10 s, n = 9 would give 2560 s and is
    // capped at 1800 s. At n = 10 the cause changes to stood_down and the wait becomes 3600 s.
    struct Row {
        bool refusal;
        uint64_t n;
        std::chrono::milliseconds base;
        std::chrono::milliseconds want;
        const char* cause;
    } rows[] = {
        {false, 0, 2s, 2s, "mesh.connect.failed"},       {false, 7, 2s, 2s, "mesh.connect.failed"},
        {false, 12, 2s, 2s, "mesh.connect.failed"},      {true, 1, 2s, 2s, "mesh.connect.rejected"},
        {true, 2, 2s, 4s, "mesh.connect.rejected"},      {true, 3, 2s, 8s, "mesh.connect.rejected"},
        {true, 9, 2s, 512s, "mesh.connect.rejected"},    {true, 9, 10s, 1800s, "mesh.connect.rejected"},
        {true, 10, 2s, 3600s, "mesh.connect.stood_down"}, {true, 40, 2s, 3600s, "mesh.connect.stood_down"},
    };
    for (const Row& r : rows) {
        ConnectFailureReport got = connect_failure_report("boom", r.refusal, r.n, r.base, "T");
        EXPECT_EQ(got.delay, r.want) << r.refusal << " " << r.n;
        EXPECT_EQ(got.cause, r.cause) << r.refusal << " " << r.n;
        // Severity follows the kind of failure alone, not the count: a first refusal is already
        // Broken, and a twelfth plain failure is still Warn.
        EXPECT_EQ(got.severity, r.refusal ? IncidentSeverity::Broken : IncidentSeverity::Warn) << r.n;
    }
    EXPECT_EQ(connect_failure_report("token expired", true, 3, 2s, "T").text,
              "[tarnkit:machine] T connect failed: token expired; retrying in 8s");
    EXPECT_EQ(connect_failure_report("no route", false, 0, 2s, "T").text,
              "[tarnkit:machine] T connect failed: no route; retrying in 2s");
    // Only the two ends of this long message are compared, so wording in between can change
    // without failing the test. The count of 12 has to appear in the opening part.
    auto down = connect_failure_report("token expired", true, 12, 2s, "T").text;
    EXPECT_TRUE(down.starts_with("[tarnkit:machine] T connect failed: token expired — the server has refused this "
                                 "credential 12 times in a row — STANDING DOWN to one attempt per 3600s"))
        << down;
    EXPECT_TRUE(down.ends_with("run `tarn login` on this machine — its stored credential is being refused. A machine "
                               "quietly waiting is recoverable, and a machine hammering a retired credential is what "
                               "gets the whole credential family revoked (#1292)."))
        << down;
}

TEST(MachineRetry, LinkStateOfAConnectError) {
    // Matching ignores case, as "REVOKED" shows, and finds its words anywhere in the text.
    // "connection refused" must not be taken for a refused credential: it is a network failure and
    // stays Unreachable.
    struct Row {
        const char* error;
        mesh::LinkKind kind;
    } rows[] = {
        {"connect rejected: token expired", mesh::LinkKind::Rejected},
        {"HTTP 401 from the upgrade", mesh::LinkKind::Rejected},
        {"Credential REVOKED", mesh::LinkKind::Rejected},
        {"please run `tarn login`", mesh::LinkKind::Rejected},
        {"connection refused", mesh::LinkKind::Unreachable},
        {"mesh connect timed out after 30s", mesh::LinkKind::Unreachable},
    };
    for (const Row& r : rows) {
        auto st = connect_failure_state(r.error);
        EXPECT_EQ(st.kind, r.kind) << r.error;
        EXPECT_EQ(st.detail, r.error);
    }
}

TEST(MachineDescriptor, MembersPlanesAndSchema) {
    // Three shapes for the optional members: a filled object is copied into the config, while an
    // empty object given as capabilities and a string given as inventory are left out.
    Json inv = Json::object({{"gpu", "none"}});
    Json empty = Json::object();
    Json text = "x";
    // The true flag adds "agent" as the tenth and last plane; the bare descriptor below passes
    // false and has nine.
    Json d = machine_service_descriptor("m-1", "host-a", true, std::string("04ab"), &inv, &empty);
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "config", "schema"}));
    EXPECT_EQ(d["id"], "tarnkit-machine-m-1");
    EXPECT_EQ(d["name"], "Tarnkit Machine (host-a)");
    const Json& c = d["config"];
    EXPECT_EQ(c["rescueServiceId"], "tarnkit-machine-m-1-rescue");
    EXPECT_EQ(c["planes"].size(), 10u);
    EXPECT_EQ(c["planes"].back(), "agent");
    EXPECT_EQ(c["devicePubkey"], "04ab");
    EXPECT_EQ(c["inventory"], inv);
    EXPECT_FALSE(c.contains("capabilities"));
    // An exact count, so adding or removing a schema entry has to be matched here.
    EXPECT_EQ(d["schema"].size(), 77u);
    EXPECT_NE(std::find(d["schema"].begin(), d["schema"].end(), Json("stop-daemon")), d["schema"].end());

    Json bare = machine_service_descriptor("m-1", "host-a", false, std::nullopt, &text, nullptr);
    EXPECT_EQ(bare["config"]["planes"].size(), 9u);
    EXPECT_FALSE(bare["config"].contains("devicePubkey"));
    EXPECT_FALSE(bare["config"].contains("inventory"));

    EXPECT_EQ(channels_descriptor("m-1", "h")["id"], "tarnkit-channels-m-1");
    EXPECT_EQ(project_tools_descriptor("m-1", "h")["name"], "Project Tools (h)");
}

TEST(MachineHandoff, ProgressCallbackAndRoutes) {
    // A callback counts only if its flag is the boolean true and its target is not empty; the
    // string "true" is not enough.
    Json cb_ok = {{"on_progress", {{"__callback__", true}, {"target", "t-2"}, {"cb_id", "c-2"}}}};
    Json cb_empty_target = {{"on_progress", {{"__callback__", true}, {"target", ""}, {"cb_id", "c-1"}}}};
    Json cb_string_flag = {{"on_progress", {{"__callback__", "true"}, {"target", "t"}, {"cb_id", "c"}}}};
    // An unusable callback in an earlier argument does not end the search: the second argument's
    // is returned.
    EXPECT_EQ(progress_callback_of(Json::array({cb_empty_target, cb_ok})), (ProgressCallback{"t-2", "c-2"}));
    EXPECT_EQ(progress_callback_of(Json::array({cb_string_flag})), std::nullopt);
    // Arguments that are not objects are skipped and must not throw.
    EXPECT_EQ(progress_callback_of(Json::array({1, "x"})), std::nullopt);

    ConnectionServices svc{"tarnkit-machine-m", "tarnkit-channels-m", "project-tools-m", "tarnkit-host-h-enroll"};
    auto route = [&](const char* sid, const char* method) {
        mesh::MeshIncomingCall c;
        c.service_id = sid;
        c.method = method;
        return call_route(c, svc);
    };
    // The method can outweigh the service: send on the machine service and list on the enrollment
    // service both go to Channels. Project tools keeps its calls even for send. An unknown service
    // or method ends at Machine, which then decides on access.
    EXPECT_EQ(route("tarnkit-machine-m", "send"), CallRoute::Channels);
    EXPECT_EQ(route("tarnkit-host-h-enroll", "list"), CallRoute::Channels);
    EXPECT_EQ(route("tarnkit-host-h-enroll", "hostInfo"), CallRoute::Enrollment);
    EXPECT_EQ(route("project-tools-m", "send"), CallRoute::ProjectTools);
    EXPECT_EQ(route("tarnkit-channels-m", "rows"), CallRoute::Channels);
    EXPECT_EQ(route("somebody-else", "heartbeat"), CallRoute::Machine);
    EXPECT_EQ(route("tarnkit-machine-m", "frob"), CallRoute::Machine);
}

// A handler that throws is still answered, at once, with the error that names its method; the
// next call on the same link is answered as usual.
TEST(MachineHandoff, AHandlerThatThrowsIsAnsweredAtOnce) {
    test::Standin standin;
    auto inbound = std::make_shared<mesh::InboundQueue>(runtime().io(), 8);
    auto link = mesh::testing::connect_or_throw(mesh::testing::mesh_url(standin), 3s,
                                                std::make_shared<mesh::LinkEnded>(), inbound);
    struct Handler {
        const char* name;
        MachineHandler handler;
        const char* message;
    } rows[] = {
        {"boom",
         [](const mesh::MeshIncomingCall&, const MachineCallContext&) -> asio::awaitable<MachineReply> {
             // The co_return after the throw is never reached, but it makes the lambda a
             // coroutine. Without it the exception would leave the plain call before there was an
             // awaitable, and the failure of a running handler would not be tested.
             throw std::runtime_error("kaboom");
             co_return Json::object();
         },
         "internal error in boom: kaboom"},
        {"oddity",
         [](const mesh::MeshIncomingCall&, const MachineCallContext&) -> asio::awaitable<MachineReply> {
             // An int is not a std::exception, so this needs the catch-all path and its fixed
             // wording.
             throw 7;
             co_return Json::object();
         },
         "internal error in oddity: an unknown exception"},
        {"fine",
         [](const mesh::MeshIncomingCall&, const MachineCallContext&) -> asio::awaitable<MachineReply> {
             co_return Json::object({{"fine", true}});
         },
         nullptr},
    };
    for (auto& row : rows) {
        // The stand-in waits far longer than the answer takes; a hung handler would show as its time-out.
        auto reply = std::async(std::launch::async, [&] {
            // This request blocks until the call is answered, so it runs on its own thread while
            // the test thread plays the receiving side.
            return control(standin, "POST", "/_standin/mesh/call",
                           {{"service", "svc"}, {"method", row.name}, {"args", Json::array()},
                            {"client", link->client_id}, {"timeout", 30}});
        });
        // The closure is a temporary that lives to the end of this full expression. test::run has
        // finished the coroutine by then, so the captured reference to the queue stays valid.
        auto call = test::run([&]() -> asio::awaitable<mesh::MeshIncomingCall> {
            co_return co_await inbound->async_receive(asio::use_awaitable);
        }());
        ::testing::internal::CaptureStderr();
        // An empty context is enough, because none of the handlers look at it.
        test::run(call_task(link, std::move(call), MachineCallContext{}, row.handler));
        std::string err = ::testing::internal::GetCapturedStderr();
        Json got = reply.get();
        if (row.message) {
            // The default is the opposite of what is expected, here and in the success branch, so
            // a reply without an "ok" member fails the check and does not slip through.
            EXPECT_EQ(got.value("ok", true), false) << got.dump();
            EXPECT_EQ(got["error"]["message"], row.message) << got.dump();
            // The caller's message must also reach the log, word for word, after the machine
            // prefix.
            EXPECT_NE(err.find(fmt::format("[tarnkit:machine] {}", row.message)), std::string::npos) << err;
        } else {
            EXPECT_EQ(got.value("ok", false), true) << got.dump();
            EXPECT_EQ(got["result"], Json::object({{"fine", true}})) << got.dump();
        }
    }
}

// A call that came while the services were being registered waits in the queue and is answered
// first; later calls go from the link's reader straight to their task; when the queue closes the
// link goes back to queueing and lets go of the connection's context.
TEST(MachineHandoff, QueuedCallsFirstThenStraightFromTheReader) {
    test::Standin standin;
    auto inbound = std::make_shared<mesh::InboundQueue>(runtime().io(), 8);
    auto link = mesh::testing::connect_or_throw(mesh::testing::mesh_url(standin), 3s,
                                                std::make_shared<mesh::LinkEnded>(), inbound);
    MachineState st;
    st.machineId = "m-1";
    MachineCallContext ctx{machine_state_cell(st), nullptr, nullptr};
    // Each use sends one heartbeat from its own thread and returns a future for the answer. The
    // request names no user, and the machine answers it; the loop test below sends the same method
    // with a user and is refused.
    auto heartbeat = [&] {
        return std::async(std::launch::async, [&] {
            return control(standin, "POST", "/_standin/mesh/call",
                           {{"service", "tarnkit-machine-m-1"}, {"method", "heartbeat"}, {"args", Json::array()},
                            {"client", link->client_id}, {"timeout", 30}});
        });
    };
    auto serving = [&] {
        // inbound_serve is read on the link's own executor, the one serve_inbound_calls runs on,
        // and not from the test thread. The link goes in as a parameter, so the coroutine frame
        // holds its own reference to it.
        return test::run(asio::co_spawn(mesh::mesh_link_executor(*link),
                                        [](mesh::MeshClientPtr l) -> asio::awaitable<bool> {
                                            co_return l->inbound_serve != nullptr;
                                        }(link),
                                        asio::use_awaitable));
    };
    auto early = heartbeat();
    // Serving starts only once the call sits in the queue. Without this wait the call could arrive
    // after the switch to direct serving, and the queued path would go untested.
    ASSERT_TRUE(eventually([&] { return inbound->ready(); }));
    // The last id is empty here: this connection has no enrollment service.
    ConnectionServices services{"tarnkit-machine-m-1", "tarnkit-channels-m-1", "project-tools-m-1", std::nullopt};
    auto served = asio::co_spawn(mesh::mesh_link_executor(*link), serve_inbound_calls(inbound, services, link, ctx),
                                 asio::use_future);
    Json first = early.get();
    EXPECT_EQ(first.value("ok", false), true) << first.dump();
    EXPECT_EQ(first["result"]["machineId"], "m-1") << first.dump();
    // The first answer has been given by now, so the link must already hold its direct serving
    // function.
    ASSERT_TRUE(serving());
    for (int i = 0; i < 3; ++i) {
        Json got = heartbeat().get();
        EXPECT_EQ(got["result"]["machineId"], "m-1") << got.dump();
    }
    // None of the three later calls is left waiting in the queue.
    EXPECT_FALSE(inbound->ready());
    // Closing the queue is what makes serve_inbound_calls finish; the future then becomes ready.
    inbound->close();
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(serving());
    // One reference is this test's own ctx. The count is polled because the last holders may let
    // go slightly after the future is ready.
    EXPECT_TRUE(eventually([&] { return ctx.state.use_count() == 1; })) << ctx.state.use_count();
}

// A logged-in state directory and a loop with short delays against the stand-in.
struct LoopRig {
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    test::Standin standin;
    std::string workspace;
    ConnectionLoop loop;
    std::future<void> done;

    // The workspace is part of the machine id, so "ws-kick" gives "m-ws-kick". It is also the key
    // in link_states_snapshot, and a name of its own keeps a test from reading an entry left by
    // another.
    explicit LoopRig(std::string ws = "ws-1") : workspace(std::move(ws)) {
        test::write_file(home / "credentials.json",
                         Json({{"server", standin.url()}, {"token", "tok-1"}}).dump());
        MachineState st;
        st.machineId = "m-" + workspace;
        st.displayName = "host-a";
        st.agentsHosted = true;
        loop.workspace = workspace;
        loop.mesh_url = mesh::mesh_ws_url(standin.url(), workspace);
        loop.credential = CredentialTarget::default_login();
        loop.state = machine_state_cell(st);
        // The unit of the waits measured in the refusal test: 200, 400 and 800 ms.
        loop.settings.base_delay = 200ms;
        // Well above the stand-in's quick closes even on a loaded machine.
        loop.settings.kick_window = 4s;
        // A registration the link's end leaves waiting gives up well inside the kick window.
        loop.settings.connect = 1500ms;
        // Three delays allow four attempts in all, the first and three retries, which is why the
        // last test makes four registrations fail.
        loop.settings.companion.delays = {100ms, 100ms, 100ms};
        // The audit ends soon after its link does, before the test's runtime goes away.
        loop.settings.companion.reannounce_period = 300ms;
    }
    void start() {
        done = asio::co_spawn(runtime().io(), machine_service_connect(loop), asio::use_future);
    }
    ~LoopRig() {
        // Stops the loop first, then waits for it while the members it uses still exist. A rig
        // that was never started has no valid future to wait on, and the 30 s limit keeps a stuck
        // loop from hanging the run.
        loop.stop->stop();
        if (done.valid()) done.wait_for(30s);
        // The wait on done covers only the loop. 700 ms is more than two of the 300 ms audit
        // periods set above, which leaves a companion audit time to notice that its link is gone.
        std::this_thread::sleep_for(700ms);
    }
    Json state() { return control(standin, "GET", "/_standin/mesh/state"); }
    Json call(const Json& body) { return control(standin, "POST", "/_standin/mesh/call", body); }
    Json incidents() {
        // Content that does not parse, or is not an object, reads as an empty object, so tests can
        // poll before any incident has been written.
        auto j = json_parse(test::read_file(home / "incidents.json"));
        return j && j->is_object() ? *j : Json::object();
    }
    // Repeats of one cause are kept as a count in a single entry, so the first match is enough. A
    // cause that never occurred gives 0.
    uint64_t incident_count(const std::string& cause) {
        for (const Json& e : incidents().value("incidents", Json::array()))
            if (e.value("cause", "") == cause) return e.value("count", 0u);
        return 0;
    }
    // The times the stand-in saw connect frames, in seconds.
    std::vector<double> connect_times() {
        std::vector<double> out;
        // Refused attempts are included, since it is the incoming frame that counts and not its
        // outcome. The match is on the raw text and needs the compact form, with no space after
        // the colon.
        for (const Json& e : standin.journal())
            if (e.value("kind", "") == "ws" && e.value("dir", "") == "in" &&
                e.value("text", "").find("\"type\":\"connect\"") != std::string::npos)
                out.push_back(e.value("t", 0.0));
        return out;
    }
};

TEST(MachineLoop, RegistersTheServicesAndAnswersInjectedCalls) {
    LoopRig rig;
    rig.start();
    // The services register one after another, so the full set of three is awaited before any of
    // them is looked at.
    ASSERT_TRUE(eventually([&] { return rig.state()["services"].size() == 3; }, 30s)) << rig.state().dump();
    Json services = rig.state()["services"];
    EXPECT_TRUE(services.contains("tarnkit-machine-m-ws-1"));
    EXPECT_TRUE(services.contains("tarnkit-channels-m-ws-1"));
    EXPECT_TRUE(services.contains("project-tools-m-ws-1"));
    EXPECT_TRUE(services["tarnkit-machine-m-ws-1"]["config"]["devicePubkey"].is_string());
    EXPECT_EQ(machine::link_states_snapshot()["ws-1"].kind, mesh::LinkKind::Connected);
    EXPECT_TRUE(mesh_connected_flag());

    struct Row {
        // error is compared as a prefix. A null code means the reply must have no code member at
        // all.
        const char* service;
        const char* method;
        const char* error;
        const char* code;
    } rows[] = {
        {"tarnkit-machine-m-ws-1", "frob", "Access denied: 'frob' is not an authorized machine method", nullptr},
        // A channel method is the channels service's, on whichever service it arrives.
        {"tarnkit-machine-m-ws-1", "send", "channels 'send' is retired (#0400). It belonged to the v1", nullptr},
        {"tarnkit-machine-m-ws-1", "heartbeat",
         "Access denied: this machine has not been shared — 'heartbeat' requires 'view' machine access", nullptr},
        {"unknown-service", "frob", "Access denied: 'frob' is not an authorized machine method", nullptr},
        {"project-tools-m-ws-1", "ls", "ls: 'session' is required", "invalid_args"},
    };
    const std::string client = rig.state()["clients"][0]["client_id"];
    // Taken before the first call, so that the strict comparison at the end shows that inbound
    // calls moved the time forward.
    uint64_t before = last_machine_call_ms();
    for (const Row& r : rows) {
        // The named user makes this an outsider's call, which is why even heartbeat is refused on
        // a machine that has not been shared.
        Json reply = rig.call({{"service", r.service}, {"method", r.method}, {"args", Json::array()},
                               {"client", client}, {"user", "u-1"}});
        EXPECT_EQ(reply.value("ok", true), false) << r.service << " " << r.method << " " << reply.dump();
        EXPECT_TRUE(reply["error"].value("message", "").starts_with(r.error)) << reply.dump();
        if (r.code) {
            EXPECT_EQ(reply["error"]["code"], r.code) << reply.dump();
        } else {
            EXPECT_FALSE(reply["error"].contains("code")) << reply.dump();
        }
    }
    // The channels service answers its own refusals inside the result.
    Json channel_rows = rig.call({{"service", "tarnkit-channels-m-ws-1"}, {"method", "rows"}, {"args", Json::array()},
                          {"client", client}, {"user", "u-1"}});
    EXPECT_EQ(channel_rows.value("ok", false), true) << channel_rows.dump();
    EXPECT_EQ(channel_rows["result"]["error"]["code"], "OFFLINE") << channel_rows.dump();
    EXPECT_GT(last_machine_call_ms(), before);
}

TEST(MachineLoop, RefusalsBackOffAndACutKeepsTheCount) {
    LoopRig rig;
    // One entry is used up per connect attempt. The final accept holds, so there are five attempts
    // and four gaps to measure.
    rig.standin.set_switch("mesh_connect_script",
                           Json::array({{{"refuse", "token expired"}}, {{"refuse", "token expired"}}, "cut",
                                        {{"refuse", "token expired"}}, "accept"}));
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.state()["services"].size() == 3; }, 30s));
    auto t = rig.connect_times();
    ASSERT_EQ(t.size(), 5u);
    // Waits: 1×, 2×, then the cut's plain 1×, then 4× the base (200 ms): the cut kept the count. A
    // loaded machine only stretches the waits, so each is checked from below: a count the cut reset
    // would wait 1× or 2× at the end.
    std::vector<double> want = {0.2, 0.4, 0.2, 0.8};
    // The factor 0.9 leaves room for timer and clock rounding; the last gap must then be at least
    // 0.72 s, which a wait of 1× or 2× the base would miss.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_GE(t[i + 1] - t[i], want[i] * 0.9) << i;
    // The cut is filed as a plain failure and not as a refusal, so three refusals and one failure
    // add up to the four unsuccessful attempts.
    EXPECT_EQ(rig.incident_count("mesh.connect.rejected"), 3u);
    EXPECT_EQ(rig.incident_count("mesh.connect.failed"), 1u);
}

TEST(MachineLoop, FiveQuickKicksAbandonTheWorkspace) {
    LoopRig rig("ws-kick");
    // Every connection is closed after 300 ms, well inside the 4 s kick window, so each one counts
    // as a kick.
    rig.standin.set_switch("mesh_close_after_ms", 300);
    rig.start();
    // Nobody has called stop yet: the loop must return by itself once it gives the workspace up.
    ASSERT_EQ(rig.done.wait_for(30s), std::future_status::ready);
    auto st = machine::link_states_snapshot()["ws-kick"];
    EXPECT_EQ(st.kind, mesh::LinkKind::Abandoned);
    EXPECT_TRUE(st.detail.starts_with("machine service 'm-ws-kick' was kicked 5× within seconds")) << st.detail;
    // The five drops are recorded one by one, but the collision they add up to is reported once.
    EXPECT_EQ(rig.incident_count("mesh.machine_id.collision"), 1u);
    EXPECT_EQ(rig.incident_count("mesh.link.dropped"), 5u);
    // The fifth kick ends the loop at once, with no sixth attempt.
    EXPECT_EQ(rig.connect_times().size(), 5u);
}

TEST(MachineLoop, ALongerConnectionResetsTheKicks) {
    LoopRig rig("ws-reset");
    // Six short connections in total, more than the five that abandon a workspace, but split four
    // and two by one of 7 s. That one outlasts the 4 s window and sets the count back to zero;
    // without the reset the next short one would be the fifth kick.
    rig.standin.set_switch("mesh_connect_script",
                           Json::array({{{"accept_close_ms", 300}}, {{"accept_close_ms", 300}},
                                        {{"accept_close_ms", 300}}, {{"accept_close_ms", 300}},
                                        {{"accept_close_ms", 7000}}, {{"accept_close_ms", 300}},
                                        {{"accept_close_ms", 300}}}));
    rig.start();
    // The script covers seven connections, so an eighth connect shows that the loop carried on
    // after the last scripted close.
    ASSERT_TRUE(eventually([&] { return rig.connect_times().size() >= 8; }, 30s));
    // A wait of zero only polls the future: the loop must still be running.
    EXPECT_NE(rig.done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(rig.incident_count("mesh.machine_id.collision"), 0u);
}

TEST(MachineLoop, CompanionRetriesAndMachineRegistrationFailure) {
    LoopRig rig("ws-comp");
    // Just the first registration of the project tools service fails; the retry 100 ms later finds
    // the switch used up.
    rig.standin.set_switch("mesh_register_fail", {{"prefix", "project-tools-"}, {"times", 1}});
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.state()["services"].contains("project-tools-m-ws-comp"); }, 30s));
    EXPECT_EQ(rig.incident_count("service.register.failed"), 1u);
    // A companion's failure is retried on the same connection and must not cost the link.
    EXPECT_EQ(rig.incident_count("mesh.link.dropped"), 0u);

    // The machine service itself refused: the connection is given up and rebuilt.
    rig.standin.set_switch("mesh_register_fail", {{"prefix", "tarnkit-machine-"}, {"times", 1}});
    // The switch above is set first because it does nothing to services already registered.
    // Dropping the link forces a new connection, whose machine registration then fails.
    control(rig.standin, "POST", "/_standin/mesh/send", {{"drop", true}});
    // The first drop is the forced one and the second is the connection given up after the refused
    // registration. The third connection brings all three services back.
    ASSERT_TRUE(eventually([&] { return rig.incident_count("mesh.link.dropped") == 2; }, 30s));
    ASSERT_TRUE(eventually([&] { return rig.state()["services"].size() == 3; }, 30s));
}

TEST(MachineLoop, UnrecoveredCompanionAfterFourFailures) {
    LoopRig rig("ws-unrec");
    // Four failures use up the first attempt and all three retries, after which the companion is
    // reported as unrecovered.
    rig.standin.set_switch("mesh_register_fail", {{"prefix", "tarnkit-channels-"}, {"times", 4}});
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.incident_count("service.register.unrecovered") == 1; }, 30s));
    EXPECT_FALSE(rig.state()["services"].contains("tarnkit-channels-m-ws-unrec"));
    // The other companion is not held back by the failing one, and the connection stays in use.
    EXPECT_TRUE(rig.state()["services"].contains("project-tools-m-ws-unrec"));
}

}  // namespace
}  // namespace tarn::machine
