// A tunnel session driven frame by frame from an in-process edge, against the origin stand-in:
// HTTP exchanges with their credit and piece sizes, the gate, WebSocket pass-through, keepalive,
// idleness and every way a session ends.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <map>

#include "fake_edge.hpp"
#include "tunnel/session.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "support/testing.hpp"

namespace tarn::tunnel {
namespace {

using asio::awaitable;
using tunneltest::FakeEdge;
using namespace std::chrono_literals;

constexpr size_t MiB = 1024 * 1024;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i % 256);
    return s;
}

// One session with its edge, its settings and its result. A test adjusts cfg after construction
// and before start(), which hands it to the session. The edge, status and result channel are
// shared pointers because the session runs on its own and may still hold them when the test body
// returns.
struct Harness {
    std::shared_ptr<FakeEdge> edge = std::make_shared<FakeEdge>();
    TunnelConfig cfg;
    std::shared_ptr<TunnelStatus> status = std::make_shared<TunnelStatus>();
    // Room for one result lets the session report its end even when nobody is waiting for it yet.
    std::shared_ptr<Chan<SessionEnd>> done = std::make_shared<Chan<SessionEnd>>(runtime().io().get_executor(), 1);

    explicit Harness(int origin_port) { cfg.local_addr = fmt::format("127.0.0.1:{}", origin_port); }

    // Starts the session and checks that Hello comes first.
    awaitable<void> start() {
        // The handler holds its own copy of the channel pointer, so a session that finishes late
        // still has somewhere to report.
        asio::co_spawn(runtime().io(), tunnel_session(edge, cfg, status),
                       [d = done](std::exception_ptr, SessionEnd e) { (void)d->try_send(boost::system::error_code{}, std::move(e)); });
        // Hello is consumed here, so the first frame a test reads afterwards belongs to what the
        // test itself set off.
        auto hello = co_await edge->next_frame();
        EXPECT_TRUE(hello && std::holds_alternative<tf::Hello>(hello->payload));
        if (hello) {
            EXPECT_EQ(std::get<tf::Hello>(hello->payload).version, 3u);
        }
    }
    // Gives the session's result, or nothing if it is still running after the wait. The result can
    // be taken once; a wait that timed out took nothing, so calling again is fine.
    awaitable<std::optional<SessionEnd>> end(std::chrono::milliseconds wait = 30s) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, wait);
        auto r = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           t.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() != 0) co_return std::nullopt;
        // The outer get picks the receive's result and the inner one skips its error code to reach
        // the SessionEnd.
        co_return std::get<1>(std::get<0>(r));
    }
    awaitable<std::optional<SessionEnd>> close() {
        edge->push(ws::Message::close(1000, "bye"));
        co_return co_await end();
    }
};

// Frames of one exchange until its last (ResponseEnd or ResponseError), ignoring Window frames.
struct Answer {
    std::optional<tf::ResponseHead> head;
    std::vector<size_t> pieces;
    std::string body;
    std::optional<tf::ResponseError> error;
    bool ended = false;
};

// Frames of other exchanges are read and dropped, so this suits tests that run one exchange at a
// time. With neither ended nor error set in the result, the frames stopped coming before the
// exchange was over.
awaitable<Answer> read_answer(FakeEdge& edge, uint64_t rid, uint64_t grant = 0) {
    Answer a;
    while (auto f = co_await edge.next_frame()) {
        if (f->rid != rid) continue;
        if (auto* h = std::get_if<tf::ResponseHead>(&f->payload)) a.head = *h;
        else if (auto* d = std::get_if<tf::ResponseData>(&f->payload)) {
            a.pieces.push_back(d->data.size());
            a.body += d->data;
            // grant is a switch and not an amount: any value but zero returns exactly the bytes
            // just received, which keeps the sender's window from shrinking.
            if (grant) edge.push({rid, tf::Window{d->data.size()}});
        } else if (auto* e = std::get_if<tf::ResponseError>(&f->payload)) {
            a.error = *e;
            co_return a;
        } else if (std::holds_alternative<tf::ResponseEnd>(f->payload)) {
            a.ended = true;
            co_return a;
        }
    }
    co_return a;
}

// The match is exact and the first hit wins. Callers pass lower-case names, which fits the lowered
// names in answer heads.
std::optional<std::string> header(const TunnelHeaders& h, const std::string& name) {
    for (auto& [n, v] : h)
        if (n == name) return v;
    return std::nullopt;
}

bool origin_saw_header(const Json& entry, const std::string& lower_name, const std::string& value = {}) {
    for (auto& h : entry["headers"])
        if (to_lower_ascii(h[0].get<std::string>()) == lower_name && (value.empty() || h[1] == value)) return true;
    return false;
}

