// The guards against feeding a message twice: the idempotency key around a counting send core
// (under a test clock), and the content scan and the already-stored decision over a sealed chat
// log on the stand-in.
#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "session/activity.hpp"
#include "session/chatlog/notices.hpp"
#include "session/send/fedkeys.hpp"
#include "session/send/feeding.hpp"
#include "session/send/idempotent.hpp"
#include "session/turn/resume.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;

bool eventually(const std::function<bool()>& cond) {
    return tarn::test::wait_until(cond);
}

// A send core that counts its calls and answers a reply naming the call, or fails while `fail`.
struct CountingCore {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<bool> fail = std::make_shared<bool>(false);

    SendCore core() const {
        return [calls = calls, fail = fail](ManagerHandle, std::string, Json, SendCaller, bool)
                   -> asio::awaitable<SendResult> {
            ++*calls;
            if (*fail) co_return tarn::fail("no such session 's1'");
            Json reply = Json::object();
            reply["id"] = fmt::format("e{}", *calls);
            reply["seq"] = *calls;
            reply["localId"] = nullptr;
            reply["delivered"] = true;
            reply["midTurn"] = false;
            co_return reply;
        };
    }
};

struct IdemFixture {
    ManagerHandle m = session_manager_new("http://127.0.0.1:9/", "ws1", Credentials{.server = "x", .token = "t"},
                                          std::make_shared<LiveSessions>(), "m1", "h1");
    CountingCore counting;
    std::shared_ptr<uint64_t> now = std::make_shared<uint64_t>(1'000'000);

    SendResult send(const char* params) {
        MsClock clock = [now = now] { return *now; };
        return test::run(session_send_idempotent(m, "s1", J(params), InternalCaller{}, false, counting.core(), clock));
    }
};

TEST(IdempotentSend, RepeatsReplayTheFirstReplyWithoutSendingAgain) {
    test::ScopedEnv ttl("TARNKIT_SEND_IDEM_TTL_MS", std::nullopt);
    IdemFixture f;
    auto first = f.send(R"({"content":"a","idemKey":" k "})");
    ASSERT_TRUE(first);
    ::testing::internal::CaptureStderr();
    *f.now += 600000;
    auto again = f.send(R"({"content":"a","idemKey":"k"})");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again);
    EXPECT_EQ(*f.counting.calls, 1);
    EXPECT_EQ(json_compact(*again),
              R"({"id":"e1","seq":1,"localId":null,"delivered":true,"midTurn":false,"idempotentReplay":true})");
    EXPECT_EQ(count_of(err, "[tarnkit:send] s1: idemKey k already delivered — replaying that ack, NOT sending "
                            "again\n"),
              1u)
        << err;

    // Past the TTL the key is sent again; blank keys and no key never replay.
    *f.now += 1;
    ASSERT_TRUE(f.send(R"({"content":"a","idemKey":"k"})"));
    EXPECT_EQ(*f.counting.calls, 2);
    ASSERT_TRUE(f.send(R"({"content":"a","idemKey":"  "})"));
    ASSERT_TRUE(f.send(R"({"content":"a","idemKey":"  "})"));
    ASSERT_TRUE(f.send(R"({"content":"a","idemKey":5})"));
    EXPECT_EQ(*f.counting.calls, 5);

    test::ScopedEnv short_ttl("TARNKIT_SEND_IDEM_TTL_MS", " 10 ");
    ASSERT_TRUE(f.send(R"({"content":"a","idemKey":"t"})"));
    *f.now += 11;
    ASSERT_TRUE(f.send(R"({"content":"a","idemKey":"t"})"));
    EXPECT_EQ(*f.counting.calls, 7);
}

TEST(IdempotentSend, InFlightForFiveMinutesExactlyThenSentAgain) {
    IdemFixture f;
    ASSERT_FALSE(idem_begin(f.m->tables.send_idem, "s1/k", "k", *f.now, 600000));
    *f.now += 300000;
    auto held = f.send(R"({"idemKey":"k"})");
    ASSERT_TRUE(held);
    EXPECT_EQ(*f.counting.calls, 0);
    EXPECT_EQ(json_compact(*held),
              R"({"id":null,"seq":0,"delivered":false,"final":false,"inFlight":true,"reason":"an earlier copy of )"
              R"(this exact message (idemKey k) is still being delivered, 300000ms in — this copy was NOT fed, and )"
              R"(nothing is lost; retry under the same key to collect that delivery's answer"})");
    *f.now += 1;
    ASSERT_TRUE(f.send(R"({"idemKey":"k"})"));
    EXPECT_EQ(*f.counting.calls, 1);
    ASSERT_TRUE(f.send(R"({"idemKey":"k"})"));
    EXPECT_EQ(*f.counting.calls, 1) << "the second call's reply is what later copies get";
}

