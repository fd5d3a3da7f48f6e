// The document socket against the stand-in's document server: opening (URL, handshake and its
// failures), get and patch with versions, conflicts and the resend limit, reply routing,
// malformed frames, the staleness watchdog, and closing.
#include <thread>

#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "mesh/mesh.hpp"
#include "wire_fixture.hpp"

namespace tarn::mesh {
namespace {

using namespace testwire;

struct DocFixture {
    test::Standin s;
    std::shared_ptr<Notify> closed = std::make_shared<Notify>();

    DocHandle open(const std::string& id = "notes", Nanos timeout = 10s, WireTimings t = {},
                   std::optional<std::string> token = "tok") {
        // The dial is patient whatever the operations' time-out: a loaded machine may take a while.
        if (!t.connect_timeout) t.connect_timeout = std::max<Nanos>(timeout, 10s);
        auto c = run(doc_connect(timeout, ws_server(s), "ws1", id, closed, token, t));
        if (!c) throw std::runtime_error(c.error().message);
        return *c;
    }
    void script(const Json& answers) { s.set_switch("docs_script", answers); }
};

TEST(DocWire, UrlEncodeComponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"session-1", "session-1"},
        {"a b/c", "a%20b%2Fc"},
        {"~x.y_z", "~x.y_z"},
        {"\xC3\xA9", "%C3%A9"},
        {"k:v?&=#%", "k%3Av%3F%26%3D%23%25"},
        {"", ""},
    };
    for (auto [in, want] : cases) EXPECT_EQ(url_encode_component(in), want) << in;
}

TEST(DocWire, ConnectEncodesTheIdAndSendsOnlyTheToken) {
    DocFixture f;
    auto with_token = f.open("my doc/\xC3\xA9~.x");
    auto without = f.open("plain", 2s, {}, std::nullopt);
    auto a = frames(f.s, "/ws1/docs/my%20doc%2F%C3%A9~.x/ws");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(json_compact(a[0].json), R"({"type":"connect","token":"tok"})");
    auto b = frames(f.s, "/ws1/docs/plain/ws");
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(json_compact(b[0].json), R"({"type":"connect","token":null})");
    EXPECT_TRUE(with_token->open());
}

TEST(DocWire, HandshakeOutcomes) {
    DocFixture f;
    struct Case {
        const char* mode;
        const char* error;  // nullptr: opens
    };
    const Case cases[] = {
        {"noise", nullptr},
        {"reject", "doc connect rejected: workspace not found"},
        {"reject_nomsg", "doc connect rejected: connect rejected"},
        {"close", "doc socket closed during handshake"},
        {"silent", "doc handshake timeout"},
    };
    for (const auto& c : cases) {
        f.s.set_switch("docs_handshake", c.mode);
        // The silent case waits this long; the others must open or fail within it on a loaded machine.
        auto r = run(doc_connect(3000ms, ws_server(f.s), "ws1", "d", f.closed, "tok"));
        if (c.error) {
            ASSERT_FALSE(r) << c.mode;
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r) << c.mode << ": " << r.error().message;
        }
    }
    EXPECT_FALSE(notified_within(f.closed, 50ms));  // a failed open signals nothing

    // A listener that never answers the upgrade.
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string server = fmt::format("ws://127.0.0.1:{}", acc.local_endpoint().port());
    auto r = run(doc_connect(300ms, server, "w", "d", f.closed, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("doc dial timeout after 300ms ({}/w/docs/d/ws)", server));
}

