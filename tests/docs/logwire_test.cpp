// The log socket against the stand-in's log server: opening, appends with idempotency keys, paged
// reads, subscriptions that resume for a consumer, reply parsing, malformed frames, dead sockets
// and closing.
#include <thread>

#include "mesh/sockets/logwire.hpp"
#include "mesh/mesh.hpp"
#include "wire_fixture.hpp"

namespace tarn::mesh {
namespace {

using namespace testwire;

struct LogFixture {
    test::Standin s;
    // Shared by all the sockets a fixture opens, so a notification says that one of them was lost
    // but not which.
    std::shared_ptr<Notify> closed = std::make_shared<Notify>();

    LogHandle open(const std::string& id = "sess/chat", Nanos timeout = 10s, WireTimings t = {}) {
        // The dial is patient whatever the operations' time-out: a loaded machine may take a while.
        if (!t.connect_timeout) t.connect_timeout = std::max<Nanos>(timeout, 10s);
        // The timeout handed over here is the limit for later operations on the handle; the dial
        // has its own limit in the timings, never below 10s unless the caller sets one.
        auto c = run(log_connect(timeout, ws_server(s), "ws1", id, closed, "tok", t));
        if (!c) throw std::runtime_error(c.error().message);
        return *c;
    }
    // Takes one inner list per coming request, in order, holding the frames that answer it. An
    // empty list leaves that request unanswered, "$rid" stands for the request's own id, and once
    // the script is used up the server answers normally again.
    void script(const Json& answers) { s.set_switch("logs_script", answers); }
};

Result<AppendResult> append(const LogHandle& c, std::string body, std::optional<std::string> idem = std::nullopt) {
    return run(log_append(c, std::move(idem), std::nullopt, std::nullopt, std::move(body)));
}

std::vector<std::string> bodies(const std::vector<LogEntry>& es) {
    std::vector<std::string> out;
    for (auto& e : es) out.push_back(e.body);
    return out;
}

// Throws both when the stream has ended and when 2s pass without an item. A test that expects the
// end therefore calls next() or next_for() itself.
LogStreamItem next_item(LogStream& st) {
    // The lambda's captures live in a temporary that lasts until the end of this full expression.
    // That is long enough only because run() finishes the coroutine before it returns.
    auto item = run([&]() -> asio::awaitable<std::optional<LogStreamItem>> {
        bool timed_out = false;
        co_return co_await st.next_for(2s, timed_out);
    }());
    if (!item) throw std::runtime_error("stream ended or stalled");
    return *item;
}

TEST(LogWire, ConnectUrlFrameAndAnswer) {
    LogFixture f;
    auto c = f.open("sess/a~b");  // placed unchanged: it spans two path segments
    EXPECT_EQ(c->log(), "sess/a~b");
    EXPECT_EQ(c->client_id(), "c1");
    auto seen = frames(f.s, "/ws1/logs/sess/a~b");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(json_compact(seen[0].json), R"({"type":"connect","token":"tok","protocol_versions":[1]})");

    // With a bare answer to the connect frame, the handle's names stay empty; the requested id "x"
    // is not filled in for the missing one.
    f.s.set_switch("logs_connected_bare", true);
    auto bare = f.open("x");
    EXPECT_EQ(bare->log(), "");
    EXPECT_EQ(bare->client_id(), "");
    f.s.set_switch("logs_connected_bare", false);

    const std::pair<const char*, const char*> cases[] = {
        {"noise", nullptr},
        {"reject", "log connect rejected: workspace not found"},
        {"reject_nomsg", "log connect rejected: connect rejected"},
        {"close", "log socket closed during handshake"},
        {"silent", "log handshake timeout"},
    };
    // A null error marks a mode in which the handshake must still succeed: noise before the answer
    // is tolerated.
    for (auto [mode, error] : cases) {
        f.s.set_switch("logs_handshake", mode);
        // Calls log_connect directly because open() would turn the expected error into an
        // exception.
        auto r = run(log_connect(500ms, ws_server(f.s), "ws1", "l", f.closed, std::nullopt));
        if (error) {
            ASSERT_FALSE(r) << mode;
            EXPECT_EQ(r.error().message, error);
        } else {
            EXPECT_TRUE(r) << mode;
        }
    }
}

TEST(LogWire, AppendWithAnIdempotencyKeyIsStoredOnce) {
    LogFixture f;
    auto c = f.open();
    auto first = append(c, "hello", "k1");
    auto again = append(c, "hello", "k1");
    // The explicit length 2 matters: built from the literal alone, the string would stop at the
    // zero byte. The body must come back byte for byte.
    auto plain = run(log_append(c, std::nullopt, "subj", "e2e", std::string("\x00\xff", 2)));
    ASSERT_TRUE(first && again && plain);
    EXPECT_EQ(first->seq, 1u);
    EXPECT_FALSE(first->deduped);
    EXPECT_EQ(again->seq, 1u);
    EXPECT_TRUE(again->deduped);
    // Seq 2 here shows that the repeated "hello" used up no number.
    EXPECT_EQ(plain->seq, 2u);

    auto all = run(log_read(c, 0, 10));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].body, "hello");
    EXPECT_EQ((*all)[0].author, "user-1");
    EXPECT_FALSE((*all)[0].subject);
    EXPECT_EQ((*all)[1].subject, "subj");
    EXPECT_EQ((*all)[1].enc, "e2e");
    EXPECT_EQ((*all)[1].body, std::string("\x00\xff", 2));