TEST(IdempotentSend, AFailedCallFreesItsKey) {
    IdemFixture f;
    *f.counting.fail = true;
    auto failed = f.send(R"({"idemKey":"k"})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no such session 's1'");
    *f.counting.fail = false;
    ASSERT_TRUE(f.send(R"({"idemKey":"k"})"));
    EXPECT_EQ(*f.counting.calls, 2);
}

TEST(IdempotentSend, AThrowingSendIsAnErrorAndFreesItsKey) {
    IdemFixture f;
    auto calls = std::make_shared<int>(0);
    SendCore throwing = [calls](ManagerHandle, std::string, Json, SendCaller, bool) -> asio::awaitable<SendResult> {
        if (++*calls == 1) throw std::runtime_error("kaboom");
        co_return Json::object({{"delivered", true}});
    };
    auto send = [&](const char* params) {
        return run(session_send_idempotent(f.m, "s1", J(params), InternalCaller{}, false, throwing,
                                           [now = f.now] { return *now; }));
    };
    ::testing::internal::CaptureStderr();
    auto failed = send(R"({"idemKey":"k"})");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "internal error while sending: kaboom");
    EXPECT_EQ(count_of(err, "[tarnkit:send] s1: internal error while sending: kaboom\n"), 1u) << err;
    // Sent again at once, not held in flight.
    auto again = send(R"({"idemKey":"k"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(json_compact(*again), R"({"delivered":true})");
    EXPECT_EQ(*calls, 2);
}

TEST(IdempotentSend, TheTableKeepsTheNewest4000Keys) {
    IdemFixture f;
    for (int i = 0; i <= 4000; ++i) {
        ++*f.now;
        ASSERT_TRUE(f.send(fmt::format(R"({{"idemKey":"k{}"}})", i).c_str()));
    }
    EXPECT_EQ(f.m->tables.send_idem.entries.size(), 4000u);
    ASSERT_TRUE(f.send(R"({"idemKey":"k1"})"));
    EXPECT_EQ(*f.counting.calls, 4001) << "k1 is still known";
    ASSERT_TRUE(f.send(R"({"idemKey":"k0"})"));
    EXPECT_EQ(*f.counting.calls, 4002) << "k0, the oldest, was dropped";
}

