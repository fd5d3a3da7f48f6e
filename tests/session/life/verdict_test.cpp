// The activity verdict with real processes, the liveness test of a pid, and the activity entry a
// lifecycle write refreshes.
#include <csignal>
#include <fstream>

#include "base/clock.hpp"
#include "platform/process.hpp"
#include "session/activity.hpp"
#include "session/session_fixture.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {
namespace {

using namespace testing;

// A process table that runs something for the listed sessions.
struct FakeProcesses : ProcessTable {
    std::vector<std::string> sessions;
    bool running_for_session(std::string_view id) const override {
        // A linear search over the list: an empty list, which is the default, means that no
        // session has a process running.
        return std::find(sessions.begin(), sessions.end(), id) != sessions.end();
    }
};

struct FakeTerminals : TerminalRegistry {
    std::vector<std::string> live;
    bool live_terminal_for(std::string_view id) const override {
        return std::find(live.begin(), live.end(), id) != live.end();
    }
};

// A failed spawn becomes an exception, so a test that cannot start its helper ends there instead
// of going on without a child. The caller keeps the child and ends it itself, with plat::wait or
// plat::kill.
plat::Child start(std::vector<std::string> argv) {
    auto c = plat::spawn({.argv = std::move(argv), .in = plat::Stdio::null});
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
}

// Reads the one-letter process state from /proc, so it works on Linux only. The command name
// before it stands in parentheses and may hold spaces or a ')' of its own, hence the search for
// the last ')'. In "42 (a) b) S 1" the letter two places after the last ')' is 'S'.
char proc_state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    // '?' covers a file that could not be read, where the text is empty, and one cut short after
    // the name. It equals no real state, so a caller waiting for 'Z' just keeps polling.
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Removes the test's activity entries, which outlive a test otherwise.
struct ActivityScope {
    std::vector<std::string> ids;
    // A destructor also runs when an ASSERT leaves the test early, so a failed test does not hand
    // its entries to the next one.
    ~ActivityScope() {
        for (auto& id : ids) activity_remove(id);
    }
};

TEST(Verdict, PidLiveness) {
    EXPECT_TRUE(pid_alive(1));
    EXPECT_TRUE(pid_alive(getpid()));
    // Zero and negative numbers name no single process: kill(2) takes 0 as the caller's own group
    // and -1 as every process it may signal. They have to be turned down as pids.
    EXPECT_FALSE(pid_alive(0));
    EXPECT_FALSE(pid_alive(-1));
    // Two to the power of 40 does not fit a 32-bit pid_t. Cut down to 32 bits it would become 0,
    // so the range has to be checked on the wide value.
    EXPECT_FALSE(pid_alive(int64_t(1) << 40));

    // An exited child that nobody has reaped yet is a zombie: gone.
    auto child = start({"true"});
    // The child exits in its own time, so the state is polled. The assertion after it makes sure
    // the next check really meets a zombie and not a process that is still running.
    tarn::test::wait_until([&] { return proc_state_of(child.pid) == 'Z'; });
    ASSERT_EQ(proc_state_of(child.pid), 'Z');
    EXPECT_FALSE(pid_alive(child.pid));
    // Waiting reaps the child and frees its pid. The answer has to be the same false before and
    // after.
    ASSERT_TRUE(plat::wait(child));
    EXPECT_FALSE(pid_alive(child.pid));
}

TEST(Verdict, Rules) {
    auto live = std::make_shared<LiveSessions>();
    auto m = session_manager_new("http://h", "ws1", Credentials{.server = "http://h", .token = "t"}, live, "m1", "h");
    auto procs = std::make_shared<FakeProcesses>();
    auto terms = std::make_shared<FakeTerminals>();
    ActivityScope scope{{"v-tracked", "v-nopid", "v-mid", "v-untracked", "v-term", "v-dead"}};

    // The sleeper has to stay alive through all the verdicts below, while `dead` is already waited
    // for, so its pid belongs to a process that has ended.
    auto sleeper = start({"sleep", "30"});
    auto dead = start({"true"});
    ASSERT_TRUE(plat::wait(dead));

    // One id for each situation: v-tracked has an entry and a live pid, v-nopid an entry without a
    // pid, v-mid an entry inside a turn, v-untracked a pid without an entry, v-dead an entry with
    // a reaped pid. v-term gets neither.
    activity_upsert("v-tracked", m, false, now_ms());
    agent_pid_set(m->tables, "v-tracked", uint32_t(sleeper.pid));
    activity_upsert("v-nopid", m, false, now_ms());
    activity_upsert("v-mid", m, false, now_ms());
    activity_set_mid_turn("v-mid", true, now_ms());
    agent_pid_set(m->tables, "v-untracked", uint32_t(sleeper.pid));
    activity_upsert("v-dead", m, false, now_ms());
    agent_pid_set(m->tables, "v-dead", uint32_t(dead.pid));

    auto verdict = [&](const char* id, Tri lifecycle) { return session_activity_verdict(*m, id, lifecycle); };

    auto r = verdict("v-tracked", Tri::no);
    // In the reports compared here the second field tells whether the session has an entry, the
    // sixth whether its recorded pid is alive, and the last repeats the lifecycle passed in.
    EXPECT_EQ(r, (ActivityReport{Verdict::idle, true, false, false, Tri::no, Tri::yes, Tri::no}));
    // Entry and pid stay the same and only the lifecycle answer changes: no gives idle, unknown
    // gives unknown, yes gives working.
    EXPECT_EQ(verdict("v-tracked", Tri::unknown).verdict, Verdict::unknown);
    EXPECT_EQ(verdict("v-tracked", Tri::yes).verdict, Verdict::working);
    EXPECT_EQ(verdict("v-dead", Tri::no), (ActivityReport{Verdict::idle, true, false, false, Tri::no, Tri::no, Tri::no}));
    // With an entry but no recorded pid nothing vouches for the agent, so a lifecycle of no is not
    // enough for idle.
    EXPECT_EQ(verdict("v-nopid", Tri::no),
              (ActivityReport{Verdict::unknown, true, false, false, Tri::unknown, Tri::unknown, Tri::no}));
    // An open turn outweighs a lifecycle that says no.
    EXPECT_EQ(verdict("v-mid", Tri::no).verdict, Verdict::working);
    // Untracked with a live, recorded agent: idle (the pid is reported, not judged).
    EXPECT_EQ(verdict("v-untracked", Tri::yes),
              (ActivityReport{Verdict::idle, false, false, false, Tri::unknown, Tri::yes, Tri::yes}));

    // The daemon's tables report nothing until their owners provide them.
    procs->sessions = {"v-untracked", "v-nopid"};
    terms->live = {"v-term"};
    EXPECT_FALSE(verdict("v-term", Tri::unknown).liveWork);
    session_manager_set_work_sources(*m, procs, terms);
    // Running work overrides the earlier results: v-untracked was idle even with a lifecycle of
    // yes, and v-nopid was unknown.
    EXPECT_EQ(verdict("v-untracked", Tri::no).verdict, Verdict::working);
    EXPECT_EQ(verdict("v-nopid", Tri::no).verdict, Verdict::working);
    r = verdict("v-term", Tri::no);
    EXPECT_TRUE(r.liveWork);
    EXPECT_EQ(r.verdict, Verdict::working);
    // A registry that has gone counts as no terminals.
    terms.reset();
    // The fake still listed v-term when the test dropped its pointer. The verdict can only fall
    // back to idle because the manager does not keep the registry alive itself.
    EXPECT_EQ(verdict("v-term", Tri::no).verdict, Verdict::idle);

    ASSERT_TRUE(plat::kill(sleeper, 0ms));
}

TEST(Verdict, LifecycleWritesFollowTheActivityEntry) {
    ManagerFixture f;
    ActivityScope scope{{"busy", "codex", "claude", "held"}};
    for (auto id : {"busy", "codex", "claude", "held"}) f.put_row(id, Json::object());
    auto sleeper = start({"sleep", "30"});

    // A resident agent published as running: an idle write clears it and stamps idle-since.
    activity_upsert("busy", f.m, true, 1);
    agent_pid_set(f.m->tables, "busy", uint32_t(sleeper.pid));
    ::testing::internal::CaptureStderr();
    // The entry was made with time 1, so an idle-since at or after this clock reading can only
    // come from the write below.
    uint64_t before = now_ms();
    run(session_doc_write_state(f.m, "busy", *json_parse(R"({"lifecycleState":"idle"})"), "t"));
    // The sleeper, recorded as the agent's pid, is still alive here. A resident agent alone is no
    // work, so the idle write goes through without the warning tested further down.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(activity_running("busy"), false);
    EXPECT_GE(activity_idle_since("busy").value_or(0), before);
    run(session_doc_write_state(f.m, "busy", *json_parse(R"({"lifecycleState":"running"})"), "t"));
    EXPECT_EQ(activity_running("busy"), true);

    // Only a Codex session gets an entry made by a write.
    f.m->tables.codex_drivers.put("codex", std::make_shared<CodexDriver>());
    run(session_doc_write_state(f.m, "codex", *json_parse(R"({"lifecycleState":"running"})"), "t"));
    run(session_doc_write_state(f.m, "claude", *json_parse(R"({"lifecycleState":"running"})"), "t"));
    EXPECT_EQ(activity_running("codex"), true);
    EXPECT_FALSE(activity_has("claude"));

    // Settling to idle while a process of the session still runs is not reported as idle.
    auto procs = std::make_shared<FakeProcesses>();
    procs->sessions = {"held"};
    // Only the process table is given and the terminals stay empty, so the listed process is what
    // holds back the idle report.
    session_manager_set_work_sources(*f.m, procs, {});
    ::testing::internal::CaptureStderr();
    run(session_doc_write_state(f.m, "held", *json_parse(R"({"lifecycleState":"idle"})"), "t"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tarnkit:activity] held: the Doc settled to idle but the session is working — NOT reporting idle; the "
              "60s sweep re-asks and reports the edge then\n");

    ASSERT_TRUE(plat::kill(sleeper, 0ms));
}

TEST(Activity, TableOperations) {
    ActivityScope scope{{"a1", "a2"}};
    EXPECT_FALSE(activity_mid_turn("a1"));
    activity_set_mid_turn("a1", true, 5);  // no entry: nothing happens
    EXPECT_FALSE(activity_has("a1"));

    activity_upsert("a1", {}, true, 10);
    activity_set_mid_turn("a1", true, 20);
    EXPECT_TRUE(activity_mid_turn("a1"));
    // Entering a turn at 20 leaves the stamp at 10. Leaving it at 40 moves the stamp to 40, as
    // checked below.
    EXPECT_EQ(activity_idle_since("a1"), 10u);
    activity_upsert("a1", {}, false, 30);  // mid-turn is left as it is
    EXPECT_TRUE(activity_mid_turn("a1"));
    activity_set_mid_turn("a1", false, 40);
    EXPECT_EQ(activity_idle_since("a1"), 40u);
    // Unlike an upsert, a refresh does not create a missing entry; it returns false.
    EXPECT_FALSE(activity_refresh("a2", {}, true, 1));
    EXPECT_FALSE(activity_has("a2"));

    auto rows = activity_snapshot();
    // The table is shared by the whole test process, so the row is looked up by id and not by
    // position.
    auto it = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.session_id == "a1"; });
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->idle_since, 40u);
    EXPECT_FALSE(it->running);
    EXPECT_FALSE(it->mid_turn);
    activity_remove("a1");
    EXPECT_FALSE(activity_has("a1"));
    EXPECT_TRUE(session_live_unarchived(nullptr, "a2") == false);
}

}  // namespace
}  // namespace tarn::session