    auto reqs = requests(f.s, "/ws1/logs/sess/chat");
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(json_compact(reqs[0].json), R"({"op":"append","rid":"a1","idem":"k1"})");
    // The third request carries a3, so the repeated append was sent as a2 and the duplicate was
    // recognised by the server, not held back by the client. Optional fields that were not given
    // are left out, not sent as null.
    EXPECT_EQ(json_compact(reqs[2].json), R"({"op":"append","rid":"a3","subject":"subj","enc":"e2e"})");
}

TEST(LogWire, RequestIdsShareOneCounter) {
    LogFixture f;
    auto c = f.open();
    ASSERT_TRUE(append(c, "x"));
    // The cursor object is merged into the request beside op, rid and limit, so the caller picks
    // the direction by naming afterSeq or beforeSeq.
    ASSERT_TRUE(run(log_read_page(c, Json{{"afterSeq", 0}}, 5)));
    auto st = run(log_subscribe(c, std::nullopt, "me"));
    ASSERT_TRUE(st);
    ASSERT_TRUE(run(log_ack(c, "me", 1)));
    auto reqs = requests(f.s, "/ws1/logs/sess/chat");
    ASSERT_EQ(reqs.size(), 4u);
    // The letter names the kind of operation and the number comes from the counter of the
    // connection: a1, r2, s3, k4. An id is thus unique on its socket whatever mix of operations is
    // waiting.
    EXPECT_EQ(reqs[0].json["rid"], "a1");
    EXPECT_EQ(json_compact(reqs[1].json), R"({"op":"read","rid":"r2","limit":5,"afterSeq":0})");
    EXPECT_EQ(json_compact(reqs[2].json), R"({"op":"subscribe","rid":"s3","consumer":"me"})");
    EXPECT_EQ(json_compact(reqs[3].json), R"({"op":"ack","rid":"k4","consumer":"me","seq":1})");
}

