// Getting a session its agent: the live agent kept, a dead one replaced, an old claim settled
// (recycled pids left alone, an orphan stopped, another daemon's agent refused), the refusals by
// kind and sandbox, the bookkeeping of a start, the start lock, and the failed-start report.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "session/activity.hpp"
#include "session/agent/claims.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/start.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/sandboxhook/slot.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;

std::string agentstart_lstart(uint32_t pid) {
    auto r = test::run_process({"/usr/bin/ps", "-o", "lstart=", "-p", std::to_string(pid)});
    return std::string(trim(r.out));
}

// A feeder that is only a stand-in for a live (or dead) one.
struct TestFeeder : Feeder {
    bool is_closed = false;
    bool closed() const override { return is_closed; }
};

// A child of this process that the test ends itself.
struct Sleeper {
    plat::Child child;
    explicit Sleeper(std::vector<std::string> argv) {
        plat::SpawnOptions o;
        o.argv = std::move(argv);
        o.in = o.out = o.err = plat::Stdio::null;
        child = plat::spawn(o).value();
    }
    ~Sleeper() { (void)plat::kill(child, 100ms); }
    uint32_t pid() const { return uint32_t(child.pid); }
};

struct StartFixture : ManagerFixture {
    test::TempDir journals, work;
    test::ScopedEnv cmd{"TARNKIT_AGENT_COMMAND", test::source_dir() + "/tests/standins/fake_claude.py"};
    test::ScopedEnv jdir{"FAKE_CLAUDE_DIR", journals.path().string()};
    // A root test run starts the fake Claude only where the machine says it is a sandbox, as a real
    // root daemon would; CI runs the tests as root on a throwaway machine.
    test::ScopedEnv sandbox{"IS_SANDBOX", "1"};
    std::vector<std::shared_ptr<Feeder>> held;

    StartFixture() {
        ::signal(SIGPIPE, SIG_IGN);
        std::filesystem::remove(m->state_dir / "env.json");
    }
    ~StartFixture() {
        held.clear();
        for (const auto& id : m->tables.feeders.ids()) m->tables.feeders.remove(id);
        for (const auto& id : live->ids()) test::wait_until([&] { return !agent_pid_get(m->tables, id); }, 30s);
        // The agents' event loops and exit watchers write state after the output ends: let every
        // task go of the manager before the stand-in and the runtime go.
        test::wait_until([&] { return m.use_count() == 1; }, 30s);
    }

    void add(const std::string& id, Json metadata = Json::object()) {
        live->put(SessionRow{id, work.path().string(), "daemon", "ws1", std::move(metadata)});
    }
    Result<std::shared_ptr<Feeder>> ensure(const std::string& id) {
        auto r = run(agent_ensure(m, id, work.path().string()));
        if (r) held.push_back(*r);
        return r;
    }
    // `ensure`, with what it wrote to standard error.
    std::pair<Result<std::shared_ptr<Feeder>>, std::string> ensure_logged(const std::string& id) {
        ::testing::internal::CaptureStderr();
        auto r = ensure(id);
        return {std::move(r), ::testing::internal::GetCapturedStderr()};
    }
    // The fake's journal entries of one kind ("start", "stdin", "exit").
    std::vector<Json> events(const std::string& id, const std::string& kind) {
        std::vector<Json> out;
        std::ifstream in(journals / (id + ".jsonl"));
        for (std::string line; std::getline(in, line);)
            if (auto j = json_parse(line); j && j->value("event", "") == kind) out.push_back(*j);
        return out;
    }
    void claim(const Claim& c) {
        std::filesystem::create_directories(agent_claims_dir(m->state_dir));
        test::write_file(*claim_path(m->state_dir, c.sid), json_compact(claim_json(c)));
    }
    // The notices in the session's (plaintext) chat log: "<level>: <message>".
    std::vector<std::string> notices(const std::string& id) {
        std::vector<std::string> out;
        auto conn = run(m->logs.get(chat_log_name(id)));
        if (!conn) return out;
        auto rows = run(mesh::log_read(*conn, 0, 1000));
        for (const auto& e : rows.value_or(std::vector<mesh::LogEntry>{})) {
            Json c = json_parse(e.body).value_or(Json(nullptr))["content"]["content"];
            if (c.value("type", "") == "message") out.push_back(c.value("level", "") + ": " + c.value("message", ""));
        }
        return out;
    }
};

