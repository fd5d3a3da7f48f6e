// Ownership stamps read back and the reap of one owner's groups, over real process groups: what
// counts as a stamp, which stamps a reap takes, and what it does with gone, live and stubborn groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "foundation/host/procowner.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(ProcOwner, OnlyWellFormedStampsAreReadInGroupOrder) {
    TempDir home;
    ASSERT_TRUE(owner_stamp_write(home.path(), {"s-b", 900, 5, "session", "s-b"}));
    ASSERT_TRUE(owner_stamp_write(home.path(), {"s-a", 700, 9, "output", "-12"}));
    ASSERT_TRUE(owner_stamp_write(home.path(), {"s-a", 700, 3, "worktree", "/w"}));
    const auto dir = procowner_dir(home.path());
    const std::pair<const char*, const char*> ignored[] = {
        {"1.1.json", R"({"owner":"x","pgid":1,"created_ms":1,"witness_kind":"session","witness_subject":"x"})"},
        {"0.1.json", R"({"owner":"x","pgid":0,"created_ms":1,"witness_kind":"session","witness_subject":"x"})"},
        {"s.1.json", R"({"owner":"x","pgid":"55","created_ms":1,"witness_kind":"session","witness_subject":"x"})"},
        {"n.1.json", R"({"owner":"x","pgid":55,"created_ms":-1,"witness_kind":"session"})"},
        {"k.1.json", R"({"owner":"x","pgid":55,"created_ms":1,"witness_kind":"elsewhere"})"},
        {"o.1.json", R"({"owner":"x","pgid":55,"created_ms":1,"witness_kind":"output","witness_subject":"fd"})"},
        {"m.1.json", R"({"owner":7,"pgid":55,"created_ms":1,"witness_kind":"session"})"},
        {"j.1.json", "not json"},
        {"a.1.json", "[1]"},
    };
    for (auto [name, text] : ignored) test::write_file(dir / name, text);
    auto got = procowner_records_load(home.path());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::tuple(got[0].stamp.pgid, got[0].stamp.created_ms), std::tuple(700, 3u));
    EXPECT_EQ(std::tuple(got[1].stamp.pgid, got[1].stamp.created_ms), std::tuple(700, 9u));
    EXPECT_EQ(got[2].stamp.owner, "s-b");
    EXPECT_EQ(got[0].path, dir / "700.3.json");
    EXPECT_TRUE(procowner_records_load(home / "nowhere").empty());
}

plat::Child group_with_stubborn_member() {
    plat::SpawnOptions o;
    // The leader ends on SIGTERM; the member it started ignores it.
    o.argv = {"/bin/sh", "-c", "(trap '' TERM; exec sleep 30) & exec sleep 30"};
    o.in = plat::Stdio::null;
    o.new_process_group = true;
    auto c = plat::spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
}

size_t live_members(int32_t pgid) {
    size_t n = 0;
    for (const auto& r : plat::process_table_with_age())
        if (r.pgid == pgid && plat::process_alive(r.pid)) ++n;
    return n;
}

// The stubborn member of the group has set its trap: an interrupt now is one it ignores.
bool member_ignores_interrupt(int32_t pgid) {
    for (const auto& r : plat::process_table_with_age())
        if (r.pgid == pgid && r.pid != pgid && test::ignores_signal(r.pid, SIGTERM)) return true;
    return false;
}