TEST(LogWire, PagedReadsReturnEveryEntryInOrder) {
    LogFixture f;
    auto c = f.open();
    std::vector<std::string> want;
    for (int i = 1; i <= 7; ++i) {
        want.push_back(fmt::format("e{}", i));
        ASSERT_TRUE(append(c, want.back()));
    }
    // Drops the recorded append requests, so that the cursors gathered below come from reads
    // alone. The stored entries survive it, as the read shows.
    f.s.reset();
    auto all = run(log_read(c, 0, 3));
    ASSERT_TRUE(all);
    EXPECT_EQ(bodies(*all), want);
    std::vector<uint64_t> cursors;
    for (auto& r : requests(f.s, "/ws1/logs/sess/chat")) cursors.push_back(r.json["afterSeq"]);
    // Seven entries in pages of three: after 0 come 1 to 3, after 3 come 4 to 6, after 6 comes 7.
    // Each cursor is the last seq of the page before, and the short last page needs no fourth
    // request.
    EXPECT_EQ(cursors, (std::vector<uint64_t>{0, 3, 6}));

    auto tail = run(log_read(c, 5, 10));
    ASSERT_TRUE(tail);
    EXPECT_EQ(bodies(*tail), (std::vector<std::string>{"e6", "e7"}));

    // The bound lies far above the stored numbers, so the page is cut from the end of the log, yet
    // its entries still run oldest first. Here has_more means that older entries remain, e1 to e4.
    auto newest = run(log_read_page(c, Json{{"beforeSeq", 9007199254740991ull}}, 3));
    ASSERT_TRUE(newest);
    EXPECT_EQ(bodies(newest->entries), (std::vector<std::string>{"e5", "e6", "e7"}));
    EXPECT_TRUE(newest->has_more);
}

TEST(LogWire, SubscriptionResumesAfterTheLastAcknowledgedEntry) {
    LogFixture f;
    {
        auto c = f.open();
        for (auto b : {"one", "two", "three"}) ASSERT_TRUE(append(c, b));
        auto st = run(log_subscribe(c, std::nullopt, "reader"));
        ASSERT_TRUE(st);
        // A stream opens with a LogSubscribed item that names the position it starts after, 0 for
        // a consumer not seen before. Entries follow it, so a test must take this item first.
        EXPECT_EQ(std::get<LogSubscribed>(next_item(*st)).since_seq, 0u);
        for (auto b : {"one", "two"}) EXPECT_EQ(std::get<LogEntry>(next_item(*st)).body, b);
        // The acknowledgement moves the consumer's stored position, not the delivery. "three" was
        // never acknowledged and so has to come again on the next connection.
        ASSERT_TRUE(run(log_ack(c, "reader", 2)));
        run(log_close(std::move(c)));
    }
    auto c2 = f.open();
    auto st = run(log_subscribe(c2, std::nullopt, "reader"));
    ASSERT_TRUE(st);
    EXPECT_EQ(std::get<LogSubscribed>(next_item(*st)).since_seq, 2u);
    auto third = std::get<LogEntry>(next_item(*st));
    EXPECT_EQ(third.seq, 3u);
    EXPECT_EQ(third.body, "three");
    // Once the backlog is read, the same stream carries on with live entries, including those
    // appended over its own socket.
    ASSERT_TRUE(append(c2, "four"));
    EXPECT_EQ(std::get<LogEntry>(next_item(*st)).body, "four");

    // An explicit start overrides the consumer's position.
    auto from1 = run(log_subscribe(c2, 1, "reader"));
    ASSERT_TRUE(from1);
    EXPECT_EQ(std::get<LogSubscribed>(next_item(*from1)).since_seq, 1u);
    EXPECT_EQ(std::get<LogEntry>(next_item(*from1)).seq, 2u);
}

