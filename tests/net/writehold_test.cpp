// Holding small writes under the WebSocket client: what the layer below receives, write by write,
// and messages sent as a batch arriving whole and in order over plain and TLS links. Frames the
// client writes beneath the library: only between the library's frames, its writes waiting for
// theirs, and large messages arriving whole while the server's pings are answered beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "foundation/ws/writehold.hpp"
#include "foundation/ws/client.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

using test::run;

// Records every write it is given; each takes all its bytes.
struct RecordingStream {
    using executor_type = asio::any_io_executor;
    asio::any_io_executor ex;
    std::vector<std::string> writes;

    executor_type get_executor() { return ex; }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        std::string w;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            w.append(static_cast<const char*>(b.data()), b.size());
        }
        writes.push_back(w);
        return asio::post(ex, asio::append(std::forward<Token>(token), boost::system::error_code{}, w.size()));
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers&, Token&& token) {
        return asio::post(ex, asio::append(std::forward<Token>(token), boost::system::error_code{}, size_t(0)));
    }
};

asio::awaitable<std::shared_ptr<ws::Connection>> open_probe(
    const test::Standin& s, std::function<void(ws::MsgType, const std::string&)> on_control = {}) {
    ws::ConnectOptions o;
    o.on_control = std::move(on_control);
    o.url = fmt::format("ws://127.0.0.1:{}/_probe/ws", s.port());
    o.timeout = std::chrono::seconds(5);
    auto c = co_await ws::connect(o);
    if (!c) throw std::runtime_error(c.error().message);
    co_return *c;
}

TEST(WriteHold, SmallWritesLeaveTogetherAndLargeOnesCarryThem) {
    const std::string big(ws::WriteHold<RecordingStream>::kSmallWrite, 'L');
    auto writes = run([&]() -> asio::awaitable<std::vector<std::string>> {
        const auto ex = co_await asio::this_coro::executor;
        ws::WriteHold<RecordingStream> s(RecordingStream{ex, {}});
        auto write = [&](std::string data) -> asio::awaitable<size_t> {
            auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), as_tuple);
            co_return ec ? 0 : n;
        };
        EXPECT_EQ(co_await write("plain"), 5u);  // not holding: straight through
        s.hold(true);
        EXPECT_EQ(co_await write("a"), 1u);
        EXPECT_EQ(co_await write("bc"), 2u);
        s.hold(false);
        EXPECT_EQ(co_await write("d"), 1u);  // the first write after the hold takes the held bytes
        s.hold(true);
        EXPECT_EQ(co_await write("e"), 1u);
        EXPECT_EQ(co_await write(big), big.size());  // too large to hold: goes now, held bytes first
        EXPECT_EQ(co_await write("f"), 1u);
        s.hold(false);
        EXPECT_EQ(co_await write("g"), 1u);
        EXPECT_EQ(co_await write("h"), 1u);
        co_return s.next_layer().writes;
    }());
    EXPECT_EQ(writes, (std::vector<std::string>{"plain", "abcd", "e" + big, "fg", "h"}));
}

TEST(WriteHold, OwnFramesGoOnlyBetweenTheLibrarysAndItsWritesWaitForThem) {
    auto got = run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::vector<int>>> {
        auto ex = co_await asio::this_coro::executor;
        ws::WriteHold<RecordingStream> s(RecordingStream{ex, {}});
        auto write = [&](std::string data) -> asio::awaitable<void> {
            co_await asio::async_write(s, asio::buffer(data), as_tuple);
        };
        EXPECT_FALSE(s.library_idle());  // the upgrade request has not gone yet
        co_await write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(s.library_idle());
        // A masked binary frame of ten bytes, its header written with three of them, then the rest.
        co_await write(std::string("\x82\x8a\x01\x02\x03\x04", 6) + "abc");
        EXPECT_FALSE(s.library_idle());
        co_await write("defghij");
        EXPECT_TRUE(s.library_idle());
        // A frame of our own on the socket; the library writes a pong meanwhile.
        std::vector<int> done;
        const std::string frame = "FRAME";
        const std::string pong("\x8a\x80\x05\x06\x07\x08", 6);
        s.async_write_frame(asio::buffer(frame), [&](boost::system::error_code, size_t n) {
            EXPECT_EQ(n, frame.size());
            done.push_back(1);
        });
        EXPECT_FALSE(s.library_idle());
        asio::async_write(s, asio::buffer(pong), [&](boost::system::error_code, size_t n) {
            EXPECT_EQ(n, pong.size());
            done.push_back(2);
        });
        while (done.size() < 2) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(s.library_idle());
        co_return std::pair{s.next_layer().writes, done};
    }());
    ASSERT_EQ(got.first.size(), 5u);
    EXPECT_EQ(got.first[3], "FRAME");
    EXPECT_EQ(got.first[4], std::string("\x8a\x80\x05\x06\x07\x08", 6));
    EXPECT_EQ(got.second, (std::vector<int>{1, 2}));
}