TEST(IdempotentSend, DedupWindowParsing) {
    struct Case {
        std::optional<std::string> value;
        uint64_t want;
    };
    const Case cases[] = {
        {std::nullopt, 3000}, {"", 3000},    {"abc", 3000}, {"-1", 3000}, {"inf", 3000},         {"nan", 3000},
        {"0", 0},             {"0.5", 0},    {" 250 ", 250}, {"1e3", 1000}, {"99.9", 99},
        {"1e30", UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(user_send_dedup_window(c.value), c.want) << c.value.value_or("<unset>");
    EXPECT_EQ(send_idem_ttl_parse(" 5 "), 5u);
    EXPECT_EQ(send_idem_ttl_parse("-5"), 600000u);
    EXPECT_EQ(send_append_key(std::string("L1"), std::string("k"), "abc"), "user:L1");
    EXPECT_EQ(send_append_key(std::string(""), std::nullopt, "abc"), "abc");
    EXPECT_EQ(send_append_key(std::nullopt, std::string("k"), "abc"), "idem:k");
    EXPECT_EQ(send_append_key(std::nullopt, std::nullopt, "abc"), "abc");
}

// A frame in the agent's transcript is the message it was fed from: the owner's words as they
// are, anyone else's in an envelope (escaped, cut), the workspace-prompt note after either.
TEST(FedText, MatchesTheFormsTheDaemonFeeds) {
    const std::string note = "\n\n" + std::string(kWorkspacePromptNote);
    const std::string wrapped = "<tarnkit-message from=\"system\" kind=\"system\" verified=\"false\">\n";
    const std::string close = "\n</tarnkit-message>";
    const std::string long_text(kEnvelopeBodyChars + 5, 'x');
    struct Case {
        std::string fed, text;
        bool want;
    };
    const Case cases[] = {
        {"hello", "hello", true},
        {"hello" + note, "hello", true},
        {wrapped + "a &lt;b&gt; &amp; &quot;c&quot;" + close, "a <b> & \"c\"", true},
        {wrapped + std::string(kEnvelopeBodyChars, 'x') + close, long_text, true},
        {wrapped + "ok" + close + note, "ok", true},
        {"hello", "hello there", false},
        {wrapped + "ok" + close, "ok then", false},  // a message that begins the same is another one
        {wrapped + "ok", "ok", false},
        {"<tarnkit-message x" + close, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fed_text_is(c.fed, c.text), c.want) << c.fed.substr(0, 80);
}

std::array<uint8_t, 32> idem_key_fill(uint8_t b) {
    std::array<uint8_t, 32> k;
    k.fill(b);
    return k;
}

// A session's sealed chat log on the stand-in.
struct ChatFixture : ManagerFixture {
    SealedLog log;
    uint64_t t0 = now_ms();

    explicit ChatFixture(std::string session = "s1") {
        auto conn = run(m->logs.get("chat-" + session));
        if (!conn) throw std::runtime_error(conn.error().message);
        log = SealedLog{*conn, "chat-" + session, "ctx:" + session, held_key(idem_key_fill(3))};
    }
    // Appends an entry of `record` made `at` ms after t0; answers its seq.
    uint64_t add(const char* record, uint64_t at, std::optional<std::string> local_id = std::nullopt,
                 std::optional<SealedLog> other = std::nullopt) {
        auto entry = chat_entry_build(random_id10(), local_id, t0 + at, J(record));
        auto key = send_append_key(local_id, std::nullopt, entry["id"].get<std::string>());
        auto r = run(e2elog_append(other.value_or(log), entry, "ws1/chat", key));
        if (!r) throw std::runtime_error(r.error().message);
        return r->seq;
    }
    std::optional<Json> scan(const char* record, uint64_t at, std::optional<std::string> local_id = std::nullopt) {
        return run(send_duplicate_scan(log, "s1", J(record), t0 + at, std::move(local_id)));
    }
};

constexpr const char* kHello = R"({"role":"user","content":{"type":"text","text":"hello"}})";

TEST(DuplicateScan, RefusesTheSameUnansweredTextWithinTheWindow) {
    test::ScopedEnv window("TARNKIT_USER_SEND_DEDUP_MS", std::nullopt);
    ChatFixture f;
    auto seq = f.add(kHello, 0, "L1");
    auto dup = f.scan(R"({"role":"user","content":"hello"})", 2000);
    ASSERT_TRUE(dup);
    EXPECT_EQ(json_compact(*dup), fmt::format(R"({{"id":{},"seq":{},"localId":"L1","delivered":false,)"
                                              R"("duplicateOf":{},"reason":"identical to an unconsumed send within )"
                                              R"(3000ms — that turn is the one in flight; this copy was not fed"}})",
                                              json_compact((*dup)["id"]), seq, seq));
    EXPECT_TRUE((*dup)["id"].is_string());

    EXPECT_FALSE(f.scan(kHello, 3001)) << "outside the window";
    EXPECT_FALSE(f.scan(R"({"role":"user","content":"other"})", 2000));
    EXPECT_FALSE(f.scan(R"({"role":"user","content":"hello","meta":{"btw":"yes"}})", 2000)) << "by the way";

    f.add(R"({"role":"event","kind":"compacted"})", 500);
    f.add(R"({"kind":"no role"})", 600);
    EXPECT_TRUE(f.scan(kHello, 2000)) << "only events between";

    {
        test::ScopedEnv off("TARNKIT_USER_SEND_DEDUP_MS", "0.5");
        EXPECT_FALSE(f.scan(kHello, 2000));
    }
    f.add(R"({"role":"agent","text":"hi there"})", 1000);
    EXPECT_FALSE(f.scan(kHello, 2000)) << "answered";
}