TEST(AgentStart, ClaimDecisionTable) {
    const uint32_t own = 100;
    Claim c{"s1", 42, "Mon Jan  1 10:00:00 2026", "claude", 77, "/w", 1};
    ClaimFacts same{true, c.started_at, "claude", 1, false};
    struct Case {
        const char* name;
        ClaimFacts facts;
        Claim claim;
        ClaimVerdict verdict;
        std::string reason_start;
    };
    auto with = [&](auto edit) {
        ClaimFacts f = same;
        edit(f);
        return f;
    };
    Claim no_argv = c;
    no_argv.argv0 = "";
    const std::vector<Case> cases{
        {"exited", with([](ClaimFacts& f) { f.alive = false; }), c, ClaimVerdict::stale,
         "the agent recorded for this session (pid 42) has exited"},
        {"start time unknown", with([](ClaimFacts& f) { f.started.reset(); }), c, ClaimVerdict::stale,
         "pid 42 is alive but the system would not report when it started"},
        {"recycled", with([](ClaimFacts& f) { f.started = "Tue Feb  2 11:00:00 2026"; }), c, ClaimVerdict::stale,
         "pid 42 has been recycled (started Tue Feb  2 11:00:00 2026, the claim recorded Mon Jan  1 10:00:00 2026) — "
         "it is some other process now"},
        {"other program", with([](ClaimFacts& f) { f.program = "bash"; }), c, ClaimVerdict::stale,
         "pid 42 is running 'bash' but the claim recorded 'claude'"},
        // The program test needs both names.
        {"claim without argv0", with([](ClaimFacts& f) { f.program = "bash"; }), no_argv, ClaimVerdict::stop,
         "session s1 has an ORPHANED agent (pid 42, now parented to pid 1): the daemon that started it (pid 77) is "
         "gone"},
        {"program unknown", with([](ClaimFacts& f) { f.program.reset(); }), c, ClaimVerdict::stop,
         "session s1 has an ORPHANED agent"},
        {"our own child", with([&](ClaimFacts& f) { f.parent = own; }), c, ClaimVerdict::stop,
         "this session's agent (pid 42) is our own child and is still running"},
        {"our child, its claim's daemon alive too", with([&](ClaimFacts& f) {
             f.parent = own;
             f.daemon_alive = true;
         }),
         c, ClaimVerdict::stop, "this session's agent (pid 42) is our own child"},
        {"another live daemon's", with([](ClaimFacts& f) {
             f.parent = 77;
             f.daemon_alive = true;
         }),
         c, ClaimVerdict::refuse,
         "session s1 already has a live agent (pid 42) owned by another running daemon (pid 77). Starting a second "
         "one would put two agents on one transcript, each reading the other's tool calls as its own history "
         "(#0104). Stop that daemon, or stop that agent, and send the message again."},
        {"its daemon's pid dead", with([](ClaimFacts& f) { f.parent = 77; }), c, ClaimVerdict::stop,
         "session s1 has an ORPHANED agent (pid 42, now parented to pid 77)"},
        {"orphan under a live daemon that is not its parent", with([](ClaimFacts& f) { f.daemon_alive = true; }), c,
         ClaimVerdict::stop, "session s1 has an ORPHANED agent"},
    };
    for (const auto& k : cases) {
        auto d = claim_decide(k.claim, k.facts, own);
        EXPECT_EQ(d.verdict, k.verdict) << k.name;
        EXPECT_TRUE(d.reason.starts_with(k.reason_start)) << k.name << ": " << d.reason;
    }

    // Why a feeder is not used: by what the start saw.
    EXPECT_EQ(feeder_fault(false, false, 0), "this daemon holds no feeder for it");
    EXPECT_EQ(feeder_fault(true, true, 0), "its feed channel is closed — the writer task has ended");
    EXPECT_EQ(feeder_fault(true, false, 1),
              "its feed channel is open but the agent process this daemon remembers is GONE (#1011) — an open "
              "channel is not a live process");
    EXPECT_EQ(feeder_fault(true, false, 0), std::nullopt);
    EXPECT_EQ(feeder_fault(true, false, 2), std::nullopt);  // no pid recorded
    EXPECT_EQ(agent_pid_gone(std::nullopt), 2);
    EXPECT_EQ(agent_pid_gone(uint32_t(::getpid())), 0);
    EXPECT_EQ(agent_pid_gone(0), 1);
}