TEST(LogWire, ShortWaitsForTheNextItemLoseNothing) {
    // A consumer polling every 50 µs while 3000 entries arrive: each entry exactly once, in order.
    LogFixture f;
    auto reader = f.open("busy");
    auto writer = f.open("busy");
    auto st = run(log_subscribe(reader, std::nullopt, std::nullopt));
    ASSERT_TRUE(st);
    std::vector<uint64_t> seqs;
    // Appending needs a thread of its own because run() blocks, and the entries must arrive while
    // this thread polls. Four coroutines of 750 appends make the 3000; their results are not
    // looked at, since a lost one shows as a missing entry.
    std::thread appends([&] {
        all_at_once(4, [&](int) -> asio::awaitable<void> {
            for (int i = 0; i < 750; ++i) co_await log_append(writer, std::nullopt, std::nullopt, std::nullopt, "e");
        });
    });
    run([&]() -> asio::awaitable<void> {
        // A lost entry would leave the loop short of 3000 for ever; the deadline turns that into a
        // failed size check.
        auto give_up = std::chrono::steady_clock::now() + 120s;
        while (seqs.size() < 3000 && std::chrono::steady_clock::now() < give_up) {
            bool timed_out = false;
            auto item = co_await st->next_for(std::chrono::microseconds(50), timed_out);
            // This test must come before the next one. A wait that times out also returns no item,
            // and taking that for the end of the stream would stop the loop at the first idle 50
            // µs.
            if (timed_out) continue;
            if (!item) break;
            // Passes over the opening LogSubscribed item, which has no sequence number to record.
            if (auto* e = std::get_if<LogEntry>(&*item)) seqs.push_back(e->seq);
        }
    }());
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable terminates the program.
    appends.join();
    ASSERT_EQ(seqs.size(), 3000u);
    for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
}

TEST(LogWire, AcknowledgingOnTheSocketThatReads) {
    // 300 entries pushed at once fill the subscription's 256 places while its consumer waits for
    // an acknowledgement that comes behind them: the ack times out and the teardown ends anyway.
    LogFixture f;
    auto writer = f.open("big");
    // Four times 75 gives the 300 entries, all stored before the subscription starts, so the
    // server has the whole backlog ready to push.
    all_at_once(4, [&](int) -> asio::awaitable<void> {
        for (int i = 0; i < 75; ++i) co_await log_append(writer, std::nullopt, std::nullopt, std::nullopt, "e");
    });
    // The 1s limit belongs to this handle and decides how long the acknowledgement below waits.
    auto c = f.open("big", 1s);
    auto st = run(log_subscribe(c, std::nullopt, "one-socket"));
    ASSERT_TRUE(st);
    EXPECT_TRUE(std::holds_alternative<LogSubscribed>(next_item(*st)));
    auto first = std::get<LogEntry>(next_item(*st));
    // Gives the backlog time to arrive and fill the queue. One entry has been taken, so 299 are
    // left for 256 places, and the reply to the ack has to queue behind those that do not fit.
    std::this_thread::sleep_for(300ms);
    testing::internal::CaptureStderr();
    auto acked = run(log_ack(c, "one-socket", first.seq));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(acked);
    EXPECT_EQ(acked.error().message, "ack timeout");
    EXPECT_NE(err.find("[logwire] ack on big: no reply within 1s"), std::string::npos) << err;
    EXPECT_TRUE(notified(f.closed));
    EXPECT_FALSE(c->open());
    // The stream ends after what it still holds; nothing waits on the socket any more.
    auto drained = run([&]() -> asio::awaitable<size_t> {
        // Counts what the stream still gives out until it ends. SIZE_MAX stands for a stall, so a
        // stream that hangs fails the comparison below just as one that delivered everything
        // would.
        size_t n = 0;
        for (;;) {
            bool timed_out = false;
            auto item = co_await st->next_for(2s, timed_out);
            if (!item) co_return timed_out ? SIZE_MAX : n;
            ++n;
        }
    }());
    EXPECT_LT(drained, 300u);

    // Acknowledging on a connection of its own: every entry read and acknowledged once.
    auto reader = f.open("big");
    // The replies to the acks arrive on a socket that carries no entries, so a full queue on the
    // reader cannot hold them up.
    auto acker = f.open("big");
    // A new consumer name starts from the beginning, whatever became of the "one-socket" consumer.
    auto sub = run(log_subscribe(reader, std::nullopt, "two-sockets"));
    ASSERT_TRUE(sub);
    std::vector<uint64_t> seqs;
    while (seqs.size() < 300) {
        auto item = next_item(*sub);
        auto* e = std::get_if<LogEntry>(&item);
        if (!e) continue;
        seqs.push_back(e->seq);
        ASSERT_TRUE(run(log_ack(acker, "two-sockets", e->seq)));
    }
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
    // The server's record is compared as well as the client's results: each sequence number must
    // have been acknowledged once and in reading order.
    std::vector<uint64_t> acks;
    for (auto& r : requests(f.s, "/ws1/logs/big"))
        if (r.json.value("op", "") == "ack" && r.json.value("consumer", "") == "two-sockets") acks.push_back(r.json["seq"]);
    EXPECT_EQ(acks, seqs);
}