TEST(DuplicateScan, LooksThroughTheNewest500RowsAndNoFurther) {
    test::ScopedEnv window("TARNKIT_USER_SEND_DEDUP_MS", std::nullopt);
    ChatFixture f;
    f.add(kHello, 0);
    // Events in between never end the scan, however many pages they fill.
    for (int i = 0; i < 40; ++i) f.add(R"({"role":"event","kind":"compacted"})", 100);
    auto dup = f.scan(kHello, 2000);
    ASSERT_TRUE(dup);
    EXPECT_EQ((*dup)["duplicateOf"], 1);
    for (int i = 40; i < 499; ++i) f.add(R"({"role":"event","kind":"compacted"})", 100);
    EXPECT_TRUE(f.scan(kHello, 2000)) << "the message is the 500th newest row";
    f.add(R"({"role":"event","kind":"compacted"})", 100);
    EXPECT_FALSE(f.scan(kHello, 2000)) << "the message is the 501st newest row";
}

TEST(DuplicateScan, SkipsARowThatDoesNotOpen) {
    ChatFixture f;
    f.add(kHello, 0);
    auto foreign = f.log;
    foreign.key = held_key(idem_key_fill(9));
    f.add(R"({"role":"agent","text":"sealed for someone else"})", 500, std::nullopt, foreign);
    ::testing::internal::CaptureStderr();
    auto dup = f.scan(kHello, 2000);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dup);
    EXPECT_EQ((*dup)["duplicateOf"], 1);
    EXPECT_EQ(count_of(err, "[e2ee] log chat-s1 seq 2: "), 1u) << err;
    EXPECT_EQ(count_of(err, " — row skipped\n"), 1u) << err;
}

TEST(DuplicateScan, AnUnreadableTailFindsNothingAndSaysSo) {
    ChatFixture f;
    f.add(kHello, 0);
    f.s.set_switch("logs_script", J(R"([[{"text":"{\"type\":\"error\",\"rid\":\"$rid\",\"message\":\"boom\"}"}]])"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(f.scan(kHello, 2000));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:send] s1: duplicate-send scan skipped (could not read the chat tail): "), 1u)
        << err;
    EXPECT_EQ(count_of(err, "It carries NO localId, so it is NOT deduplicated at all\n"), 1u) << err;
}

TEST(AlreadyStored, ServedMessagesReplayUnservedOnesAreFed) {
    ChatFixture f("s2");
    auto stored = f.add(kHello, 0, "L1");
    auto stored_id = run(e2elog_read(f.log, 0, 10)).value().at(0).second["id"].get<std::string>();

    ::testing::internal::CaptureStderr();
    auto fed = run(send_already_stored(f.m, f.log, "s2", std::string("L1"), stored, "fresh"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<StoredMessage>(fed));
    EXPECT_EQ(std::get<StoredMessage>(fed), (StoredMessage{stored_id, stored}));
    EXPECT_EQ(count_of(err, fmt::format("[tarnkit:send] s2: localId L1 is stored at seq {} but NOTHING ever reached "
                                        "an agent for it (fedHere=false, agentTurnFollows=false, midTurn=false) — "
                                        "feeding the STORED entry instead of replaying a delivered:true no agent "
                                        "earned (#1074)\n",
                                        stored)),
              1u)
        << err;

    // An agent turn answering another message does not count; one answering this message does.
    f.add(R"({"role":"agent","answering":99})", 10);
    EXPECT_TRUE(std::holds_alternative<StoredMessage>(
        run(send_already_stored(f.m, f.log, "s2", std::string("L1"), stored, "fresh"))));
    f.add(fmt::format(R"({{"role":"agent","answering":{}}})", stored).c_str(), 20);
    ::testing::internal::CaptureStderr();
    auto replay = run(send_already_stored(f.m, f.log, "s2", std::string("L1"), stored, "fresh"));
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<Json>(replay));
    EXPECT_EQ(json_compact(std::get<Json>(replay)),
              fmt::format(R"({{"id":"{}","seq":{},"delivered":true,"idempotentReplay":true,"duplicateOf":{}}})",
                          stored_id, stored, stored));
    EXPECT_EQ(count_of(err, fmt::format("[tarnkit:send] s2: localId L1 is already stored at seq {} — replaying that "
                                        "ack, NOT feeding the agent again\n",
                                        stored)),
              1u)
        << err;
}