TEST(TunnelSession, HttpExchanges) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    // The base path is put in front of the visitor's path, so "/x?q=1" arrives as path "/echo/x"
    // with query "q=1".
    h.cfg.base_path = "/echo";
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        // Hop-by-hop headers the visitor set never reach the origin; Host and the rest pass.
        h.edge->push({1, tf::RequestHead{"GET", "/x?q=1", {{"Host", "visitor.example"}, {"Connection", "keep-alive"},
                                                           {"Transfer-Encoding", "chunked"}, {"X-Custom", "1"},
                                                           {"x-tarnkit-user", "u1"}}, false}});
        auto a = co_await read_answer(*h.edge, 1);
        EXPECT_TRUE(a.ended);
        CO_ASSERT_TRUE(a.head);
        EXPECT_EQ(a.head->status, 200);
        EXPECT_TRUE(a.head->has_body);
        EXPECT_EQ(header(a.head->headers, "content-type"), "application/json; charset=utf-8");
        auto j = json_parse(a.body);
        CO_ASSERT_TRUE(j);
        EXPECT_EQ((*j)["path"], "/echo/x");
        EXPECT_EQ((*j)["query"], "q=1");
        EXPECT_TRUE(origin_saw_header(*j, "host", "visitor.example"));
        EXPECT_TRUE(origin_saw_header(*j, "x-custom", "1"));
        EXPECT_TRUE(origin_saw_header(*j, "x-tarnkit-user", "u1"));
        EXPECT_FALSE(origin_saw_header(*j, "connection"));
        EXPECT_FALSE(origin_saw_header(*j, "transfer-encoding"));
        // The counter in the shared status has to show the single exchange of this session.
        EXPECT_EQ(h.status->requests.load(), 1u);
        co_await h.close();
    }());
}

TEST(TunnelSession, BodilessAnswersAndLocalFailures) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        h.edge->push({1, tf::RequestHead{"HEAD", "/head", {}, false}});
        auto a = co_await read_answer(*h.edge, 1);
        CO_ASSERT_TRUE(a.head);
        EXPECT_EQ(a.head->status, 200);
        EXPECT_FALSE(a.head->has_body);
        // The length header describes what a GET would return, so it is passed on although no body
        // follows.
        EXPECT_EQ(header(a.head->headers, "content-length"), "10");
        EXPECT_TRUE(a.ended);
        EXPECT_TRUE(a.pieces.empty());

        // Both rounds use rid 2. That works because read_answer has seen the first exchange end
        // before the next head is pushed.
        for (uint16_t code : {204, 304}) {
            h.edge->push({2, tf::RequestHead{"GET", fmt::format("/status/{}", code), {}, false}});
            a = co_await read_answer(*h.edge, 2);
            CO_ASSERT_TRUE(a.head);
            EXPECT_EQ(a.head->status, code);
            EXPECT_FALSE(a.head->has_body);
            EXPECT_TRUE(a.ended);
        }
        // A method the HTTP library would refuse is a 502, like a refused connection.
        h.edge->push({3, tf::RequestHead{"G T", "/echo", {}, false}});
        a = co_await read_answer(*h.edge, 3);
        CO_ASSERT_TRUE(a.error);
        EXPECT_EQ(a.error->status, 502u);
        co_await h.close();
    }());

    // The second harness has no origin behind it, so the failure comes from dialling and must
    // reach the visitor as an error frame instead of ending the session.
    Harness dead(1);  // nothing listens on port 1
    test::run([&]() -> awaitable<void> {
        co_await dead.start();
        dead.edge->push({1, tf::RequestHead{"GET", "/", {}, false}});
        auto a = co_await read_answer(*dead.edge, 1);
        CO_ASSERT_TRUE(a.error);
        EXPECT_EQ(a.error->status, 502u);
        EXPECT_FALSE(a.error->message.empty());
        co_await dead.close();
    }());
}