TEST(AgentStart, GoneIsToldByTheAgentsOwnProcessHandle) {
    // The feeder of a started agent holds its process, which stays unreaped until it has ended: a
    // live agent is alive, an exited one is gone both while it is a zombie and once reaped (when
    // its pid could already name another process). A feeder holding another process, or none,
    // leaves the answer to the recorded pid.
    ManagerFixture f;
    SessionTables& t = f.m->tables;
    auto [feeder, rx] = feed_new(runtime().io().get_executor());
    std::shared_ptr<Feeder> entry = feeder;
    Sleeper agent({"sleep", "30"});
    auto handle = std::make_shared<plat::Child>();
    handle->pid = agent.child.pid;
    handle->state = agent.child.state;
    feeder->process_set(handle);

    EXPECT_EQ(agent_gone(t, "g1", entry), 2);  // no pid recorded
    agent_pid_set(t, "g1", agent.pid());
    EXPECT_EQ(agent_gone(t, "g1", entry), 0);
    EXPECT_EQ(agent_gone(t, "g1", std::make_shared<TestFeeder>()), 0);  // no handle: by the pid

    ASSERT_EQ(::kill(agent.child.pid, SIGKILL), 0);
    test::wait_until([&] { return plat::has_ended(agent.child); }, 30s);
    EXPECT_EQ(agent_gone(t, "g1", entry), 1);  // a zombie, not yet reaped
    ASSERT_TRUE(plat::wait(agent.child));
    EXPECT_EQ(agent_gone(t, "g1", entry), 1);  // reaped

    // A handle of another process than the one recorded says nothing of it.
    agent_pid_set(t, "g1", uint32_t(::getpid()));
    EXPECT_EQ(agent_gone(t, "g1", entry), 0);
    agent_pid_remove(t, "g1");
}

TEST(AgentStart, LiveAgentIsKeptWithoutLookingFurther) {
    StartFixture f;
    Sleeper old({"sleep", "30"});
    f.add("l1", J(R"({"hibernated":true})"));
    auto feeder = std::make_shared<TestFeeder>();
    f.m->tables.feeders.put("l1", feeder);
    agent_pid_set(f.m->tables, "l1", old.pid());
    // A claim that a start would act on (its process has exited) is not even read.
    f.claim(Claim{"l1", 0, "x", "", 1, "/w", 1});
    activity_upsert("l1", f.m, false, 1);
    activity_set_mid_turn("l1", true, 1);

    auto [r, err] = f.ensure_logged("l1");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->get(), feeder.get());
    EXPECT_EQ(err.find("[tarnkit:agent"), std::string::npos) << err;
    EXPECT_TRUE(claim_read(f.m->state_dir, "l1"));
    EXPECT_TRUE(f.events("l1", "start").empty());
    EXPECT_EQ(f.doc("session-l1").value("hibernated", true), false);
    EXPECT_EQ(session_meta_value(*f.live, "l1", "hibernated"), Json(false));
    EXPECT_EQ(activity_running("l1"), true);
    EXPECT_TRUE(activity_mid_turn("l1"));  // a live agent keeps its turn

    // Already awake: no write.
    const size_t patches = f.patches("session-l1").size();
    ASSERT_TRUE(f.ensure("l1"));
    EXPECT_EQ(f.patches("session-l1").size(), patches);
    agent_pid_remove(f.m->tables, "l1");
    activity_remove("l1");
}

