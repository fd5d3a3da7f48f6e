// The loop-state routines: the goal-loop check over real folders, the state write that never
// leaves a torn file, the delivery of a loop engine's command into an agent's feed; and the small
// helpers the turn's end reads the loop with (the clips, the re-kick verdict, the member readers).
#include <fstream>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/agent/feed.hpp"
#include "session/claude/overflow.hpp"
#include "session/loophook/slot.hpp"
#include "session/loophook/state.hpp"
#include "session/loophook/text.hpp"
#include "session/send/message.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;

TEST(LoopState, OnlyAnActiveGoalLoopCountsAndDamageReadsAsNone) {
    test::TempDir dir;
    const auto state = [&](const std::string& sid) { return session_loop_dir(dir.path(), sid) / "loop-state.json"; };
    EXPECT_EQ(session_loop_dir("/p", "s1"), std::filesystem::path("/p/.tarnkit/s1/loop"));
    // Each case is a session id with the text of its state file, or no file at all. Only "goal"
    // has both a JSON true and the right engine; "textual" holds the string "true", which must not
    // pass for the boolean.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"goal", R"({"active": true, "engine": "goal"})"},
        {"other", R"({"active": true, "engine": "other"})"},
        {"inactive", R"({"active": false, "engine": "goal"})"},
        {"textual", R"({"active": "true", "engine": "goal"})"},
        {"array", R"([1, 2])"},
        {"torn", R"({"active": true, "eng)"},
        {"missing", std::nullopt},
    };
    for (const auto& [sid, text] : cases) {
        if (text) {
            std::filesystem::create_directories(state(sid).parent_path());
            test::write_file(state(sid), *text);
        }
        EXPECT_EQ(loop_goal_active(dir.path(), sid), sid == "goal") << sid;
    }
    // Reading and judging are separate: torn text gives no value, while a valid array is returned
    // as it is. The goal check therefore has to cope with JSON that is not an object.
    EXPECT_FALSE(loop_state_read(dir.path(), "torn"));
    EXPECT_EQ(loop_state_read(dir.path(), "array"), J("[1,2]"));
    // A session folder that is gone, and ids that would climb out of `.tarnkit`, are not looping.
    EXPECT_FALSE(loop_goal_active(dir.path() / "gone", "goal"));
    // A genuine active state is planted where the id "." would lead, since .tarnkit/./loop is
    // .tarnkit/loop. Likewise "goal/../goal" would reach the real goal folder from above. A false
    // for these two shows that the id itself is refused, not that a file was lacking.
    std::filesystem::create_directories(dir.path() / ".tarnkit" / "loop");
    test::write_file(dir.path() / ".tarnkit" / "loop" / "loop-state.json", R"({"active": true, "engine": "goal"})");
    EXPECT_FALSE(loop_goal_active(dir.path(), "."));
    EXPECT_FALSE(loop_goal_active(dir.path() / "x", ".."));
    EXPECT_FALSE(loop_goal_active(dir.path(), "goal/../goal"));
}

TEST(LoopState, APrettyWriteMakesItsFolderAndReplacesTheFileWhole) {
    test::TempDir dir;
    const auto path = session_loop_dir(dir.path(), "s1") / "loop-state.json";
    // The session's folder does not exist yet, so the write has to create the parents first.
    ASSERT_TRUE(json_write_pretty(path, J(R"({"active": true, "engine": "goal"})")));
    EXPECT_EQ(test::read_file(path), "{\n  \"active\": true,\n  \"engine\": \"goal\"\n}");
    ASSERT_TRUE(json_write_pretty(path, J(R"({"active": false})")));
    // The second write leaves no "engine" behind: the file is replaced, not merged with what it
    // held.
    EXPECT_EQ(loop_state_read(dir.path(), "s1"), J(R"({"active": false})"));
    // Nothing but the state itself is left in the folder.
    size_t files = 0;
    // Every directory entry counts, so a temporary left beside the state would make it two.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
    // A parent that is a file is the error of that step.
    test::write_file(dir.path() / "plain", "x");
    // "plain" is a regular file and cannot become a folder. The failure comes back as a false
    // result.
    EXPECT_FALSE(json_write_pretty(dir.path() / "plain" / "loop-state.json", J("{}")));
}