TEST(WriteHold, LargeMessagesArriveWholeBesideAnsweredPings) {
    test::Standin s;
    s.set_switch("journal_ws_most", 64);  // the echoes are checked here, not in the journal
    constexpr size_t kPings = 200;
    std::atomic<size_t> pings = 0;
    auto conn = run(open_probe(s, [&pings](ws::MsgType type, const std::string&) { pings += type == ws::MsgType::ping; }));
    // Each message its own bytes, large enough that pings come while one is on its way.
    constexpr size_t kMessages = 24;
    std::vector<std::string> texts;
    for (size_t m = 0; m < kMessages; ++m) {
        std::string t(512 * 1024 + m, '\0');
        for (size_t i = 0; i < t.size(); ++i) t[i] = char(i * 13 + m);
        texts.push_back(std::move(t));
    }
    auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = conn->executor();
        co_await conn->send(ws::Message::text(fmt::format("pings {}", kPings)));
        std::vector<std::string> echoed;
        std::atomic<bool> reading = true;
        std::atomic<size_t> echoed_count = 0;
        // The reader answers the pings while the sender writes, until the last text's echo.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            for (;;) {
                auto m = co_await conn->read();
                if (!m || m->type != ws::MsgType::binary) break;
                echoed.push_back(std::move(m->data));
                echoed_count.store(echoed.size());
            }
            reading = false;
        }, asio::detached);
        // Each message once the last one's echo is back, as a caller of calls sends: the server
        // never waits to echo while this side is still writing, so neither side's write waits
        // for the other's read.
        asio::steady_timer wait(ex);
        auto until = [&](auto done) -> asio::awaitable<void> {
            while (reading && !done()) {
                wait.expires_after(std::chrono::milliseconds(1));
                co_await wait.async_wait(as_tuple);
            }
        };
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_TRUE(co_await conn->send(ws::Message::binary(texts[i])));
            co_await until([&] { return echoed_count.load() > i; });
        }
        co_await until([&] { return pings.load() >= kPings; });
        EXPECT_TRUE(co_await conn->send(ws::Message::text("end")));
        co_await until([] { return false; });
        co_return echoed;
    }());
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(got[i] == texts[i]) << "message " << i;
    // Every ping had its pong: the server counts them as they come.
    const Json done = fmt::format("pongs {}", kPings);
    bool all_pongs = false;
    for (int tries = 0; tries < 1200 && !all_pongs; ++tries) {
        for (auto& e : s.journal()) all_pongs |= e.value("text", Json()) == done;
        if (!all_pongs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(all_pongs);
}

TEST(WriteHold, BatchesArriveWholeAndInOrder) {
    test::Standin s;
    auto conn = run(open_probe(s));
    std::string large(300 * 1024 + 3, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7 + 1);
    const std::vector<std::string> texts = {"one", "two", large, "three", std::string(20000, 'z'), "four"};
    auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<ws::Message> batch;
        for (const auto& t : texts) batch.push_back(ws::Message::binary(t));
        auto sent = co_await conn->send_batch(batch);
        EXPECT_TRUE(sent);
        std::vector<std::string> echoed;
        while (echoed.size() < texts.size()) {
            auto m = co_await conn->read();
            if (!m || m->type != ws::MsgType::binary) break;
            echoed.push_back(std::move(m->data));
        }
        co_return echoed;
    }());
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(got[i] == texts[i]) << "message " << i;
}

}  // namespace
}  // namespace tarn
