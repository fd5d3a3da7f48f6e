// The process manager's parts: the output ring, the back-off, the runner's restart decisions and
// stop, stored specs on disk, the ends a killed daemon left behind, the bridge's target, the
// session rows, and the tunnel exposure's pure steps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/expose.hpp"
#include "daemon/proc/manager.hpp"
#include "base/yaml.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "support/testing.hpp"
#include "tunnel/session.hpp"

namespace tarn::daemon {
namespace {

using test::ScopedEnv;
using test::TempDir;
using namespace std::chrono_literals;

Json spec_json(std::string_view text) { return *json_parse(text); }

TEST(OutputRing, KeepsTheLastThousandLines) {
    OutputRing ring;
    for (int i = 0; i < 1005; ++i) ring.push(std::to_string(i));
    auto all = ring.tail(5000);
    ASSERT_EQ(all.size(), kOutputRingLines);
    EXPECT_EQ(all.front(), "5");
    EXPECT_EQ(all.back(), "1004");
    EXPECT_EQ(ring.tail(2), (std::vector<std::string>{"1003", "1004"}));
    EXPECT_TRUE(ring.tail(0).empty());
}

TEST(ProcessRunner, BackoffDoublesToFiveSeconds) {
    std::vector<int64_t> seen;
    for (auto d = 200ms; seen.size() < 8; d = process_backoff_next(d)) seen.push_back(d.count());
    EXPECT_EQ(seen, (std::vector<int64_t>{200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
}

struct RunnerRun {
    std::shared_ptr<ProcessStop> stop = std::make_shared<ProcessStop>();
    std::shared_ptr<ProcessStatus> status = std::make_shared<ProcessStatus>();
    std::shared_ptr<OutputRing> ring = std::make_shared<OutputRing>();
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    // Starts the runner on a strand of its own, as the manager does.
    void start(Json definition, RestartPolicy policy, std::chrono::milliseconds backoff = 1ms,
               std::filesystem::path records = {}) {
        RunnerOptions options;
        options.first_backoff = backoff;
        options.records_dir = records;
        auto body = [=, this]() -> asio::awaitable<void> {
            co_await process_runner(definition, policy, stop, status, ring, options);
            ended->store(true);
        };
        asio::co_spawn(asio::make_strand(runtime().io()), body, asio::detached);
    }
    bool wait_end(std::chrono::milliseconds limit = 30s) {
        return test::wait_until([&] { return ended->load(); }, limit);
    }
    std::vector<std::string> lines() const { return ring->tail(kOutputRingLines); }
    bool has(const std::string& l) const {
        auto v = lines();
        return std::find(v.begin(), v.end(), l) != v.end();
    }
};

Json sh_spec(std::string script, RestartPolicy, Json extra = Json::object()) {
    Json spec = {{"id", "p"}, {"command", "sh"}, {"args", {"-c", script}}};
    for (auto& [k, v] : extra.items()) spec[k] = v;
    return spec;
}

TEST(ProcessRunner, RestartDecisionsByPolicy) {
    {
        RunnerRun r;  // on-failure: a clean exit ends the runner
        r.start(sh_spec("echo hi", RestartPolicy::on_failure), RestartPolicy::on_failure);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.status->restarts.load(), 0u);
        EXPECT_EQ(r.status->last_exit.load(), 0);
        EXPECT_TRUE(test::wait_until([&] { return r.has("hi"); }, 30s));
        EXPECT_TRUE(r.has("[supervisor] 'p' exited (0)"));
    }
    {
        RunnerRun r;  // on-failure: exit 3 restarts
        r.start(sh_spec("exit 3", RestartPolicy::on_failure), RestartPolicy::on_failure);
        ASSERT_TRUE(test::wait_until([&] { return r.status->restarts.load() >= 2; }, 30s));
        r.stop->request();
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.status->last_exit.load(), 3);
    }
    {
        RunnerRun r;  // never: a spawn failure is one line and the end
        Json spec = {{"id", "p"}, {"command", "/nonexistent/program"}};
        r.start(spec, RestartPolicy::never);
        ASSERT_TRUE(r.wait_end());
        auto lines = r.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[supervisor] spawn failed: ")) << lines[0];
    }
    {
        RunnerRun r;  // an exit by a signal has no code
        r.start(sh_spec("kill -9 $$", RestartPolicy::never), RestartPolicy::never);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.status->last_exit.load(), -1);
        EXPECT_TRUE(r.has("[supervisor] 'p' exited (signal)"));
    }
}

// The record naming a process is there before the process runs anything, on each start: a daemon
// killed as it starts one leaves nothing that its next start does not know to end.
TEST(ProcessRunner, TheRecordIsWrittenBeforeTheProcessRuns) {
    TempDir dir;
    const auto records = dir / "procrun";
    RunnerRun r;
    const std::string script = fmt::format("test -e '{}/p.json' && echo recorded || echo missing; exit 3",
                                           records.string());
    r.start(sh_spec(script, RestartPolicy::on_failure), RestartPolicy::on_failure, 1ms, records);
    ASSERT_TRUE(test::wait_until([&] { return r.status->restarts.load() >= 2; }, 30s));
    r.stop->request();
    ASSERT_TRUE(r.wait_end());
    const auto lines = r.lines();
    EXPECT_EQ(std::ranges::count(lines, std::string("missing")), 0) << json_compact(lines);
    EXPECT_GE(std::ranges::count(lines, std::string("recorded")), 2) << json_compact(lines);
}

TEST(ProcessRunner, NonTextArgumentsAndEnvironmentPassAsJson) {
    RunnerRun r;
    Json spec = sh_spec("echo \"$1 $N $M\"", RestartPolicy::never,
                   Json{{"env", {{"N", 5}, {"M", {{"a", true}}}}}});
    spec["args"].push_back("x");
    spec["args"].push_back(8080);
    r.start(spec, RestartPolicy::never);
    ASSERT_TRUE(r.wait_end());
    EXPECT_TRUE(test::wait_until([&] { return r.has(R"(8080 5 {"a":true})"); }, 30s)) << json_compact(r.lines());
}

TEST(ProcessRunner, OutputWithoutLineEndsIsKeptInPieces) {
    RunnerRun r;
    // 200 KiB and no line end: the pipe must keep draining or the child never exits.
    r.start(sh_spec("head -c 204800 /dev/zero | tr '\\0' x; echo; echo done", RestartPolicy::never),
            RestartPolicy::never);
    ASSERT_TRUE(r.wait_end());
    ASSERT_TRUE(test::wait_until([&] { return r.has("done"); }, 30s));
    size_t xs = 0, pieces = 0;
    for (const auto& l : r.lines())
        if (!l.empty() && l[0] == 'x') xs += l.size(), ++pieces;
    EXPECT_EQ(xs, 204800u);
    EXPECT_GE(pieces, 4u);
}

TEST(ProcessRunner, StopEndsABackoffWithoutAnotherStart) {
    RunnerRun r;
    r.start(sh_spec("exit 1", RestartPolicy::always), RestartPolicy::always, 60s);
    ASSERT_TRUE(test::wait_until([&] { return r.status->restarts.load() == 1; }, 30s));
    r.stop->request();
    ASSERT_TRUE(r.wait_end(30s));
    auto lines = r.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("[supervisor] started"); }),
              1);
}