TEST(AgentStart, StartRecordsWhatTheAgentRunsUnder) {
    StartFixture f;
    test::write_file(f.m->state_dir / "env.json", R"({"version":1,"revision":7,"machine":{"vars":{}}})");
    f.add("n1");
    auto [r, err] = f.ensure_logged("n1");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(err.find("[tarnkit:agent] spawning a fresh agent for n1: this daemon holds no feeder for it\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(f.m->tables.feeders.get("n1")->get(), r->get());
    EXPECT_EQ(f.m->tables.env_revisions.get("n1"), 7u);
    EXPECT_EQ(activity_running("n1"), true);
    EXPECT_FALSE(activity_mid_turn("n1"));
    // envRevision, then hibernated, in one write.
    Json last;
    for (auto& p : f.patches("session-n1"))
        if (auto b = json_parse(p.body); b && b->contains("envRevision")) last = *b;
    EXPECT_EQ(test::keys_of(last), (std::vector<std::string>{"envRevision", "hibernated"}));
    EXPECT_EQ(last["envRevision"], 7);
    EXPECT_EQ(last["hibernated"], false);
    EXPECT_EQ(session_meta_value(*f.live, "n1", "envRevision"), Json(7));
    EXPECT_TRUE(test::wait_until([&] { return f.events("n1", "start").size() == 1; }));
}

TEST(AgentStart, DeadOrUnreachableAgentIsReplaced) {
    StartFixture f;
    f.add("d1");
    auto first = f.ensure("d1");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(test::wait_until([&] { return f.events("d1", "start").size() == 1; }));
    const uint32_t pid1 = f.events("d1", "start")[0].value("pid", 0u);
    ASSERT_EQ(agent_pid_get(f.m->tables, "d1"), pid1);

    // Killed: once its exit is seen, the next start resumes the conversation the state document
    // names.
    f.preset("session-d1", J(R"({"path":"/w","claudeResumeId":"conv-1"})"));
    ASSERT_EQ(::kill(pid_t(pid1), SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return !agent_pid_get(f.m->tables, "d1"); }));
    auto [second, err] = f.ensure_logged("d1");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(err.find("[tarnkit:agent] spawning a fresh agent for d1: this daemon holds no feeder for it\n"),
              std::string::npos)
        << err;
    ASSERT_TRUE(test::wait_until([&] { return f.events("d1", "start").size() == 2; }));
    auto start2 = f.events("d1", "start")[1];
    const uint32_t pid2 = start2.value("pid", 0u);
    auto argv = start2["argv"].get<std::vector<std::string>>();
    auto at = std::find(argv.begin(), argv.end(), "--resume");
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(*(at + 1), "conv-1");

    // Its feed closed while the process lives on: our own child is stopped (a planned replacement),
    // then one new agent starts.
    auto closed = std::make_shared<TestFeeder>();
    closed->is_closed = true;
    f.m->tables.feeders.put("d1", closed);
    ::testing::internal::CaptureStderr();
    auto third = f.ensure("d1");
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_NE(err.find("spawning a fresh agent for d1: its feed channel is closed — the writer task has ended"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(fmt::format("[tarnkit:agentclaim] d1: this session's agent (pid {}) is our own child and is "
                                   "still running, but its feed channel is gone",
                                   pid2)),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("has not released this session"), std::string::npos) << err;
    EXPECT_FALSE(plat::process_alive(pid2));
    ASSERT_TRUE(test::wait_until([&] { return f.events("d1", "start").size() == 3; }));
    const uint32_t pid3 = f.events("d1", "start")[2].value("pid", 0u);
    EXPECT_EQ(agent_pid_get(f.m->tables, "d1"), pid3);
    EXPECT_EQ(claim_read(f.m->state_dir, "d1").value().pid, pid3);
    // The first agent, killed before it said anything, was reported by its exit watcher; the
    // replaced one only by the replacement's warning. The watcher posts on its own task, so on a
    // loaded machine its notice can come after the warning.
    ASSERT_TRUE(test::wait_until([&] { return f.notices("d1").size() >= 2; }));
    auto notices = f.notices("d1");
    std::sort(notices.begin(), notices.end());
    EXPECT_EQ(notices,
              (std::vector<std::string>{
                  "error: This message was recorded, but the agent process was ended by signal 9. Send again, or "
                  "restart the session if it keeps happening.\n\nIt wrote nothing to stderr on the way out.",
                  fmt::format("warning: A previous agent process for this session (pid {}) was still running "
                              "but could no longer be reached — its daemon had restarted. It has been stopped "
                              "so this session has exactly one agent; anything it was doing when it stopped was "
                              "not finished.",
                              pid2)}));
}

TEST(AgentStart, LateReaperDoesNotHoldTheReplacementBack) {
    StartFixture f;
    // Our own unreachable child whose exit nobody watches: the pid table keeps naming it.
    Sleeper stuck({"sleep", "30"});
    f.add("w1");
    f.preset("session-w1", J(R"({"path":"/w"})"));
    agent_pid_set(f.m->tables, "w1", stuck.pid());
    f.claim(Claim{"w1", stuck.pid(), agentstart_lstart(stuck.pid()), "sleep", uint32_t(::getpid()), "/w", 1});
    ::testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.ensure("w1");
    auto took = std::chrono::steady_clock::now() - t0;
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(plat::process_alive(stuck.pid()));
    EXPECT_NE(err.find(fmt::format("[tarnkit:agentclaim] w1: the reaper for pid {} has not released this session "
                                   "after 3s. Starting the replacement anyway",
                                   stuck.pid())),
              std::string::npos)
        << err;
    EXPECT_GE(took, 2900ms);
    EXPECT_EQ(sessions_take_flag(f.m->tables, "w1"), StopMark::none);  // the planned-stop mark was taken back
    ASSERT_TRUE(test::wait_until([&] { return f.events("w1", "start").size() == 1; }));
    EXPECT_EQ(agent_pid_get(f.m->tables, "w1"), f.events("w1", "start")[0].value("pid", 0u));
}

TEST(AgentStart, RecycledPidIsLeftAloneAndAnotherDaemonsAgentRefused) {
    StartFixture f;
    Sleeper stranger({"sleep", "30"});
    f.add("r1");
    f.claim(Claim{"r1", stranger.pid(), "Thu Jan  1 00:00:00 2015", "sleep", 1, "/w", 1});
    auto [r, err] = f.ensure_logged("r1");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(err.find(fmt::format("[tarnkit:agentclaim] r1: stale claim cleared — pid {} has been recycled (started "
                                   "{}, the claim recorded Thu Jan  1 00:00:00 2015) — it is some other process now\n",
                                   stranger.pid(), agentstart_lstart(stranger.pid()))),
              std::string::npos)
        << err;
    EXPECT_TRUE(plat::process_alive(stranger.pid()));
    EXPECT_FALSE(plat::try_wait(stranger.child));  // not signalled
    ASSERT_TRUE(test::wait_until([&] { return f.events("r1", "start").size() == 1; }));

    // A `sleep` whose parent is the live daemon its claim names: refused, the claim kept, nothing
    // started and nothing signalled.
    test::TempDir tmp;
    const auto pid_file = tmp / "pid";
    Sleeper daemon({"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"});
    ASSERT_TRUE(test::wait_until([&] { return trim(test::read_file(pid_file)).size() > 0; }));
    const uint32_t agent = uint32_t(std::stoul(std::string(trim(test::read_file(pid_file)))));
    f.add("r2");
    const Claim owned{"r2", agent, agentstart_lstart(agent), "sleep", daemon.pid(), "/w", 1};
    f.claim(owned);
    auto refused = f.ensure("r2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              fmt::format("session r2 already has a live agent (pid {}) owned by another running daemon (pid {}). "
                          "Starting a second one would put two agents on one transcript, each reading the other's "
                          "tool calls as its own history (#0104). Stop that daemon, or stop that agent, and send the "
                          "message again.",
                          agent, daemon.pid()));
    EXPECT_TRUE(claim_read(f.m->state_dir, "r2"));
    EXPECT_FALSE(f.m->tables.feeders.has("r2"));
    EXPECT_TRUE(f.events("r2", "start").empty());
    EXPECT_TRUE(plat::process_alive(agent));
    ::kill(pid_t(agent), SIGKILL);
}

TEST(AgentStart, OrphanThatIgnoresTermIsKilled) {
    StartFixture f;
    // A dead pid for the daemon that started it.
    pid_t gone = 0;
    {
        Sleeper t({"true"});
        gone = t.child.pid;
        (void)plat::wait(t.child);
    }
    // An orphan leading its own session, ignoring SIGTERM, as an agent of a crashed daemon would.
    auto started = test::run_process(
        {"/bin/sh", "-c",
         "/usr/bin/python3 -c 'import os,signal,time; os.setsid(); signal.signal(signal.SIGTERM, signal.SIG_IGN); "
         "open(\"" + (f.journals / "ready").string() + "\",\"w\").close(); time.sleep(60)' "
         "</dev/null >/dev/null 2>&1 & echo $!"});
    const uint32_t orphan = uint32_t(std::stoul(std::string(trim(started.out))));
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(f.journals / "ready"); }));
    f.add("o1");
    f.preset("session-o1", J(R"({"path":"/w"})"));
    f.claim(Claim{"o1", orphan, agentstart_lstart(orphan), process_exe_name(orphan).value_or(""), uint32_t(gone),
                  "/w", 1});

    ::testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.ensure("o1");
    auto took = std::chrono::steady_clock::now() - t0;
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(err.find(fmt::format("[tarnkit:agentclaim] o1: session o1 has an ORPHANED agent (pid {}, now parented "
                                   "to pid ",
                                   orphan)),
              std::string::npos)
        << err;
    EXPECT_FALSE(plat::process_alive(orphan));
    EXPECT_GE(took, 4900ms);  // SIGTERM was given its five seconds
    auto posted = f.notices("o1");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].starts_with(fmt::format("warning: A previous agent process for this session (pid {}) was "
                                                  "still running",
                                                  orphan)))
        << posted[0];
    ASSERT_TRUE(test::wait_until([&] { return f.events("o1", "start").size() == 1; }));
    EXPECT_EQ(claim_read(f.m->state_dir, "o1").value().pid, f.events("o1", "start")[0].value("pid", 0u));
}