// An exchange starts with 4 MiB of credit for its answer. A 5 MiB body therefore stops one MiB
// short until the edge sends a Window.
TEST(TunnelSession, LargeResponseWaitsForCredit) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        h.edge->push({1, tf::RequestHead{"GET", fmt::format("/big?size={}", 5 * MiB), {}, false}});
        size_t got = 0;
        std::string body;
        // No credit is returned in this loop, which is why it does not use read_answer with a
        // grant. It stops at the byte count at which the window is spent.
        while (got < 4 * MiB) {
            auto f = co_await h.edge->next_frame();
            if (!f) break;
            if (auto* d = std::get_if<tf::ResponseData>(&f->payload)) {
                EXPECT_LE(d->data.size(), MiB);
                got += d->data.size();
                body += d->data;
            }
        }
        EXPECT_EQ(got, 4 * MiB);
        // The window is spent: nothing more until the edge grants credit.
        auto more = co_await h.edge->next_frame(300ms);
        // Silence for 300 ms is taken as proof that the sender is waiting.
        EXPECT_FALSE(more);
        // This grant covers exactly the missing MiB, so the rest of the answer, including its end,
        // needs no further credit.
        h.edge->push({1, tf::Window{MiB}});
        auto a = co_await read_answer(*h.edge, 1);
        EXPECT_TRUE(a.ended);
        body += a.body;
        // The part from before the pause and the part from after it must join without a gap or a
        // repeat.
        EXPECT_EQ(body, pattern(5 * MiB));

        // One 2.5 MiB piece from the origin goes out in pieces of at most 1 MiB.
        h.edge->push({2, tf::RequestHead{"GET", fmt::format("/chunked?size={}&piece={}", 5 * MiB / 2, 5 * MiB / 2), {},
                                         false}});
        a = co_await read_answer(*h.edge, 2, /*grant=*/1);
        EXPECT_TRUE(a.ended);
        EXPECT_EQ(a.body, pattern(5 * MiB / 2));
        // The origin's piece is larger than one frame may be here, so it has to be split, while
        // the joined body stays unchanged.
        for (auto n : a.pieces) EXPECT_LE(n, MiB);
        co_await h.close();
    }());
}

TEST(TunnelSession, AnswerCutShortOfItsLength) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        // What arrived is passed on whole, then the exchange fails as a truncated message.
        const std::pair<size_t, size_t> cases[] = {{0, 10}, {100, 1000}, {3 * MiB, 4 * MiB}};
        uint64_t rid = 1;
        for (auto [size, announce] : cases) {
            h.edge->push({rid, tf::RequestHead{"GET", fmt::format("/short?size={}&announce={}", size, announce), {},
                                               false}});
            auto a = co_await read_answer(*h.edge, rid);
            CO_ASSERT_TRUE(a.head);
            // The head has already gone out with the announced length by the time the shortfall is
            // known, so the failure can only follow it as an error frame.
            EXPECT_EQ(header(a.head->headers, "content-length"), std::to_string(announce));
            EXPECT_EQ(a.body, pattern(size));
            CO_ASSERT_TRUE(a.error);
            EXPECT_EQ(a.error->status, 502u);
            EXPECT_EQ(a.error->message, "partial message");
            ++rid;
        }
        co_await h.close();
    }());
}

// The connector returns upload credit in steps of 1 MiB, not for each frame. Five pieces of 512
// KiB reach that step after the second and the fourth; the last 512 KiB stays below it and brings
// no Window.
TEST(TunnelSession, UploadReturnsCreditInBatches) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        std::string body = pattern(5 * MiB / 2);
        h.edge->push({1, tf::RequestHead{"POST", "/echo", {{"Content-Length", std::to_string(body.size())}}, true}});
        // i * MiB is computed before the halving, so the offsets are 0, 524288, 1048576 and so on
        // without loss.
        for (int i = 0; i < 5; ++i) h.edge->push({1, tf::RequestData{body.substr(i * MiB / 2, MiB / 2)}});
        h.edge->push({1, tf::RequestEnd{}});
        std::vector<uint64_t> credits;
        Answer a;
        // This loop is written out because read_answer ignores the Window frames that are counted
        // here.
        while (auto f = co_await h.edge->next_frame()) {
            if (auto* w = std::get_if<tf::Window>(&f->payload)) credits.push_back(w->credit);
            else if (auto* hd = std::get_if<tf::ResponseHead>(&f->payload)) a.head = *hd;
            else if (auto* d = std::get_if<tf::ResponseData>(&f->payload)) a.body += d->data;
            else if (std::holds_alternative<tf::ResponseEnd>(f->payload) ||
                     std::holds_alternative<tf::ResponseError>(f->payload))
                break;
        }
        EXPECT_EQ(credits, (std::vector<uint64_t>{MiB, MiB}));
        auto j = json_parse(a.body);
        CO_ASSERT_TRUE(j);
        EXPECT_EQ((*j)["body_len"], body.size());
        // The visitor's length header is not handed on to the origin, though the body arrives at
        // its full length.
        EXPECT_FALSE(origin_saw_header(*j, "content-length"));
        co_await h.close();
    }());
}

