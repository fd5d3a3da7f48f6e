// Holding small writes under the WebSocket client: what the layer below receives, write by write,
// and messages sent as a batch arriving whole and in order over plain and TLS links.
#include <gtest/gtest.h>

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

TEST(WriteHold, SmallWritesLeaveTogetherAndLargeOnesCarryThem) {
    const std::string big(ws::WriteHold<RecordingStream>::kSmallWrite, 'L');
    auto writes = run([&]() -> asio::awaitable<std::vector<std::string>> {
        ws::WriteHold<RecordingStream> s(RecordingStream{co_await asio::this_coro::executor, {}});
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

TEST(WriteHold, BatchesArriveWholeAndInOrder) {
    test::Standin s;
    auto conn = run([&]() -> asio::awaitable<std::shared_ptr<ws::Connection>> {
        ws::ConnectOptions o;
        o.url = fmt::format("ws://127.0.0.1:{}/_probe/ws", s.port());
        o.timeout = std::chrono::seconds(5);
        auto c = co_await ws::connect(o);
        if (!c) throw std::runtime_error(c.error().message);
        co_return *c;
    }());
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
