// Starting a session's Claude agent against the fake `claude` and the stand-in's document and
// gateway services: the command line, the environment, the context probe, the process group,
// the owner stamp and the claim, the feed, the tasks' clean-up after the agent dies, and the feed
// writer's failure path.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/process.hpp"
#include "session/agent/claims.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/llmwindow.hpp"
#include "session/claude/start.hpp"
#include "session/sandboxhook/slot.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;

using test::J;

// The callers end the field name with "=", which makes ps print no header, so the trimmed output
// is the bare value: "pgid=" yields just the group number.
std::string ps_field(const char* field, uint32_t pid) {
    auto r = test::run_process({"/usr/bin/ps", "-o", field, "-p", std::to_string(pid)});
    return std::string(trim(r.out));
}

// Masking with 0777 drops the file-type bits, so a regular file compares equal to plain 0600. The
// struct starts zeroed, so a path that cannot be read gives 0 and fails the comparisons made here.
mode_t file_mode(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

using test::keys_of;

// Sets up a manager whose agents are the fake script. Members initialise in declaration order, so
// journals and config must stay above the variables that read their paths.
struct AgentFixture : ManagerFixture {
    test::TempDir journals, work, config;
    test::ScopedEnv cmd{"TARNKIT_AGENT_COMMAND", test::source_dir() + "/tests/standins/fake_claude.py"};
    test::ScopedEnv jdir{"FAKE_CLAUDE_DIR", journals.path().string()};
    // A root test run starts the fake Claude only where the machine says it is a sandbox, as a real
    // root daemon would; CI runs the tests as root on a throwaway machine.
    test::ScopedEnv sandbox{"IS_SANDBOX", "1"};
    // Set in the parent on purpose: the environment test expects the fake to report that this
    // variable did not reach it.
    test::ScopedEnv claudecode{"CLAUDECODE", "1"};
    test::ScopedEnv cfg{"CLAUDE_CONFIG_DIR", config.path().string()};
    // Holds the senders of the successful starts, so an agent's stdin stays open even when a test
    // drops the result of start().
    std::vector<std::shared_ptr<FeedSender>> feeders;

    AgentFixture() {
        ::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a dead agent's pipe is an error, not a signal
        // Both environment stores are cleared, so a start sees no stored variables unless the test
        // writes these files itself, as the proxy test does.
        std::filesystem::remove(m->state_dir / ".env");
        std::filesystem::remove(m->state_dir / "env.json");
    }
    ~AgentFixture() {
        // Leave no agent behind: dropping the feeders closes their stdin, and the fakes exit.
        feeders.clear();
        // The manager's table has its own entry for a session's feeder, so emptying the list above
        // is not enough to end the agents.
        for (const auto& id : m->tables.feeders.ids()) m->tables.feeders.remove(id);
        // A session whose agent has already gone, or never started, passes this wait at once; the
        // limit of 30 seconds applies to one session at a time.
        for (const auto& id : live->ids()) {
            test::wait_until([&] { return !agent_pid_get(m->tables, id); }, 30s);
        }
        // The agents' event loops write the idle state after their output ends: let every task go
        // of the manager before the stand-in goes.
        test::wait_until([&] { return m.use_count() == 1; }, 30s);
    }

    // Must run before start(), because the launch depends on the row's metadata: claudeChrome adds
    // a flag and a sandbox object leads to a refusal. The "ws1" given here comes back as
    // TARNKIT_WORKSPACE.
    void add(const std::string& id, Json metadata = Json::object()) {
        live->put(SessionRow{id, work.path().string(), "daemon", "ws1", std::move(metadata)});
    }
    // Runs the spawn to completion and hands back its result unchanged. A failed start leaves
    // nothing in the list for the destructor to release.
    Result<std::shared_ptr<FeedSender>> start(const std::string& id) {
        auto r = run(claude_spawn(m, id, work.path().string()));
        if (r) feeders.push_back(*r);
        return r;
    }
    // Reads the whole file again on each call, since the fake may still be appending. A missing
    // file gives an empty list, and a line that does not parse yet, such as a half-written one, is
    // passed over and picked up by a later call.
    std::vector<Json> journal(const std::string& id) {
        std::vector<Json> out;
        std::ifstream in(journals / (id + ".jsonl"));
        for (std::string line; std::getline(in, line);)
            if (auto j = json_parse(line)) out.push_back(*j);
        return out;
    }
    // Polls the journal for the start event with the zero-based index nth, so 1 means the second
    // start of the same session. If the wait runs out, the result stays null.
    Json started(const std::string& id, size_t nth = 0) {
        Json found;
        test::wait_until([&] {
            size_t seen = 0;
            // The counter moves only on start events, because the name is compared first. With nth
            // 1, the first start compares 0 with 1 and the second compares 1 with 1 and is taken.
            for (auto& e : journal(id))
                if (e.value("event", "") == "start" && seen++ == nth) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Counts the patches to a document that carry a top-level member, whatever its value: a member
    // set to null still counts, which the isolation record relies on. Bodies that are not JSON
    // objects are left out.
    size_t patches_with(const std::string& doc, const char* member) {
        size_t n = 0;
        for (auto& p : patches(doc)) {
            auto body = json_parse(p.body).value_or(Json(nullptr));
            if (body.is_object() && body.contains(member)) ++n;
        }
        return n;
    }
};

// An event without argv gives an empty list, so a caller must check the size before indexing.
std::vector<std::string> argv_of(const Json& start) {
    std::vector<std::string> out;
    for (auto& a : start.value("argv", Json::array())) out.push_back(a.get<std::string>());
    return out;
}

// The rule is tested as a plain function: the root flag and the variable lookup are passed in, so
// neither the account running the tests nor its environment affects the table.
TEST(ClaudeStart, AsRootOnlyWhereTheEnvironmentSaysItIsASandbox) {
    using V = std::optional<std::string>;
    struct Case {
        bool root;
        // An empty optional means the variable is unset, which is a different input from the empty
        // string in the fifth row.
        V is_sandbox, bubblewrap;
        bool refused;
    };
    for (const auto& c : std::vector<Case>{
             {false, {}, {}, false},
             {true, {}, {}, true},
             {true, "1", {}, false},
             {true, "true", {}, true},  // the CLI takes exactly "1"
             {true, "0", "", true},
             {true, {}, "1", false},
         }) {
        // Any name other than IS_SANDBOX gets the bubblewrap value, so the table does not pin down
        // what the second variable is called.
        auto lookup = [&](const char* name) { return std::string_view(name) == "IS_SANDBOX" ? c.is_sandbox : c.bubblewrap; };
        // The return value is the refusal text itself; no value means the start may go ahead.
        auto r = claude_root_refusal("s1", c.root, lookup);
        EXPECT_EQ(r.has_value(), c.refused) << c.root << c.is_sandbox.value_or("-") << c.bubblewrap.value_or("-");
        if (r) {
            EXPECT_NE(r->find("cannot be used with root/sudo privileges"), std::string::npos) << *r;
            EXPECT_NE(r->find("Run the daemon as an ordinary account"), std::string::npos) << *r;
            EXPECT_NE(r->find("set IS_SANDBOX=1 in this machine's environment store"), std::string::npos) << *r;
        }
    }
}

TEST(ClaudeStart, CommandLineIsolationAndRoute) {
    AgentFixture f;
    // The documents are stored before the starts, because the resume id and the workspace prompt
    // have to be there when the command line is built.
    f.preset("session-s1", J(R"({"claudeResumeId":"abc"})"));
    f.preset("workspace-settings", J(R"({"systemPrompt":" x ","promptRevision":2})"));
    f.add("s1", J(R"({"claudeChrome":true})"));
    // Here the flag is the string "true", not a boolean, and must not count as set: s2 is expected
    // to get no --chrome.
    f.add("s2", J(R"({"claudeChrome":"true"})"));
    ASSERT_TRUE(f.start("s1"));
    ASSERT_TRUE(f.start("s2"));

    auto a1 = argv_of(f.started("s1"));
    std::vector<std::string> base{"--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                                  "--permission-prompt-tool", "stdio", "--permission-mode", "bypassPermissions",
                                  "--append-system-prompt"};
    // The four extra places are the prompt text, --resume, its id and --chrome. The assertion
    // stops the test before the index and iterator arithmetic below could run past the end.
    ASSERT_GE(a1.size(), base.size() + 4);
    EXPECT_EQ(std::vector<std::string>(a1.begin(), a1.begin() + base.size()), base);
    const std::string& prompt = a1[base.size()];
    EXPECT_TRUE(prompt.starts_with("# Tarnkit session on Vexil-Mesh")) << prompt.substr(0, 60);
    EXPECT_NE(prompt.find("`s1`"), std::string::npos);
    // The stored prompt " x " arrives trimmed and forms the last paragraph, after one blank line.
    EXPECT_TRUE(prompt.ends_with("\n\nx"));
    EXPECT_EQ(std::vector<std::string>(a1.begin() + base.size() + 1, a1.begin() + base.size() + 4),
              (std::vector<std::string>{"--resume", "abc", "--chrome"}));
    // The start records which prompt revision the agent was given, here the 2 from the workspace
    // settings.
    EXPECT_EQ(f.m->tables.prompt_revisions.get("s1"), 2u);

    auto a2 = argv_of(f.started("s2"));
    EXPECT_EQ(std::count(a2.begin(), a2.end(), "--chrome"), 0);
    EXPECT_EQ(std::count(a2.begin(), a2.end(), "--resume"), 0);

    // One isolation record per start, all null; the direct route written once over two starts.
    std::vector<Json> iso;
    // The session document receives other patches too, such as the route, so the isolation records
    // are picked out by their member name.
    for (auto& p : f.patches("session-s2"))
        if (auto b = json_parse(p.body); b && b->contains("isolationMethod")) iso.push_back(*b);
    ASSERT_EQ(iso.size(), 1u);
    EXPECT_EQ(iso[0], J(R"({"isolationMethod":null,"isolationAttested":null,"isolation":null})"));
    EXPECT_EQ(f.doc("session-s2")["llmRoute"], J(R"({"kind":"direct"})"));
    ASSERT_TRUE(f.start("s2"));
    // Index 1 waits for the second start event, so the counts below cover both launches: the
    // isolation record goes from one to two while the route stays at one.
    f.started("s2", 1);
    EXPECT_EQ(f.patches_with("session-s2", "llmRoute"), 1u);
    EXPECT_EQ(f.patches_with("session-s2", "isolationMethod"), 2u);
}

TEST(ClaudeStart, EnvironmentProxyStoreAndSettingsConflicts) {
    AgentFixture f;
    // The trailing slash is deliberate: the agent must receive the address without it.
    const std::string gw = f.s.url() + "/";
    test::write_file(f.m->state_dir / ".env", "TARNKIT_CLAUDE_PROXY=Vexil-Proxy\nTARNKIT_VEXIL_PROXY_URL=" + gw +
                                                  "\nVEXIL_TOKEN=vt-secret\n");
    // The machine's variables apply to the session, while the session's removed list takes one
    // away. ANTHROPIC_BETAS is otherwise supplied by default, as e2 shows further down.
    test::write_file(f.m->state_dir / "env.json",
                     R"({"version":1,"machine":{"vars":{"ANTHROPIC_MODEL":"claude-sonnet-fake","DISABLE_AUTOUPDATER":"0"}},
                         "sessions":{"e1":{"removed":["ANTHROPIC_BETAS"]}}})");
    // This file disagrees with the session on two variables, so two warnings are expected: the key
    // with both values masked, the model with both spelled out.
    test::write_file(f.config / "settings.json",
                     R"({"env":{"ANTHROPIC_API_KEY":"file-key","ANTHROPIC_MODEL":"file-model"}})");
    f.add("e1");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(f.start("e1"));
    auto err = ::testing::internal::GetCapturedStderr();
    auto st = f.started("e1");
    const Json& env = st["env"];
    // The default is true so that a report lacking the member fails the check instead of passing
    // it.
    EXPECT_FALSE(st.value("claudecode", true));
    EXPECT_EQ(env.value("ANTHROPIC_BASE_URL", ""), f.s.url());
    EXPECT_EQ(env.value("ANTHROPIC_API_KEY", ""), "vt-secret");
    EXPECT_FALSE(env.contains("ANTHROPIC_BETAS"));
    EXPECT_EQ(env.value("DISABLE_AUTOUPDATER", ""), "0");
    EXPECT_EQ(env.value("TARNKIT_SESSION_ID", ""), "e1");
    EXPECT_EQ(env.value("TARNKIT_WORKSPACE", ""), "ws1");
    EXPECT_EQ(st.value("cwd", ""), f.work.path().string());
    EXPECT_NE(err.find("[tarnkit:agent:e1] ~/.claude/settings.json sets ANTHROPIC_API_KEY = <secret> but this session "
                       "uses <secret>"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("sets ANTHROPIC_MODEL = file-model but this session uses claude-sonnet-fake"), std::string::npos);
    // The proxy token is used as the key, so it must not show up anywhere in the log, including
    // the warning about that key.
    EXPECT_EQ(err.find("vt-secret"), std::string::npos);
    Json route = f.doc("session-e1")["llmRoute"];
    // The provider is the host and port of the endpoint, without the scheme.
    EXPECT_EQ(route, (Json{{"kind", "proxy"}, {"endpoint", f.s.url()}, {"provider", "127.0.0.1:" + std::to_string(f.s.port())}}));

    // A URL ending in /v1/ gives neither variable.
    test::write_file(f.m->state_dir / ".env",
                     "TARNKIT_CLAUDE_PROXY=vexil\nTARNKIT_VEXIL_PROXY_URL=" + gw + "v1/\nVEXIL_TOKEN=vt\n");
    // With the store gone, the removal made for e1 no longer plays a part, and e2 shows the
    // default beta value.
    std::filesystem::remove(f.m->state_dir / "env.json");
    f.add("e2");
    ASSERT_TRUE(f.start("e2"));
    const Json env2 = f.started("e2")["env"];
    EXPECT_FALSE(env2.contains("ANTHROPIC_BASE_URL"));
    EXPECT_FALSE(env2.contains("ANTHROPIC_API_KEY"));
    EXPECT_EQ(env2.value("ANTHROPIC_BETAS", ""), "context-1m-2025-08-07");
}

struct ProbeCase {
    Json models;
    int delay_ms = 0;
};

TEST(ContextWindow, GatewayProbe) {
    ManagerFixture f;
    // Takes the environment by value, so a run cannot alter the base map used by the next. It sets
    // the gateway's answer, runs the probe and then the beta filter on the same map, and returns
    // that map, the log and the time taken.
    auto probe = [&](AgentEnv env, const Json& models, int delay_ms = 0) {
        f.s.set_switch("gateway_models", models);
        f.s.set_switch("gateway_delay_ms", delay_ms);
        ::testing::internal::CaptureStderr();
        auto t0 = std::chrono::steady_clock::now();
        run([&]() -> asio::awaitable<void> {
            // The probe must come first: it may tag the model name, and the filter then works on
            // the map as the probe left it. A tagged model keeps the beta and an untagged one
            // loses it.
            co_await context_window_probe("g", env);
            one_million_beta_filter("g", env);
        }());
        auto took = std::chrono::steady_clock::now() - t0;
        return std::tuple{env, ::testing::internal::GetCapturedStderr(), took};
    };
    // The address ends in two slashes, yet the request is looked up below under exactly
    // /v1/models, so both must be dropped before the path is joined.
    AgentEnv base{{"ANTHROPIC_BASE_URL", f.s.url() + "//"},
                  {"ANTHROPIC_AUTH_TOKEN", "tok-a"},
                  {"ANTHROPIC_BETAS", "context-1m-2025-08-07"},
                  {"ANTHROPIC_MODEL", "claude-x"}};

    // The first entry has another id and no limit, so the probe must match by id instead of taking
    // the head of the list.
    auto [big, big_log, t1] = probe(base, J(R"([{"id":"other"},{"id":"claude-x","max_input_tokens":1000000}])"));
    EXPECT_EQ(big.at("ANTHROPIC_MODEL"), "claude-x[1m]");
    EXPECT_EQ(big.at("ANTHROPIC_BETAS"), "context-1m-2025-08-07");
    EXPECT_NE(big_log.find("[tarnkit:agent:g] context window: claude-x -> claude-x[1m] (gateway says 1000000 input "
                           "tokens)\n"),
              std::string::npos)
        << big_log;
    // Only the key and the version go out besides Host; the auth token stands in for a missing key.
    Json req;
    for (auto& e : f.s.journal())
        if (e.value("path", "") == "/v1/models") req = e;
    EXPECT_EQ(req.value("query", ""), "limit=1000");
    std::vector<std::pair<std::string, std::string>> headers;
    // Names are lower-cased because HTTP header names ignore case. The list is then compared as a
    // whole, so an extra header or a changed order fails the test.
    for (auto& h : req["headers"]) {
        auto name = to_lower_ascii(h[0].get<std::string>());
        if (name != "host") headers.emplace_back(name, h[1].get<std::string>());
    }
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"x-api-key", "tok-a"},
                                                                           {"anthropic-version", "2023-06-01"}}));

    auto [small, small_log, t2] = probe(base, J(R"([{"id":"claude-x","max_input_tokens":200000}])"));
    EXPECT_EQ(small.at("ANTHROPIC_MODEL"), "claude-x");
    // The entry stays in the map with no value; had it been erased, at() would throw.
    EXPECT_EQ(small.at("ANTHROPIC_BETAS"), std::nullopt);
    EXPECT_EQ(small_log.find(" -> "), std::string::npos);
    EXPECT_NE(small_log.find("not sending the context-1m-2025-08-07 beta (it would be refused: #1185)"),
              std::string::npos);

    // A model that is not a Claude one gets no name tag. Its limit is passed on as a variable
    // instead, here 131072.
    auto other = base;
    other["ANTHROPIC_MODEL"] = "llama-3";
    auto [ll, ll_log, t3] = probe(other, J(R"([{"id":"llama-3","max_input_tokens":131072}])"));
    EXPECT_EQ(ll.at("CLAUDE_CODE_MAX_CONTEXT_TOKENS"), "131072");
    // A value that is already present wins over the gateway's answer, so 9 survives.
    other["CLAUDE_CODE_MAX_CONTEXT_TOKENS"] = "9";
    auto [kept, kept_log, t4] = probe(other, J(R"([{"id":"llama-3","max_input_tokens":131072}])"));
    EXPECT_EQ(kept.at("CLAUDE_CODE_MAX_CONTEXT_TOKENS"), "9");

    auto [unlisted, un_log, t5] = probe(base, J(R"([{"id":"claude-y","max_input_tokens":1000000}])"));
    EXPECT_NE(un_log.find("context window: gateway does not list claude-x — left untagged"), std::string::npos);

    // The answer would earn the tag, but it comes after 6 seconds and the probe gives up at 5, so
    // the model name is left as it was.
    auto [late, late_log, took] = probe(base, J(R"([{"id":"claude-x","max_input_tokens":1000000}])"), 6000);
    EXPECT_EQ(late.at("ANTHROPIC_MODEL"), "claude-x");
    EXPECT_NE(late_log.find("context window: gateway did not answer in 5s — claude-x left untagged"),
              std::string::npos)
        << late_log;
    // The bound sits 100 ms below the limit to allow for timer slack. It shows that the probe
    // really waited and did not fail early.
    EXPECT_GE(took, 4900ms);
}