// The container an orphaned agent ran in outlives it, and with its daemon gone nothing else would
// remove it: the claim that stopped the agent does, for a sandboxed session only.
TEST(AgentStart, StoppingAnOrphanedSandboxedAgentRemovesItsContainer) {
    StartFixture f;
    struct Runtime final : SandboxRuntime {
        std::vector<std::string> removed;
        asio::awaitable<Result<DockerOutput>> docker(std::vector<std::string>, std::chrono::seconds) override {
            co_return fail("not used here");
        }
        asio::awaitable<bool> remove_container(std::string sid) override {
            removed.push_back(sid);
            co_return true;
        }
        bool names_sandbox(const std::optional<Json>& v) override { return v && v->is_object(); }
    };
    auto rt = std::make_shared<Runtime>();
    sandbox_runtime_set(rt);
    pid_t gone = 0;
    {
        Sleeper t({"true"});
        gone = t.child.pid;
        (void)plat::wait(t.child);
    }
    for (const std::string id : {"box", "plain"}) {
        // Reparented away from this process, as an agent of a crashed daemon is.
        auto started = test::run_process({"/bin/sh", "-c", "/bin/sleep 60 </dev/null >/dev/null 2>&1 & echo $!"});
        const uint32_t orphan = uint32_t(std::stoul(std::string(trim(started.out))));
        f.add(id, id == "box" ? J(R"({"sandbox":{"image":"i"}})") : Json::object());
        f.preset("session-" + id, J(R"({"path":"/w"})"));
        f.claim(Claim{id, orphan, agentstart_lstart(orphan), process_exe_name(orphan).value_or(""), uint32_t(gone),
                      "/w", 1});
        auto [r, err] = f.ensure_logged(id);
        EXPECT_FALSE(plat::process_alive(orphan));
        const bool said = err.find("[tarnkit:agentclaim] " + id + ": removed the container the stopped agent left "
                                   "behind — its own daemon was gone, so nothing else would have\n") != std::string::npos;
        EXPECT_EQ(said, id == "box") << err;
    }
    sandbox_runtime_set(nullptr);
    EXPECT_EQ(rt->removed, std::vector<std::string>{"box"});
}

