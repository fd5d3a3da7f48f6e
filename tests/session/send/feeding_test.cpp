// Feeding a stored message: the round of messages an agent is given and how it is told, the Pi
// model members, the round a message joins depending on whether the agent is mid-turn, and the
// feed itself through a scripted agent feed (the frame, the one-time prompt note, the retry, the
// bookkeeping of a fed message).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "session/activity.hpp"
#include "session/agent/feed.hpp"
#include "session/send/feeding.hpp"
#include "session/send/fedkeys.hpp"
#include "session/send/idempotent.hpp"
#include "session/statewriter.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using test::J;

TEST(UserRound, KeepsTheNewestSixtyFourAndTellsTheRound) {
    UserRound round;
    round_push(round, "only", "human");
    EXPECT_EQ(user_round_text(round).text, "only");
    EXPECT_EQ(user_round_text(round).source, "human");

    // Blank texts add nothing but their source; consecutive sources collapse; an empty one never enters.
    round_push(round, "  \n", "autopilot");
    round_push(round, "second", "autopilot");
    round_push(round, "third", "");
    round_push(round, "fourth", "human");
    EXPECT_EQ(round.sources, (std::vector<std::string>{"human", "autopilot", "human"}));
    auto told = user_round_text(round);
    EXPECT_EQ(told.source, "human");
    EXPECT_EQ(told.text,
              "[message 1 of 4, from the human]\nonly\n\n[message 2 of 4, from the autopilot]\nsecond\n\n"
              "[message 3 of 4, from the ]\nthird\n\n[message 4 of 4, from the human]\nfourth");

    UserRound full;
    for (int i = 1; i <= 100; ++i) round_push(full, fmt::format("m{}", i), "autopilot");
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
    for (const auto& c : cases) EXPECT_EQ(json_compact(pi_model_args(c.model)), c.args) << c.model;
}

TEST(SteerNote, AMessageMidTurnJoinsTheRoundAndAnIdleOneStartsANewOne) {
    auto m = session_manager_new("http://127.0.0.1:9/", "ws1", Credentials{.server = "x", .token = "t"},
                                 std::make_shared<LiveSessions>(), "m1", "h1");
    const std::string id = "steer-note-s1";
    activity_upsert(id, m, true, 1);
    EXPECT_FALSE(test::run(steer_note_message(m, id, "first", "human")));
    EXPECT_FALSE(test::run(steer_note_message(m, id, "restart", "human")));
    EXPECT_EQ(m->tables.user_rounds.get(id)->messages.size(), 1u);

    activity_set_mid_turn(id, true, 2);
    EXPECT_TRUE(test::run(steer_note_message(m, id, "more", "human")));
    auto round = *m->tables.user_rounds.get(id);
    EXPECT_EQ(user_round_text(round).text,
              "[message 1 of 2, from the human]\nrestart\n\n[message 2 of 2, from the human]\nmore");
    activity_remove(id);
}

// A session whose live agent is a feed this test reads: each line is recorded and answered with
// the next scripted error (none left: written).
struct FedSession {
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    testing::ManagerFixture f;
    test::TempDir work;
    struct Script {
        std::mutex mu;
        std::vector<std::string> lines;
        std::vector<std::string> errors;
    };
    std::shared_ptr<Script> script = std::make_shared<Script>();
    MessageSender owner{"user-1", "user-1", SenderKind::user, true, true};

    FedSession() {
        f.live->put(SessionRow{"s1", work.path().string(), "daemon", "ws1", J(R"({"ownerUserId":"user-1"})")});
        auto [sender, rx] = feed_new(runtime().io().get_executor());
        // As a Claude start sets it: the message is the one being answered from its write on.
        rx->reached = [m = f.m](uint64_t seq) { m->tables.answering_seqs.put("s1", seq); };
        f.m->tables.feeders.put("s1", sender);
        agent_pid_set(f.m->tables, "s1", static_cast<uint32_t>(getpid()));
        asio::co_spawn(runtime().io(), consume(rx, script), asio::detached);
    }
    ~FedSession() {
        sessions_remove_handle(f.m->tables, "s1");
        activity_remove("s1");
    }
    static asio::awaitable<void> consume(std::shared_ptr<Feed> rx, std::shared_ptr<Script> script) {
        for (;;) {
            auto [ec, item] = co_await rx->ch.async_receive(tarn::as_tuple);
            if (ec || !item) co_return;
            std::optional<std::string> error;
            {
                std::lock_guard lk(script->mu);
                if (item->answering) rx->reached(*item->answering);
                script->lines.push_back(item->turn_text ? claude_user_frame(*item->turn_text) : item->line);
                if (!script->errors.empty()) {
                    error = script->errors.front();
                    script->errors.erase(script->errors.begin());
                }
            }
            item->ack->answer(error);
        }
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(script->mu);
        return script->lines;
    }
    FeedOutcome feed(const char* text, uint64_t seq, std::optional<std::string> local_id = std::nullopt) {
        Json record = *message_record(Json(text));
        StoredFeed message{f.live->get("s1")->directory, J(R"({})"), record, owner, std::move(local_id), "e1", seq};
        return test::run(feed_stored_message(f.m, "s1", std::move(message)));
    }
};

