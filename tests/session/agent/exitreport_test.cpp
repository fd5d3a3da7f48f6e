// The texts an agent's exit is reported with, and what each stop mark leaves behind it.
#include <gtest/gtest.h>

#include "session/agent/exitreport.hpp"
#include "session/sandboxhook/slot.hpp"
#include "session/session_fixture.hpp"
#include "session/turn/ledger.hpp"

namespace tarn::session {
namespace exitreport_tests {

TEST(ExitReport, StatusAndFailureTexts) {
    EXPECT_EQ(exit_status_text(plat::ExitStatus{3, 0}), "exited with status 3");
    EXPECT_EQ(exit_status_text(plat::ExitStatus{0, 0}), "exited with status 0 without answering");
    EXPECT_EQ(exit_status_text(plat::ExitStatus{-1, 9}), "was ended by signal 9");
    EXPECT_EQ(exit_status_text(Result<plat::ExitStatus>(fail("ECHILD"))),
              "ended in a way the daemon could not read (ECHILD)");

    const std::string head = "This message was recorded, but the agent process exited with status 3. Send again, or "
                             "restart the session if it keeps happening.";
    EXPECT_EQ(exit_failure_text("exited with status 3", {}), head + "\n\nIt wrote nothing to stderr on the way out.");
    EXPECT_EQ(exit_failure_text("exited with status 3", {"boom"}),
              head + "\n\nIts last 1 line of stderr:\n\n```\nboom\n```");
    EXPECT_EQ(exit_failure_text("exited with status 3", {"a", "b"}),
              head + "\n\nIts last 2 lines of stderr:\n\n```\na\nb\n```");
}

TEST(ExitReport, OutOfMemoryHintOnlyForASandboxEndingIn137) {
    // The cap comes from the runtime's own reading of the sandbox, as the start read it.
    struct Runtime final : SandboxRuntime {
        asio::awaitable<Result<DockerOutput>> docker(std::vector<std::string>, std::chrono::seconds) override {
            co_return fail("not used here");
        }
        asio::awaitable<bool> remove_container(std::string) override { co_return false; }
        bool names_sandbox(const std::optional<Json>& v) override { return v && v->is_object(); }
        std::optional<std::string> memory_cap(const std::optional<Json>& v) override {
            if (!v || !v->is_object()) return std::nullopt;
            return json_str(*v, "memory").value_or("4g");
        }
    };
    const plat::ExitStatus oom{137, 0};
    EXPECT_FALSE(oom_hint(Json::object(), oom)) << "no runtime installed: nothing can tell it is a sandbox";
    sandbox_runtime_set(std::make_shared<Runtime>());
    auto hint = oom_hint(Json::object(), oom);
    ASSERT_TRUE(hint);
    EXPECT_NE(hint->find("a memory cap of 4g. If"), std::string::npos);
    EXPECT_NE(hint->find("raise it with `\"memory\": \"8g\"` in the sandbox config"), std::string::npos);
    EXPECT_NE(oom_hint(Json{{"memory", "12g"}}, oom)->find("cap of 12g."), std::string::npos);
    EXPECT_FALSE(oom_hint(std::nullopt, oom));
    EXPECT_FALSE(oom_hint(Json(false), oom));
    EXPECT_FALSE(oom_hint(Json::object(), plat::ExitStatus{1, 0}));
    EXPECT_FALSE(oom_hint(Json(true), oom)) << "a value the runtime cannot read as a sandbox";
    sandbox_runtime_set(nullptr);
}

// An exited agent's container goes by the engine's id only: by its name, the removal would take
// the container a start resuming the turn has already made under that name.
TEST(ExitReport, AnExitedAgentsContainerIsRemovedByItsIdOnly) {
    struct Runtime final : SandboxRuntime {
        std::vector<std::vector<std::string>> calls;
        asio::awaitable<Result<DockerOutput>> docker(std::vector<std::string> args, std::chrono::seconds) override {
            calls.push_back(args);
            DockerOutput out;
            out.success = true;
            out.out = args.back() + "\n";
            co_return out;
        }
        asio::awaitable<bool> remove_container(std::string) override { co_return false; }
        bool names_sandbox(const std::optional<Json>&) override { return true; }
        std::optional<std::string> memory_cap(const std::optional<Json>&) override { return std::nullopt; }
    };
    Runtime rt;
    EXPECT_FALSE(test::run(rt.remove_agent_container("")));
    EXPECT_TRUE(rt.calls.empty()) << "no attested container: nothing is removed";
    EXPECT_TRUE(test::run(rt.remove_agent_container("4f2a9c")));
    EXPECT_EQ(rt.calls, (std::vector<std::vector<std::string>>{{"rm", "-f", "4f2a9c"}}));
}

TEST(ExitReport, MailWaitingCountsItsLetters) {
    const std::string two = exited_with_mail_text("m-1", 2);
    EXPECT_NE(two.find("on machine 'm-1'"), std::string::npos);
    EXPECT_TRUE(two.ends_with("\n\n2 messages are already waiting in this session's inbox with nothing running to "
                              "read them."));
    EXPECT_TRUE(exited_with_mail_text("m-1", 1).ends_with("\n\n1 message is already waiting in this session's inbox "
                                                          "with nothing running to read them."));
}

// Each stop mark against a turn cut off after the agent produced output: who records the turn,
// with which cause, and who settles the session instead. Marks that hand the turn to the resume
// driver are left to the end-to-end tests, where an agent can take it.
TEST(ExitSettle, StopMarksDecideWhatACutOffTurnLeaves) {
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    testing::ManagerFixture f;
    struct Case {
        StopMark mark;
        std::optional<InterruptionCause> recorded;  // none: the earlier record is left as it was
        bool cleared;
        std::optional<std::string> lifecycle;
    };
    const std::vector<Case> cases = {
        {StopMark::drain_busy, InterruptionCause::daemon_stop, false, "running"},
        {StopMark::asked, std::nullopt, true, "idle"},
        {StopMark::hibernated, std::nullopt, false, std::nullopt},
        {StopMark::drain_idle, std::nullopt, false, std::nullopt},
        {StopMark::replaced, std::nullopt, false, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string sid = fmt::format("x{}", n++);
        f.put_row(sid, Json::object());
        f.preset("session-" + sid, Json{{"path", "/w"}});
        interruption_record(f.m->state_dir, sid, InterruptionCause::unanswered_turn, 5);
        AgentExit exit{plat::ExitStatus{-1, 15}, EventLoopFlags{false, true}, c.mark, {}};
        test::run(agent_exit_settle(f.m, sid, std::move(exit)));
        const auto store = interruptions_load(f.m->state_dir);
        const auto it = store.sessions.find(sid);
        if (c.cleared) {
            EXPECT_EQ(it, store.sessions.end()) << sid;
        } else {
            ASSERT_NE(it, store.sessions.end()) << sid;
            EXPECT_EQ(it->second.cause, c.recorded.value_or(InterruptionCause::unanswered_turn)) << sid;
        }
        const Json doc = f.doc("session-" + sid);
        if (c.lifecycle) {
            EXPECT_EQ(doc.value("lifecycleState", ""), *c.lifecycle) << sid;
        } else {
            EXPECT_FALSE(doc.contains("lifecycleState")) << sid;
        }
        if (c.recorded) {
            EXPECT_EQ(doc["interruptedTurn"]["cause"], "daemon-stop") << sid;
        }
    }
}

// A last line that is a result ends the turn only when no frame came after it; a clean end
// clears what was recorded before the agent's last line and leaves what was recorded since.
TEST(ExitSettle, AFrameAfterTheLastResultLeavesTheTurnOwed) {
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    testing::ManagerFixture f;
    using C = InterruptionCause;
    struct Case {
        std::optional<C> before;  // recorded at 1000 ms, with 1 attempt
        bool frame_unanswered;
        std::optional<C> after;  // none: no record is left
    };
    const std::vector<Case> cases = {
        {C::unanswered_turn, false, std::nullopt},  // recorded before the answer
        {std::nullopt, true, C::daemon_stop},
        // The continue of a repair that the agent died holding: still the refusal for size.
        {C::context_overflow, true, C::context_overflow},
        {C::unanswered_turn, true, C::daemon_stop},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string sid = fmt::format("f{}", n++);
        f.put_row(sid, Json::object());
        f.preset("session-" + sid, Json{{"path", "/w"}});
        if (c.before) {
            interruption_record(f.m->state_dir, sid, *c.before, 1000);
            auto store = interruptions_load(f.m->state_dir);
            store.sessions.at(sid).attempts = 1;
            ASSERT_TRUE(interruptions_save(f.m->state_dir, store));
        }
        AgentExit exit{plat::ExitStatus{-1, 15}, EventLoopFlags{true, true}, StopMark::drain_busy, {}};
        exit.frame_unanswered = c.frame_unanswered;
        exit.last_output_ms = 2000;
        test::run(agent_exit_settle(f.m, sid, std::move(exit)));
        const auto store = interruptions_load(f.m->state_dir);
        const auto it = store.sessions.find(sid);
        if (!c.after) {
            EXPECT_EQ(it, store.sessions.end()) << sid;
            continue;
        }
        ASSERT_NE(it, store.sessions.end()) << sid;
        EXPECT_EQ(it->second.cause, *c.after) << sid;
        EXPECT_EQ(it->second.attempts, c.before ? 1u : 0u) << sid;
        EXPECT_EQ(f.doc("session-" + sid)["interruptedTurn"]["cause"], interruption_cause_word(*c.after)) << sid;
    }

    // A clean end after a record made since the last line (a repair's continue still to be written).
    f.put_row("late", Json::object());
    f.preset("session-late", Json{{"path", "/w"}, {"interruptedTurn", interrupted_turn_patch(C::context_overflow)
                                                                           ["interruptedTurn"]}});
    interruption_record(f.m->state_dir, "late", C::context_overflow, 3000);
    AgentExit clean{plat::ExitStatus{0, 0}, EventLoopFlags{true, true}, StopMark::replaced, {}};
    clean.last_output_ms = 2000;
    test::run(agent_exit_settle(f.m, "late", std::move(clean)));
    EXPECT_TRUE(interruption_ids(f.m->state_dir).contains("late"));
    EXPECT_EQ(f.doc("session-late")["interruptedTurn"]["cause"], "context-overflow");
}

// An adapter-run agent (Codex, Pi) that died with a turn unanswered: only an exit nobody asked for
// is reported, with the Claude crash's text and the stderr tail; nothing is recorded to continue.
TEST(ExitSettle, ALostAdapterTurnIsReportedOnlyWhenNobodyAskedTheAgentToGo) {
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    testing::ManagerFixture f;
    for (StopMark mark : {StopMark::none, StopMark::asked, StopMark::hibernated, StopMark::drain_busy,
                          StopMark::evicted_busy, StopMark::replaced}) {
        const std::string sid = fmt::format("c{}", int(mark));
        f.put_row(sid, Json::object());
        f.preset("session-" + sid, Json{{"path", "/w"}});
        ::testing::internal::CaptureStderr();
        const bool posted = test::run(
            agent_turn_lost_notice(f.m, sid, "codex", mark, plat::ExitStatus{-1, 9}, {"panicked at 'boom'"}));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(posted, mark == StopMark::none) << sid;
        const std::string line = fmt::format(
            "[tarnkit:codex:{}] exited owing an answer: {}", sid,
            exit_failure_text("was ended by signal 9", {"panicked at 'boom'"}));
        EXPECT_EQ(err.find(line) != std::string::npos, mark == StopMark::none) << err;
        EXPECT_TRUE(interruptions_load(f.m->state_dir).sessions.empty()) << sid;
        EXPECT_FALSE(f.doc("session-" + sid).contains("interruptedTurn")) << sid;
    }
}

}  // namespace exitreport_tests
}  // namespace tarn::session