// Bad or unexpected frames must not end the session, and data that nobody will read must still
// give its credit back, or the edge's window would shrink for good.
TEST(TunnelSession, DiscardedBodiesAndStrayFrames) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        h.edge->push(ws::Message::binary(std::string("\x07\x00", 2)));  // malformed: dropped
        h.edge->push({42, tf::Window{100}});                             // unknown rid: nothing
        h.edge->push({99, tf::RequestData{std::string(10, 'a')}});
        h.edge->push({99, tf::RequestData{std::string(20, 'b')}});
        std::vector<std::pair<uint64_t, uint64_t>> credits;
        for (int i = 0; i < 2; ++i) {
            auto f = co_await h.edge->next_frame();
            if (!f) break;
            if (auto* w = std::get_if<tf::Window>(&f->payload)) credits.emplace_back(f->rid, w->credit);
        }
        // The credit for discarded data comes back frame by frame, without the 1 MiB batching of a
        // real upload. As the first two frames are checked, any reply to the malformed frame or to
        // rid 42 would take one of the places and fail the test.
        EXPECT_EQ(credits, (std::vector<std::pair<uint64_t, uint64_t>>{{99, 10}, {99, 20}}));
        auto e = co_await h.close();
        CO_ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, SessionEnd::closed);
    }());
}

TEST(TunnelSession, GateRefusesBeforeTheOrigin) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    // The fields are the access word, the workspace and the owner, in that order.
    h.cfg.gate = GateConfig{"workspace", "ws-a", std::nullopt};
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        h.edge->push({1, tf::RequestHead{"GET", "/echo", {{"x-tarnkit-user", "u1"}, {"x-tarnkit-workspace", "ws-b"}},
                                         false}});
        auto a = co_await read_answer(*h.edge, 1);
        CO_ASSERT_TRUE(a.head);
        const std::string body = "Access denied: signed in as u1 in workspace ws-b, which is not ws-a.\n";
        EXPECT_EQ(a.head->status, 403);
        // The comparison is exact, so a refusal made by the gate carries these two headers and
        // nothing else.
        EXPECT_EQ(a.head->headers, (TunnelHeaders{{"content-type", "text/plain; charset=utf-8"},
                                                  {"content-length", std::to_string(body.size())}}));
        EXPECT_EQ(a.body, body);
        EXPECT_TRUE(a.ended);

        h.edge->push({2, tf::WsOpen{"/ws/echo", {}}});
        auto f = co_await h.edge->next_frame();
        CO_ASSERT_TRUE(f);
        CO_ASSERT_TRUE(std::holds_alternative<tf::WsClose>(f->payload));
        // A WebSocket visitor cannot be shown a page, so the refusal becomes a close with 1008,
        // the policy violation code. The reason is just the first sentence of the sign-in text.
        EXPECT_EQ(std::get<tf::WsClose>(f->payload).code, 1008);
        EXPECT_EQ(std::get<tf::WsClose>(f->payload).reason,
                  "This app requires a sign-in, and this request arrived without one.");

        // An admitted request on the same session shows that refusals do not disturb later
        // exchanges.
        h.edge->push({3, tf::RequestHead{"GET", "/echo", {{"x-tarnkit-user", "u1"}, {"x-tarnkit-workspace", "ws-a"}},
                                         false}});
        a = co_await read_answer(*h.edge, 3);
        CO_ASSERT_TRUE(a.head);
        EXPECT_EQ(a.head->status, 200);
        co_await h.close();
    }());
    // Only the admitted request reached the origin.
    int requests = 0, sockets = 0;
    for (auto& e : origin.journal()) {
        requests += e["kind"] == "http";
        sockets += e["kind"] == "ws-open";
    }
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(sockets, 0);
}

// Frames of other exchanges are dropped for good, so a test must not expect to read them later.
awaitable<std::optional<TunnelFrame>> next_for(FakeEdge& edge, uint64_t rid) {
    while (auto f = co_await edge.next_frame())
        if (f->rid == rid) co_return f;
    co_return std::nullopt;
}

// A target that would change what is dialled, or add lines to the local handshake, is refused
// before any connection is made.
TEST(TunnelSession, WebSocketTargetRefusedBeforeDialling) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        const std::string targets[] = {"",          "0/ws/echo",     "ws/echo", "/ws/echo\r\nX-Injected: 1",
                                       "/ws/echo\n", "/ws/echo again", "/ws/echo\x7f"};
        uint64_t rid = 1;
        for (const auto& target : targets) {
            h.edge->push({rid, tf::WsOpen{target, {}}});
            auto f = co_await next_for(*h.edge, rid++);
            CO_ASSERT_TRUE(f && std::holds_alternative<tf::WsClose>(f->payload));
            // The close comes back as an ordinary end of this one exchange; the session stays up
            // and takes the next target under a new rid.
            EXPECT_EQ(std::get<tf::WsClose>(f->payload).code, 1011) << target;
            EXPECT_EQ(std::get<tf::WsClose>(f->payload).reason, "invalid request target") << target;
        }
        co_await h.close();
    }());
    for (auto& e : origin.journal())
        EXPECT_NE(e["kind"], "ws-open") << e.dump();
}