// Whether a retry is fed is read from what records feeding, never from the session's turn: after a
// restart the turn that runs is another message's.
TEST(AlreadyStored, WhatRecordsFeedingDecidesNotTheTurnThatRuns) {
    test::TempDir home;
    test::ScopedEnv env("TARN_HOME", home.path().string());
    ChatFixture f("idem-s3");
    auto stored = f.add(kHello, 0, "L1");
    auto decide = [&](std::optional<std::string> local) -> std::string {
        auto got = run(send_already_stored(f.m, f.log, "idem-s3", local, stored, "fresh"));
        if (std::holds_alternative<StoredMessage>(got)) return "fed";
        const Json& reply = std::get<Json>(got);
        if (reply.value("idempotentReplay", false)) return "replayed";
        EXPECT_EQ(reply["reason"], kMayNotHaveReached);
        EXPECT_EQ(reply["delivered"], false);
        EXPECT_EQ(reply["duplicateOf"], stored);
        return "told";
    };
    activity_upsert("idem-s3", f.m, true, 0);
    activity_set_mid_turn("idem-s3", true, 0);
    EXPECT_EQ(decide("L1"), "fed") << "mid-turn with another message";
    activity_remove("idem-s3");

    fed_key_insert(f.m->tables.fed_keys, "idem-s3", "L1");
    EXPECT_EQ(decide("L1"), "replayed");
    EXPECT_EQ(decide("L2"), "fed");
    // The marks of an earlier daemon: on its way in, with nothing to show it arrived, is told,
    // not fed again; had by the agent is replayed, with or without a localId.
    feed_mark_persist(*f.m, "idem-s3", stored + 1, FeedMark::written);
    feed_mark_persist(*f.m, "idem-s3", stored, FeedMark::writing);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(decide("L2"), "told");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(fmt::format("localId L2 is stored at seq {} and was on its way to the agent", stored)),
              std::string::npos)
        << err;
    // The session is told (this fixture's document has no key, so the notice waits in the spool).
    auto held = chat_spool_read(chat_spool_path(f.m->state_dir, "idem-s3"));
    EXPECT_TRUE(std::ranges::any_of(held, [](const HeldRow& row) {
        return row.payload.find("so it may not have reached the agent") != std::string::npos;
    })) << err;
    feed_mark_persist(*f.m, "idem-s3", stored, FeedMark::written);
    EXPECT_EQ(decide(std::nullopt), "replayed");

    // With rows that say nothing of what they answer, any agent row counts.
    ChatFixture g("idem-s5");
    auto other = g.add(kHello, 0);
    g.add(R"({"role":"agent","text":"no answering number"})", 10);
    EXPECT_TRUE(std::holds_alternative<Json>(run(send_already_stored(g.m, g.log, "idem-s5", std::nullopt, other, "fresh"))));
}

// Which stored messages no agent row answers: those after the newest one a row names (a round is
// answered whole), or after any row that names none.
TEST(Unanswered, MessagesAfterTheLastAnsweredOne) {
    auto user = [](uint64_t seq, const char* local) {
        return std::pair<uint64_t, Json>(seq, Json{{"localId", local ? Json(local) : Json(nullptr)},
                                                  {"createdAt", seq * 10},
                                                  {"content", {{"role", "user"}, {"content", "m"}}}});
    };
    auto agent = [](uint64_t seq, std::optional<uint64_t> answering) {
        Json content{{"role", "agent"}};
        if (answering) content["answering"] = *answering;
        return std::pair<uint64_t, Json>(seq, Json{{"content", content}});
    };
    auto event = [](uint64_t seq) { return std::pair<uint64_t, Json>(seq, Json{{"content", {{"role", "event"}}}}); };
    auto seqs = [](const LogRows& rows) {
        std::vector<uint64_t> out;
        for (const auto& m : messages_unanswered(rows)) out.push_back(m.seq);
        return out;
    };
    struct Case {
        LogRows rows;
        std::vector<uint64_t> want;
    };
    const Case cases[] = {
        {{user(1, "a"), agent(2, 1), user(3, "b"), event(4), user(5, nullptr)}, {3, 5}},
        // A's rows, still coming after B was stored, answer A alone.
        {{user(1, "a"), user(2, "b"), agent(3, 1)}, {2}},
        // A row of B's answers A too: both were in its round.
        {{user(1, "a"), user(2, "b"), agent(3, 2)}, {}},
        {{user(1, "a"), agent(2, std::nullopt), user(3, "b")}, {3}},
        {{user(1, "a"), user(2, "b")}, {1, 2}},
        {{agent(1, std::nullopt)}, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seqs(cases[i].rows), cases[i].want) << "case " << i;
    auto got = messages_unanswered({user(7, "L7")});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (UnansweredMessage{7, "L7", 70}));
}

