// The WebSocket client against the stand-in's probe socket: messages both ways, the three ways a
// link can end, refused upgrades, the dial time-out, and all of it over TLS.
#include <gtest/gtest.h>

#include "foundation/config.hpp"
#include "foundation/ws/client.hpp"
#include "support/testca.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

using test::run;

std::string ws_url(const test::Standin& s, const std::string& path) {
    return fmt::format("ws://127.0.0.1:{}{}", s.port(), path);
}

asio::awaitable<std::shared_ptr<ws::Connection>> open(std::string url, uint64_t max_message = 0) {
    ws::ConnectOptions o;
    o.url = std::move(url);
    o.max_message = max_message;
    o.timeout = std::chrono::seconds(5);
    o.headers = {{"X-Extra", "1"}};
    auto c = co_await ws::connect(o);
    if (!c) throw std::runtime_error(c.error().message);
    co_return *c;
}

TEST(WsClient, MessagesBothWaysAndExtraHeaders) {
    test::Standin s;
    auto conn = run(open(ws_url(s, "/_probe/ws")));
    bool saw_probe = false;
    for (auto& h : conn->response_headers()) saw_probe |= h.name == "X-Probe" && h.value == "yes";
    EXPECT_TRUE(saw_probe);

    std::string big(5 * 1024 * 1024, 'x');  // larger than common library defaults
    auto r = run([&]() -> asio::awaitable<std::vector<ws::Message>> {
        std::vector<ws::Message> got;
        co_await conn->send(ws::Message::text("hello"));
        got.push_back((co_await conn->read()).value());
        co_await conn->send(ws::Message::binary(std::string("\x00\x01", 2)));
        got.push_back((co_await conn->read()).value());
        co_await conn->send(ws::Message::binary(big));
        got.push_back((co_await conn->read()).value());
        co_return got;
    }());
    EXPECT_EQ(r[0].type, ws::MsgType::text);
    EXPECT_EQ(r[0].data, "hello");
    EXPECT_EQ(r[1].type, ws::MsgType::binary);
    EXPECT_EQ(r[1].data, std::string("\x00\x01", 2));
    EXPECT_EQ(r[2].data.size(), big.size());

    auto journal = s.journal();
    bool extra = false;
    for (auto& e : journal)
        if (e["kind"] == "http")
            for (auto& h : e["headers"]) extra |= h[0] == "X-Extra";
    EXPECT_TRUE(extra);
}

// A message larger than one socket read arrives in many reads into one string: every byte must
// land where it belongs, text and binary alike.
TEST(WsClient, LargeMessagesArriveByteForByte) {
    test::Standin s;
    auto conn = run(open(ws_url(s, "/_probe/ws")));
    std::string text(3 * 1024 * 1024 + 17, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char(32 + (i * 7 + i / 95) % 95);
    std::string binary = text;
    for (size_t i = 0; i < binary.size(); i += 3) binary[i] = char(i / 3);
    auto r = run([&]() -> asio::awaitable<std::vector<ws::Message>> {
        std::vector<ws::Message> got;
        co_await conn->send(ws::Message::text(text));
        got.push_back((co_await conn->read()).value());
        co_await conn->send(ws::Message::binary(binary));
        got.push_back((co_await conn->read()).value());
        co_await conn->send(ws::Message::text("after"));
        got.push_back((co_await conn->read()).value());
        co_return got;
    }());
    EXPECT_EQ(r[0].type, ws::MsgType::text);
    EXPECT_TRUE(r[0].data == text);
    EXPECT_EQ(r[1].type, ws::MsgType::binary);
    EXPECT_TRUE(r[1].data == binary);
    EXPECT_EQ(r[2].data, "after");
}

// Messages are read through one buffer the connection keeps: each arrives with its own bytes and
// size whatever came before it, below, at and past what the buffer keeps between messages.
TEST(WsClient, MessagesOfChangingSizesKeepTheirOwnBytes) {
    test::Standin s;
    auto conn = run(open(ws_url(s, "/_probe/ws")));
    const size_t sizes[] = {12000, 5, 1536, 1537, 16 * 1024, 16 * 1024 + 1, 40000, 2, 300000, 7, 0, 9000};
    std::vector<std::string> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string m(sizes[i], ' ');
        for (size_t k = 0; k < m.size(); ++k) m[k] = char('a' + (k + i) % 26);
        sent.push_back(std::move(m));
    }
    auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const auto& m : sent) {
            co_await conn->send(ws::Message::text(m));
            out.push_back((co_await conn->read()).value().data);
        }
        co_return out;
    }());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "message " << i << " of " << sizes[i];
}

// An inbound message over the owner's limit is refused by the size its header announces, and the
// link ends; one at the limit arrives.
TEST(WsClient, InboundMessageLimit) {
    test::Standin s;
    auto conn = run(open(ws_url(s, "/_probe/ws"), 1000));
    auto r = run([&]() -> asio::awaitable<std::vector<Result<ws::Message>>> {
        std::vector<Result<ws::Message>> got;
        co_await conn->send(ws::Message::binary(std::string(1000, 'a')));
        got.push_back(co_await conn->read());
        co_await conn->send(ws::Message::binary(std::string(70000, 'b')));
        got.push_back(co_await conn->read());
        co_return got;
    }());
    ASSERT_TRUE(r[0]) << r[0].error().message;
    EXPECT_EQ(r[0]->data.size(), 1000u);
    ASSERT_FALSE(r[1]);
    EXPECT_EQ(r[1].error().message, "inbound message of 70000 bytes exceeds the 1000-byte limit; connection closed");
    auto after = run(conn->send(ws::Message::text("still there?")));
    EXPECT_FALSE(after);
}