TEST(TunnelSession, WebSocketPassThrough) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        h.edge->push({1, tf::WsOpen{"/ws/echo?room=1", {{"Host", "visitor.example"}, {"Sec-WebSocket-Key", "dmlzaXRvcmtleTEyMzQ1Ng=="},
                                                       {"Sec-WebSocket-Protocol", "chat"}, {"X-Trace", "t1"}}}});
        auto f = co_await next_for(*h.edge, 1);
        // Reporting the reason first puts the cause in the test output; the assertion after it
        // would show just its condition.
        if (f && std::holds_alternative<tf::WsClose>(f->payload)) ADD_FAILURE() << std::get<tf::WsClose>(f->payload).reason;
        CO_ASSERT_TRUE(f && std::holds_alternative<tf::WsAccept>(f->payload));
        // acc refers into f, so it must be used before f is assigned again in the loop below.
        auto& acc = std::get<tf::WsAccept>(f->payload).headers;
        EXPECT_EQ(header(acc, "sec-websocket-protocol"), "chat");
        EXPECT_EQ(header(acc, "x-origin"), "yes");
        // This value answers the key of the connector's own handshake with the origin and would
        // not match the visitor's key.
        EXPECT_FALSE(header(acc, "sec-websocket-accept"));

        // Text has to be valid UTF-8, so a stray 0xFF is replaced on the way, while binary data
        // passes untouched.
        struct Step {
            bool binary;
            std::string send, expect;
        } steps[] = {{false, "hello", "hello"}, {true, std::string("\x00\xFF", 2), std::string("\x00\xFF", 2)},
                     {false, "a\xFF", "a\xEF\xBF\xBD"}};
        for (auto& s : steps) {
            h.edge->push({1, tf::WsMessage{s.binary, s.send}});
            f = co_await next_for(*h.edge, 1);
            CO_ASSERT_TRUE(f && std::holds_alternative<tf::WsMessage>(f->payload));
            EXPECT_EQ(std::get<tf::WsMessage>(f->payload).binary, s.binary);
            EXPECT_EQ(std::get<tf::WsMessage>(f->payload).data, s.expect);
        }
        h.edge->push({1, tf::WsMessage{false, "close 4001 see you"}});
        f = co_await next_for(*h.edge, 1);
        CO_ASSERT_TRUE(f && std::holds_alternative<tf::WsClose>(f->payload));
        EXPECT_EQ(std::get<tf::WsClose>(f->payload).code, 4001);
        EXPECT_EQ(std::get<tf::WsClose>(f->payload).reason, "see you");

        // Origin drops the connection; origin refuses the upgrade.
        h.edge->push({2, tf::WsOpen{"/ws/echo", {}}});
        f = co_await next_for(*h.edge, 2);
        CO_ASSERT_TRUE(f && std::holds_alternative<tf::WsAccept>(f->payload));
        h.edge->push({2, tf::WsMessage{false, "drop"}});
        f = co_await next_for(*h.edge, 2);
        CO_ASSERT_TRUE(f && std::holds_alternative<tf::WsClose>(f->payload));
        // 1006 is the code WebSocket libraries report when a connection ends without a close
        // frame, so there is no reason from the origin to pass on.
        EXPECT_EQ(std::get<tf::WsClose>(f->payload).code, 1006);
        EXPECT_EQ(std::get<tf::WsClose>(f->payload).reason, "origin closed");

        h.edge->push({3, tf::WsOpen{"/ws/refuse", {}}});
        f = co_await next_for(*h.edge, 3);
        CO_ASSERT_TRUE(f && std::holds_alternative<tf::WsClose>(f->payload));
        EXPECT_EQ(std::get<tf::WsClose>(f->payload).code, 1011);
        // The upgrade was refused with an HTTP status. The test looks for that status in the
        // reason without fixing the rest of the wording.
        EXPECT_NE(std::get<tf::WsClose>(f->payload).reason.find("404"), std::string::npos);

        // The edge closes: the origin gets the close frame before the exchange is aborted.
        h.edge->push({4, tf::WsOpen{"/ws/echo", {}}});
        f = co_await next_for(*h.edge, 4);
        CO_ASSERT_TRUE(f && std::holds_alternative<tf::WsAccept>(f->payload));
        h.edge->push({4, tf::WsClose{4002, "visitor left"}});
        // The session is closed only once the origin has recorded the visitor's close.
        auto origin_closed = [&origin] {
            for (auto& e : origin.journal())
                if (e["kind"] == "ws-closed" && e["code"] == 4002) return true;
            return false;
        };
        // The poll gives up after 60 seconds, and the check of the journal at the end then reports
        // the failure. Awaiting a timer between looks leaves the thread free to run the session.
        for (auto until = std::chrono::steady_clock::now() + 60s;
             !origin_closed() && std::chrono::steady_clock::now() < until;) {
            asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_await h.close();
    }());

    auto journal = origin.journal();
    // The list starts as an empty array, so that searching and printing it also work when no close
    // was recorded.
    Json first_open, closes = Json::array();
    for (auto& e : journal) {
        // The first opening in the journal belongs to rid 1, the one exchange that sent extra
        // headers.
        if (e["kind"] == "ws-open" && first_open.is_null()) first_open = e;
        if (e["kind"] == "ws-closed") closes.push_back(e["code"]);
    }
    ASSERT_FALSE(first_open.is_null());
    EXPECT_EQ(first_open["query"], "room=1");
    // The origin sees its own address as Host, not the visitor's, unlike in plain HTTP exchanges,
    // where the visitor's Host is passed on.
    EXPECT_TRUE(origin_saw_header(first_open, "host", fmt::format("127.0.0.1:{}", origin.port())));
    EXPECT_FALSE(origin_saw_header(first_open, "sec-websocket-key", "dmlzaXRvcmtleTEyMzQ1Ng=="));
    EXPECT_TRUE(origin_saw_header(first_open, "x-trace", "t1"));
    EXPECT_TRUE(origin_saw_header(first_open, "sec-websocket-protocol", "chat"));
    EXPECT_NE(std::find(closes.begin(), closes.end(), Json(4002)), closes.end()) << closes.dump();
}