// After a restart the agent's transcript tells only whether a message that was on its way in
// arrived: its own frame is the last the agent took. A message with no mark never left the machine,
// whatever the transcript ends on: the same words of an earlier message, or a message stored after
// it that the next daemon fed, was answered as delivered and never fed.
TEST(AlreadyStored, TheTranscriptSpeaksOnlyForAMessageOnItsWayIn) {
    test::TempDir home;
    test::ScopedEnv env("TARN_HOME", home.path().string());
    ChatFixture f("idem-s4");
    test::TempDir projects, work;
    {
        std::lock_guard lk(f.m->claude_projects_mu);
        f.m->claude_projects = projects.path();
    }
    f.put_row("idem-s4", Json{{"path", work.path().string()}, {"claudeResumeId", "conv"}});
    const auto transcript = projects.path() / claude_project_dir_name(work.path().string()) / "conv.jsonl";
    std::filesystem::create_directories(transcript.parent_path());
    auto frames = [&](std::vector<std::string> lines) {
        std::string text;
        for (auto& l : lines) text += l + "\n";
        test::write_file(transcript, text);
    };
    auto user = [](const std::string& text) {
        return json_compact(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}});
    };
    const std::string tool_result =
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"done"}]}})";
    const std::string answer = R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";

    f.add(kHello, 0, "L0");
    const auto stored = f.add(kHello, 10, "L1");
    f.add(R"({"role":"user","content":{"type":"text","text":"later"}})", 20, "L2");
    auto decide = [&] {
        auto got = run(send_already_stored(f.m, f.log, "idem-s4", std::string("L1"), stored, "fresh"));
        if (std::holds_alternative<StoredMessage>(got)) return std::string("fed");
        return std::string(std::get<Json>(got).value("idempotentReplay", false) ? "replayed" : "told");
    };
    struct Case {
        std::vector<std::string> transcript;
        const char* unmarked;  // no mark of it: it never left the machine
        const char* writing;   // on its way in when its daemon ended
    };
    const Case cases[] = {
        {{}, "fed", "told"},
        {{user("hello"), answer}, "fed", "replayed"},  // an earlier "hello"'s, or its own
        {{user("hello"), tool_result}, "fed", "replayed"},
        {{user("hello"), answer, user("later")}, "fed", "told"},  // the next daemon fed "later"
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::filesystem::remove(fed_keys_path(*f.m, "idem-s4"));
        if (cases[i].transcript.empty()) std::filesystem::remove(transcript);
        else frames(cases[i].transcript);
        EXPECT_EQ(decide(), cases[i].unmarked) << "case " << i;
        feed_mark_persist(*f.m, "idem-s4", stored, FeedMark::writing);
        EXPECT_EQ(decide(), cases[i].writing) << "case " << i;
    }
}

