// The process layer over real processes: the snapshot, liveness (a zombie is dead), command
// lines and marker look-ups, and asking a group to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

using namespace std::chrono_literals;

Child start(std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.in = Stdio::null;
    o.new_process_group = true;
    auto c = spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ProcTable, SnapshotLivenessAndCommandLines) {
    auto snap = process_snapshot();
    ASSERT_TRUE(snap);
    auto self = std::find_if(snap->begin(), snap->end(), [](const ProcessPair& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, snap->end());
    EXPECT_EQ(self->ppid, ::getppid());

    Child c = start({"/bin/sh", "-c", "sleep 30", "proctable-marker-word", "two words"});
    EXPECT_TRUE(process_alive(c.pid));
    EXPECT_EQ(parent_pid(c.pid), ::getpid());
    // The child shows its own command line only once it has exec'd; until then it is a copy of us.
    const std::string want = "/bin/sh -c sleep 30 proctable-marker-word two words";
    EXPECT_TRUE(eventually([&] { return process_command_line(c.pid) == want; })) << process_command_line(c.pid).value_or("<none>");
    auto marked = marked_pids("proctable-marker-word");
    EXPECT_NE(std::find(marked.begin(), marked.end(), c.pid), marked.end());
    int32_t pids[] = {c.pid, 0};
    EXPECT_EQ(command_lines_by_pid(pids).size(), 1u);
    auto rows = process_table_with_age();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& r) { return r.pid == c.pid; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->pgid, c.pid);
    EXPECT_TRUE(row->age_secs.has_value());

    // Asked to stop, the group ends; until it is reaped it is a zombie, which is not alive.
    auto asked = pgroup_interrupt(c.pid);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, PgroupSignal::Signalled);
    EXPECT_TRUE(eventually([&] { return process_state(c.pid) == 'Z'; }));
    EXPECT_FALSE(process_alive(c.pid));
    EXPECT_EQ(pgroup_interrupt(c.pid).value_or(PgroupSignal::Killed), PgroupSignal::Gone);
    ASSERT_TRUE(wait(c));

    for (int64_t bad : {0, -1}) {
        EXPECT_FALSE(process_alive(bad));
        EXPECT_EQ(pgroup_interrupt(bad).value_or(PgroupSignal::Killed), PgroupSignal::Gone);
        EXPECT_TRUE(process_kill(bad));
    }
}

// The state is read after the command name's last ')', so a name that holds parentheses, blanks
// and a state letter of its own does not pass for the state.
TEST(ProcTable, StateAfterANameThatLooksLikeOne) {
    char was[17] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, was), 0);
    ASSERT_EQ(::prctl(PR_SET_NAME, "x) Z (y)\n Z"), 0);
    const std::optional<char> state = process_state(::getpid());
    ::prctl(PR_SET_NAME, was);
    EXPECT_EQ(state, 'R');
    EXPECT_TRUE(process_alive(::getpid()));
    EXPECT_FALSE(process_state(0));
    EXPECT_FALSE(process_state(int64_t(INT32_MAX) + 1));
}

// A pid and its start time name one process: not the same pid started at another time, and not a
// zombie or a reaped one.
TEST(ProcTable, IdentityNamesOneProcess) {
    Child c = start({"/bin/sh", "-c", "sleep 30"});
    auto id = process_identity(c.pid);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->pid, c.pid);
    EXPECT_TRUE(process_identity_alive(*id));
    EXPECT_EQ(process_identity(::getpid())->start_ticks, process_identity(::getpid())->start_ticks);
    EXPECT_FALSE(process_identity_alive(ProcessIdentity{c.pid, id->start_ticks + 1}));
    ASSERT_TRUE(kill(c, 0ms));
    EXPECT_FALSE(process_identity_alive(*id));
    EXPECT_EQ(process_identity(c.pid), std::nullopt);
    EXPECT_EQ(process_identity(0), std::nullopt);
}