TEST(TunnelSession, HowSessionsEnd) {
    // Code 4003 is final. An empty reason, one equal to the standard text and one that is not
    // valid UTF-8 all give the bare "tunnel revoked". Any other reason is appended after a colon,
    // even if it repeats those words. Other closes count as a normal end with no text, and an
    // aborted connection is an error that carries the read's message.
    struct Case {
        std::function<void(FakeEdge&)> act;
        SessionEnd::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {[](FakeEdge& e) { e.push(ws::Message::close(4003, "")); }, SessionEnd::fatal, "tunnel revoked"},
        {[](FakeEdge& e) { e.push(ws::Message::close(4003, "tunnel revoked")); }, SessionEnd::fatal, "tunnel revoked"},
        {[](FakeEdge& e) { e.push(ws::Message::close(4003, "\xFF")); }, SessionEnd::fatal, "tunnel revoked"},
        {[](FakeEdge& e) { e.push(ws::Message::close(4003, "tunnel revoked: abuse")); }, SessionEnd::fatal,
         "tunnel revoked: tunnel revoked: abuse"},
        {[](FakeEdge& e) { e.push(ws::Message::close(1001, "going")); }, SessionEnd::closed, ""},
        {[](FakeEdge& e) { e.push(ws::Message{ws::MsgType::end, {}, std::nullopt}); }, SessionEnd::closed, ""},
        {[](FakeEdge& e) { e.push({0, tf::ControlClose{1000, "bye"}}); }, SessionEnd::closed, ""},
        {[](FakeEdge& e) { e.abort(); }, SessionEnd::error, "connection aborted"},
    };
    for (const auto& c : cases) {
        // A session ends once, so each case gets a new harness. Port 1 will do because no exchange
        // is opened.
        Harness h(1);
        auto end = test::run([&]() -> awaitable<std::optional<SessionEnd>> {
            co_await h.start();
            c.act(*h.edge);
            // The wait is for the end alone: what act did must be enough to finish the session
            // without the usual close.
            co_return co_await h.end();
        }());
        ASSERT_TRUE(end) << c.text;
        EXPECT_EQ(end->kind, c.kind) << c.text;
        EXPECT_EQ(end->text, c.text);
    }
}

TEST(TunnelSession, ControlCloseAbortsRunningExchanges) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        // 6 MiB is more than the starting window, so after 4 MiB the exchange is stuck waiting for
        // credit. The close has to end the session even so, since that credit will never come.
        h.edge->push({1, tf::RequestHead{"GET", fmt::format("/big?size={}", 6 * MiB), {}, false}});
        size_t got = 0;
        while (got < 4 * MiB)
            if (auto f = co_await h.edge->next_frame(); f && std::holds_alternative<tf::ResponseData>(f->payload))
                got += std::get<tf::ResponseData>(f->payload).data.size();
            else if (!f) break;
        h.edge->push({0, tf::ControlClose{1000, "bye"}});
        auto e = co_await h.end();
        CO_ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, SessionEnd::closed);
    }());
}

std::string sha256_hex(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // EVP_Digest sets len to the digest's real size, 32 bytes for SHA-256, so the unused rest of
    // the larger buffer is not converted.
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    return hex_lower({md, len});
}