// The claim on a localId: copies that arrive while one holds it wait and answer as its duplicate;
// a holder that stored nothing hands the claim to one waiting copy; no claim outlives its holder.
TEST(FeedClaim, WaitingCopiesAnswerAsTheHoldersDuplicate) {
    IdemFixture f;
    using Taken = std::variant<Json, OwnedFeedClaim>;
    auto take = [&] { return asio::co_spawn(runtime().io(), feed_claim_acquire(f.m, "s1", "L1"), asio::use_future); };
    // Waits until `n` copies wait on the claim held now (each keeps a reference beside the map's and the holder's).
    auto waiting = [&](long n) {
        return eventually([&] {
            std::lock_guard lk(f.m->feed_claims.mu);
            auto it = f.m->feed_claims.held.find("s1/L1");
            return it != f.m->feed_claims.held.end() && it->second.use_count() == 2 + n;
        });
    };
    struct Case {
        const char* first;  // the holder's reply
        const char* copy;   // what a waiting copy answers
    } cases[] = {
        {R"({"id":"e1","seq":4,"localId":"L1","delivered":true,"midTurn":false})",
         R"({"id":"e1","seq":4,"delivered":true,"idempotentReplay":true,"duplicateOf":4})"},
        {R"({"id":"e1","seq":4,"delivered":true,"idempotentReplay":true,"duplicateOf":4})",
         R"({"id":"e1","seq":4,"delivered":true,"idempotentReplay":true,"duplicateOf":4})"},
        {R"({"id":"e1","seq":4,"localId":"L1","delivered":false,"stored":true,"final":false,"reason":"gone"})",
         R"({"id":"e1","seq":4,"localId":"L1","delivered":false,"stored":true,"final":false,"reason":"gone"})"},
    };
    for (const auto& c : cases) {
        Taken held = run(feed_claim_acquire(f.m, "s1", "L1"));
        ASSERT_TRUE(std::holds_alternative<OwnedFeedClaim>(held));
        std::vector<std::future<Taken>> copies;
        for (int i = 0; i < 3; ++i) copies.push_back(take());
        ASSERT_TRUE(waiting(3)) << c.first;
        std::get<OwnedFeedClaim>(held).answer(J(c.first));
        held = Json(nullptr);
        for (auto& copy : copies) {
            Taken got = copy.get();
            ASSERT_TRUE(std::holds_alternative<Json>(got)) << c.first;
            EXPECT_EQ(json_compact(std::get<Json>(got)), c.copy);
        }
        EXPECT_TRUE(f.m->feed_claims.held.empty());
    }

    // A holder that stored nothing: one waiting copy takes over, the other answers as its duplicate.
    Taken held = run(feed_claim_acquire(f.m, "s1", "L1"));
    auto a = take();
    auto b = take();
    ASSERT_TRUE(waiting(2));
    held = Json(nullptr);
    std::optional<std::future<Taken>> still;
    Taken next = Json(nullptr);
    ASSERT_TRUE(eventually([&] {
        for (auto* fut : {&a, &b})
            if (fut->valid() && fut->wait_for(0s) == std::future_status::ready) {
                next = fut->get();
                still.emplace(std::move(fut == &a ? b : a));
                return true;
            }
        return false;
    }));
    ASSERT_TRUE(std::holds_alternative<OwnedFeedClaim>(next));
    ASSERT_TRUE(waiting(1));
    std::get<OwnedFeedClaim>(next).answer(J(R"({"id":"e2","seq":5,"localId":"L1","delivered":true,"midTurn":true})"));
    next = Json(nullptr);
    Taken other = still->get();
    ASSERT_TRUE(std::holds_alternative<Json>(other));
    EXPECT_EQ(std::get<Json>(other)["duplicateOf"], 5);
    EXPECT_TRUE(f.m->feed_claims.held.empty());

    // Another key is never held up, and a copy that outwaits its limit says the first is in flight.
    held = run(feed_claim_acquire(f.m, "s1", "L1"));
    EXPECT_TRUE(std::holds_alternative<OwnedFeedClaim>(run(feed_claim_acquire(f.m, "s1", "L2"))));
    EXPECT_TRUE(std::holds_alternative<OwnedFeedClaim>(run(feed_claim_acquire(f.m, "s2", "L1"))));
    Taken late = run(feed_claim_acquire(f.m, "s1", "L1", 20ms));
    ASSERT_TRUE(std::holds_alternative<Json>(late));
    const Json& busy = std::get<Json>(late);
    EXPECT_EQ(busy["inFlight"], true);
    EXPECT_EQ(busy["delivered"], false);
    EXPECT_EQ(busy["localId"], "L1");
}

TEST(AlreadyStored, FedKeysAreEmptiedWhenFull) {
    FedKeys fed;
    for (int i = 0; i < 4000; ++i) fed_key_insert(fed, "s", fmt::format("l{}", i));
    EXPECT_TRUE(fed_key_has(fed, "s", "l0"));
    fed_key_insert(fed, "s", "new");
    EXPECT_FALSE(fed_key_has(fed, "s", "l0"));
    EXPECT_TRUE(fed_key_has(fed, "s", "new"));
}

}  // namespace
}  // namespace tarn::session