TEST(ProcessRunner, StopKillsTheWholeGroup) {
    RunnerRun r;
    // The shell's own child must end too: the stop reaches the group, not only the leader.
    r.start(sh_spec("sleep 30 & echo $!; wait", RestartPolicy::always), RestartPolicy::always);
    ASSERT_TRUE(test::wait_until([&] { return r.lines().size() >= 2; }, 30s));
    const int64_t grandchild = std::stoll(r.lines()[1]);
    const uint32_t leader = r.status->pid.load();
    ASSERT_TRUE(r.status->running.load());
    r.stop->request();
    ASSERT_TRUE(r.wait_end());
    EXPECT_TRUE(r.has("[supervisor] 'p' stopped"));
    EXPECT_FALSE(r.status->running.load());
    EXPECT_EQ(r.status->pid.load(), leader);
    EXPECT_TRUE(test::wait_until([&] { return !plat::process_alive(grandchild); }, 30s));
}

TEST(ProcessLeftovers, EndsRecordedGroupsOnlyWhenTheyAreStillOurs) {
    TempDir dir;
    const auto records = dir / "procrun";
    auto start = [](const char* script) {
        plat::SpawnOptions o;
        o.argv = {"/bin/sh", "-c", script};
        o.new_process_group = true;
        return *plat::spawn(o);
    };
    plat::Child ours = start("sleep 30");
    plat::Child stranger = start("sleep 30");
    plat::Child current = start("sleep 30");
    // A leader that ends by itself and leaves a member of its group running.
    plat::Child leader = start("sleep 30 & sleep 0.3");
    const auto leader_id = plat::process_identity(leader.pid);
    ASSERT_TRUE(leader_id);
    ASSERT_TRUE(plat::wait(leader));
    ASSERT_TRUE(plat::pgroup_alive(leader.pid));

    // The records directory is owner-only, even one that was made wider before.
    std::filesystem::create_directories(records);
    std::filesystem::permissions(records, std::filesystem::perms(0755));
    child_record_write(records, "current", current.pid);  // by this live process: not a leftover
    EXPECT_EQ(test::mode_of(records), 0700u);
    const Json gone_daemon = {{"daemon_pid", ::getpid()}, {"daemon_start_ticks", 1}};
    auto record = [&](const std::string& name, int32_t pid, uint64_t ticks, Json extra) {
        extra["pid"] = pid;
        extra["start_ticks"] = ticks;
        test::write_file(records / (name + ".json"), json_compact(extra));
    };
    record("ours", ours.pid, plat::process_identity(ours.pid)->start_ticks, gone_daemon);
    // The same pid started at another time is someone else's process.
    record("stranger", stranger.pid, plat::process_identity(stranger.pid)->start_ticks + 1, gone_daemon);
    // An earlier build recorded no daemon; a managed mount's record reads the same.
    record(managed_record_name(leader.pid), leader.pid, leader_id->start_ticks, Json::object());

    testing::internal::CaptureStderr();
    process_leftovers_end(records);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(test::wait_until([&] { return plat::try_wait(ours).has_value(); }, 30s));
    EXPECT_TRUE(test::wait_until([&] { return !plat::pgroup_alive(leader.pid); }, 30s));
    EXPECT_FALSE(plat::try_wait(stranger).has_value());
    EXPECT_FALSE(plat::try_wait(current).has_value());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(records)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"current.json"});
    (void)plat::kill(stranger, 100ms);
    (void)plat::kill(current, 100ms);
}