TEST(LoopState, GivingUpStopsOnlyAnActiveGoalLoop) {
    test::TempDir dir;
    const auto state = [&](const std::string& sid) { return session_loop_dir(dir.path(), sid) / "loop-state.json"; };
    // "iteration" plays no part in giving up; it is there to show that unrelated members survive
    // the rewrite.
    ASSERT_TRUE(json_write_pretty(state("goal"), J(R"({"active": true, "engine": "goal", "phase": "running", "iteration": 3})")));
    const uint64_t before = now_ms();
    EXPECT_TRUE(loop_goal_give_up(dir.path(), "goal", "token budget (250k tokens/hour)"));
    auto after = loop_state_read(dir.path(), "goal");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["active"], false);
    EXPECT_EQ((*after)["phase"], "gave_up");
    EXPECT_EQ((*after)["gave_up_reason"], "token budget (250k tokens/hour)");
    EXPECT_GE((*after)["ended_at"].get<uint64_t>(), before);
    EXPECT_EQ((*after)["iteration"], 3);  // the rest of the state is kept
    // Once given up it is no longer an active goal loop: a second give-up changes nothing.
    EXPECT_FALSE(loop_goal_give_up(dir.path(), "goal", "again"));
    // The whole state is compared, so the refused second call may alter neither the reason nor
    // "ended_at".
    EXPECT_EQ(loop_state_read(dir.path(), "goal"), after);

    const std::string other = R"({"active": true, "engine": "other"})";
    std::filesystem::create_directories(state("other").parent_path());
    test::write_file(state("other"), other);
    EXPECT_FALSE(loop_goal_give_up(dir.path(), "other", "r"));
    // The comparison is by text, not by value: a needless rewrite in the pretty layout would fail
    // here even with equal members.
    EXPECT_EQ(test::read_file(state("other")), other);
    EXPECT_FALSE(loop_goal_give_up(dir.path(), "missing", "r"));
    EXPECT_FALSE(std::filesystem::exists(state("missing")));
}

TEST(LoopState, ClipsCountCharactersNotBytes) {
    const std::string a250(250, 'a');
    // The limit includes the ellipsis: 199 characters and the mark make 200. A text of exactly the
    // limit is returned unchanged.
    EXPECT_EQ(utf8_clip(a250, 200), std::string(199, 'a') + "…");
    EXPECT_EQ(utf8_clip(a250, 250), a250);
    // The mark is written even for a limit of 0, so the result is then one character longer than
    // asked for.
    EXPECT_EQ(utf8_clip("ab", 0), "…");
    // Each é takes two bytes. Four characters clipped to three leave two and the mark, where a cut
    // after three bytes would split the second é.
    EXPECT_EQ(utf8_clip("éééé", 3), "éé…");
    const std::string t1300(1300, 'x');
    // clip_end counts differently from utf8_clip: it keeps the full 1200 characters and puts the
    // note after them, so the result is longer than the limit. The note gives what was lost, 1300
    // - 1200 = 100.
    EXPECT_EQ(clip_end(t1300, 1200), std::string(1200, 'x') + "\n…[100 characters dropped from the end]…");
    EXPECT_EQ(clip_end(t1300, 1300), t1300);
    EXPECT_EQ(clip_end("ééé", 1), "é\n…[2 characters dropped from the end]…");
    // The total is in characters as well: "ab" and "é" give 3, "xyz" gives 3 and "ü" gives 1,
    // however many bytes they take.
    EXPECT_EQ(steer_context_size({"ab", "é"}, {"xyz", "", "", "", "ü"}), 3u + 2u + 3u + 1u);
}