TEST(DocWire, GetAndPatchWithVersions) {
    DocFixture f;
    auto c = f.open();
    auto g0 = run(doc_get(c));
    ASSERT_TRUE(g0) << g0.error().message;
    EXPECT_EQ(g0->first, nullptr);
    EXPECT_EQ(g0->second, 0u);

    auto p1 = run(doc_patch(c, std::nullopt, Json{{"title", "a"}, {"n", 1}}));
    ASSERT_TRUE(p1) << p1.error().message;
    EXPECT_FALSE(p1->conflict);
    EXPECT_EQ(p1->version, 1u);
    EXPECT_FALSE(p1->doc);

    auto p2 = run(doc_patch(c, 1, Json{{"n", nullptr}, {"k", {{"x", true}}}}));
    ASSERT_TRUE(p2);
    EXPECT_EQ(p2->version, 2u);

    // A stale version is rebased on the version the conflict reports and sent again.
    auto p3 = run(doc_patch(c, 0, Json{{"title", "b"}}));
    ASSERT_TRUE(p3);
    EXPECT_FALSE(p3->conflict);
    EXPECT_EQ(p3->version, 3u);

    auto g = run(doc_get(c));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->first, (Json{{"title", "b"}, {"k", {{"x", true}}}}));
    EXPECT_EQ(g->second, 3u);

    auto reqs = requests(f.s, "/ws1/docs/notes/ws");
    ASSERT_EQ(reqs.size(), 6u);
    std::vector<std::string> rids;
    for (auto& r : reqs) rids.push_back(r.json["rid"]);
    EXPECT_EQ(rids, (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5", "d6"}));
    EXPECT_EQ(reqs[0].type, "text");
    EXPECT_EQ(json_compact(reqs[0].json), R"({"op":"get","rid":"d1"})");
    EXPECT_EQ(reqs[1].type, "binary");
    EXPECT_EQ(json_compact(reqs[1].json), R"({"op":"patch","rid":"d2"})");
    EXPECT_EQ(reqs[1].body, R"({"title":"a","n":1})");
    EXPECT_EQ(json_compact(reqs[3].json), R"({"op":"patch","rid":"d4","ifVersion":0})");
    EXPECT_EQ(json_compact(reqs[4].json), R"({"op":"patch","rid":"d5","ifVersion":2})");
    EXPECT_EQ(reqs[4].body, reqs[3].body);
}

TEST(DocWire, RepeatedConflictsStopAfterEightResends) {
    DocFixture f;
    auto c = f.open();
    ASSERT_TRUE(run(doc_patch(c, std::nullopt, Json{{"a", 1}})));  // version 1

    // Another writer wins three times, then the patch lands.
    f.s.set_switch("docs_race", 3);
    auto landed = run(doc_patch(c, 1, Json{{"b", 2}}));
    ASSERT_TRUE(landed);
    EXPECT_FALSE(landed->conflict);
    EXPECT_EQ(landed->version, 5u);

    // It always wins: nine sends, then the ninth conflict is the answer.
    f.s.reset();
    f.s.set_switch("docs_race", 100);
    auto lost = run(doc_patch(c, 5, Json{{"c", 3}}));
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->conflict);
    EXPECT_EQ(lost->version, 14u);
    ASSERT_TRUE(lost->doc);
    EXPECT_EQ((*lost->doc)["raced"], 14);
    auto reqs = requests(f.s, "/ws1/docs/notes/ws");
    ASSERT_EQ(reqs.size(), 9u);
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].json["ifVersion"], 5 + i);
        EXPECT_EQ(reqs[i].json["rid"], fmt::format("d{}", 6 + i));
    }

    // Without an expected version a conflict is returned at once.
    f.s.reset();
    f.script(Json::parse(R"([[{"header": {"type": "conflict", "rid": "$rid", "version": 7}, "body": "{\"x\":1}"}]])"));
    auto once = run(doc_patch(c, std::nullopt, Json{{"d", 4}}));
    ASSERT_TRUE(once);
    EXPECT_TRUE(once->conflict);
    EXPECT_EQ(once->version, 7u);
    EXPECT_EQ(*once->doc, (Json{{"x", 1}}));
    auto one = requests(f.s, "/ws1/docs/notes/ws");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(one[0].json.contains("ifVersion"));
}