TEST(AgentStart, RefusedByKindAndSandbox) {
    StartFixture f;
    struct Case {
        const char* metadata;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"sandbox":true,"flavor":"codex"})",
         "session k is configured to run inside a sandbox, and the `codex` backend does not run inside one — so "
         "starting it would run it on this machine's own filesystem with the confinement silently absent. The "
         "session was NOT started. Backends that can be contained: claude."},
        {R"({"flavor":"gpt"})",
         "unsupported agent backend 'gpt' — this daemon runs 'claude', 'codex' and 'pi'. Refusing to spawn so a gpt "
         "session never silently runs claude."},
        // No runtime installed: refused, never started unsandboxed.
        {R"({"sandbox":{"image":"i"}})", sandbox_launch_missing("k")},
        {R"({"sandbox":true,"flavor":"claude"})", sandbox_launch_missing("k")},
        {R"({"sandbox":true,"flavor":"pi"})",
         "session k is configured to run inside a sandbox, and the `pi` backend does not run inside one — so "
         "starting it would run it on this machine's own filesystem with the confinement silently absent. The "
         "session was NOT started. Backends that can be contained: claude."},
    };
    for (const auto& c : cases) {
        f.add("k", J(c.metadata));
        auto r = f.ensure("k");
        ASSERT_FALSE(r) << c.metadata;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_FALSE(f.m->tables.feeders.has("k"));
        EXPECT_FALSE(f.m->tables.env_revisions.has("k"));
    }
    EXPECT_TRUE(f.events("k", "start").empty());
    {
        // A pi session runs pi; one that cannot be started says which program and where.
        test::ScopedEnv pi("TARNKIT_PI_COMMAND", "/nonexistent/pi");
        f.add("k", J(R"({"flavor":"pi"})"));
        auto r = f.ensure("k");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("spawn pi '/nonexistent/pi' in ")) << r.error().message;
        EXPECT_FALSE(f.m->tables.feeders.has("k"));
    }
    EXPECT_EQ(session_flavor(*f.m, "nobody"), "claude");
    f.add("k", J(R"({"sandbox":false,"flavor":7})"));
    EXPECT_TRUE(f.ensure("k"));
}