TEST(WsClient, LinkEndings) {
    test::Standin s;
    struct Case {
        const char* command;
        ws::MsgType type;
        std::optional<uint16_t> code;
        const char* reason;
    };
    const Case cases[] = {
        {"close 4003 revoked", ws::MsgType::close, 4003, "revoked"},
        {"close none", ws::MsgType::close, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto conn = run(open(ws_url(s, "/_probe/ws")));
        auto m = run([&]() -> asio::awaitable<Result<ws::Message>> {
            co_await conn->send(ws::Message::text(c.command));
            co_return co_await conn->read();
        }());
        ASSERT_TRUE(m) << c.command << ": " << m.error().message;
        EXPECT_EQ(m->type, c.type) << c.command;
        EXPECT_EQ(m->close_code, c.code) << c.command;
        EXPECT_EQ(m->data, c.reason) << c.command;
    }
    // A dropped connection is an end (or a read error), never a message.
    auto conn = run(open(ws_url(s, "/_probe/ws")));
    auto m = run([&]() -> asio::awaitable<Result<ws::Message>> {
        co_await conn->send(ws::Message::text("drop"));
        co_return co_await conn->read();
    }());
    EXPECT_TRUE(!m || m->type == ws::MsgType::end);
}

TEST(WsClient, RefusedUpgradeReportsStatusAndBadUrlsFail) {
    test::Standin s;
    auto r = run(ws::connect({.url = ws_url(s, "/_probe/ws?refuse=403"), .timeout = std::chrono::seconds(5)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status, 403);
    EXPECT_EQ(r.error().body, "upgrade refused");

    for (const char* bad : {"not a url", "http://127.0.0.1/x", "ws://", "ws://h:99999/"}) {
        auto b = run(ws::connect({.url = bad}));
        EXPECT_FALSE(b) << bad;
    }
}

TEST(WsClient, DialTimeoutBoundsASilentServer) {
    // A listener that accepts TCP but never answers the upgrade.
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    int port = acc.local_endpoint().port();
    auto r = run(ws::connect({.url = fmt::format("ws://127.0.0.1:{}/", port),
                              .timeout = std::chrono::milliseconds(300)}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timed_out) << r.error().message;
}

// wss:// runs the same code over TLS. The TLS settings are read once per process, so the trusted
// case runs in a child copy of this binary started with SSL_CERT_FILE naming a test authority.
constexpr const char* kWssUrl = "TARN_TEST_WSS_URL";

TEST(WsClientTls, TrustedAuthorityChild) {
    auto url = env_var(kWssUrl);
    if (!url) GTEST_SKIP() << "runs as the child of WsClientTls.MessagesAndEndingsOverTls";
    std::string big(3 * 1024 * 1024 + 7, 'y');  // many TLS records each way
    auto conn = run(open(*url));
    auto got = run([&]() -> asio::awaitable<std::vector<ws::Message>> {
        std::vector<ws::Message> r;
        co_await conn->send(ws::Message::text("over tls"));
        r.push_back((co_await conn->read()).value());
        co_await conn->send(ws::Message::binary(big));
        r.push_back((co_await conn->read()).value());
        co_return r;
    }());
    EXPECT_EQ(got[0].data, "over tls");
    EXPECT_EQ(got[1].data.size(), big.size());
    // Our close: the closing handshake, then TLS and TCP are shut down.
    auto closed = run(conn->send(ws::Message::close(1000, "done")));
    EXPECT_TRUE(closed) << closed.error().message;

    // The server's close reaches the reader with its code.
    auto other = run(open(*url));
    auto m = run([&]() -> asio::awaitable<Result<ws::Message>> {
        co_await other->send(ws::Message::text("close 4003 revoked"));
        co_return co_await other->read();
    }());
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->type, ws::MsgType::close);
    EXPECT_EQ(m->close_code, 4003);
}

TEST(WsClientTls, MessagesAndEndingsOverTls) {
    if (env_var(kWssUrl)) GTEST_SKIP();
    test::TempDir dir;
    auto ca = test::make_test_authority(dir.path());
    auto cert = test::issue_server_cert(ca, "server", "IP:127.0.0.1");
    test::Standin s({"--tls", cert.cert.string(), cert.key.string()});
    std::string url = fmt::format("wss://127.0.0.1:{}/_probe/ws", s.port());

    // This process does not trust the test authority.
    auto r = run(ws::connect({.url = url, .timeout = std::chrono::seconds(5)}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;

    auto child = test::run_process({"/proc/self/exe", "--gtest_filter=WsClientTls.TrustedAuthorityChild"},
                                   {{"SSL_CERT_FILE", ca.cert.string()}, {"SSL_CERT_DIR", std::nullopt}, {kWssUrl, url}});
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace tarn
