// A stream layer under the WebSocket client that, while it is told to hold, keeps small writes and
// sends them together with the first write after the hold: several small messages then leave in one socket write
// and, over TLS, one record, instead of one of each per message. A large write is never copied: it
// goes out at once, with whatever was held in front of it in the same write. Not thread-safe: it
// lives on its connection's strand like the stream it wraps.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tarn::ws {

template <class Next>
class WriteHold {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    using error_code = boost::system::error_code;
    // A write at least this large is not held (it is not worth its copy): it takes the held bytes
    // along instead.
    static constexpr std::size_t kSmallWrite = 16 * 1024;

    template <class... Args>
    explicit WriteHold(Args&&... args) : next_(std::forward<Args>(args)...) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    // While holding, small writes are kept; the first write after holding ends carries them in
    // front of its own bytes. The writes of one message go through the WebSocket library's single
    // writer, so ending the hold before a batch's last message sends the batch with that message,
    // never beside another write.
    void hold(bool on) { holding_ = on; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        const std::size_t n = boost::asio::buffer_size(buffers);
        if (held_.empty() && (!holding_ || n >= kSmallWrite)) return next_.async_write_some(buffers, std::forward<Token>(token));
        if (holding_ && n < kSmallWrite) {
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b(*it);
                held_.append(static_cast<const char*>(b.data()), b.size());
            }
            return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
                [this](auto handler, std::size_t size) {
                    boost::asio::post(next_.get_executor(), boost::asio::append(std::move(handler), error_code{}, size));
                },
                token, n);
        }
        // What is held goes first, in the same write.
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, n, started = false](auto& self, error_code ec = {}, std::size_t written = 0) mutable {
                if (!started) {
                    started = true;
                    boost::asio::async_write(next_, boost::beast::buffers_cat(boost::asio::buffer(held_), buffers),
                                             std::move(self));
                    return;
                }
                const std::size_t before = held_.size();
                held_.clear();
                self.complete(ec, written > before ? std::min(written - before, n) : 0);
            },
            token, next_);
    }

private:
    Next next_;
    std::string held_;
    bool holding_ = false;
};

// The WebSocket library closes the layers beneath when a link ends.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteHold<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, WriteHold<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

}  // namespace tarn::ws
