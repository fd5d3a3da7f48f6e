// A stream layer under the WebSocket client that follows the frames the server sends and keeps
// the code and reason of its close frame as they arrived. The WebSocket library fails a close
// frame whose reason is not UTF-8 without telling its code, yet a peer's close code decides what
// a link does next (a revoked tunnel must not redial). Not thread-safe: it lives on its
// connection's strand like the stream it wraps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tarn::ws {

struct SeenClose {
    uint16_t code = 0;
    std::string reason;  // raw bytes, not checked
};

// Reads one direction of a client's byte stream: the server's HTTP answer (or the client's
// request), then the frames. Only frame headers and close payloads are looked at; data is skipped
// over. The headers also tell how large an inbound message is before its bytes arrive, which a
// refusal of an oversized one names.
class CloseScanner {
public:
    void feed(const unsigned char* p, size_t n);
    // The last close frame that carried a code.
    const std::optional<SeenClose>& close() const { return close_; }
    // The size of the data message whose frames are arriving (or arrived last): the lengths its
    // frame headers announced so far, the payload still on its way included.
    uint64_t message_bytes() const { return message_bytes_; }
    // Whether the stream fed so far ends where a frame may start: past the HTTP message, with no
    // frame begun and not finished.
    bool between_frames() const { return in_frames_ && head_len_ == 0 && payload_left_ == 0; }

private:
    bool in_frames_ = false;
    uint32_t tail_ = 0;  // the last four bytes of the HTTP answer
    unsigned char head_[14] = {};
    size_t head_len_ = 0;
    uint64_t payload_left_ = 0;
    bool close_frame_ = false;
    std::string close_payload_;
    std::optional<SeenClose> close_;
    uint64_t message_bytes_ = 0;
    size_t head_need() const;
    void frame_done();
};

template <class Next>
class CloseWatch {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit CloseWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }
    const std::optional<SeenClose>& seen_close() const { return scan_.close(); }
    uint64_t message_bytes() const { return scan_.message_bytes(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    next_.async_read_some(buffers, std::move(self));
                    return;
                }
                size_t left = n;
                for (auto b = boost::asio::buffer_sequence_begin(buffers);
                     left > 0 && b != boost::asio::buffer_sequence_end(buffers); ++b) {
                    boost::asio::mutable_buffer mb(*b);
                    const size_t k = std::min(left, mb.size());
                    scan_.feed(static_cast<const unsigned char*>(mb.data()), k);
                    left -= k;
                }
                self.complete(ec, n);
            },
            token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Next next_;
    CloseScanner scan_;
};

// The WebSocket library closes the layers beneath when a link ends.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseWatch<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, CloseWatch<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

}  // namespace tarn::ws