TEST(LogWire, RepliesAreReadLeniently) {
    LogFixture f;
    auto c = f.open("l", 3s);
    // The seven lists answer the seven requests below in order: three appends, a page, two reads
    // and an ack. Adding or moving a call shifts the answers of those after it.
    f.script(Json::parse(R"([
        [{"text": "{\"type\":\"appended\",\"rid\":\"$rid\",\"deduped\":\"yes\"}"}],
        [{"text": "{\"type\":\"acked\",\"rid\":\"$rid\"}"}],
        [{"text": "{\"type\":\"error\"}"}, {"text": "{\"type\":\"error\",\"rid\":\"$rid\",\"message\":\"full\"}"}],
        [{"header": {"type": "entry", "rid": "$rid"}, "body": "x"},
         {"header": {"type": "other", "rid": "$rid"}, "body": "y"},
         {"text": "{\"type\":\"subscribed\",\"rid\":\"$rid\"}"},
         {"text": "{\"type\":\"page_end\",\"rid\":\"$rid\",\"hasMore\":1}"}],
        [{"text": "{\"type\":\"page_end\",\"rid\":\"$rid\",\"hasMore\":true}"}],
        [{"text": "{\"type\":\"error\",\"rid\":\"$rid\"}"}],
        [{"text": "{\"type\":\"error\",\"rid\":\"$rid\",\"message\":\"nope\"}"}]
    ])"));
    auto a = append(c, "b");
    ASSERT_TRUE(a);
    // A missing seq is read as 0, and "yes" is not a boolean, so deduped stays false; neither
    // makes the append fail.
    EXPECT_EQ(a->seq, 0u);
    EXPECT_FALSE(a->deduped);
    // A reply with the right rid but the type of another operation fails the append at once
    // instead of letting it run into its time-out.
    auto wrong = append(c, "b");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "append failed: unexpected reply");
    // The first error frame names no rid and is passed over; the second one carries this request's
    // id and decides the result.
    auto full = append(c, "b");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "append failed: full");

    auto page = run(log_read_page(c, Json::object(), 10));
    ASSERT_TRUE(page);
    // Only the frame typed "entry" is counted, though the "other" and "subscribed" frames carry
    // the same rid. They are ignored and do not end the page, and hasMore given as 1 instead of
    // true counts as false.
    ASSERT_EQ(page->entries.size(), 1u);
    EXPECT_EQ(page->entries[0].seq, 0u);
    EXPECT_EQ(page->entries[0].body, "x");
    EXPECT_FALSE(page->has_more);

    // An empty page offers no later seq to move the cursor to, so going on would ask for the same
    // page again.
    auto empty_more = run(log_read(c, 0, 10));  // has_more without entries ends the read
    ASSERT_TRUE(empty_more);
    EXPECT_TRUE(empty_more->empty());

    // An error without a message falls back to a fixed text. A read passes the text on bare, while
    // append and ack put their own "failed:" in front.
    auto unnamed = run(log_read(c, 0, 10));
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message, "log error");
    auto acked = run(log_ack(c, "me", 3));
    ASSERT_FALSE(acked);
    EXPECT_EQ(acked.error().message, "ack failed: nope");
    EXPECT_TRUE(c->open());
}

