// Lifecycle and stop methods against a real state folder and the documents stand-in: a delete that
// forgets a session (its row, tables, mailbox, environment scope, registry row) and refuses ids that
// would name another session's folders; the scratch folder's refusals; the release of a session's
// terminals, processes and mounts under each policy, against a fake daemon and without one; a stop
// with no agent, the emergency latch and its release.
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "foundation/env/store.hpp"
#include "mesh/sockets/docwire.hpp"
#include "mesh/sockets/logwire.hpp"
#include "session/life/holds.hpp"
#include "session/life/verdict.hpp"
#include "session/session_fixture.hpp"
#include "sessionrpc/abort.hpp"
#include "sessionrpc/dispatch.hpp"
#include "sessionrpc/lifecycle.hpp"

namespace tarn::sessionrpc {
namespace {

namespace fs = std::filesystem;
using session::testing::ManagerFixture;

// Member order matters here: the temporary folder is made first, then TARN_HOME is pointed at it,
// and the manager is built last, so it starts with the variable already set. Destruction runs the
// other way round, so the folder outlives the manager that uses it.
struct LifecycleFixture {
    test::TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    ManagerFixture f;

    // Runs the dispatch coroutine to its end and unwraps the reply. An error result becomes an
    // exception naming the method, so a test that passes through here also proves that the method
    // answered normally, even when the answer is something like `deleted: false`.
    Json ok(const std::string& sid, const std::string& method, Json params = Json::object()) {
        auto r = test::run(session_rpc_dispatch(f.m, sid, method, std::move(params), session::CallerIdentity{}));
        if (!r) throw std::runtime_error(method + ": " + r.error().message);
        return *r;
    }
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // text is on disk before the path is returned. An existing file is truncated.
    fs::path touch(const fs::path& rel, const std::string& text = "x") {
        const fs::path p = home.path() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p;
    }
    // A missing file reads as an empty string, so a comparison with non-empty text also proves
    // that the file exists.
    std::string read(const fs::path& rel) {
        std::ifstream in(home.path() / rel);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// s1 is deleted while s2 holds the same kinds of state as a control: whatever vanishes for s1 must
// still be there for s2.
TEST(SessionLifecycle, DeleteForgetsTheSessionAndASecondDeleteFindsNothing) {
    LifecycleFixture s;
    s.f.put_row("s1", Json::object());
    s.f.put_row("s2", Json::object());
    // The mailbox holds two letters, a temporary file and, below, a subfolder, so the delete has
    // to clear a folder tree that is not empty and not made of letters alone.
    s.touch("sessions/s1/mail/active/2026-01-01T0000Z-a.md");
    s.touch("sessions/s1/mail/active/2026-01-01T0000Z-b.md");
    s.touch("sessions/s1/mail/active/.tmp-c");
    fs::create_directories(s.home.path() / "sessions/s1/mail/active/folder");
    s.touch("sessions/s1/unsent-chat.jsonl");
    s.touch("sandboxes/s1/work");
    s.touch("sessions/s2/mail/active/keep.md");
    // The revision starts at 4 with a scope for each session. Removing the scope of s1 is one
    // change to the store, hence the 5 expected further down.
    s.touch("env.json", R"({"version": 1, "revision": 4, "machine": {},
                           "sessions": {"s1": {"vars": {"A": "1"}}, "s2": {"vars": {"B": "2"}}}})");
    auto& m = *s.f.m;
    m.tables.env_revisions.put("s1", 3);
    m.tables.turn_errors.put("s1", "boom");
    m.tables.agent_pids.put("s1", 999'999'999u);
    m.idle.auto_summary.put("s1", session::AutoSummaryEntry{});
    m.idle.idle_workflow.put("s1", session::IdleWorkflowEntry{});
    m.idle.inbox_failures.put("s1", 2);
    m.idle.summary_jobs.put("s1", session::SummaryJob{});
    m.idle.inbox_failures.put("s2", 1);
    {
        // The block ends the guard before deleteSession runs, because that call drops entries from
        // this same table and the mutex must be free by then.
        std::lock_guard lk(m.tables.send_idem.mu);
        m.tables.send_idem.entries["s1/k"] = {};
        // Keys are the session id, a slash and the rest. This one begins with "s1" but belongs to
        // s10, so matching on the bare id instead of "s1/" would wrongly remove it.
        m.tables.send_idem.entries["s10/k"] = {};
    }

    EXPECT_EQ(s.ok("s1", "deleteSession"), (Json{{"deleted", true}}));
    EXPECT_FALSE(m.live->has("s1"));
    EXPECT_TRUE(m.live->has("s2"));
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1"));
    EXPECT_FALSE(fs::exists(s.home.path() / "sandboxes/s1"));
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/s2/mail/active/keep.md"));
    EXPECT_FALSE(m.tables.env_revisions.has("s1"));
    EXPECT_FALSE(m.tables.turn_errors.has("s1"));
    EXPECT_FALSE(m.idle.auto_summary.has("s1"));
    EXPECT_FALSE(m.idle.idle_workflow.has("s1"));
    EXPECT_FALSE(m.idle.inbox_failures.has("s1"));
    EXPECT_FALSE(m.idle.summary_jobs.has("s1"));
    EXPECT_TRUE(m.idle.inbox_failures.has("s2"));
    EXPECT_TRUE(m.tables.agent_pids.has("s1"));  // the exit watcher's to remove
    {
        std::lock_guard lk(m.tables.send_idem.mu);
        EXPECT_FALSE(m.tables.send_idem.entries.contains("s1/k"));
        EXPECT_TRUE(m.tables.send_idem.entries.contains("s10/k"));
    }
    const Json registry = s.f.doc("tarnkit-sessions");
    ASSERT_TRUE(registry.is_object()) << registry;
    EXPECT_TRUE(registry.contains("s1") ? registry["s1"].is_null() : true) << registry;

    // Loaded from disk again, so this checks what was saved: s1 is gone, s2 is kept, and the
    // revision moved from 4 to 5 exactly once.
    const EnvStore env = envstore_load(s.home.path());
    EXPECT_FALSE(env.sessions.contains("s1"));
    EXPECT_TRUE(env.sessions.contains("s2"));
    EXPECT_EQ(env.revision, 5u);

    EXPECT_EQ(s.ok("s1", "deleteSession"), (Json{{"deleted", false}}));
    // No scope left to remove: the store and its revision stay as they are.
    EXPECT_EQ(envstore_load(s.home.path()).revision, 5u);
}

// Tasks can still hold document and log handles when a session is deleted. The delete must close
// those held handles and also stop later lookups from opening new ones under the same names.
TEST(SessionLifecycle, DeleteEndsTheSessionsDocumentAndChatLogSockets) {
    LifecycleFixture s;
    s.f.put_row("s1", Json::object());
    auto& m = *s.f.m;
    // Taken by a task before the delete, as a turn still writing holds them.
    auto doc = test::run(m.docs.get("session-s1"));
    auto log = test::run(m.logs.get("chat-s1"));
    ASSERT_TRUE(doc && log);
    // A log of another session, opened before the delete, which shows that the closing is limited
    // to the names of s1.
    auto other = test::run(m.logs.get("chat-s2"));
    ASSERT_TRUE(other);

    EXPECT_EQ(s.ok("s1", "deleteSession"), (Json{{"deleted", true}}));
    // The holder is served no more on them...
    EXPECT_FALSE((*doc)->open());
    EXPECT_FALSE((*log)->open());
    // A call on the held handle has to come back with an error, so a task caught in the middle of
    // its work ends and does not wait on a socket that is gone.
    auto got = test::run(mesh::doc_get(*doc));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "doc connection closed");
    auto sub = test::run(mesh::log_subscribe(*log, std::nullopt, std::nullopt));
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().message, "log connection closed");
    // ...nobody gets them opened again...
    auto doc_again = test::run(m.docs.get("session-s1"));
    auto log_again = test::run(m.logs.get("chat-s1"));
    // The lookup itself fails and its message names the document or log, which differs from the
    // "connection closed" that an earlier holder gets.
    ASSERT_FALSE(doc_again);
    ASSERT_FALSE(log_again);
    EXPECT_EQ(doc_again.error().message, "session-s1: its session was deleted");
    EXPECT_EQ(log_again.error().message, "chat-s1: its session was deleted");
    // ...and another session's log is left open.
    EXPECT_TRUE((*other)->open());
}

// Joined to `sessions/`, "a/b" reaches a folder nested in that of `a`, and ".." climbs to the
// state folder itself. The files laid out here also cover `a_b`, which is what "a/b" or "a\b"
// would become if separators were replaced by underscores.
TEST(SessionLifecycle, DeleteRefusesIdsThatNameAnotherFolder) {
    LifecycleFixture s;
    s.touch("sessions/a/b/mail/active/l.md");
    s.touch("sandboxes/a/b/f");
    s.touch("sessions/a_b/unsent-chat.jsonl");
    s.touch("sessions/_/mail/active/l.md");
    for (const char* id : {"a/b", "..", "a\\b"}) {
        // The two layers answer differently: the dispatched delete reports that nothing was
        // deleted, while the mailbox removal called directly returns an error. The direct call
        // proves that the helper refuses by itself and does not depend on its caller to filter
        // ids.
        EXPECT_EQ(s.ok(id, "deleteSession"), (Json{{"deleted", false}})) << id;
        auto refused = session_mailbox_remove(s.home.path(), id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().message,
                  fmt::format("refusing to remove a mailbox directory for `{}` — that is not a session id, and the "
                              "path it builds may be another session's mailbox",
                              id));
    }
    // Checked after all three ids have been tried, so no refusal may have removed anything on its
    // way.
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/a/b/mail/active/l.md"));
    EXPECT_TRUE(fs::exists(s.home.path() / "sandboxes/a/b/f"));
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/a_b/unsent-chat.jsonl"));
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/_/mail/active/l.md"));
}

// An empty id would name the `sandboxes` folder itself, and so every session's scratch at once.
// `.hidden` really exists, so its refusal cannot be mistaken for a folder that was not found.
TEST(SessionLifecycle, ScratchRemovalRefusesWhatIsNotOneSessionsFolder) {
    LifecycleFixture s;
    s.touch("sandboxes/s1/f");
    s.touch("sandboxes/.hidden/f");
    // The last id is given with an explicit length of 3. Built from a plain C string it would end
    // at the zero byte and be tested as "a", a valid id.
    for (std::string_view id : {std::string_view(""), std::string_view(".hidden"), std::string_view("a/b"),
                                std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
        auto r = sandbox_scratch_remove(s.home.path(), id);
        ASSERT_FALSE(r) << id;
        EXPECT_TRUE(r.error().message.starts_with("refusing to remove a sandbox scratch directory for `")) << id;
    }
    EXPECT_TRUE(fs::exists(s.home.path() / "sandboxes/.hidden/f"));
    // The fallback of value_or is the opposite of the expected value, so an error fails the check
    // too. The first removal gives true; the second, with the folder gone, gives false and is not
    // an error.
    EXPECT_EQ(sandbox_scratch_remove(s.home.path(), "s1").value_or(false), true);
    EXPECT_FALSE(fs::exists(s.home.path() / "sandboxes/s1"));
    EXPECT_EQ(sandbox_scratch_remove(s.home.path(), "s1").value_or(true), false);
}

// A daemon whose processes and mounts answer as the test sets them, recording what was asked.
struct FakeDaemon : session::DaemonHandle {
    // Entries read "verb target" in the order of the calls, so tests can check the sequence as
    // well as the set of operations.
    std::vector<std::string> calls;
    std::vector<std::string> of_session;                // the session's processes
    std::vector<std::string> stopped;                   // of those, the stopped ones
    std::map<std::string, std::string> refuse;          // id or mount name → the error its operation answers
    std::set<std::string> comes_up;                     // restarted ids that then list as running
    std::map<std::string, std::vector<std::string>> output;
    std::vector<session::ServedFolder> folders;
    int looks = 0;                                      // process list look-ups

    // The call is recorded before the refusal is looked up, so refused operations appear in
    // `calls` as well. The strings are taken by value because an awaitable starts only when
    // awaited, and references to the caller's arguments could be dead by then.
    asio::awaitable<Result<void>> act(std::string what, std::string target) {
        calls.push_back(what + " " + target);
        if (auto it = refuse.find(target); it != refuse.end()) co_return fail(it->second);
        co_return Result<void>{};
    }
    // The session id is ignored here and in the next method; only the folders carry an owner that
    // a test can vary.
    std::vector<std::string> processes_of_session(const std::string&) override { return of_session; }
    std::vector<std::string> stopped_processes_of_session(const std::string&) override { return stopped; }
    asio::awaitable<Result<void>> daemon_process_stop(std::string id) override { return act("stop", id); }
    asio::awaitable<Result<void>> daemon_process_delete(std::string id) override { return act("delete", id); }
    asio::awaitable<Result<void>> daemon_process_restart(std::string id) override { return act("restart", id); }
    Json daemon_process_list() override {
        ++looks;
        Json rows = Json::array();
        // Only the ids in `stopped` are listed, and each one's running flag depends solely on
        // `comes_up`. A restart therefore changes nothing in the fake: a process either shows as
        // running from the first look or never does.
        for (const auto& id : stopped) rows.push_back(Json{{"id", id}, {"running", comes_up.contains(id)}});
        return rows;
    }
    Result<std::vector<std::string>> process_last_output(const std::string& id) override {
        // An id without prepared output gives an empty list and not an error, which is how a test
        // gets the "no output" wording.
        return output.contains(id) ? output[id] : std::vector<std::string>{};
    }
    std::vector<session::ServedFolder> served_folders() override { return folders; }
    asio::awaitable<Result<void>> servemanaged_stop(std::string name) override { return act("child-stop", name); }
    asio::awaitable<Result<void>> servemanaged_restart(std::string name) override { return act("child-start", name); }
    asio::awaitable<Result<void>> daemon_serve_remove(std::string name) override { return act("unmount", name); }
};

struct FakeTerminals : session::TerminalRegistry {
    // Mutable because the registry's method is const, yet the fake has to record who asked.
    mutable std::vector<std::string> asked;
    bool live_terminal_for(std::string_view) const override { return true; }
    asio::awaitable<std::vector<std::string>> take_and_kill_for_session(std::string sid) const override {
        asked.push_back(sid);
        co_return std::vector<std::string>{"t1"};
    }
};

const Json kNone = Json::array();
const std::string kNoDaemon = "daemon handle unavailable: processes and mounts not reachable";

// Builds the complete expected reply, so comparing with it also catches an extra or missing key
// and not just a wrong list.
Json report(const char* policy, Json terminals, Json processes, Json mounts, Json failures) {
    return Json{{"policy", policy}, {"terminals", std::move(terminals)}, {"processes", std::move(processes)},
                {"mounts", std::move(mounts)}, {"failures", std::move(failures)}};
}

// Terminals are registered from the start but the daemon only through attach(), so a test that
// skips attach() runs with no daemon at all.
struct ReleaseFixture : LifecycleFixture {
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakeTerminals> terminals = std::make_shared<FakeTerminals>();
    ReleaseFixture() { session::session_manager_set_terminals(*f.m, terminals); }
    // The fixture's pointer is what keeps the daemon alive. Once a test resets it, the manager
    // behaves as if none had been set.
    void attach() { session::session_manager_set_daemon(*f.m, daemon); }
    Json release(const std::string& sid, ReleasePolicy policy) {
        return test::run(release_session_resources(f.m, sid, policy));
    }
};

TEST(SessionRelease, KeepAndAnEmptyIdTouchNothing) {
    ReleaseFixture s;
    s.attach();
    // There is a process and a mount to act on, so the empty call list below comes from the policy
    // or the empty id and not from a lack of work.
    s.daemon->of_session = s.daemon->stopped = {"p1"};
    s.daemon->folders = {{"m1", "s1", true, false}};
    EXPECT_EQ(s.release("s1", ReleasePolicy::keep), report("keep", kNone, kNone, kNone, kNone));
    // The remove policy is reported as "delete". With an empty id even this policy yields an empty
    // report with no failures, and no terminal is asked for.
    EXPECT_EQ(s.release("", ReleasePolicy::remove), report("delete", kNone, kNone, kNone, kNone));
    EXPECT_TRUE(s.daemon->calls.empty());
    EXPECT_TRUE(s.terminals->asked.empty());
}

TEST(SessionRelease, WithoutADaemonOnlyTerminalsAreReached) {
    ReleaseFixture s;
    // One failure stands for processes and mounts together when no daemon can be reached. It does
    // not prevent the terminals from being closed under archive and delete.
    const Json failed = Json::array({kNoDaemon});
    EXPECT_EQ(s.release("s1", ReleasePolicy::archive), report("archive", Json::array({"t1"}), kNone, kNone, failed));
    EXPECT_EQ(s.release("s1", ReleasePolicy::remove), report("delete", Json::array({"t1"}), kNone, kNone, failed));
    // A resume closes no terminal, even one the session owns.
    EXPECT_EQ(s.release("s1", ReleasePolicy::resume), report("resume", kNone, kNone, kNone, failed));
    // Two entries for three releases: archive and remove each asked once, and resume did not ask.
    EXPECT_EQ(s.terminals->asked, (std::vector<std::string>{"s1", "s1"}));
    // A daemon that has gone is no daemon.
    s.attach();
    s.daemon.reset();
    EXPECT_EQ(s.release("s1", ReleasePolicy::resume), report("resume", kNone, kNone, kNone, failed));
}

TEST(SessionRelease, ArchiveStopsAndDeleteRemovesTheSessionsProcessesAndMounts) {
    // The two policies differ only in the verb used for processes, "stop" or "delete". Mounts get
    // the same treatment under both, so one body serves for each.
    for (auto [policy, name, verb] : {std::tuple{ReleasePolicy::archive, "archive", "stop"},
                                      std::tuple{ReleasePolicy::remove, "delete", "delete"}}) {
        ReleaseFixture s;
        s.attach();
        s.daemon->of_session = {"p1", "p2"};
        // One process and one mount refuse. The release must carry on past p2 to the mounts and
        // put each refusal in `failures`, leaving the refused name out of the lists of what was
        // released.
        s.daemon->refuse = {{"p2", "no process named 'p2'"}, {"m3", "serve: no mount named 'm3'"}};
        // Both flags are true for m1, which gets a child stop and then an unmount; both are false
        // for m3, which is only unmounted. m2 belongs to s2 and m4 to nobody, so neither may
        // appear in the calls.
        s.daemon->folders = {{"m1", "s1", true, true}, {"m2", "s2", true, true}, {"m3", "s1", false, false},
                             {"m4", std::nullopt, false, false}};
        EXPECT_EQ(s.release("s1", policy),
                  report(name, Json::array({"t1"}), Json::array({"p1"}), Json::array({"m1"}),
                         Json::array({"process p2: no process named 'p2'", "mount m3: serve: no mount named 'm3'"})))
            << name;
        const std::string v = verb;
        // Order is part of the check: processes come before mounts, and the child of m1 is stopped
        // before its folder is unmounted.
        EXPECT_EQ(s.daemon->calls, (std::vector<std::string>{v + " p1", v + " p2", "child-stop m1", "unmount m1",
                                                              "unmount m3"}))
            << name;
    }
}

TEST(SessionRelease, ResumeRestartsStoppedProcessesAndIdleMountChildren) {
    ReleaseFixture s;
    s.attach();
    // One id for each outcome: `up` runs after its restart, `dies` restarts but never runs and has
    // left output, `refused` has its restart rejected, and `silent` never runs and has left no
    // output.
    s.daemon->stopped = {"up", "dies", "refused", "silent"};
    // As `dies` and `silent` never list as running, the wait goes on to its limit of 20 looks. One
    // look at the list serves all the waiting processes; a separate wait for each of the two would
    // make 40.
    s.daemon->comes_up = {"up"};
    s.daemon->refuse = {{"refused", "no process named 'refused'"}, {"m5", "serve: managed process never started"}};
    s.daemon->output = {{"dies", {"starting", "Error: port in use"}}};
    // Only mounts of s1 flagged true then false have their child started: m1 and m5. m2 is already
    // true on both, m3 is false on both, and m4 belongs to s2.
    s.daemon->folders = {{"m1", "s1", true, false}, {"m2", "s1", true, true}, {"m3", "s1", false, false},
                         {"m4", "s2", true, false}, {"m5", "s1", true, false}};
    // `refused` comes first among the failures although it was restarted after `dies`, because its
    // error is known at once while the others are judged only after the wait. For `dies`, the last
    // line of its output is quoted, not "starting".
    EXPECT_EQ(s.release("s1", ReleasePolicy::resume),
              report("resume", kNone, Json::array({"up"}), Json::array({"m1"}),
                     Json::array({"process refused: no process named 'refused'",
                      "process dies: restarted but is not running (Error: port in use)",
                      "process silent: restarted but is not running (no output)",
                      "mount m5: serve: managed process never started"})));
    // All four restarts are issued before the mount children are started, and the refusal of the
    // third does not keep the fourth from being tried.
    EXPECT_EQ(s.daemon->calls, (std::vector<std::string>{"restart up", "restart dies", "restart refused",
                                                          "restart silent", "child-start m1", "child-start m5"}));
    // Processes that never come up are looked for a bounded number of times.
    EXPECT_EQ(s.daemon->looks, 20);
    EXPECT_TRUE(s.terminals->asked.empty());

    // The resume's reply carries the failures as its warning.
    s.f.put_row("s1", Json::object());
    // Without folders the m5 failure drops out, so the four failures above become the three
    // counted in the warning.
    s.daemon->folders.clear();
    const Json r = s.ok("s1", "resumeSession");
    // Only the end is compared, since the warning opens with text about the session itself before
    // the dash.
    EXPECT_TRUE(r["warning"].get<std::string>().ends_with(
        " — 3 of this session's resources did not restart: process refused: no process named 'refused'; process "
        "dies: restarted but is not running (Error: port in use); process silent: restarted but is not running (no "
        "output)"))
        << r;
}

// An unknown id is answered with `success: false` and a message, not with an error result, which
// ok() would have thrown.
TEST(SessionLifecycle, UnknownSessionsAreReportedAsSuch) {
    LifecycleFixture s;
    EXPECT_EQ(s.ok("zz", "restart-claude"), (Json{{"success", false}, {"message", "session zz not found"}}));
    EXPECT_EQ(s.ok("zz", "restartSession"), (Json{{"success", false}, {"message", "session zz not found"}}));
    EXPECT_EQ(s.ok("zz", "resumeSession"), (Json{{"success", false}, {"message", "session zz not found"}}));
}

TEST(SessionLifecycle, ResumeWarnsOfAMissingDirectoryAndClearsTheStop) {
    LifecycleFixture s;
    s.f.put_row("s1", Json{{"archived", true}});
    // The stop marker that an archived session carries in its mail folder; the resume has to
    // remove it.
    s.touch("sessions/s1/mail/.stopped", "this session was archived");
    Json r = s.ok("s1", "resumeSession");
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["sessionId"], "s1");
    EXPECT_EQ(r["restored"]["policy"], "resume");
    // Two independent warnings joined by a dash: the working directory does not exist, and no
    // daemon is attached in this fixture. Neither turns the resume into a failure, so `success` is
    // still true.
    EXPECT_EQ(r["warning"], "This session cannot run: its working directory `/work/s1` no longer exists on machine "
                            "'m1'. Messages are still recorded, but no agent will answer until that directory is "
                            "restored (or a new session is spawned somewhere that exists). — 1 of this session's "
                            "resources did not restart: daemon handle unavailable: processes and mounts not "
                            "reachable");
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1/mail/.stopped"));
    // The archived flag is cleared to null, not set to false.
    EXPECT_TRUE(s.f.live->get("s1")->metadata["archived"].is_null());
    EXPECT_EQ(s.f.live->get("s1")->metadata["lifecycleState"], "idle");
}

// Stands for an open or an ended agent connection depending on `shut`, which is false unless a
// test sets it.
struct OpenFeeder : session::Feeder {
    bool shut = false;
    bool closed() const override { return shut; }
};

TEST(SessionLifecycle, StaleEnvironmentSessionsAreThoseWithALiveAgentOnAnOlderRevision) {
    LifecycleFixture s;
    s.touch("env.json", R"({"version": 1, "revision": 4, "machine": {}, "sessions": {}})");
    auto& t = s.f.m->tables;
    auto closed = std::make_shared<OpenFeeder>();
    closed->shut = true;
    for (const char* id : {"b", "a", "c", "d"}) t.feeders.put(id, std::make_shared<OpenFeeder>());
    t.feeders.put("e", closed);
    t.env_revisions.put("a", 3);
    t.env_revisions.put("b", 4);
    t.env_revisions.put("d", 9);
    t.env_revisions.put("e", 1);
    t.env_revisions.put("f", 1);  // no agent
    using Stale = std::vector<std::pair<std::string, uint64_t>>;
    // Against the store's revision 4: a started on 3 and is stale, b on 4 is current, and d on 9
    // is not older. c has no recorded revision, which counts as 0. e is left out because its
    // feeder is closed, and f because it has none. The result is in id order although b was added
    // first.
    EXPECT_EQ(env_stale_sessions(*s.f.m), (Stale{{"a", 3}, {"c", 0}}));
}

TEST(SessionAbort, NoAgentSettlesAndTheLatchIsReleasedOnce) {
    LifecycleFixture s;
    s.f.put_row("s1", Json::object());
    // Both parameters are of no use on purpose: the reason is only spaces, and `lock` is a string.
    // Only a real boolean true sets the latch, so "yes" stops the session without locking it.
    Json r = s.ok("s1", "abort", Json{{"reason", "   "}, {"lock", "yes"}});
    EXPECT_EQ(r, (Json{{"stopped", false}, {"settled", true}, {"via", "no-agent"}, {"stoppedLoop", false},
                       {"detail", "no agent process is running for this session; its turn state was settled to idle"}}));
    // The blank reason is replaced by a default in the marker file, while the table below keeps
    // the three spaces as they were sent.
    EXPECT_EQ(s.read("sessions/s1/mail/.stopped"), "stopped by the user");
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1/mail/.locked"));
    EXPECT_EQ(s.f.m->tables.user_stops.get("s1"), std::optional<std::string>("   "));
    EXPECT_EQ(s.ok("s1", "unlock"), (Json{{"ok", true}, {"released", false}, {"wasLocked", false}, {"reason", nullptr}}));
    // A stop not latched stays held after an unlock that released nothing.
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/s1/mail/.stopped"));

    (void)s.ok("s1", "abort", Json{{"lock", true}});
    // Aborting with no reason but a true `lock` writes the latch file, whose content is the
    // default reason. That text is what the latch reader and the unlock reply give back.
    EXPECT_EQ(s.read("sessions/s1/mail/.locked"), "The user pressed Stop.");
    EXPECT_EQ(session::emergency_latch_read(s.home.path() / "sessions/s1/mail"),
              std::optional<std::string>("The user pressed Stop."));
    EXPECT_EQ(s.f.live->get("s1")->metadata["locked"], true);
    // Here there is a latch to release, so unlock returns its reason and also lifts the stop: both
    // marker files and the user_stops entry go, where the earlier unlock left the stop in place.
    EXPECT_EQ(s.ok("s1", "unlock"), (Json{{"ok", true}, {"released", true}, {"wasLocked", true},
                                          {"reason", "The user pressed Stop."}}));
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1/mail/.locked"));
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1/mail/.stopped"));
    EXPECT_FALSE(s.f.m->tables.user_stops.has("s1"));
    // The metadata must follow the files: `locked` goes back to false and the reason becomes null.
    EXPECT_EQ(s.f.live->get("s1")->metadata["locked"], false);
    EXPECT_TRUE(s.f.live->get("s1")->metadata["lockedReason"].is_null());
}

TEST(SessionAbort, GraceVariablesFallBackToThreeSeconds) {
    // Zero, text that is not a number, zero between spaces and an empty value all give the default
    // of 3000 ms, so a bad setting cannot remove the grace period.
    for (const char* v : {"0", "text", " 0 ", ""}) {
        test::ScopedEnv a{"TARNKIT_ABORT_GRACE_MS", v};
        test::ScopedEnv b{"TARNKIT_ABORT_SIGNAL_GRACE_MS", v};
        EXPECT_EQ(abort_grace(), std::chrono::milliseconds(3000)) << v;
        EXPECT_EQ(abort_signal_grace(), std::chrono::milliseconds(3000)) << v;
    }
    // Surrounding spaces are ignored: " 500 " is read as 500 ms.
    test::ScopedEnv a{"TARNKIT_ABORT_GRACE_MS", " 500 "};
    EXPECT_EQ(abort_grace(), std::chrono::milliseconds(500));
    // 500 ms is written in milliseconds, while 3000 ms, a whole number of seconds, is shortened to
    // "3s".
    EXPECT_EQ(grace_text(std::chrono::milliseconds(500)), "500ms");
    EXPECT_EQ(grace_text(std::chrono::milliseconds(3000)), "3s");
}

}  // namespace
}  // namespace tarn::sessionrpc