TEST(FeedStored, WritesTheFrameAndKeepsTheBookkeepingOfAFedMessage) {
    FedSession s;
    for (int i = 0; i < 4000; ++i) s.f.m->tables.answering_seqs.put(fmt::format("other-{}", i), 1);
    auto first = s.feed("hello", 7, "L1");
    EXPECT_TRUE(first.fed);
    EXPECT_FALSE(first.mid_turn);
    EXPECT_EQ(s.lines(), std::vector<std::string>{claude_user_frame("hello")});
    EXPECT_TRUE(activity_mid_turn("s1"));
    EXPECT_TRUE(fed_key_has(s.f.m->tables.fed_keys, "s1", "L1"));
    // The full table was emptied before this session's entry went in.
    EXPECT_EQ(s.f.m->tables.answering_seqs.size(), 1u);
    EXPECT_EQ(s.f.m->tables.answering_seqs.get("s1"), 7u);
    // Other writers (the message's intent job) may patch the document too: the turn's own patch is
    // the one that carries the lifecycle state.
    Json patch = nullptr;
    for (const auto& p : s.f.patches("session-s1")) {
        Json body = json_parse(p.body).value_or(Json(nullptr));
        if (body.is_object() && body.contains("lifecycleState")) patch = std::move(body);
    }
    ASSERT_TRUE(patch.is_object());
    EXPECT_EQ(patch.value("lifecycleState", ""), "running") << patch;
    EXPECT_TRUE(patch.contains("lastActivityAt")) << patch;

    auto second = s.feed("more", 8);
    EXPECT_TRUE(second.fed);
    EXPECT_TRUE(second.mid_turn);
    EXPECT_EQ(s.f.m->tables.answering_seqs.get("s1"), 8u);
    EXPECT_EQ(s.f.m->tables.user_rounds.get("s1")->messages.size(), 2u);

    // Whatever the agent answers while the next frame waits for the feed still answers seq 8.
    s.script->mu.lock();
    StoredFeed queued{s.f.live->get("s1")->directory, J(R"({})"), *message_record(Json("queued")), s.owner, std::nullopt,
                      "e2", 9};
    auto waiting = asio::co_spawn(runtime().io(), feed_stored_message(s.f.m, "s1", std::move(queued)),
                                  asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s.f.m->tables.answering_seqs.get("s1"), 8u);
    s.script->mu.unlock();
    EXPECT_TRUE(waiting.get().fed);
    EXPECT_EQ(s.f.m->tables.answering_seqs.get("s1"), 9u);
}

// The prompt does not wait for the server to take the turn's running state, and what ends the turn
// (its idle, written as the agent answers) still lands after every part of that state's write.
TEST(FeedStored, ThePromptGoesOutBesideTheRunningStateAndTheTurnsIdleComesAfterIt) {
    FedSession s;
    // A held patch times out after this, is tried again and applied; the registry's is not retried.
    s.f.m->wire.dial = std::chrono::seconds(3);
    struct Edges {
        std::mutex mu;
        std::vector<Verdict> seen;
    };
    auto edges = std::make_shared<Edges>();
    session_manager_set_idle_edge(*s.f.m, [edges](ManagerHandle, std::string, ActivityReport report)
                                              -> asio::awaitable<void> {
        std::lock_guard lk(edges->mu);
        edges->seen.push_back(report.verdict);
        co_return;
    });
    s.f.s.set_switch("docs_hold_patches", J(R"({"ws1/session-s1":1,"ws1/tarnkit-sessions":1})"));

    Json record = *message_record(Json("hello"));
    StoredFeed message{s.f.live->get("s1")->directory, J(R"({})"), record, s.owner, std::nullopt, "e1", 3};
    auto fed = asio::co_spawn(runtime().io(), feed_stored_message(s.f.m, "s1", std::move(message)), asio::use_future);
    auto lifecycle = [&] {
        Json doc = s.f.doc("session-s1");
        return doc.is_object() ? doc.value("lifecycleState", "") : std::string();
    };
    ASSERT_TRUE(test::wait_until([&] { return !s.lines().empty(); }, std::chrono::seconds(20)));
    // The agent has its prompt while the server has not yet taken the running state.
    EXPECT_NE(lifecycle(), "running");

    // The agent answers at once: its turn's end writes idle while the running state is still going out.
    activity_set_mid_turn("s1", false, now_ms());
    Json idle = Json::object();
    idle["lifecycleState"] = "idle";
    auto ended = asio::co_spawn(runtime().io(), session_doc_write_state(s.f.m, "s1", idle, "turn.idle"),
                                asio::use_future);
    EXPECT_TRUE(fed.get().fed);
    ended.get();
    EXPECT_EQ(lifecycle(), "idle");
    std::lock_guard lk(edges->mu);
    EXPECT_EQ(edges->seen, (std::vector<Verdict>{Verdict::working, Verdict::idle}));
}