TEST(LogWire, MalformedFrameFailsOnlyTheWaitingOperations) {
    LogFixture f;
    auto c = f.open();
    // Pairs a scripted frame with the reason that the log line, the failed appends and the
    // stream's error must all carry.
    struct Case {
        const char* frame;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"text": "{not json"})", "log: malformed text frame"},
        {R"({"raw": "\u0001"})", "log: malformed binary frame"},
    };
    for (const auto& k : cases) {
        // A subscription and an unanswered append wait; the answer to the second append is broken.
        auto st = run(log_subscribe(c, 1000, std::nullopt));  // far ahead: no backlog
        ASSERT_TRUE(st);
        EXPECT_TRUE(std::holds_alternative<LogSubscribed>(next_item(*st)));
        // The empty list leaves the first append waiting while the second gets the broken frame.
        // Such a frame yields no rid to match, so the client cannot tell whose answer it was and
        // both appends must fail.
        f.script(Json::parse(fmt::format(R"([[], [{}]])", k.frame)));
        testing::internal::CaptureStderr();
        auto both = two_waiting<Result<AppendResult>>(
            [&] { return log_append(c, std::nullopt, std::nullopt, std::nullopt, "x"); });
        std::string err = testing::internal::GetCapturedStderr();
        for (auto& r : both) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, fmt::format("append failed: {}", k.reason));
        }
        // The two appends are the pending operations and the subscription is the stream operation;
        // the counts show that nothing else was waiting.
        EXPECT_NE(err.find(fmt::format("[logwire] {}: failing 2 pending + 1 stream op(s)\n", k.reason)),
                  std::string::npos)
            << err;
        EXPECT_EQ(std::get<LogError>(next_item(*st)).message, k.reason);
        EXPECT_FALSE(run(st->next())) << "the stream ends after its error";
        // The failed operations are gone but the connection is kept, which is why the second case
        // can run on the same handle.
        EXPECT_TRUE(c->open());
        EXPECT_TRUE(append(c, "after")) << "the socket goes on";
    }
}

TEST(LogWire, EntriesAsLargeAsThisProgramAppendsAreReadBackAndLargerOnesAreRefused) {
    LogFixture f;
    auto c = f.open();
    // Past a mesh frame, and past what a mesh link reads: a long reply's row reads back whole, and
    // the socket goes on.
    const std::string big(kMeshMessageReadMax + 1, 'r');
    ASSERT_TRUE(append(c, big));
    auto back = run(log_read(c, 0, 10));
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front().body.size(), big.size());
    EXPECT_TRUE(append(c, "after"));
    // One byte past an entry's bound is never sent, and the socket is not harmed by it.
    auto refused = append(c, std::string(kLogEntryMost + 1, 'r'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              fmt::format("append refused: the entry is {} bytes, past the {}-byte limit of a log entry",
                          kLogEntryMost + 1, kLogEntryMost));
    EXPECT_TRUE(c->open());
    EXPECT_TRUE(append(c, "still"));
}

TEST(LogWire, MessagePastTheReadLimitClosesTheSocket) {
    LogFixture f;
    auto c = f.open();
    // Doubled braces are literal ones for fmt; only the bare pair takes the pad size. Padding of
    // one byte over the limit puts the message past it whatever the header adds.
    f.script(Json::parse(fmt::format(
        R"([[{{"header": {{"type": "entry", "rid": "$rid", "seq": 1}}, "pad": {}}}]])", kLogMessageReadMax + 1)));
    auto r = run(log_read(c, 0, 10));
    ASSERT_FALSE(r);
    // The wait is allowed 10s because the read may fail before the notification is given.
    EXPECT_TRUE(notified_within(f.closed, 10s));
    EXPECT_FALSE(c->open());
}