TEST(SpecYaml, TypesRoundTripAndQuotedTextStaysText) {
    Json spec = spec_json(R"({"id":"web","args":["0123","true","~","",1,-2,1.5,true,null],
                          "env":{"A":"x: y","B":"línea"},"expose":{"service":{"port":"9100"}}})");
    auto text = yaml_emit(spec);
    ASSERT_TRUE(text);
    auto back = yaml_documents_parse(*text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), spec) << *text;

    auto plain = yaml_documents_parse("port: 9100\nq: '9100'\nn: ~\nb: false\nf: 2.5\nword: on\nhex: 0x10\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->front(), spec_json(R"({"port":9100,"q":"9100","n":null,"b":false,"f":2.5,"word":"on","hex":16})"));

    auto stream = yaml_documents_parse("id: a\n---\n---\nid: c\n");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->size(), 3u);
    EXPECT_TRUE((*stream)[1].is_null());
    EXPECT_FALSE(yaml_documents_parse("id: a\n---\nid: [b\n---\nid: c\n"));
}

TEST(StoredSpecs, PersistLoadAndRemove) {
    TempDir home;
    const auto dir = home / "processes";
    Json spec = spec_json(R"({"id":"svc","command":"x","env":{"TOKEN":"s3cret"},"extra":{"kept":[1]}})");
    ASSERT_TRUE(process_spec_persist(dir, "svc", spec));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "svc.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    test::write_file(dir / "other.yml", "id: other\ncommand: x\n");
    test::write_file(dir / ".svc.yaml.tmp.123", "id: [torn");
    test::write_file(dir / "noid.yaml", "command: x\n");
    test::write_file(dir / "broken.yaml", "id: [b\n");
    testing::internal::CaptureStderr();
    auto loaded = load_process_specs(dir);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], spec);
    EXPECT_NE(err.find("[process] skipping unreadable spec " + (dir / "noid.yaml").string() + "\n"), std::string::npos);
    EXPECT_NE(err.find("[process] skipping unreadable spec " + (dir / "broken.yaml").string() + "\n"), std::string::npos);
    EXPECT_EQ(err.find(".svc.yaml.tmp"), std::string::npos);
    EXPECT_EQ(err.find("other.yml"), std::string::npos);

    EXPECT_TRUE(process_spec_remove_file(dir, "svc"));
    EXPECT_FALSE(std::filesystem::exists(dir / "svc.yaml"));
    EXPECT_TRUE(process_spec_remove_file(dir, "svc"));
    EXPECT_TRUE(load_process_specs(home / "missing").empty());
}