TEST(FeedStored, TellsTheWorkspacePromptChangeOncePerRevision) {
    FedSession s;
    s.f.m->tables.prompt_revisions.put("s1", 1);
    s.f.preset("workspace-settings", J(R"({"systemPrompt":"be kind","promptRevision":1})"));
    ASSERT_TRUE(s.feed("a", 1).fed);  // started under this revision: nothing to tell
    s.f.preset("workspace-settings", J(R"({"systemPrompt":"be brief","promptRevision":2})"));
    ASSERT_TRUE(s.feed("b", 2).fed);
    ASSERT_TRUE(s.feed("c", 3).fed);
    s.f.preset("workspace-settings", J(R"({"systemPrompt":"be exact","promptRevision":3})"));
    ASSERT_TRUE(s.feed("d", 4).fed);
    const std::string note = fmt::format("\n\n{}", kWorkspacePromptNote);
    EXPECT_EQ(s.lines(), (std::vector<std::string>{claude_user_frame("a"), claude_user_frame("b" + note),
                                                   claude_user_frame("c"), claude_user_frame("d" + note)}));
}

TEST(FedKeys, TheFileKeepsTheNewestMarksAndOnlyWholeLines) {
    FedSession s;
    const SessionManager& m = *s.f.m;
    for (uint64_t seq = 1; seq <= 1500; ++seq) {
        feed_mark_persist(m, "s1", seq, FeedMark::writing);
        if (seq != 1400) feed_mark_persist(m, "s1", seq, FeedMark::written);
    }
    EXPECT_EQ(feed_mark_of(m, "s1", 1500), FeedMark::written);
    EXPECT_EQ(feed_mark_of(m, "s1", 1400), FeedMark::writing) << "on its way, never had";
    // The oldest go as the file is cut, and a message whose marks went is not taken for one that
    // never left: nothing says whether it was fed, as of one on its way in.
    EXPECT_EQ(feed_mark_of(m, "s1", 1), FeedMark::writing);
    EXPECT_EQ(feed_mark_of(m, "s1", 15000), FeedMark::none) << "no number is read as another that begins with it";
    EXPECT_EQ(feed_mark_of(m, "s1", 1501), FeedMark::none) << "stored after every mark";
    EXPECT_LT(std::filesystem::file_size(fed_keys_path(m, "s1")), 20000u);
    EXPECT_EQ(std::filesystem::status(fed_keys_path(m, "s1")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A line a kill cut short is no mark, fenced onto a line of its own, and the next one is not
    // glued to it.
    std::ofstream(fed_keys_path(m, "s1"), std::ios::app) << "written 1601";
    EXPECT_EQ(feed_mark_of(m, "s1", 1601), FeedMark::none);
    EXPECT_EQ(feed_mark_of(m, "s1", 160), FeedMark::writing) << "cut away";
    feed_mark_persist(m, "s1", 9000, FeedMark::written);
    EXPECT_EQ(feed_mark_of(m, "s1", 9000), FeedMark::written);
    EXPECT_EQ(feed_mark_of(m, "s1", 169000), FeedMark::none);
    EXPECT_EQ(feed_mark_of(m, "s2", 1500), FeedMark::none);
}

// Two feeds of one session (an agent and the one started after it) mark side by side while the file
// is cut again and again: a mark added between a cut's read and its rename must not be lost, or its
// message would read as never fed and be fed twice.
TEST(FedKeys, AMarkAddedWhileAnotherFeedCutsTheFileIsKept) {
    FedSession s;
    const SessionManager& m = *s.f.m;
    std::atomic<uint64_t> next{1};
    std::atomic<uint64_t> lost{0};
    auto feed = [&] {
        uint64_t before = 0;
        for (int i = 0; i < 3000; ++i) {
            const uint64_t seq = next.fetch_add(1);
            feed_mark_persist(m, "s1", seq, FeedMark::written);
            for (uint64_t mine : {before, seq})
                if (mine != 0 && feed_mark_of(m, "s1", mine) == FeedMark::none) lost.fetch_add(1);
            before = seq;
        }
    };
    std::thread a(feed), b(feed);
    a.join();
    b.join();
    EXPECT_EQ(lost.load(), 0u) << "marks read as never fed right after they were added";
    const std::vector<uint64_t> newest{next.load() - 1, next.load() - 2};
    EXPECT_EQ(feed_marks_of(m, "s1", newest), (std::vector<FeedMark>{FeedMark::written, FeedMark::written}));
}

TEST(FedKeys, AFileOverTheReadBoundIsReadInItsNewestMarksAndOneThatCannotBeReadShowsNothing) {
    FedSession s;
    const SessionManager& m = *s.f.m;
    feed_mark_persist(m, "s1", 1, FeedMark::written);
    const auto path = fed_keys_path(m, "s1");
    {
        std::ofstream big(path, std::ios::trunc);
        for (uint64_t seq = 1; seq <= 100000; ++seq) big << "written " << seq << ";\n";
    }
    ASSERT_GT(std::filesystem::file_size(path), 1000000u);
    EXPECT_EQ(feed_mark_of(m, "s1", 100000), FeedMark::written);
    EXPECT_EQ(feed_mark_of(m, "s1", 5), FeedMark::writing) << "its mark may be in the unread start";
    EXPECT_EQ(feed_mark_of(m, "s1", 100001), FeedMark::none) << "stored after every mark";
    // The next mark cuts the file from its end, and what the cut dropped still shows as maybe fed.
    feed_mark_persist(m, "s1", 100001, FeedMark::written);
    EXPECT_LT(std::filesystem::file_size(path), 40000u);
    EXPECT_EQ(feed_mark_of(m, "s1", 100001), FeedMark::written);
    EXPECT_EQ(feed_mark_of(m, "s1", 5), FeedMark::writing);
    EXPECT_EQ(feed_mark_of(m, "s1", 100002), FeedMark::none);
    // A FIFO at the name neither hangs the reader nor reads as "never fed".
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(feed_mark_of(m, "s1", 1), FeedMark::writing);
    // Nor does a FIFO or a link in place of the marks' lock: the marks are still kept and read, and
    // a link's target is left alone.
    std::filesystem::remove(path);
    const auto lock = path.parent_path() / "fed-keys.lock";
    const auto elsewhere = path.parent_path() / "elsewhere";
    for (bool fifo : {true, false}) {
        std::filesystem::remove(lock);
        if (fifo) ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        else std::filesystem::create_symlink(elsewhere, lock);
        feed_mark_persist(m, "s1", 7, FeedMark::written);
        EXPECT_EQ(feed_mark_of(m, "s1", 7), FeedMark::written) << (fifo ? "fifo" : "link");
        EXPECT_FALSE(std::filesystem::exists(elsewhere));
    }
}

TEST(FeedStored, AFailedWriteIsRetriedOnceAndThenReported) {
    FedSession s;
    s.script->errors = {"write to agent stdin failed: Broken pipe"};
    ::testing::internal::CaptureStderr();
    auto retried = s.feed("hello", 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(retried.fed);
    EXPECT_EQ(s.lines().size(), 2u);
    EXPECT_NE(err.find("[tarnkit:agent] feed s1: write to agent stdin failed: Broken pipe — respawning and retrying "
                       "once\n"),
              std::string::npos)
        << err;

    s.script->errors = {"E1", "E3"};
    ::testing::internal::CaptureStderr();
    auto failed = s.feed("again", 2);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed.fed);
    EXPECT_FALSE(failed.final);
    EXPECT_EQ(failed.reason, "the agent is no longer running: E1; the respawned agent also refused it: E3");
    EXPECT_NE(err.find("[tarnkit:agent] feed s1 failed: E1; the respawned agent also refused it: E3\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(activity_mid_turn("s1"));
    EXPECT_EQ(s.f.m->tables.answering_seqs.get("s1"), 1u);  // the failed message was not fed
}

}  // namespace
}  // namespace tarn::session
