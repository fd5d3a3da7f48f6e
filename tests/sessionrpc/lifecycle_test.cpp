// Lifecycle and stop methods against a real state folder and the documents stand-in: a delete that
// forgets a session (its row, tables, mailbox, registry row) and refuses ids that would name another
// session's folders; the scratch folder's refusals; the keep policy; a stop with no agent, the
// emergency latch and its release.
#include <fstream>

#include <gtest/gtest.h>

#include "session/life/holds.hpp"
#include "session/session_fixture.hpp"
#include "sessionrpc/abort.hpp"
#include "sessionrpc/dispatch.hpp"
#include "sessionrpc/lifecycle.hpp"

namespace tarn::sessionrpc {
namespace {

namespace fs = std::filesystem;
using session::testing::ManagerFixture;

struct LifecycleFixture {
    test::TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    ManagerFixture f;

    Json ok(const std::string& sid, const std::string& method, Json params = Json::object()) {
        auto r = test::run(session_rpc_dispatch(f.m, sid, method, std::move(params), session::CallerIdentity{}));
        if (!r) throw std::runtime_error(method + ": " + r.error().message);
        return *r;
    }
    fs::path touch(const fs::path& rel, const std::string& text = "x") {
        const fs::path p = home.path() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p;
    }
    std::string read(const fs::path& rel) {
        std::ifstream in(home.path() / rel);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(SessionLifecycle, DeleteForgetsTheSessionAndASecondDeleteFindsNothing) {
    LifecycleFixture s;
    s.f.put_row("s1", Json::object());
    s.f.put_row("s2", Json::object());
    s.touch("sessions/s1/mail/active/2026-01-01T0000Z-a.md");
    s.touch("sessions/s1/mail/active/2026-01-01T0000Z-b.md");
    s.touch("sessions/s1/mail/active/.tmp-c");
    fs::create_directories(s.home.path() / "sessions/s1/mail/active/folder");
    s.touch("sessions/s1/unsent-chat.jsonl");
    s.touch("sandboxes/s1/work");
    s.touch("sessions/s2/mail/active/keep.md");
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
        std::lock_guard lk(m.tables.send_idem.mu);
        m.tables.send_idem.entries["s1/k"] = {};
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

    EXPECT_EQ(s.ok("s1", "deleteSession"), (Json{{"deleted", false}}));
}

TEST(SessionLifecycle, DeleteRefusesIdsThatNameAnotherFolder) {
    LifecycleFixture s;
    s.touch("sessions/a/b/mail/active/l.md");
    s.touch("sandboxes/a/b/f");
    s.touch("sessions/a_b/unsent-chat.jsonl");
    s.touch("sessions/_/mail/active/l.md");
    for (const char* id : {"a/b", "..", "a\\b"}) {
        EXPECT_EQ(s.ok(id, "deleteSession"), (Json{{"deleted", false}})) << id;
        auto refused = session_mailbox_remove(s.home.path(), id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().message,
                  fmt::format("refusing to remove a mailbox directory for `{}` — that is not a session id, and the "
                              "path it builds may be another session's mailbox",
                              id));
    }
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/a/b/mail/active/l.md"));
    EXPECT_TRUE(fs::exists(s.home.path() / "sandboxes/a/b/f"));
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/a_b/unsent-chat.jsonl"));
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/_/mail/active/l.md"));
}

TEST(SessionLifecycle, ScratchRemovalRefusesWhatIsNotOneSessionsFolder) {
    LifecycleFixture s;
    s.touch("sandboxes/s1/f");
    s.touch("sandboxes/.hidden/f");
    for (std::string_view id : {std::string_view(""), std::string_view(".hidden"), std::string_view("a/b"),
                                std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
        auto r = sandbox_scratch_remove(s.home.path(), id);
        ASSERT_FALSE(r) << id;
        EXPECT_TRUE(r.error().message.starts_with("refusing to remove a sandbox scratch directory for `")) << id;
    }
    EXPECT_TRUE(fs::exists(s.home.path() / "sandboxes/.hidden/f"));
    EXPECT_EQ(sandbox_scratch_remove(s.home.path(), "s1").value_or(false), true);
    EXPECT_FALSE(fs::exists(s.home.path() / "sandboxes/s1"));
    EXPECT_EQ(sandbox_scratch_remove(s.home.path(), "s1").value_or(true), false);
}

TEST(SessionLifecycle, KeepTouchesNothingAndUnknownSessionsAreReportedAsSuch) {
    LifecycleFixture s;
    const Json empty = Json::array();
    for (auto [policy, name] : {std::pair{ReleasePolicy::keep, "keep"}, std::pair{ReleasePolicy::archive, "archive"},
                                std::pair{ReleasePolicy::remove, "delete"}, std::pair{ReleasePolicy::resume, "resume"}})
        EXPECT_EQ(test::run(release_session_resources(s.f.m, "s1", policy)),
                  (Json{{"policy", name}, {"terminals", empty}, {"processes", empty}, {"mounts", empty},
                        {"failures", empty}}));
    EXPECT_EQ(s.ok("zz", "restart-claude"), (Json{{"success", false}, {"message", "session zz not found"}}));
    EXPECT_EQ(s.ok("zz", "restartSession"), (Json{{"success", false}, {"message", "session zz not found"}}));
    EXPECT_EQ(s.ok("zz", "resumeSession"), (Json{{"success", false}, {"message", "session zz not found"}}));
}

TEST(SessionLifecycle, ResumeWarnsOfAMissingDirectoryAndClearsTheStop) {
    LifecycleFixture s;
    s.f.put_row("s1", Json{{"archived", true}});
    s.touch("sessions/s1/mail/.stopped", "this session was archived");
    Json r = s.ok("s1", "resumeSession");
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["sessionId"], "s1");
    EXPECT_EQ(r["restored"]["policy"], "resume");
    EXPECT_EQ(r["warning"], "This session cannot run: its working directory `/work/s1` no longer exists on machine "
                            "'m1'. Messages are still recorded, but no agent will answer until that directory is "
                            "restored (or a new session is spawned somewhere that exists).");
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1/mail/.stopped"));
    EXPECT_TRUE(s.f.live->get("s1")->metadata["archived"].is_null());
    EXPECT_EQ(s.f.live->get("s1")->metadata["lifecycleState"], "idle");
}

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
    EXPECT_EQ(env_stale_sessions(*s.f.m), (Stale{{"a", 3}, {"c", 0}}));
}

TEST(SessionAbort, NoAgentSettlesAndTheLatchIsReleasedOnce) {
    LifecycleFixture s;
    s.f.put_row("s1", Json::object());
    Json r = s.ok("s1", "abort", Json{{"reason", "   "}, {"lock", "yes"}});
    EXPECT_EQ(r, (Json{{"stopped", false}, {"settled", true}, {"via", "no-agent"}, {"stoppedLoop", false},
                       {"detail", "no agent process is running for this session; its turn state was settled to idle"}}));
    EXPECT_EQ(s.read("sessions/s1/mail/.stopped"), "stopped by the user");
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1/mail/.locked"));
    EXPECT_EQ(s.f.m->tables.user_stops.get("s1"), std::optional<std::string>("   "));
    EXPECT_EQ(s.ok("s1", "unlock"), (Json{{"ok", true}, {"released", false}, {"wasLocked", false}, {"reason", nullptr}}));
    // A stop not latched stays held after an unlock that released nothing.
    EXPECT_TRUE(fs::exists(s.home.path() / "sessions/s1/mail/.stopped"));

    (void)s.ok("s1", "abort", Json{{"lock", true}});
    EXPECT_EQ(s.read("sessions/s1/mail/.locked"), "The user pressed Stop.");
    EXPECT_EQ(session::emergency_latch_read(s.home.path() / "sessions/s1/mail"),
              std::optional<std::string>("The user pressed Stop."));
    EXPECT_EQ(s.f.live->get("s1")->metadata["locked"], true);
    EXPECT_EQ(s.ok("s1", "unlock"), (Json{{"ok", true}, {"released", true}, {"wasLocked", true},
                                          {"reason", "The user pressed Stop."}}));
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1/mail/.locked"));
    EXPECT_FALSE(fs::exists(s.home.path() / "sessions/s1/mail/.stopped"));
    EXPECT_FALSE(s.f.m->tables.user_stops.has("s1"));
    EXPECT_EQ(s.f.live->get("s1")->metadata["locked"], false);
    EXPECT_TRUE(s.f.live->get("s1")->metadata["lockedReason"].is_null());
}

TEST(SessionAbort, GraceVariablesFallBackToThreeSeconds) {
    for (const char* v : {"0", "text", " 0 ", ""}) {
        test::ScopedEnv a{"TARNKIT_ABORT_GRACE_MS", v};
        test::ScopedEnv b{"TARNKIT_ABORT_SIGNAL_GRACE_MS", v};
        EXPECT_EQ(abort_grace(), std::chrono::milliseconds(3000)) << v;
        EXPECT_EQ(abort_signal_grace(), std::chrono::milliseconds(3000)) << v;
    }
    test::ScopedEnv a{"TARNKIT_ABORT_GRACE_MS", " 500 "};
    EXPECT_EQ(abort_grace(), std::chrono::milliseconds(500));
    EXPECT_EQ(grace_text(std::chrono::milliseconds(500)), "500ms");
    EXPECT_EQ(grace_text(std::chrono::milliseconds(3000)), "3s");
}

}  // namespace
}  // namespace tarn::sessionrpc