TEST(AgentStart, StartLockSerialisesAndIsPruned) {
    StartFixture f;
    // Two starts of one session at once give one agent.
    f.add("c1");
    ::testing::internal::CaptureStderr();
    auto both = run([&]() -> asio::awaitable<std::vector<std::shared_ptr<Feeder>>> {
        auto ex = co_await asio::this_coro::executor;
        using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Feeder>)>;
        auto done = std::make_shared<Done>(ex, 2);
        for (int i = 0; i < 2; ++i) {
            auto one = [](ManagerHandle m, std::string dir, std::shared_ptr<Done> d) -> asio::awaitable<void> {
                auto r = co_await agent_ensure(m, "c1", dir);
                d->try_send(boost::system::error_code{}, r ? *r : nullptr);
            };
            asio::co_spawn(asio::make_strand(ex), one(f.m, f.work.path().string(), done), asio::detached);
        }
        std::vector<std::shared_ptr<Feeder>> out;
        for (int i = 0; i < 2; ++i) out.push_back(std::get<1>(co_await done->async_receive(tarn::as_tuple)));
        co_return out;
    }());
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(both[0] && both[1]);
    EXPECT_EQ(both[0], both[1]);
    f.held = both;
    EXPECT_EQ(count_of(err, "spawning a fresh agent for c1"), 1u) << err;
    ASSERT_TRUE(test::wait_until([&] { return !f.events("c1", "start").empty(); }));
    EXPECT_EQ(f.events("c1", "start").size(), 1u);

    // Past 256 locks, those nobody holds go; a held one stays the same lock, still held.
    for (int i = 0; i < 300; ++i) f.m->tables.start_locks.put("p" + std::to_string(i), std::make_shared<AsyncLock>());
    auto kept = f.m->tables.start_locks.get("p7").value();
    auto guard = kept->try_lock();
    ASSERT_TRUE(guard);
    f.add("p0");
    f.m->tables.feeders.put("p0", std::make_shared<TestFeeder>());
    ASSERT_TRUE(f.ensure("p0"));
    EXPECT_LE(f.m->tables.start_locks.size(), 3u);  // p0, p7 and perhaps c1
    EXPECT_EQ(start_lock_for(f.m->tables, "p7"), kept);
    EXPECT_FALSE(kept->try_lock());
    activity_remove("p0");
}

TEST(AgentStart, FailedStartIsReported) {
    StartFixture f;
    f.add("f1");
    f.preset("session-f1", J(R"({"path":"/w"})"));
    activity_upsert("f1", f.m, true, 1);
    activity_set_mid_turn("f1", true, 1);
    const std::string text = unanswered_message_notice("it could not be started", "boom");
    EXPECT_EQ(text, "This message was recorded, but no agent answered it: it could not be started (boom). Nothing was "
                    "lost — send again, or restart the session if it keeps happening.");
    run(session_fail_start(f.m, "f1", text, true));
    EXPECT_FALSE(activity_mid_turn("f1"));
    EXPECT_EQ(f.doc("session-f1").value("lifecycleState", ""), "idle");
    EXPECT_EQ(f.notices("f1"), std::vector<std::string>{"error: " + text});
    activity_remove("f1");
}

}  // namespace
}  // namespace tarn::session