TEST(ProcTable, PgroupsStopKillsWhatIgnoresTheInterrupt) {
    Child polite = start({"/bin/sh", "-c", "sleep 30"});
    Child stubborn = start({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"});
    // The trap is set before the interrupt arrives.
    ASSERT_TRUE(eventually([&] { return tarn::test::ignores_signal(stubborn.pid, SIGTERM); }));
    std::thread reaper([&] {
        (void)wait(polite);
        (void)wait(stubborn);
    });
    int32_t groups[] = {polite.pid, stubborn.pid};
    auto start_at = std::chrono::steady_clock::now();
    auto left = pgroups_stop(groups, 1s);
    EXPECT_TRUE(left.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start_at, 1s);
    reaper.join();
    ::kill(-stubborn.pid, SIGKILL);
}

// The members of the group that have not exited (zombies left out).
std::vector<int32_t> live_members(int32_t pgid) {
    std::vector<int32_t> out;
    for (const ProcessRow& r : process_table_with_age())
        if (r.pgid == pgid && process_alive(r.pid)) out.push_back(r.pid);
    return out;
}

TEST(ProcTable, PgroupsStopEndsAMemberThatOutlivesItsLeader) {
    // The leader ends on the interrupt; the member it started ignores it.
    Child c = start({"/bin/sh", "-c", "(trap '' TERM; exec sleep 30) & exec sleep 30"});
    // The member's trap is set before the interrupt arrives.
    ASSERT_TRUE(eventually([&] {
        const auto members = live_members(c.pid);
        return members.size() == 2 && std::ranges::any_of(members, [&](int32_t pid) {
                   return pid != c.pid && tarn::test::ignores_signal(pid, SIGTERM);
               });
    }));
    EXPECT_TRUE(pgroup_alive(c.pid));
    std::thread reaper([&] { (void)wait(c); });
    int32_t groups[] = {c.pid};
    auto left = pgroups_stop(groups, 1s);
    reaper.join();
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(live_members(c.pid).empty());
    EXPECT_FALSE(pgroup_alive(c.pid));
    EXPECT_EQ(pgroup_interrupt(c.pid).value_or(PgroupSignal::Killed), PgroupSignal::Gone);
    ::kill(-c.pid, SIGKILL);
}

}  // namespace
}  // namespace tarn::plat

namespace tarn::plat {
namespace {

// A detached descendant (a session of its own) that ignores the interrupt, under a leader that
// ignores it too: both are found, the one stop ends them all, and the result says so.
TEST(ProcTable, StopWithGraceEndsDeafProcessesAndDetachedDescendants) {
    Child c = start({"/bin/sh", "-c", "trap '' TERM; setsid sh -c \"trap '' TERM; exec sleep 30\" & wait"});
    std::vector<int32_t> kids;
    ASSERT_TRUE(eventually([&] {
        kids = process_descendants(c.pid);
        return kids.size() == 1 && process_command_line(kids[0]).value_or("").starts_with("sleep");
    }));
    EXPECT_NE(::getpgid(kids[0]), c.pid);
    EXPECT_TRUE(process_descendants(0).empty());
    // The traps are set before the interrupt arrives.
    ASSERT_TRUE(eventually([&] {
        return tarn::test::ignores_signal(c.pid, SIGTERM) && tarn::test::ignores_signal(kids[0], SIGTERM);
    }));
    std::thread reaper([&] { (void)wait(c); });
    std::vector<int64_t> list(kids.begin(), kids.end());
    list.push_back(c.pid);
    // Ids that must never be signalled ride along and change nothing.
    list.insert(list.end(), {0, 1, -5, int64_t(::getpid())});
    const bool gone = tarn::test::run(pids_stop_with_grace(list, StopTimings{300ms, 2s}));
    reaper.join();
    EXPECT_TRUE(gone);
    EXPECT_FALSE(process_alive(kids[0]));
    EXPECT_FALSE(process_alive(c.pid));
}

TEST(ProcTable, StopWithGraceAnswersAtOnceForWhatIsAlreadyGone) {
    EXPECT_TRUE(tarn::test::run(pids_stop_with_grace({}, StopTimings{100ms, 100ms})));
    Child c = start({"/bin/true"});
    (void)wait(c);
    EXPECT_TRUE(tarn::test::run(pids_stop_with_grace({c.pid}, StopTimings{100ms, 100ms})));
}

}  // namespace
}  // namespace tarn::plat