TEST(ClaudeStart, ProcessGroupStampClaimFeedAndExit) {
    AgentFixture f;
    f.add("p1");
    auto feeder = f.start("p1");
    ASSERT_TRUE(feeder);
    auto st = f.started("p1");
    const uint32_t pid = st.value("pid", 0u);
    ASSERT_GT(pid, 0u);
    // A group number equal to the pid means the agent leads its own process group. The fake's own
    // report and ps are both checked.
    EXPECT_EQ(st.value("pgid", 0u), pid);
    EXPECT_EQ(ps_field("pgid=", pid), std::to_string(pid));
    EXPECT_EQ(agent_pid_get(f.m->tables, "p1"), pid);

    // The owner stamp and the claim: private, members in order.
    std::filesystem::path stamp;
    // The dot after the pid is part of the match, so pid 12 does not pick up the stamp of pid 123.
    for (auto& e : std::filesystem::directory_iterator(f.m->state_dir / "procowner"))
        if (e.path().filename().string().starts_with(std::to_string(pid) + ".")) stamp = e.path();
    ASSERT_FALSE(stamp.empty());
    EXPECT_EQ(file_mode(stamp), 0600u);
    EXPECT_EQ(file_mode(stamp.parent_path()), 0700u);
    auto sj = J(test::read_file(stamp).c_str());
    EXPECT_EQ(keys_of(sj), (std::vector<std::string>{"owner", "pgid", "created_ms", "witness_kind", "witness_subject"}));
    EXPECT_EQ(sj["owner"], "p1");
    EXPECT_EQ(sj["witness_kind"], "session");
    // The file name repeats the pid and the creation time held inside, so the two must agree.
    EXPECT_EQ(stamp.filename().string(), fmt::format("{}.{}.json", pid, sj["created_ms"].get<uint64_t>()));

    auto claim_file = f.m->state_dir / "agent-claims" / "p1.json";
    EXPECT_EQ(file_mode(claim_file), 0600u);
    EXPECT_EQ(file_mode(claim_file.parent_path()), 0700u);
    auto cj = J(test::read_file(claim_file).c_str());
    EXPECT_EQ(keys_of(cj), (std::vector<std::string>{"sid", "pid", "started_at", "argv0", "daemon_pid", "directory",
                                                     "at_ms"}));
    // The claim stores the start time exactly as ps prints it. Together with the pid, this tells
    // the process apart from a later one that gets the same number.
    EXPECT_EQ(cj["started_at"], ps_field("lstart=", pid));
    // The manager runs inside the test process, so the daemon's pid is the test's own.
    EXPECT_EQ(cj["daemon_pid"], uint32_t(::getpid()));
    EXPECT_TRUE(claim_read(f.m->state_dir, "p1"));

    // A fed line reaches the agent.
    auto fed = run(feed_write(*feeder, R"({"type":"user","message":{"role":"user","content":"hello"}})"));
    ASSERT_TRUE(fed) << fed.error().message;
    EXPECT_TRUE(test::wait_until([&] {
        for (auto& e : f.journal("p1"))
            if (e.value("event", "") == "stdin" && e.value("line", "").find("hello") != std::string::npos) return true;
        return false;
    }));

    // Killed from outside: the feeder, the pid and the claim go, and the process is reaped.
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    EXPECT_TRUE(test::wait_until([&] { return !f.m->tables.feeders.has("p1") && !agent_pid_get(f.m->tables, "p1"); }));
    EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(claim_file); }));
    // Signal 0 delivers nothing and still succeeds on a zombie, so a failing call shows that the
    // parent has collected the exit status.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(pid_t(pid), 0) != 0; })) << "a zombie is left";
    // The test's own handle outlives the agent; a write through it must come back as an error.
    auto after = run(feed_write(*feeder, "late"));
    ASSERT_FALSE(after);
}

