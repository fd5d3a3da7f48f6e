// Feeding a stored message: the round of messages an agent is given and how it is told, the Pi
// model members, and the round a message joins depending on whether the agent is mid-turn.
#include <gtest/gtest.h>

#include "session/activity.hpp"
#include "session/feeding.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using test::J;

TEST(UserRound, KeepsTheNewestSixtyFourAndTellsTheRound) {
    UserRound round;
    round_push(round, "only", "human");
    // A lone message with nothing dropped before it is told bare, without a header.
    EXPECT_EQ(user_round_text(round).text, "only");
    EXPECT_EQ(user_round_text(round).source, "human");

    // Blank texts add nothing but their source; consecutive sources collapse; an empty one never enters.
    round_push(round, "  \n", "autopilot");
    round_push(round, "second", "autopilot");
    round_push(round, "third", "");
    round_push(round, "fourth", "human");
    // The blank text is not stored, yet its "autopilot" is recorded. The next "autopilot" repeats
    // it and collapses, the empty source is skipped, and the last "human" differs from its
    // neighbour and is added again.
    EXPECT_EQ(round.sources, (std::vector<std::string>{"human", "autopilot", "human"}));
    auto told = user_round_text(round);
    // The round's source is the last one recorded.
    EXPECT_EQ(told.source, "human");
    EXPECT_EQ(told.text,
              "[message 1 of 4, from the human]\nonly\n\n[message 2 of 4, from the autopilot]\nsecond\n\n"
              "[message 3 of 4, from the ]\nthird\n\n[message 4 of 4, from the human]\nfourth");

    UserRound full;
    for (int i = 1; i <= 100; ++i) round_push(full, fmt::format("m{}", i), "autopilot");
    // 100 pushed less 64 kept is 36 dropped, so the oldest one left is m37. The headers count what
    // is left, which makes m37 message 1 of 64.
    ASSERT_EQ(full.messages.size(), 64u);
    EXPECT_EQ(full.dropped, 36u);
    EXPECT_EQ(full.messages.front().text, "m37");
    told = user_round_text(full);
    EXPECT_EQ(told.source, "autopilot");
    EXPECT_TRUE(told.text.starts_with("…[36 earlier message(s) dropped from the start of this round]…\n\n"
                                      "[message 1 of 64, from the autopilot]\nm37\n\n"))
        << told.text.substr(0, 200);
    EXPECT_TRUE(told.text.ends_with("[message 64 of 64, from the autopilot]\nm100"));

    // One message left after drops is still told with its header.
    UserRound one_dropped;
    // The count is set by hand because drops made by pushing would leave 64 messages, not one.
    one_dropped.dropped = 1;
    round_push(one_dropped, "x", "human");
    EXPECT_EQ(user_round_text(one_dropped).text,
              "…[1 earlier message(s) dropped from the start of this round]…\n\n[message 1 of 1, from the human]\nx");
    EXPECT_EQ(user_round_text(UserRound{}).text, "");
}

TEST(PiModel, SplitsProviderAndNameOnlyWhenBothAreThere) {
    struct Case {
        const char* model;
        const char* args;
    } cases[] = {
        {"anthropic/claude-x", R"({"modelId":"claude-x","provider":"anthropic"})"},
        {"openrouter/meta/llama", R"({"modelId":"meta/llama","provider":"openrouter"})"},
        {"/name", R"({"modelId":"/name"})"},
        {"prov/", R"({"modelId":"prov/"})"},
        {"plain", R"({"modelId":"plain"})"},
    };
    // The split is at the first slash, so "meta/llama" keeps its own. If either side of the slash
    // is empty, the whole string becomes the modelId and no provider is sent.
    for (const auto& c : cases) EXPECT_EQ(json_compact(pi_model_args(c.model)), c.args) << c.model;
}

TEST(SteerNote, AMessageMidTurnJoinsTheRoundAndAnIdleOneStartsANewOne) {
    auto m = session_manager_new("http://127.0.0.1:9/", "ws1", Credentials{.server = "x", .token = "t"},
                                 std::make_shared<LiveSessions>(), "m1", "h1");
    const std::string id = "steer-note-s1";
    // The session is known to the activity table but is not yet mid-turn.
    activity_upsert(id, m, true, 1);
    EXPECT_FALSE(test::run(steer_note_message(m, id, "first", "human")));
    // False means the message opened a new round. "restart" replaces the round that held "first",
    // which leaves one message.
    EXPECT_FALSE(test::run(steer_note_message(m, id, "restart", "human")));
    EXPECT_EQ(m->tables.user_rounds.get(id)->messages.size(), 1u);

    activity_set_mid_turn(id, true, 2);
    // True means the message joined the round under way, so "restart" is still there and the text
    // now needs headers.
    EXPECT_TRUE(test::run(steer_note_message(m, id, "more", "human")));
    auto round = *m->tables.user_rounds.get(id);
    EXPECT_EQ(user_round_text(round).text,
              "[message 1 of 2, from the human]\nrestart\n\n[message 2 of 2, from the human]\nmore");
    // Activity is kept by session id outside the manager, so the entry would outlive this test.
    activity_remove(id);
}

}  // namespace
}  // namespace tarn::session