// Many exchanges at once, so that they run on several threads: each answer comes back whole and
// in order (head, data, end) while the others interleave with it, cancelled ones stop without
// disturbing the rest, and a session closed with exchanges in flight ends and takes them along.
TEST(TunnelSession, ConcurrentExchangesStayWholeAndEndWithTheSession) {
    test::Standin origin({}, "tunnel_origin.py");
    Harness h(origin.port());
    test::run([&]() -> awaitable<void> {
        co_await h.start();
        // What one exchange asks for and should get back. A cancelled one has no expected body; it
        // must merely not finish.
        struct Want {
            std::string target;
            size_t size = 0;       // of the answer body; for an upload, of the request body
            bool upload = false;
            bool cancel = false;
        };
        std::map<uint64_t, Want> wants;
        uint64_t rid = 1;
        // Four rounds of six requests make 24 exchanges, four of them cancelled. Sizes such as 5
        // MiB + 17 need credit during the answer and end on a short piece, so piece limits and the
        // tail are both exercised.
        for (int round = 0; round < 4; ++round) {
            wants[rid++] = {"/big?size=1000", 1000};
            wants[rid++] = {fmt::format("/big?size={}", 5 * MiB + 17), 5 * MiB + 17};
            wants[rid++] = {fmt::format("/chunked?size={}&piece=70000", 2 * MiB + 5), 2 * MiB + 5};
            wants[rid++] = {"/echo", 3 * MiB / 2 + 3, true};
            wants[rid++] = {fmt::format("/big?size={}", 6 * MiB), 6 * MiB, false, true};
            wants[rid++] = {"/big?size=1", 1};
        }
        const std::string upload = pattern(3 * MiB / 2 + 3);
        for (auto& [r, w] : wants) {
            h.edge->push({r, tf::RequestHead{w.upload ? "POST" : "GET", w.target, {}, w.upload}});
            if (w.upload) {
                // The upload is cut into 256 KiB slices: six full ones and a last slice of 3
                // bytes, which substr shortens by itself. In all this queues 56 messages, well
                // inside the edge's limit for pushes made without waiting.
                for (size_t at = 0; at < upload.size(); at += 256 * 1024)
                    h.edge->push({r, tf::RequestData{upload.substr(at, 256 * 1024)}});
                h.edge->push({r, tf::RequestEnd{}});
            }
        }
        // Cancels go out once the first pieces of the large answers are under way.
        bool cancelled = false;
        std::map<uint64_t, Answer> got;
        std::map<uint64_t, int> after_end;  // frames of an exchange after its last one
        size_t open = 0;
        // Cancelled exchanges are left out of the count, because they may never send a last frame
        // and the loop would wait for them until its read times out.
        for (auto& [r, w] : wants) open += !w.cancel;
        while (open > 0) {
            auto f = co_await h.edge->next_frame();
            CO_ASSERT_TRUE(f);
            auto it = wants.find(f->rid);
            if (it == wants.end()) continue;
            auto& a = got[f->rid];
            // This stands before the frame is handled, so the last frame itself is not counted,
            // but anything that follows it is.
            if (a.ended || a.error) ++after_end[f->rid];
            if (auto* hd = std::get_if<tf::ResponseHead>(&f->payload)) {
                EXPECT_FALSE(a.head) << "second head for rid " << f->rid;
                EXPECT_TRUE(a.pieces.empty()) << "data before the head for rid " << f->rid;
                a.head = *hd;
            } else if (auto* d = std::get_if<tf::ResponseData>(&f->payload)) {
                EXPECT_TRUE(a.head) << "data before the head for rid " << f->rid;
                a.pieces.push_back(d->data.size());
                a.body += d->data;
                // Credit goes back for cancelled exchanges as well. Without the cancel they could
                // thus run to their end, which gives the later check its meaning.
                h.edge->push({f->rid, tf::Window{d->data.size()}});
                // The first piece of any answer over 4 MiB sets off the cancels, once. At that
                // point many exchanges are busy, so the cancels arrive in the middle of the
                // traffic.
                if (!cancelled && d->data.size() > 0 && it->second.size > 4 * MiB) {
                    cancelled = true;
                    for (auto& [r, w] : wants)
                        if (w.cancel) h.edge->push({r, tf::RequestCancel{}});
                }
            } else if (auto* e = std::get_if<tf::ResponseError>(&f->payload)) {
                // An error frame fails the test for a cancelled exchange too: a cancel is not to
                // be answered with an error.
                ADD_FAILURE() << "rid " << f->rid << ": " << e->message;
                a.error = *e;
                if (!it->second.cancel) --open;
            } else if (std::holds_alternative<tf::ResponseEnd>(f->payload)) {
                EXPECT_TRUE(a.head) << "end before the head for rid " << f->rid;
                a.ended = true;
                if (!it->second.cancel) --open;
            }
        }
        for (auto& [r, w] : wants) {
            if (w.cancel) continue;
            auto& a = got[r];
            EXPECT_TRUE(a.ended) << w.target;
            EXPECT_EQ(after_end[r], 0) << w.target;
            if (w.upload) {
                auto j = json_parse(a.body);
                CO_ASSERT_TRUE(j);
                EXPECT_EQ((*j)["body_len"], w.size);
                // The upload's bytes do not come back, so the origin's hash of them stands in for
                // comparing the content.
                EXPECT_EQ((*j)["body_sha256"], sha256_hex(upload));
            } else {
                EXPECT_EQ(a.body.size(), w.size) << w.target;
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of body.
                EXPECT_TRUE(a.body == pattern(w.size)) << w.target;
                for (auto n : a.pieces) EXPECT_LE(n, MiB);
            }
        }
        // Cancelled answers stopped short of their end.
        for (auto& [r, w] : wants) {
            if (w.cancel) {
                EXPECT_FALSE(got[r].ended) << r;
            }
        }

        // Large answers in flight, held by their spent windows, when the edge closes the session.
        for (uint64_t r = 100; r < 108; ++r)
            h.edge->push({r, tf::RequestHead{"GET", fmt::format("/big?size={}", 6 * MiB), {}, false}});
        size_t in_flight = 0;
        // No credit is given to the eight new exchanges, so each stops after 4 MiB and the total
        // settles at 32 MiB.
        while (in_flight < 8 * 4 * MiB) {
            auto f = co_await h.edge->next_frame();
            if (!f) break;
            // Late frames of the earlier exchanges, whose rids are below 100, are kept out of the
            // sum.
            if (f->rid >= 100 && std::holds_alternative<tf::ResponseData>(f->payload))
                in_flight += std::get<tf::ResponseData>(f->payload).data.size();
        }
        EXPECT_EQ(in_flight, 8 * 4 * MiB);
        h.edge->push({0, tf::ControlClose{1000, "bye"}});
        // The session must finish although eight exchanges are waiting for credit; if one of them
        // held it up, this wait would time out and return nothing.
        auto e = co_await h.end();
        CO_ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, SessionEnd::closed);
    }());
}