TEST(DocWire, RepliesAreRoutedByKindAndRid) {
    DocFixture f;
    auto c = f.open("notes", 3s);  // seconds for every answer; the lost one waits it out
    f.script(Json::parse(R"([
        [{"header": {"type": "doc", "rid": "$rid", "version": 5}}],
        [{"header": {"type": "doc", "rid": "$rid", "version": 6}, "body": "not json"}],
        [{"text": "{\"type\":\"error\",\"rid\":\"$rid\"}"}],
        [{"header": {"type": "conflict", "rid": "$rid", "version": 1}, "body": "{}"}],
        [{"text": "{\"type\":\"doc\",\"rid\":\"$rid\",\"version\":1}"}],
        [{"text": "{\"type\":\"patched\",\"rid\":\"nobody\",\"version\":1}"},
         {"text": "{\"type\":\"patched\"}"},
         {"header": {"type": "docevent", "rid": "$rid"}},
         {"text": "{\"type\":\"error\",\"rid\":\"$rid\",\"message\":\"too big\"}"}],
        [{"text": "{\"type\":\"cas_ok\",\"rid\":\"$rid\"}"}]
    ])"));
    auto empty = run(doc_get(c));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->first, nullptr);
    EXPECT_EQ(empty->second, 5u);
    auto garbled = run(doc_get(c));
    ASSERT_TRUE(garbled);
    EXPECT_EQ(garbled->first, nullptr);
    EXPECT_EQ(garbled->second, 6u);

    auto err = run(doc_get(c));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "doc get failed: ");
    auto odd = run(doc_get(c));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "doc get: unexpected reply 'conflict'");
    // A "doc" in a text frame completes nothing: the get times out and the socket stays open.
    auto lost = run(doc_get(c));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "doc request timeout");
    EXPECT_TRUE(c->open());
    // Strays and pushes are dropped; the real answer still arrives.
    auto refused = run(doc_patch(c, std::nullopt, Json{{"a", 1}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "doc patch failed: too big");
    auto cas = run(doc_patch(c, std::nullopt, Json{{"a", 1}}));
    ASSERT_FALSE(cas);
    EXPECT_EQ(cas.error().message, "doc patch: unexpected reply 'cas_ok'");
}

TEST(DocWire, EachRequestWaitsItsOwnTimeOut) {
    // A request sent while another waits keeps its own whole time-out, not the first one's, and
    // the socket answers the next request after both ran out.
    DocFixture f;
    auto c = f.open("notes", 800ms);
    f.script(Json::parse("[[], []]"));
    using Clock = std::chrono::steady_clock;
    auto timed_get = [&](Nanos after) -> asio::awaitable<std::pair<std::string, Nanos>> {
        asio::steady_timer t(co_await asio::this_coro::executor, after);
        co_await t.async_wait(asio::use_awaitable);
        auto start = Clock::now();
        auto r = co_await doc_get(c);
        co_return std::pair{r ? std::string("answered") : r.error().message, Nanos(Clock::now() - start)};
    };
    auto [first, second] = run(on_a_strand([&]() -> asio::awaitable<std::tuple<std::pair<std::string, Nanos>,
                                                                                std::pair<std::string, Nanos>>> {
        using namespace asio::experimental::awaitable_operators;
        co_return co_await (timed_get(0ms) && timed_get(400ms));
    }()));
    for (const auto& [what, took] : {first, second}) {
        EXPECT_EQ(what, "doc request timeout");
        EXPECT_GE(took, 800ms);
    }
    EXPECT_TRUE(run(doc_get(c)));
    EXPECT_TRUE(c->open());
}

TEST(DocWire, MalformedFrameFailsOnlyTheWaitingOperations) {
    DocFixture f;
    auto c = f.open();
    struct Case {
        const char* frame;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"text": "{not json"})", "doc: malformed text frame"},
        {R"({"raw": "\u0001\u0000"})", "doc: malformed binary frame"},
    };
    for (const auto& k : cases) {
        // The first get is left unanswered; the answer to the second is the broken frame.
        f.script(Json::parse(fmt::format(R"([[], [{}]])", k.frame)));
        testing::internal::CaptureStderr();
        auto both = two_waiting<Result<std::pair<Json, uint64_t>>>([&] { return doc_get(c); });
        std::string err = testing::internal::GetCapturedStderr();
        for (auto& r : both) {
            ASSERT_FALSE(r) << k.reason;
            EXPECT_EQ(r.error().message, fmt::format("doc get failed: {}", k.reason));
        }
        EXPECT_NE(err.find(fmt::format("[docwire] {}: failing 2 pending op(s)\n", k.reason)), std::string::npos) << err;
        EXPECT_TRUE(c->open());
        EXPECT_TRUE(run(doc_get(c))) << "the socket serves the next operation";
    }
    // With nothing waiting, a broken frame says nothing.
    f.script(Json::parse(R"([[{"header": {"type": "doc", "rid": "$rid"}}, {"text": "{not json"}]])"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(run(doc_get(c)));
    std::this_thread::sleep_for(300ms);  // the broken frame, already sent, is read meanwhile
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(run(doc_get(c)));
}

TEST(DocWire, MessagePastTheReadLimitClosesTheSocket) {
    DocFixture f;
    auto c = f.open();
    // One byte over what a document socket reads: refused from its header, and the socket is gone.
    f.script(Json::parse(fmt::format(R"([[{{"header": {{"type": "doc", "rid": "$rid"}}, "pad": {}}}]])",
                                     kLogMessageReadMax + 1)));
    auto r = run(doc_get(c));
    ASSERT_FALSE(r);
    EXPECT_TRUE(notified_within(f.closed, 10s));
    EXPECT_FALSE(c->open());
}

TEST(DocWire, SilentSocketIsTornDownAndItsWaitersFail) {
    DocFixture f;
    // The stand-in's answers to the pings keep a socket alive well past its threshold.
    // The threshold sits seconds past the ping period, so a starved stand-in's late answer still counts.
    auto healthy = f.open("healthy", 2s, {std::chrono::milliseconds(100), std::chrono::milliseconds(2500)});
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(healthy->open());
    healthy.reset();

    auto c = f.open("quiet", 15s, fast());
    f.s.set_switch("docs_silent", true);
    testing::internal::CaptureStderr();
    auto r = run(doc_get(c));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "doc get failed: doc connection closed");
    EXPECT_NE(err.find("[docwire] staleness teardown: no inbound frame for "), std::string::npos) << err;
    EXPECT_NE(err.find(" ms (> 1500 ms) — the socket is half-open; failing any work on it\n"), std::string::npos);
    EXPECT_NE(err.find("[docwire] doc connection closed: failing 1 pending op(s)"), std::string::npos);
    EXPECT_FALSE(c->open());
    EXPECT_TRUE(notified(f.closed));
    EXPECT_FALSE(notified_within(f.closed, 300ms)) << "signalled once only";

    auto later = run(doc_get(c));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "doc connection closed");
    size_t pings = 0;
    for (auto& fr : frames(f.s, "/ws1/docs/quiet/ws")) pings += fr.dir == "in" && fr.json == Json{{"type", "ping"}};
    EXPECT_GE(pings, 3u);
}