TEST(ServiceBridge, MethodIsOneEncodedSegment) {
    EXPECT_EQ(bridge_target_url(9100, "echo"), "http://127.0.0.1:9100/echo");
    EXPECT_EQ(bridge_target_url(9100, "../a?x=1"), "http://127.0.0.1:9100/..%2Fa%3Fx%3D1");
    EXPECT_EQ(bridge_target_url(1, "a b/#"), "http://127.0.0.1:1/a%20b%2F%23");
}

TEST(ServiceBridge, RefusalsMakeNoRequest) {
    struct Case { std::optional<std::string> service, method; const char* error; };
    const Case cases[] = {
        {"svc", std::nullopt, "process bridge: missing method"},
        {"svc", "", "process bridge: missing method"},
        {std::nullopt, "echo", "process bridge: callback invocation not supported"},
    };
    for (const Case& c : cases) {
        mesh::MeshIncomingCall call;
        call.service_id = c.service;
        call.method = c.method;
        // Port 1 has nothing behind it: any request would fail with another text.
        auto r = test::run(process_bridge_request(1, call));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(ServiceBridge, RequestBodyIsArgsAndKwargsCompact) {
    struct Case { const char* args; std::optional<const char*> kwargs; const char* body; };
    const Case cases[] = {
        {R"([1,"a b",{"x":null}])", R"({"k":[true]})", R"({"args":[1,"a b",{"x":null}],"kwargs":{"k":[true]}})"},
        {"[]", std::nullopt, R"({"args":[],"kwargs":{}})"},
        // Values of the wrong kind are sent as the empty ones, not as they came.
        {R"({"not":"a list"})", "[1]", R"({"args":[],"kwargs":{}})"},
        {"null", "\"text\"", R"({"args":[],"kwargs":{}})"},
    };
    for (const Case& c : cases) {
        mesh::MeshIncomingCall call;
        call.args = spec_json(c.args);
        if (c.kwargs) call.kwargs = spec_json(*c.kwargs);
        EXPECT_EQ(bridge_request_body(call), c.body) << c.args;
    }
}

TEST(ServiceBridge, MeshServerFromLogin) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    EXPECT_EQ(mesh_server_from_login(), std::nullopt);
    for (auto [server, want] : {std::pair{"https://v.example//", "wss://v.example"},
                                std::pair{"http://127.0.0.1:9/", "ws://127.0.0.1:9"},
                                std::pair{"ws://x", "ws://x"}}) {
        test::write_file(home / "credentials.json", json_compact(Json{{"server", server}, {"token", "t"}}));
        EXPECT_EQ(mesh_server_from_login(), want) << server;
    }
}

TEST(SessionRows, StatusWordsAndDefaults) {
    ProcessStatus st;
    Json spec = spec_json(R"({"id":"web","command":"x","sessionId":"s-1"})");
    Json row = process_row_json(spec, "tunnel", "http://h", st, false);
    EXPECT_EQ(row, spec_json(R"({"spec":{"id":"web","name":"web","command":"x","args":[],"workdir":"","keepAlive":true,
        "maxRestarts":0,"restartDelay":0,"createdAt":0,"sessionId":"s-1","ports":[],"mode":"tunnel",
        "endpoint":"http://h"},"state":{"id":"web","status":"pending","pid":null,"restartCount":0,
        "consecutiveProbeFailures":0,"consecutiveFailures":0}})"));
    st.last_exit = 2;
    EXPECT_EQ(process_row_json(spec, "", "", st, false)["state"]["status"], "failed");
    st.running = true;
    st.pid = 42;
    EXPECT_EQ(process_row_json(spec, "", "", st, false)["state"]["status"], "running");
    EXPECT_EQ(process_row_json(spec, "", "", st, false)["state"]["pid"], 42);
    EXPECT_EQ(process_row_json(spec, "", "", st, true)["state"]["status"], "stopped");
}

