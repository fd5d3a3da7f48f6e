// The choice of agents to evict, the limits it runs under, the hold marker and its escalation,
// the stop mark of an eviction, and the activity verdict's decision table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "session/life/hibernate.hpp"
#include "session/life/verdict.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

namespace fs = std::filesystem;

// Each text falls back on its own: a cap of "-1" gives the default 12 while the idle text "2"
// beside it still gives 2'000 ms. Zero is a value and not a failed parse, so "0" as the cap means
// unlimited, and the config line says disabled when both are 0.
TEST(HibernateLimits, TextsParseOrFallBack) {
    struct Case {
        std::optional<std::string> cap, idle;
        uint64_t want_cap, want_idle_ms;
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 12, 900'000,
         "[tarnkit:hibernate] at most 12 resident agent(s); evicting after 900s idle"},
        {"0", std::nullopt, 0, 900'000, "[tarnkit:hibernate] at most unlimited resident agent(s); evicting after 900s idle"},
        {"3", "soon", 3, 900'000, "[tarnkit:hibernate] at most 3 resident agent(s); evicting after 900s idle"},
        {"12", " 60 \t", 12, 60'000, "[tarnkit:hibernate] at most 12 resident agent(s); evicting after 60s idle"},
        {"-1", "2", 12, 2'000, "[tarnkit:hibernate] at most 12 resident agent(s); evicting after 2s idle"},
        {"0", "0", 0, 0,
         "[tarnkit:hibernate] disabled (TARNKIT_MAX_ACTIVE_SESSIONS=0 and TARNKIT_SESSION_IDLE_HIBERNATE_SEC=0) — "
         "agents stay resident"},
    };
    for (const auto& c : cases) {
        auto l = hibernate_limits_parse(c.cap, c.idle);
        EXPECT_EQ(l.cap, c.want_cap) << c.line;
        EXPECT_EQ(l.idle_ms, c.want_idle_ms) << c.line;
        EXPECT_EQ(hibernate_config_text(l), c.line);
    }
    // The text is the largest uint64_t, in seconds. Times 1000 it no longer fits, so the result
    // has to stop at UINT64_MAX and not wrap.
    EXPECT_EQ(hibernate_limits_parse(std::nullopt, "18446744073709551615").idle_ms, UINT64_MAX);
}

TEST(HibernateSelect, IdleRuleIsInclusiveAndSkipsBusyAgents) {
    const uint64_t now = 1'000'000;
    std::vector<EvictionCandidate> c = {
        {"exact", now - 60'000, true},
        {"short", now - 59'999, true},
        {"busy", now - 600'000, false},
        {"future", now + 5, true},
    };
    // "exact" has been idle for just the limit and goes, "short" misses it by 1 ms, and "busy" is
    // long past it but not eligible. The time of "future" lies 5 ms after now, where a plain
    // unsigned now - last would wrap to a huge idle time and evict it. The last argument, a cap of
    // 0, leaves the cap rule off.
    EXPECT_EQ(hibernate_select(c, now, 60'000, 0).ids, std::vector<std::string>{"exact"});
    // No idle limit: nothing by the idle rule.
    EXPECT_TRUE(hibernate_select(c, now, 0, 0).ids.empty());
}

TEST(HibernateSelect, CapTakesTheLongestIdleEligibleAndReportsWhenShort) {
    const uint64_t now = 1'000'000;
    std::vector<EvictionCandidate> five = {
        {"e", 500, true}, {"b", 100, true}, {"d", 400, true}, {"a", 100, true}, {"c", 300, true},
    };
    // Five agents under a cap of 3 means two must go. The input is out of order, so the result
    // shows the sort by time and then by id: "a" and "b" both have 100.
    auto all = hibernate_select(five, now, 0, 3);
    EXPECT_EQ(all.ids, (std::vector<std::string>{"a", "b"}));  // equal times by id
    EXPECT_FALSE(all.short_of_cap);

    // The excess is still counted over all five agents, eligible or not: two should go, but only
    // "d" can, so the pair below is 2 and 1.
    for (auto& c : five) c.eligible = c.session_id == "d";
    auto one = hibernate_select(five, now, 0, 3);
    EXPECT_EQ(one.ids, std::vector<std::string>{"d"});
    ASSERT_TRUE(one.short_of_cap);
    EXPECT_EQ(*one.short_of_cap, std::make_pair(uint64_t(2), uint64_t(1)));

    // Those the idle rule took no longer count against the cap.
    std::vector<EvictionCandidate> mixed = {{"old", 0, true}, {"x", 900'000, true}, {"y", 950'000, true}};
    // "old" has been idle for 1'000'000 ms and goes by the idle rule. That leaves two against a
    // cap of 1, so one more goes, "x" with the older time. If "old" still counted, the excess
    // would be 2 and "y" would go too.
    EXPECT_EQ(hibernate_select(mixed, now, 500'000, 1).ids, (std::vector<std::string>{"old", "x"}));
}

TEST(ParkedMail, LevelsDoubleFromFiveMinutes) {
    // Level n starts at 300'000 * 2^(n-1) ms, the bound included: 5, 10, 20 and 40 minutes. The 12
    // and 19 minute cases stay at 2, which a fixed step of five minutes would not give.
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 0}, {299'999, 0}, {300'000, 1}, {599'999, 1}, {600'000, 2}, {12 * 60'000, 2},
        {19 * 60'000, 2}, {20 * 60'000, 3}, {40 * 60'000, 4},
    };
    for (auto [held, level] : cases) EXPECT_EQ(parked_mail_level(held), level) << held;
}

TEST(ParkedMail, ReadsOnlyAWellFormedMarker) {
    test::TempDir root;
    const fs::path box = root / "hold-marker-box";
    EXPECT_FALSE(parked_mail_read(box));
    // The box folder does not exist yet, so the write has to create it; the streams below rely on
    // it being there.
    ASSERT_TRUE(parked_mail_write(box, {1234, 2, "mid-turn: queued"}));
    EXPECT_EQ(parked_mail_read(box), (ParkedMail{1234, 2, "mid-turn: queued"}));

    // Blanks around the two numbers are accepted. Refused are a blank reason, a missing third
    // line, a word or a negative where a number belongs, and 4294967296, which is one more than a
    // uint32_t holds.
    const std::pair<std::string, bool> texts[] = {
        {" 7 \n 1\nundeterminable: x", true}, {"7\n1\n  ", false}, {"x\n1\nr", false},
        {"7\n-1\nr", false},                  {"7\nr", false},     {"7\n4294967296\nr", false},
    };
    for (const auto& [text, good] : texts) {
        std::ofstream(box / ".held", std::ios::trunc) << text;
        EXPECT_EQ(parked_mail_read(box).has_value(), good) << text;
    }
    fs::create_directories(box / "active");
    std::ofstream(box / "active" / "a.md") << "x";
    std::ofstream(box / "active" / ".b.md") << "x";
    std::ofstream(box / "active" / "c.txt") << "x";
    // Only a.md counts: a leading dot or another extension keeps a file out, and a missing box
    // counts as 0 without an error.
    EXPECT_EQ(mailbox_letter_count(box), 1u);
    EXPECT_EQ(mailbox_letter_count(box / "missing"), 0u);
}

// The stop mark tells the exit watcher why an agent went. It is set only when there was an agent
// of ours to stop: one left behind would make some later, unrelated exit pass for an eviction.
TEST(SessionHibernate, MarksTheStopOnlyWhenItStopsAnAgent) {
    test::TempDir home;
    // Declared before the fixture, so the variable is set before the manager is built and restored
    // only after it is gone.
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    testing::ManagerFixture f;
    struct OpenFeeder : Feeder {
        bool closed() const override { return false; }
    };
    // Above the kernel's largest pid: no process has it, so the wait for the agent's exit ends at once.
    constexpr uint32_t kGonePid = 4'194'305;
    // Both rounds have an idle document and a recorded pid; the feeder is the one difference. The
    // return value, the stop mark and the `hibernated` member must therefore follow the feeder and
    // not the pid.
    for (const bool feeder : {false, true}) {
        const std::string sid = feeder ? "hib-fed" : "hib-bare";
        SCOPED_TRACE(sid);
        f.preset("session-" + sid, Json{{"lifecycleState", "idle"}});
        agent_pid_set(f.m->tables, sid, kGonePid);
        if (feeder) f.m->tables.feeders.put(sid, std::make_shared<OpenFeeder>());
        EXPECT_EQ(test::run(session_hibernate(f.m, sid)), feeder);
        EXPECT_EQ(sessions_take_flag(f.m->tables, sid), feeder ? StopMark::hibernated : StopMark::none);
        EXPECT_FALSE(f.m->tables.feeders.has(sid));
        EXPECT_EQ(f.doc("session-" + sid).value("hibernated", false), feeder);
    }
}

TEST(ActivityVerdictCode, EachRowOfTheTable) {
    using enum Verdict;
    auto report = [](bool tracked, bool mid, Tri child, Tri alive, Tri running, bool live) {
        ActivityReport r;
        r.tracked = tracked;
        r.midTurn = mid;
        r.agentProbe = child;
        r.agentAlive = alive;
        r.lifecycleRunning = running;
        r.liveWork = live;
        return r;
    };
    const Tri U = Tri::unknown, Y = Tri::yes, N = Tri::no;
    struct Case {
        ActivityReport r;
        VerdictCode want;
    };
    // The last member names the row that decided. Live work turns the first verdict to working and
    // the row to 0 but leaves the second as the other signals give it: compare row 4, {unknown,
    // unknown}, with the case after it, {working, unknown}. A turn under way (row 2) outweighs
    // probes that all say no.
    const Case cases[] = {
        {report(false, false, U, Y, U, false), {idle, unknown, 8}},
        {report(false, false, U, N, U, false), {idle, idle, 1}},
        {report(false, false, U, U, U, true), {working, idle, 0}},
        {report(true, true, N, Y, N, false), {working, working, 2}},
        {report(true, false, U, U, N, false), {unknown, unknown, 4}},
        {report(true, false, U, U, N, true), {working, unknown, 0}},
        {report(true, false, Y, Y, N, false), {working, working, 3}},
        {report(true, false, N, Y, U, false), {unknown, unknown, 7}},
        {report(true, false, N, Y, Y, false), {working, working, 5}},
        {report(true, false, N, Y, N, false), {idle, idle, 6}},
        {report(true, false, N, Y, N, true), {working, idle, 0}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(activity_verdict_code(cases[i].r), cases[i].want) << i;
}

}  // namespace
}  // namespace tarn::session