TEST(DocWire, RepliesRacingTheirTimeOutsEndOnceEach) {
    DocFixture f;
    std::vector<DocHandle> socks;
    for (int ms = 1; ms <= 4; ++ms) {
        WireTimings t;
        t.connect_timeout = 5s;
        socks.push_back(f.open("busy", std::chrono::milliseconds(ms), t));
    }
    std::atomic<int> answered{0}, timed_out{0};
    std::mutex mu;
    std::vector<std::string> odd;
    all_at_once(4, [&](int worker) -> asio::awaitable<void> {
        for (int i = worker; i < 4000; i += 4) {
            auto r = co_await doc_get(socks[i % 4]);
            if (r) ++answered;
            else if (r.error().message == "doc request timeout") ++timed_out;
            else {
                std::lock_guard lk(mu);
                odd.push_back(r.error().message);
            }
        }
    });
    EXPECT_TRUE(odd.empty()) << odd.front();
    EXPECT_EQ(answered + timed_out, 4000);
    for (auto& c : socks) EXPECT_TRUE(c->open());
}

TEST(DocWire, ServerThatStopsReadingIsTornDown) {
    // 100 patches of 400 kB back up behind a server that reads nothing: every one ends by its
    // time-out or the teardown, whether it waited for room in the queue or for its reply (one that
    // waited on would hold the test), and the socket is torn down once it has heard nothing, or a
    // write has waited, for the staleness threshold.
    DocFixture f;
    f.s.set_switch("docs_stop_reading", true);
    auto c = f.open("stuck", 1s, {std::chrono::milliseconds(100), std::chrono::milliseconds(1000)});
    // Built once: encoding it a hundred times over would only slow the patches that fill the socket.
    const std::string body = json_compact(Json{{"blob", std::string(400'000, 'x')}});
    testing::internal::CaptureStderr();
    std::mutex mu;
    std::vector<std::string> odd;
    all_at_once(100, [&](int) -> asio::awaitable<void> {
        std::string rid = doc_next_rid(*c);
        Json header = {{"op", "patch"}, {"rid", rid}};
        ws::Message patch = ws::Message::binary(mesh_binary_frame(header, body));
        auto r = co_await doc_request(c, rid, std::move(patch));
        // A waiting operation failed by the teardown gets an error reply with the reason.
        std::string what = !r ? r.error().message : r->type == "error" ? r->message.value_or("") : r->type;
        if (what != "doc request timeout" && what != "doc connection closed") {
            std::lock_guard lk(mu);
            odd.push_back(what);
        }
    });
    EXPECT_TRUE(odd.empty()) << odd.size() << " odd, first: " << odd.front();
    EXPECT_TRUE(notified(f.closed));
    std::string err = testing::internal::GetCapturedStderr();
    // Whichever is due first ends it: the silence past the threshold (checked at each ping), or
    // the write that has waited as long — how soon a write starts waiting depends on how fast the
    // writes before it filled the socket's buffers.
    EXPECT_TRUE(err.find("[docwire] staleness teardown") != std::string::npos ||
                err.find("[docwire] a write waited more than 1s — the server stopped reading") != std::string::npos)
        << err;
    EXPECT_FALSE(c->open());
    auto later = run(doc_get(c));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "doc connection closed");
}

TEST(DocWire, AWriteTheServerNeverTakesEndsTheSocket) {
    // The server keeps talking but reads nothing: the socket never looks silent, and the write
    // time-out (the staleness threshold) tears it down and fails the operations behind it.
    DocFixture f;
    f.s.set_switch("docs_stop_reading", "chatty");
    // The chatter every 100 ms stays seconds inside the threshold however starved the stand-in is.
    auto c = f.open("stuck", 60s, {std::chrono::milliseconds(100), std::chrono::milliseconds(2500)});
    auto opened = std::chrono::steady_clock::now();
    const std::string body = json_compact(Json{{"blob", std::string(400'000, 'x')}});
    testing::internal::CaptureStderr();
    std::vector<std::future<Result<DocReply>>> waiting;
    for (int i = 0; i < 100; ++i) {
        std::string rid = doc_next_rid(*c);
        Json header = {{"op", "patch"}, {"rid", rid}};
        waiting.push_back(asio::co_spawn(runtime().io(),
                                         doc_request(c, rid, ws::Message::binary(mesh_binary_frame(header, body))),
                                         asio::use_future));
    }
    EXPECT_TRUE(notified(f.closed));
    auto down_after = std::chrono::steady_clock::now() - opened;
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
        auto r = w.get();
        std::string what = !r ? r.error().message : r->type == "error" ? r->message.value_or("") : r->type;
        EXPECT_EQ(what, "doc connection closed");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(down_after, 2500ms);
    EXPECT_NE(err.find("[docwire] a write waited more than 2.5s — the server stopped reading; tearing the socket down "
                       "and failing any work on it\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("staleness"), std::string::npos) << err;
    EXPECT_FALSE(c->open());
}

TEST(DocWire, ServerCloseFailsWaitersAndSignals) {
    DocFixture f;
    auto c = f.open();
    f.script(Json::parse(R"([[{"close": true}]])"));
    auto r = run(doc_get(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "doc get failed: doc connection closed");
    EXPECT_TRUE(notified(f.closed));
    EXPECT_FALSE(c->open());
}

TEST(DocWire, ClosingAndLettingGo) {
    DocFixture f;
    auto c = f.open("closed");
    run(doc_close(c));
    auto r = run(doc_get(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "doc connection closed");
    EXPECT_TRUE(saw_close(f.s, "/ws1/docs/closed/ws"));
    EXPECT_TRUE(requests(f.s, "/ws1/docs/closed/ws").empty());
    EXPECT_FALSE(notified_within(f.closed, 200ms)) << "an owner's close is not a failure";

    // The last owner letting go closes the socket; its tasks do not keep it alive.
    auto dropped = f.open("dropped");
    auto copy = dropped;
    dropped.reset();
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(copy->open());
    copy.reset();
    EXPECT_TRUE(saw_close(f.s, "/ws1/docs/dropped/ws"));
    EXPECT_FALSE(notified_within(f.closed, 200ms));
}

}  // namespace
}  // namespace tarn::mesh
