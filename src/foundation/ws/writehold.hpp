// A stream layer under the WebSocket client that, while it is told to hold, keeps small writes and
// sends them together with the first write after the hold: several small messages then leave in one socket write
// and, over TLS, one record, instead of one of each per message. A large write is never copied: it
// goes out at once, with whatever was held in front of it in the same write. It also lets the
// client write a large frame it masked in place straight to the socket, where the library would
// copy it to mask it: it follows the library's frames so such a frame only goes between two, and
// holds the library's writes back while it is on the socket. Not thread-safe: it lives on its
// connection's strand like the stream it wraps.
#pragma once

#include <cstddef>
#include <memory>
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

#include "foundation/ws/closewatch.hpp"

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

    // Whether a whole frame may be written beneath the library now (async_write_frame): none of
    // its writes is under way or waiting here, and what it has written ends between two frames.
    // Its own writes (a pong, a close answered while it reads) are then never split by the frame.
    bool library_idle() const {
        return !library_writing_ && !frame_writing_ && !deferred_ && sent_.between_frames();
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        using boost::asio::buffer_sequence_begin, boost::asio::buffer_sequence_end;
        // While a frame of our own is being written, the library's write waits for its end.
        if (frame_writing_)
            return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
                [this](auto handler, const Buffers& b) {
                    auto start = [this, b, handler = std::move(handler)]() mutable {
                        async_write_some(b, std::move(handler));
                    };
                    deferred_ = std::make_unique<DeferredOf<decltype(start)>>(std::move(start));
                },
                token, buffers);
        const std::size_t n = boost::asio::buffer_size(buffers);
        if (holding_ && n < kSmallWrite) {
            for (auto it = buffer_sequence_begin(buffers); it != buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b(*it);
                held_.append(static_cast<const char*>(b.data()), b.size());
            }
            follow(buffers, n);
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
                    library_writing_ = true;
                    if (held_.empty())
                        next_.async_write_some(buffers, std::move(self));
                    else
                        boost::asio::async_write(next_, boost::beast::buffers_cat(boost::asio::buffer(held_), buffers),
                                                 std::move(self));
                    return;
                }
                const std::size_t before = held_.size();
                held_.clear();
                const std::size_t own = written > before ? std::min(written - before, n) : 0;
                follow(buffers, own);
                library_writing_ = false;
                self.complete(ec, own);
            },
            token, next_);
    }

    // Writes one whole WebSocket frame (already masked) after what is held, beneath the library,
    // which must be idle here (library_idle). The library's writes meanwhile wait for its end.
    template <class Buffers, class Token>
    auto async_write_frame(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t written = 0) mutable {
                if (!started) {
                    started = true;
                    frame_writing_ = true;
                    boost::asio::async_write(next_, boost::beast::buffers_cat(boost::asio::buffer(held_), buffers),
                                             std::move(self));
                    return;
                }
                const std::size_t before = held_.size();
                held_.clear();
                frame_writing_ = false;
                if (auto resume = std::move(deferred_)) resume->start();
                self.complete(ec, written > before ? written - before : 0);
            },
            token, next_);
    }

private:
    struct Deferred {
        virtual ~Deferred() = default;
        virtual void start() = 0;
    };
    template <class Start>
    struct DeferredOf final : Deferred {
        explicit DeferredOf(Start s) : start_(std::move(s)) {}
        void start() override { start_(); }
        Start start_;
    };

    // Follows the first `k` bytes the library wrote, for where its frames begin and end.
    template <class Buffers>
    void follow(const Buffers& buffers, std::size_t k) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             k > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b(*it);
            const std::size_t take = std::min(k, b.size());
            sent_.feed(static_cast<const unsigned char*>(b.data()), take);
            k -= take;
        }
    }

    Next next_;
    std::string held_;
    bool holding_ = false;
    CloseScanner sent_;            // the library's bytes, as they go out
    bool library_writing_ = false; // a write of the library's is on the socket
    bool frame_writing_ = false;   // a frame of our own is on the socket
    // Starts the library's write that came during a frame of our own (it writes one at a time).
    std::unique_ptr<Deferred> deferred_;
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
