// A client byte stream that is either plain TCP or TLS over TCP, behind one type. The protocol code
// above it (the WebSocket client) is then compiled once instead of once per kind of stream, and the
// TCP and TLS operations once, here, with one type-erased completion handler each: the templates of
// a protocol stacked on TLS were most of the program's compile time. It satisfies the requirements
// of an asynchronous stream, so Beast's WebSocket and HTTP code run on it unchanged. One read and
// one write may be in flight at a time, as with the streams it wraps; not thread-safe otherwise.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

typedef struct ssl_st SSL;
namespace boost::asio::ssl {
class context;
}

namespace tarn {

class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;
    using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;
    // The most buffers one read or write passes on; an operation may transfer less than it is
    // given, so a longer sequence is simply cut here.
    static constexpr std::size_t kMaxBuffers = 16;

    // Plain TCP over a connected stream.
    explicit AnyStream(boost::beast::tcp_stream&& tcp);
    // TLS over a connected stream, not yet handshaken (see async_handshake).
    AnyStream(boost::beast::tcp_stream&& tcp, boost::asio::ssl::context& tls);
    AnyStream(AnyStream&&) noexcept;
    AnyStream& operator=(AnyStream&&) noexcept;
    ~AnyStream();

    executor_type get_executor() const;
    // The TCP stream underneath: its time-out, its socket.
    boost::beast::tcp_stream& tcp();
    boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }
    void expires_never() { tcp().expires_never(); }
    void close() { tcp().close(); }
    // The TLS session, for settings made before the handshake; null for plain TCP.
    SSL* native_handle();

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                std::array<boost::asio::mutable_buffer, kMaxBuffers> list;
                read_some(list.data(), gather(b, list), IoHandler(std::move(handler)));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                std::array<boost::asio::const_buffer, kMaxBuffers> list;
                write_some(list.data(), gather(b, list), IoHandler(std::move(handler)));
            },
            token, buffers);
    }

    // The TLS handshake; on plain TCP it fails with operation_not_supported.
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this, type](auto handler) { handshake(type, DoneHandler(std::move(handler))); }, token);
    }

    // The end of a WebSocket connection (the TLS close, then the TCP one); see async_teardown.
    void teardown(boost::beast::role_type role, DoneHandler handler);

    struct Impl;  // one per kind of stream, in the source file

private:
    template <class Buffers, class List>
    static std::size_t gather(const Buffers& buffers, List& list) {
        std::size_t n = 0;
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && n < list.size(); ++it)
            list[n++] = *it;
        return n;
    }
    void read_some(const boost::asio::mutable_buffer* list, std::size_t n, IoHandler handler);
    void write_some(const boost::asio::const_buffer* list, std::size_t n, IoHandler handler);
    void handshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler);

    std::unique_ptr<Impl> impl_;
};

// Found by Beast's WebSocket stream when it closes a connection over an AnyStream, and when one of
// its time-outs closes it at once.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
    stream.teardown(role, AnyStream::DoneHandler(std::forward<TeardownHandler>(handler)));
}

}  // namespace tarn