TEST(SessionRows, FirstRunningProcessWalksTheIdsInOrder) {
    const std::vector<std::string> ids = {"a", "b", "c", "d"};
    Json rows = spec_json(R"([{"id":"c","running":true},{"id":"b","running":false},{"id":"a","running":true}])");
    size_t next = 0;
    std::vector<std::string> seen;
    while (auto id = first_running_process(ids, rows, next)) seen.push_back(*id);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

TEST(TunnelExposure, TargetsNamesAndPublicUrls) {
    struct Case { const char* in; const char* target; const char* name; };
    for (const Case& c : {Case{"8000", "127.0.0.1:8000", "port-8000"}, Case{" 3000 ", "127.0.0.1:3000", "port-3000"},
                          Case{"db:5432", "db:5432", "port-5432"}, Case{"host:", "host:", "tunnel"}}) {
        auto t = normalize_local_target(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(*t, c.target);
        EXPECT_EQ(default_tunnel_name(*t), c.name);
    }
    EXPECT_EQ(normalize_local_target("localhost").error().message,
              "local target 'localhost' needs a port (e.g. localhost:80 or 127.0.0.1:8000)");
    EXPECT_EQ(normalize_local_target("  ").error().message, "missing local target (a port like 8000, or host:port)");

    EXPECT_EQ(tunnel_public_url("wss://edge.example:8443/t/x", std::nullopt), "https://edge.example:8443");
    EXPECT_EQ(tunnel_public_url("ws://127.0.0.1:9/t/x", std::nullopt), "http://127.0.0.1:9");
    EXPECT_EQ(tunnel_public_url("wss://edge/t/x", std::string("Web.Example")), "https://Web.Example");
    EXPECT_EQ(tunnel_public_url("edge/x", std::nullopt), "http://edge");
}

TEST(TunnelExposure, ParkingNeedsATunnelIdAndAWorkspace) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    ScopedEnv w("VEXIL_WORKSPACE", "ws-1");
    ScopedEnv m("TARNKIT_MACHINE_ID", "m-1");
    test::write_file(home / "credentials.json", json_compact(Json{{"server", "http://s"}, {"token", "t"}}));
    {
        tunnel::TunnelConfig c;
        ScopedEnv idle("TARNKIT_TUNNEL_IDLE_SLEEP_SEC", "bogus");
        tunnel_park_config(c, "tl-abc");
        EXPECT_EQ(c.idle_sleep, std::chrono::seconds(180));
        EXPECT_EQ(c.wake_id, "tl-abc");
        EXPECT_EQ(c.wake_header, "ws-1/tarnkit-machine-m-1");
    }
    {
        tunnel::TunnelConfig c;
        ScopedEnv idle("TARNKIT_TUNNEL_IDLE_SLEEP_SEC", "0");
        tunnel_park_config(c, "tl-abc");
        EXPECT_EQ(c.idle_sleep, std::nullopt);
    }
    {
        tunnel::TunnelConfig c;
        testing::internal::CaptureStderr();
        tunnel_park_config(c, "my-site");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.idle_sleep, std::nullopt);
        EXPECT_TRUE(err.starts_with("[tunnelpark] refusing to enable sleep under wake key 'my-site'")) << err;
    }
}

}  // namespace
}  // namespace tarn::daemon