TEST(ProcOwner, ReapStopsTheOwnersGroupsUpToTheCutOffAndDropsTheirStamps) {
    TempDir home;
    plat::Child old_agent = group_with_stubborn_member();
    plat::Child newer_agent = group_with_stubborn_member();
    plat::Child other_owner = group_with_stubborn_member();
    // The traps are set before anything is signalled.
    for (const plat::Child* c : {&old_agent, &newer_agent, &other_owner})
        ASSERT_TRUE(test::wait_until([&] { return live_members(c->pid) == 2 && member_ignores_interrupt(c->pid); }));
    // Stamps carry real times: a leader that started long after its stamp is another tree.
    const uint64_t t = now_ms();
    const int32_t gone_pgid = 9'999'991;  // above any pid this system hands out
    ASSERT_TRUE(owner_stamp_write(home.path(), {"s1", gone_pgid, t - 100, "session", "s1"}));
    ASSERT_TRUE(owner_stamp_write(home.path(), {"s1", old_agent.pid, t, "session", "s1"}));
    ASSERT_TRUE(owner_stamp_write(home.path(), {"s1", newer_agent.pid, t + 1, "session", "s1"}));
    ASSERT_TRUE(owner_stamp_write(home.path(), {"s2", other_owner.pid, t - 100, "session", "s2"}));

    std::thread reaper([&] { (void)plat::wait(old_agent); });
    testing::internal::CaptureStderr();
    auto out = reap_owner_now(home.path(), "s1", "exit", t);
    std::string err = testing::internal::GetCapturedStderr();
    reaper.join();

    // In group order: the live group's id is below the gone one's.
    ASSERT_EQ(out.size(), 2u) << err;
    EXPECT_EQ(out[0].kind, ReapKind::reaped);
    EXPECT_EQ(out[1].kind, ReapKind::vanished);
    EXPECT_TRUE(out[0].line.starts_with(fmt::format("reaped owner=s1 pgid={} pids=[{}, ", old_agent.pid,
                                                    old_agent.pid)))
        << out[0].line;
    EXPECT_EQ(out[1].line, fmt::format("vanished owner=s1 pgid={}: no live member, record dropped", gone_pgid));
    EXPECT_NE(err.find("[tarnkit:procowner] exit: " + out[0].line + "\n"), std::string::npos) << err;
    // The stubborn member went with its group; the later stamp and the other owner were not touched.
    EXPECT_EQ(live_members(old_agent.pid), 0u);
    EXPECT_EQ(live_members(newer_agent.pid), 2u);
    EXPECT_EQ(live_members(other_owner.pid), 2u);
    auto left = procowner_records_load(home.path());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].stamp.pgid, std::min(newer_agent.pid, other_owner.pid));

    for (plat::Child* c : {&newer_agent, &other_owner}) {
        ::kill(-c->pid, SIGKILL);
        (void)plat::wait(*c);
    }
}

// The stamp is written just before its agent starts. A group whose leader started later than that
// (beyond the few seconds a start and an age read in whole seconds account for) took the id after
// the stamped tree had gone: it is never signalled, and the stamp goes.
TEST(ProcOwner, AGroupWhoseLeaderStartedAfterItsStampIsNeverSignalled) {
    struct Case {
        uint64_t stamp_before_leader_ms;
        bool signalled;
    };
    const Case cases[] = {
        {0, true},           // written as its agent started
        {2'000, true},       // within the start's delay and the age's whole seconds
        {8'000, false},      // the id came back a few seconds on
        {3'600'000, false},  // an hour on
    };
    TempDir home;
    std::vector<plat::Child> groups;
    for (const Case& c : cases) {
        const uint64_t started = now_ms();
        plat::SpawnOptions o;
        o.argv = {"sleep", "30"};
        o.in = plat::Stdio::null;
        o.new_process_group = true;
        auto child = plat::spawn(o);
        ASSERT_TRUE(child) << child.error().message;
        ASSERT_TRUE(owner_stamp_write(home.path(), {"s1", child->pid, started - c.stamp_before_leader_ms, "session", "s1"}));
        groups.push_back(std::move(*child));
    }
    std::thread reaper([&] {
        for (size_t i = 0; i < groups.size(); ++i)
            if (cases[i].signalled) (void)plat::wait(groups[i]);
    });
    testing::internal::CaptureStderr();
    auto out = reap_owner_now(home.path(), "s1", "start");
    std::string err = testing::internal::GetCapturedStderr();
    reaper.join();

    ASSERT_EQ(out.size(), std::size(cases)) << err;
    EXPECT_TRUE(procowner_records_load(home.path()).empty());
    for (size_t i = 0; i < groups.size(); ++i) {
        const int32_t pgid = groups[i].pid;
        auto line = std::find_if(out.begin(), out.end(), [&](const ReapOutcome& o) {
            return o.line.find(fmt::format(" pgid={}:", pgid)) != std::string::npos ||
                   o.line.find(fmt::format(" pgid={} ", pgid)) != std::string::npos;
        });
        ASSERT_NE(line, out.end()) << err;
        if (cases[i].signalled) {
            EXPECT_EQ(line->kind, ReapKind::reaped) << line->line;
            EXPECT_EQ(live_members(pgid), 0u) << i;
        } else {
            EXPECT_EQ(line->kind, ReapKind::vanished) << line->line;
            EXPECT_TRUE(line->line.starts_with(fmt::format("vanished owner=s1 pgid={0}: process group {0} is not the "
                                                           "tree that was stamped: its leader started ",
                                                           pgid)))
                << line->line;
            EXPECT_EQ(live_members(pgid), 1u) << i;
        }
    }
    for (plat::Child& c : groups) {
        ::kill(-c.pid, SIGKILL);
        (void)plat::wait(c);
    }
}

}  // namespace
}  // namespace tarn