TEST(ClaudeStart, RefusalsAndSpawnFailure) {
    AgentFixture f;
    f.add("x1");
    {
        // Overrides the fixture's command within this block alone, so that x3 below can start the
        // fake again.
        test::ScopedEnv bad{"TARNKIT_AGENT_COMMAND", "/nonexistent"};
        auto r = f.start("x1");
        ASSERT_FALSE(r);
        // Only the start of the message is fixed; what follows the colon is the reason for the
        // failure.
        EXPECT_TRUE(r.error().message.starts_with("spawn agent '/nonexistent' in " + f.work.path().string() + ": "))
            << r.error().message;
        EXPECT_FALSE(f.m->tables.feeders.has("x1"));
    }
    f.add("x2", J(R"({"sandbox":{"image":"i"}})"));
    auto r = f.start("x2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, sandbox_launch_missing("x2")) << "no runtime: refused, never started unsandboxed";
    // A sandbox member of false is an explicit no, unlike the object above, and the agent starts.
    f.add("x3", J(R"({"sandbox":false})"));
    EXPECT_TRUE(f.start("x3"));
}

TEST(Feed, WriteFailureRefusesQueuedLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: every write breaks the pipe
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::internal::CaptureStderr();
    auto results = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto [sender, feed] = feed_new(ex);
        // Three lines queued before the writer starts: the writes start on one strand, and a step
        // posted to it after them runs once each has put its line in the queue.
        auto strand = asio::make_strand(ex);
        // Sized before the coroutines start, since they keep pointers to its elements. Growing it
        // is possible only after all three have finished.
        std::vector<std::string> out(3);
        // Room for three signals lets the non-blocking sends succeed although nobody is receiving
        // yet.
        auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 3);
        for (int i = 0; i < 3; ++i) {
            // The lambda captures nothing and takes its state as parameters. The lambda object
            // dies at the end of the loop pass while its coroutine lives on, so captures would
            // dangle.
            auto one = [](std::shared_ptr<FeedSender> s, std::string* slot, decltype(done) d) -> asio::awaitable<void> {
                auto r = co_await feed_write(s, "x");
                *slot = r ? "ok" : r.error().message;
                d->try_send(boost::system::error_code{});
            };
            asio::co_spawn(strand, one(sender, &out[i], done), asio::detached);
        }
        co_await asio::post(strand, asio::use_awaitable);
        // The writer runs to its end here, so the late line below finds the feed closed.
        co_await feed_writer_task("agent:t", plat::pipe_stream(ex, plat::UniqueFd(fds[1])), feed);
        // Collects the three completions first, so the slots are filled before push_back may move
        // the vector's storage.
        for (int i = 0; i < 3; ++i) co_await done->async_receive(asio::use_awaitable);
        auto late = co_await feed_write(sender, "y");
        out.push_back(late ? "ok" : late.error().message);
        co_return out;
    }());
    auto err = ::testing::internal::GetCapturedStderr();
    const std::string broke = "write to agent:t stdin failed: Broken pipe";
    // The line that hit the broken pipe and the two still queued get the same text, while the late
    // one gets the closed-channel text. The log's count of 2 is therefore three lines less the one
    // tried.
    EXPECT_EQ(results, (std::vector<std::string>{broke, broke, broke,
                                                  "the agent's feed channel is closed — its process is gone"}));
    EXPECT_NE(err.find("[tarnkit:feed] " + broke + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[tarnkit:feed] agent:t: 2 queued frame(s) refused too\n"), std::string::npos) << err;
}

// The writer numbers the user frames it writes, and only those written whole: a permission
// answer opens no turn, and a frame that broke the pipe never reached the agent.
TEST(Feed, CountsTheUserFramesWrittenWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Keeps the read end open so that the first writes succeed; the lines are small enough to sit
    // in the pipe unread.
    plat::UniqueFd reader(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::internal::CaptureStderr();
    std::vector<std::pair<uint64_t, bool>> marks;
    auto counts = run([&]() -> asio::awaitable<std::vector<uint64_t>> {
        auto ex = co_await asio::this_coro::executor;
        auto [sender, feed] = feed_new(ex);
        // The stored messages' marks, as a start sets them: written, or only on the way in.
        feed->marked = [&marks](uint64_t seq, bool written) { marks.emplace_back(seq, written); };
        // Here the writer runs alongside the writes, so a line is handled before the next one is
        // offered.
        asio::co_spawn(ex, feed_writer_task("agent:c", plat::pipe_stream(ex, plat::UniqueFd(fds[1])), feed),
                       asio::detached);
        std::vector<uint64_t> out;
        uint64_t seq = 0;
        for (const char* line : {R"({"type":"user","message":{"role":"user","content":"a"}})",
                                 R"({"type":"control_response","response":{}})",
                                 R"({"type":"user","message":{"role":"user","content":"b"}})"}) {
            // The permission answer carries no stored message.
            std::optional<uint64_t> carried;
            // The second line is the permission answer, so the sequence numbers carried are 1,
            // none and 3.
            if (++seq != 2) carried = seq;
            (void)co_await feed_write(sender, line, carried);
        }
        out.push_back(feed->frames_begun.load());
        out.push_back(feed->frames_written.load());
        // Assigning an empty descriptor closes the old one, so the next write breaks the pipe.
        reader = plat::UniqueFd();  // nobody reads any more
        (void)co_await feed_write(sender, R"({"type":"user","message":{"role":"user","content":"c"}})", 4);
        out.push_back(feed->frames_begun.load());
        out.push_back(feed->frames_written.load());
        co_return out;
    }());
    ::testing::internal::GetCapturedStderr();
    // Begun and written are both 2 after three lines, as the permission answer is not counted. The
    // broken frame raises begun to 3 and leaves written at 2.
    EXPECT_EQ(counts, (std::vector<uint64_t>{2, 2, 3, 2}));
    // A message is marked false on its way in and true once written. Number 4 has just the first
    // mark, and the line without a number leaves none.
    EXPECT_EQ(marks, (std::vector<std::pair<uint64_t, bool>>{{1, false}, {1, true}, {3, false}, {3, true}, {4, false}}));
}

}  // namespace
}  // namespace tarn::session
