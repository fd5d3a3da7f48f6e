// An in-process tunnel edge for session tests: a ws::Connection whose far end the test drives
// frame by frame.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/runtime.hpp"
#include "foundation/ws/client.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/io.hpp"

// ASSERT_TRUE for coroutines returning awaitable<void>.
#define CO_ASSERT_TRUE(cond)                                  \
    do {                                                      \
        if (!(cond)) {                                        \
            ADD_FAILURE() << "expected true: " #cond;         \
            co_return;                                        \
        }                                                     \
    } while (0)

namespace tarn::tunnel::tunneltest {

// Two one-way queues stand in for the socket. What the test passes to push() comes out of the
// session's read(), and what the session passes to send() comes out of next() or next_frame().
class FakeEdge final : public ws::Connection {
public:
    // The first queue is filled without waiting and holds 1024 messages, which bounds how far a
    // test can run ahead of the session. The second is far larger, so a session's sends do not
    // normally wait on a test that is slow to read.
    FakeEdge() : to_conn_(runtime().io().get_executor(), 1024), from_conn_(runtime().io().get_executor(), 65536) {}

    asio::awaitable<Result<ws::Message>> read() override {
        auto [ec, m] = co_await to_conn_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail("connection aborted");
        co_return m;
    }
    asio::awaitable<Result<void>> send(ws::Message m) override {
        if (closed_) co_return fail("closed");
        // The flag is set before the message is queued, so the close itself still goes out while
        // later sends fail with "closed".
        if (m.type == ws::MsgType::close) closed_ = true;
        auto [ec] = co_await from_conn_.async_send({}, std::move(m), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail("closed");
        co_return Result<void>{};
    }
    // Closing this queue is what makes a waiting read() return "connection aborted". The other
    // direction stays open, so the test can still collect what the session sent.
    void abort() override { to_conn_.close(); }
    const std::vector<ws::Header>& response_headers() const override { return none_; }

    // Edge to connector.
    void push(ws::Message m) {
        // A push never waits for room. A test that outruns the session gets an exception here
        // instead of a hang.
        if (!to_conn_.try_send(boost::system::error_code{}, std::move(m))) throw std::runtime_error("edge queue full");
    }
    // The encoder's result is dereferenced unchecked, so the frame must be one that it accepts,
    // with data no longer than MAX_CHUNK.
    void push(const TunnelFrame& f) { push(ws::Message::binary(*tunnel_frame_encode(f))); }

    // The next message the connector sent, or nothing within `wait`.
    asio::awaitable<std::optional<ws::Message>> next(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, wait);
        auto r = co_await (from_conn_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           t.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 0 is the receive and index 1 the timer, so any other index than 0 means that the
        // wait ran out first.
        if (r.index() != 0) co_return std::nullopt;
        auto [ec, m] = std::get<0>(r);
        if (ec) co_return std::nullopt;
        co_return m;
    }
    // The next frame, skipping pings and other non-binary messages.
    asio::awaitable<std::optional<TunnelFrame>> next_frame(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        while (true) {
            // The wait starts afresh for each message, so skipped pings extend the total time.
            auto m = co_await next(wait);
            if (!m) co_return std::nullopt;
            if (m->type != ws::MsgType::binary) continue;
            auto f = decode_tunnel_frame(m->data);
            if (!f) throw std::runtime_error("connector sent a bad frame: " + f.error());
            co_return *f;
        }
    }

private:
    Chan<ws::Message> to_conn_;
    Chan<ws::Message> from_conn_;
    std::vector<ws::Header> none_;
    bool closed_ = false;
};

}  // namespace tarn::tunnel::tunneltest