TEST(LogWire, SilentSocketIsTornDown) {
    LogFixture f;
    // With 15s for an operation, a read that ends in "log connection closed" and not in "read
    // timeout" shows that the silence itself was noticed first.
    auto c = f.open("quiet", 15s, fast());
    auto st = run(log_subscribe(c, std::nullopt, std::nullopt));
    ASSERT_TRUE(st);
    // Takes the opening LogSubscribed item away, so that the next item after the teardown is the
    // LogError checked below.
    next_item(*st);
    f.s.set_switch("logs_silent", true);
    testing::internal::CaptureStderr();
    auto r = run(log_read(c, 0, 10));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "log connection closed");
    // An unfinished read counts as a stream operation, like the subscription, because its entries
    // arrive one by one; hence 0 pending and 2 streams.
    EXPECT_NE(err.find("[logwire] log connection closed: failing 0 pending + 2 stream op(s)\n"), std::string::npos)
        << err;
    EXPECT_EQ(std::get<LogError>(next_item(*st)).message, "log connection closed");
    EXPECT_FALSE(run(st->next()));
    EXPECT_FALSE(c->open());
    EXPECT_TRUE(notified(f.closed));
    // The check before it used up the notification, so a second one within 300ms would mean that a
    // single teardown reported itself twice.
    EXPECT_FALSE(notified_within(f.closed, 300ms));
    // A closed handle does not redial by itself: new operations fail with the same message, and
    // the caller has to connect again.
    auto sub = run(log_subscribe(c, std::nullopt, std::nullopt));
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().message, "log connection closed");
}

TEST(LogWire, UnansweredAppendOrAckDeclaresTheSocketDead) {
    for (std::string op : {"append", "ack"}) {
        LogFixture f;
        // In the ack round the server leaves the log's name out of its answer, so the handle has
        // none and the line on stderr must cope with an empty name.
        f.s.set_switch("logs_connected_bare", op == "ack");
        auto c = f.open("quiet", 300ms);
        // One empty list means that one request is taken and never answered.
        f.script(Json::parse("[[]]"));
        testing::internal::CaptureStderr();
        Result<void> r;
        if (op == "append") {
            auto a = run(log_append(c, std::nullopt, std::nullopt, std::nullopt, "x"));
            // Brings both operations to one result type. A default Result<void> is a success, so
            // an append that wrongly succeeds leaves r true and fails the check below.
            if (!a) r = fail(a.error());
        } else {
            r = run(log_ack(c, "me", 1));
        }
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, op + " timeout");
        std::string name = op == "ack" ? "" : "quiet";
        EXPECT_NE(err.find(fmt::format("[logwire] {} on {}: no reply within 300ms — declaring the socket dead so the "
                                       "next attempt redials instead of reusing it\n",
                                       op, name)),
                  std::string::npos)
            << err;
        EXPECT_FALSE(c->open());
        EXPECT_TRUE(notified(f.closed));
    }
    // A read that times out leaves the socket up.
    LogFixture f;
    auto c = f.open("quiet", 300ms);
    f.script(Json::parse("[[]]"));
    auto r = run(log_read(c, 0, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "read timeout");
    EXPECT_TRUE(c->open());
}

TEST(LogWire, ClosingAndLettingGo) {
    LogFixture f;
    auto c = f.open("closed");
    // log_close takes its handle by move; the copy refers to the same connection and is what lets
    // the test look at it afterwards.
    auto keep = c;
    run(log_close(std::move(c)));
    EXPECT_FALSE(keep->open());
    auto sub = run(log_subscribe(keep, std::nullopt, std::nullopt));
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().message, "log connection closed");
    EXPECT_TRUE(saw_close(f.s, "/ws1/logs/closed"));
    // The notification is for connections that are lost: one closed on purpose, here or by its
    // last holder below, must not set it off.
    EXPECT_FALSE(notified_within(f.closed, 200ms));

    // A subscription holds its socket; the socket closes when the last holder lets go.
    auto d = f.open("dropped");
    auto st = run(log_subscribe(d, std::nullopt, std::nullopt));
    ASSERT_TRUE(st);
    // From here the stream is the only holder of the connection.
    d.reset();
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(std::holds_alternative<LogSubscribed>(next_item(*st)));
    {
        // Moving the stream into this scope destroys it at the closing brace, while st itself
        // lives to the end of the test and would otherwise keep the socket open past the check.
        auto gone = std::move(*st);
    }
    EXPECT_TRUE(saw_close(f.s, "/ws1/logs/dropped"));
    EXPECT_FALSE(notified_within(f.closed, 200ms));
}

}  // namespace
}  // namespace tarn::mesh