TEST(TunnelSession, KeepaliveAndIdleness) {
    test::Standin origin({}, "tunnel_origin.py");
    // Pings go out every interval: a WebSocket ping, then the text ping.
    {
        Harness h(origin.port());
        h.cfg.ping_interval = 50ms;
        test::run([&]() -> awaitable<void> {
            co_await h.start();
            // next() is used because next_frame() would skip both kinds of ping. Taking two
            // messages in a row also checks their order.
            auto a = co_await h.edge->next();
            auto b = co_await h.edge->next();
            EXPECT_TRUE(a && a->type == ws::MsgType::ping && a->data.empty());
            EXPECT_TRUE(b && b->type == ws::MsgType::text && b->data == R"({"type":"ping"})");
            co_await h.close();
        }());
    }
    // Pings from the edge are answered but are no activity: the session still ends idle.
    {
        Harness h(origin.port());
        h.cfg.idle_sleep = 300ms;
        auto e = test::run([&]() -> awaitable<std::optional<SessionEnd>> {
            co_await h.start();
            // The pong must echo the ping's payload.
            h.edge->push(ws::Message{ws::MsgType::ping, "p", std::nullopt});
            auto pong = co_await h.edge->next();
            EXPECT_TRUE(pong && pong->type == ws::MsgType::pong && pong->data == "p");
            // No close is pushed, so the session has to end by itself, with the idle result.
            co_return co_await h.end();
        }());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, SessionEnd::idle);
    }
    // An exchange still running keeps the session; once it is cancelled the session parks.
    {
        Harness h(origin.port());
        // 700 ms is more than three idle periods. The 6 MiB answer stalls on its spent window in
        // that time, so the session stays up because an exchange is open, not because data is
        // moving.
        h.cfg.idle_sleep = 200ms;
        test::run([&]() -> awaitable<void> {
            co_await h.start();
            h.edge->push({1, tf::RequestHead{"GET", fmt::format("/big?size={}", 6 * MiB), {}, false}});
            auto early = co_await h.end(700ms);
            EXPECT_FALSE(early);
            h.edge->push({1, tf::RequestCancel{}});
            // The earlier wait timed out without taking a result, so this second one can still
            // receive it.
            auto e = co_await h.end();
            EXPECT_TRUE(e && e->kind == SessionEnd::idle);
        }());
    }
}

}  // namespace
}  // namespace tarn::tunnel