TEST(LoopState, TheReKickVerdictAndTheSmallReaders) {
    // The expected text has a run of 44 spaces in the middle. It is compared exactly, so the run
    // has to keep its length.
    const std::string new_turn = "a new turn started on this session — the gate judges a FINISHED round," +
                                 std::string(44, ' ') + "and this one's end will settle on its own facts";
    // Phase and active are optional because the state may be unreadable. An empty `want` means
    // that the re-kick may go ahead.
    struct Case {
        bool mid_turn;
        std::optional<std::string> phase;
        std::optional<bool> active;
        std::optional<std::string> want;
    };
    // Cancellation is tested before the open turn: the second case is mid-turn and inactive, and
    // reports the cancellation. Either the phase "cancelled" or an active of false is enough for
    // it, but a missing active is not read as false.
    const std::vector<Case> cases = {
        {false, "cancelled", true, "the loop was cancelled"},
        {true, std::nullopt, false, "the loop was cancelled"},
        {true, std::nullopt, std::nullopt, new_turn},  // an unreadable state
        {true, "running", true, new_turn},
        {false, "running", true, std::nullopt},
        {false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rekick_verify_verdict(c.mid_turn, c.phase, c.active), c.want) << c.mid_turn << c.phase.value_or("-");

    // Text is trimmed at both ends, and a member of another type gives nothing instead of being
    // converted.
    EXPECT_EQ(json_member_text(J(R"({"a": "  x \n"})"), "a"), "x");
    EXPECT_EQ(json_member_text(J(R"({"a": 1})"), "a"), std::nullopt);
    // The "error" member is unwrapped only when it is an object itself. Otherwise the whole object
    // is returned, and a value that is no object gives nothing.
    EXPECT_EQ(api_error_object(J(R"({"error": {"m": 1}})")), J(R"({"m": 1})"));
    EXPECT_EQ(api_error_object(J(R"({"error": "x"})")), J(R"({"error": "x"})"));
    EXPECT_EQ(api_error_object(J("[1]")), std::nullopt);
}

TEST(LoopState, AGoalCommandIsFedAndTheSessionMarkedRunning) {
    ManagerFixture f;
    // No command: nothing to do.
    EXPECT_TRUE(run(goal_command_deliver(f.m, "s1", nullptr, std::nullopt, "goal.rearm")));

    // A feed whose writer is gone: logged, nothing written to the document.
    auto [closed, closed_feed] = feed_new(runtime().io().get_executor());
    // Closing the channel before the delivery stands for an agent whose process has ended.
    closed_feed->ch.close();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run(goal_command_deliver(f.m, "s1", closed, "go on", "goal.rearm")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tarnkit:loop] goal command not delivered: the agent's feed channel is closed — its process is gone\n");
    // The session must not be shown as running for a command that nobody received.
    EXPECT_TRUE(f.patches("session-s1").empty());

    // A live feed: the user frame is written and the state says running.
    auto [sender, feed] = feed_new(runtime().io().get_executor());
    std::string got;
    asio::co_spawn(
        runtime().io(),
        [&, rx = feed]() -> asio::awaitable<void> {
            // With as_tuple a closed channel arrives as an error value, so the coroutine can end
            // quietly instead of throwing.
            auto [ec, item] = co_await rx->ch.async_receive(tarn::as_tuple);
            if (ec || !item) co_return;
            // The line is stored before the ack is answered, because the test reads `got` without
            // a lock once the delivery has returned.
            got = item->line;
            if (item->ack) item->ack->answer(std::nullopt);
        },
        asio::detached);
    f.put_row("s2", J("{}"));
    EXPECT_TRUE(run(goal_command_deliver(f.m, "s2", sender, "keep going", "loop.rekick.due")));
    EXPECT_EQ(got, claude_user_frame("keep going"));
    // The document is polled, since the write may become visible only after the delivery returns.
    EXPECT_TRUE(test::wait_until([&] { return f.doc("session-s2").value("lifecycleState", "") == "running"; }));
    // The command is also recorded as a user message of the round, marked with the source
    // "autopilot".
    EXPECT_EQ(f.m->tables.user_rounds.get("s2")->messages.back().source, "autopilot");
}

}  // namespace
}  // namespace tarn::session
