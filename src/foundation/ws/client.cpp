#include "foundation/ws/client.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/prng.hpp>

#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/wsmask.hpp"
#include "foundation/http/tls.hpp"
#include "foundation/http/url.hpp"
#include "foundation/ws/stream.hpp"

namespace tarn::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// The masking buffer's first size, and the most it grows to. A larger message goes out in pieces
// of this size. The socket takes at most 64 KiB per write whatever the fill (asio's whole-buffer
// write hands on that much at a time), so a larger buffer saves no write; it only makes every
// message's copy and mask run through memory the cache no longer holds when the kernel copies it
// out. This size fills one such write with the frame header (at most 14 bytes) in front.
constexpr size_t kWriteBufferFirst = 4 * 1024;
constexpr size_t kWriteBufferMost = 64 * 1024 - 14;

// The most a connection's read buffer keeps between messages: room for the documents and pages
// a link reads all the time, and small enough that an idle link holds nothing big.
constexpr size_t kReadBufferKept = 16 * 1024;

// The header of one client frame (FIN set, masked) with a payload of `size` bytes: at most 14
// bytes, `key` last.
size_t client_frame_header(std::array<uint8_t, 14>& head, bool text, uint64_t size, std::array<uint8_t, 4> key) {
    size_t n = 0;
    head[n++] = 0x80 | (text ? 0x1 : 0x2);
    if (size < 126) {
        head[n++] = uint8_t(0x80 | size);
    } else if (size <= 0xFFFF) {
        head[n++] = 0x80 | 126;
        head[n++] = uint8_t(size >> 8);
        head[n++] = uint8_t(size);
    } else {
        head[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) head[n++] = uint8_t(size >> shift);
    }
    for (uint8_t k : key) head[n++] = k;
    return n;
}

// A masking key as the library makes its own: from its secure generator, never zero.
std::array<uint8_t, 4> masking_key() {
    const auto generate = websocket::detail::make_prng(true);
    uint32_t key = 0;
    while (key == 0) key = generate();
    return {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(key >> 24)};
}

// One WebSocket type (WsStream) over TCP and TLS alike: its templates are compiled once (see
// AnyStream).
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
public:
    ConnectionImpl(Strand strand, std::unique_ptr<WsStream> ws, std::vector<Header> resp_headers, uint64_t max_message)
        : strand_(std::move(strand)), ws_(std::move(ws)), resp_headers_(std::move(resp_headers)),
          max_message_(max_message) {}

    awaitable<Result<Message>> read() override {
        auto self = shared_from_this();
        if (on_strand(co_await asio::this_coro::executor)) co_return co_await self->do_read();
        co_return co_await asio::co_spawn(strand_, self->do_read(), use_awaitable);
    }

    awaitable<Result<void>> send(Message msg) override {
        auto self = shared_from_this();
        if (on_strand(co_await asio::this_coro::executor)) co_return co_await self->do_send(msg);
        co_return co_await asio::co_spawn(strand_, self->do_send(msg), use_awaitable);
    }

    awaitable<Result<void>> send_batch(std::vector<Message>& msgs) override {
        auto self = shared_from_this();
        if (on_strand(co_await asio::this_coro::executor)) co_return co_await self->do_send_batch(msgs);
        co_return co_await asio::co_spawn(strand_, self->do_send_batch(msgs), use_awaitable);
    }

    asio::any_io_executor executor() const override { return strand_; }

    void abort() override {
        auto self = shared_from_this();
        asio::dispatch(strand_, [self] {
            beast::error_code ec;
            beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(*self->ws_).close();
        });
    }

    const std::vector<Header>& response_headers() const override { return resp_headers_; }

    void install_control(std::function<void(MsgType, const std::string&)> cb) {
        ws_->control_callback([this, cb = std::move(cb)](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) close_seen_ = true;
            if (!cb) return;
            if (kind == websocket::frame_type::ping) cb(MsgType::ping, std::string(payload));
            else if (kind == websocket::frame_type::pong) cb(MsgType::pong, std::string(payload));
        });
    }

private:
    // The caller's coroutine runs on this connection's strand: its operations complete there too.
    bool on_strand(const asio::any_io_executor& ex) const {
        const auto* s = ex.target<Strand>();
        return s && *s == strand_ && strand_.running_in_this_thread();
    }

    // A client masks what it sends through the stream's write buffer, one socket write per fill:
    // 4 KiB made a large message (a port proxy answer is about 350 KB) hundreds of writes and TLS
    // records, each waking the peer. The buffer grows to the largest message sent so far (up to
    // kWriteBufferMost), so a link that only sends small ones keeps a small one, and never shrinks,
    // so that the sizes a link does send cost no new allocation each. The stream allocates it
    // afresh at the next message's start; sends never overlap, so none is using it then.
    void fit_write_buffer(size_t n) {
        const size_t now = ws_->write_buffer_bytes();
        if (n <= now || now >= kWriteBufferMost) return;
        ws_->write_buffer_bytes(std::min(std::bit_ceil(n), kWriteBufferMost));
    }

    // The message just read, handed on at its own size. A large one takes the buffer with it
    // (no copy), so what a connection keeps between messages stays small.
    std::string take_read() {
        if (read_buf_.capacity() > kReadBufferKept) return std::exchange(read_buf_, std::string());
        return std::string(read_buf_);
    }

    awaitable<Result<Message>> do_read() {
        // Read into the connection's own buffer: the library asks for 1.5 KB of room before it
        // knows a message's size, so a fresh string per message cost an allocation past the
        // allocator's small caches for every message, even a 40-byte answer.
        MessageBuffer buf(read_buf_);
        auto [ec, n] = co_await read_message(*ws_, buf);
        buf.finish();
        std::string data = take_read();
        // Refused from its header, so none of it was read; the library has closed the link.
        if (ec == websocket::error::message_too_big)
            co_return failf("inbound message of {} bytes exceeds the {}-byte limit; connection closed",
                            ws_->next_layer().message_bytes(), max_message_);
        // A peer that drops the connection right after its close frame fails our closing
        // handshake; the close frame still arrived and is what the reader must see.
        if (ec == websocket::error::closed || (ec && close_seen_)) {
            const auto& r = ws_->reason();
            Message m = Message::close();
            if (r.code != websocket::close_code::none) m.close_code = uint16_t(r.code);
            m.data = std::string(r.reason.data(), r.reason.size());
            co_return m;
        }
        // A close frame whose reason is not UTF-8 fails the read without its code, yet the code
        // is what tells the reader what to do.
        if (ec && ws_->next_layer().seen_close()) {
            const auto& seen = *ws_->next_layer().seen_close();
            co_return Message::close(seen.code, seen.reason);
        }
        if (ec == asio::error::eof) {
            co_return Message{MsgType::end, {}, std::nullopt};
        }
        if (ec) co_return fail(ec.message());
        Message m;
        m.type = ws_->got_text() ? MsgType::text : MsgType::binary;
        m.data = std::move(data);
        co_return m;
    }

    // A large message is masked where it stands and written as one frame beneath the library,
    // when nothing of the library's is on the socket or half-written: the library would copy it
    // all into its write buffer to mask it. The message's bytes are masked afterwards.
    awaitable<Result<void>> send_frame(Message& msg) {
        auto& hold = ws_->next_layer().next_layer();
        std::array<uint8_t, 14> head;
        std::array<uint8_t, 4> key = masking_key();
        const size_t head_size = client_frame_header(head, msg.type == MsgType::text, msg.data.size(), key);
        ws_mask_inplace({reinterpret_cast<uint8_t*>(msg.data.data()), msg.data.size()}, key);
        const std::array<asio::const_buffer, 2> frame = {asio::buffer(head.data(), head_size), asio::buffer(msg.data)};
        auto [ec, n] = co_await hold.async_write_frame(frame, as_tuple);
        if (ec) {
            // Part of the frame may be out: nothing after it could be read as the peer expects.
            beast::error_code ignored;
            beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*ws_).close();
            co_return fail(ec.message());
        }
        co_return Result<void>{};
    }

    // `msg` is the caller's to let go of: a large one goes out masked in place.
    awaitable<Result<void>> do_send(Message& msg) {
        beast::error_code ec;
        switch (msg.type) {
        case MsgType::text:
        case MsgType::binary:
            if (msg.data.size() >= WriteHold<AnyStream>::kSmallWrite && ws_->is_open() &&
                ws_->next_layer().next_layer().library_idle())
                co_return co_await send_frame(msg);
            ws_->text(msg.type == MsgType::text);
            fit_write_buffer(msg.data.size());
            std::tie(ec, std::ignore) = co_await write_message(*ws_, asio::buffer(msg.data));
            break;
        case MsgType::ping:
            std::tie(ec) = co_await write_ping(*ws_, websocket::ping_data(msg.data.substr(0, 125).c_str()));
            break;
        case MsgType::pong:
            std::tie(ec) = co_await write_pong(*ws_, websocket::ping_data(msg.data.substr(0, 125).c_str()));
            break;
        case MsgType::close: {
            websocket::close_reason cr;
            if (msg.close_code) {
                cr.code = *msg.close_code;
                cr.reason = msg.data.substr(0, 123);
            }
            std::tie(ec) = co_await write_close(*ws_, cr);
            break;
        }
        case MsgType::end:
            co_return fail("cannot send an end-of-stream message");
        }
        if (ec) co_return fail(ec.message());
        co_return Result<void>{};
    }

    // `msgs` outlives the call: the caller awaits it.
    awaitable<Result<void>> do_send_batch(std::vector<Message>& msgs) {
        auto& hold = ws_->next_layer().next_layer();
        for (size_t i = 0; i < msgs.size(); ++i) {
            // The last message, and a close (which then waits for the peer's), take the held
            // bytes out with their own.
            hold.hold(i + 1 < msgs.size() && msgs[i].type != MsgType::close);
            auto r = co_await do_send(msgs[i]);
            if (!r) {
                hold.hold(false);
                co_return r;
            }
        }
        co_return Result<void>{};
    }

    Strand strand_;
    std::unique_ptr<WsStream> ws_;
    std::string read_buf_;  // the message being read (only touched on the strand)
    bool close_seen_ = false;  // a close frame arrived (only touched on the strand)
    std::vector<Header> resp_headers_;
    uint64_t max_message_;
};

}  // namespace
}  // namespace tarn::ws

namespace tarn::ws {
namespace {

std::vector<Header> headers_of(const websocket::response_type& res) {
    std::vector<Header> out;
    for (const auto& f : res) out.push_back({std::string(f.name_string()), std::string(f.value())});
    return out;
}

void configure(WsStream& ws, const ConnectOptions& opts, const std::string& host_header) {
    // Inbound messages as large as the owner allows; each outbound message is one frame.
    ws.read_message_max(opts.max_message);
    ws.auto_fragment(false);
    // The masking buffer starts small and grows with the messages sent (see fit_write_buffer).
    ws.write_buffer_bytes(kWriteBufferFirst);
    ws.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
        for (const auto& h : headers) req.insert(h.name, h.value);
    }));
}

awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>> finish_handshake(
    Strand strand, std::unique_ptr<WsStream> ws, const ConnectOptions& opts, const std::string& host_header,
    const std::string& target) {
    configure(*ws, opts, host_header);
    websocket::response_type res;
    auto [ec] = co_await open_handshake(*ws, res, host_header, target);
    if (ec) {
        ConnectFailure f;
        f.timed_out = ec == beast::error::timeout;
        f.message = ec.message();
        if (ec == websocket::error::upgrade_declined) {
            f.http_status = int(res.result_int());
            f.body = res.body();
            f.message = fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
        }
        co_return std::unexpected(f);
    }
    // From here on the link's owners decide about time: no expiry on the socket, and the closing
    // handshake is bounded to 2 s.
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(2);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws->set_option(t);
    auto conn = std::make_shared<ConnectionImpl>(std::move(strand), std::move(ws), headers_of(res), opts.max_message);
    conn->install_control(opts.on_control);
    co_return conn;
}

// Name resolution under the connect time-out. getaddrinfo cannot be interrupted, so the lookup
// finishes on its own and the dial stops waiting for it at the deadline.
awaitable<std::tuple<beast::error_code, tcp::resolver::results_type>> resolve_within(
    Strand strand, std::string host, std::string port, std::optional<std::chrono::milliseconds> limit) {
    using Answer = asio::experimental::channel<void(beast::error_code, tcp::resolver::results_type)>;
    auto resolver = std::make_shared<tcp::resolver>(strand);
    auto answer = std::make_shared<Answer>(strand, 1);
    resolver->async_resolve(host, port, [resolver, answer](beast::error_code ec, tcp::resolver::results_type r) {
        answer->try_send(ec, std::move(r));
    });
    auto until = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    auto got = co_await within(until, [&](auto token) { return answer->async_receive(token); });
    if (got.expired) co_return std::tuple{beast::error_code(beast::error::timeout), tcp::resolver::results_type{}};
    co_return std::move(got.values);
}

awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>> connect_on_strand(ConnectOptions opts, Strand strand) {
    auto url = parse_url(opts.url);
    if (!url) co_return std::unexpected(ConnectFailure{url.error().message});
    if (url->scheme != "ws" && url->scheme != "wss")
        co_return std::unexpected(ConnectFailure{fmt::format("URL scheme not supported: {}", opts.url)});

    beast::tcp_stream stream(strand);
    auto deadline = opts.timeout;
    if (deadline) stream.expires_after(*deadline);
    else stream.expires_never();

    auto [rec, results] = co_await resolve_within(strand, url->host, std::to_string(url->port), deadline);
    if (rec) co_return std::unexpected(ConnectFailure{rec.message(), rec == beast::error::timeout});
    auto [cec, ep] = co_await stream.async_connect(results, as_tuple);
    if (cec) co_return std::unexpected(ConnectFailure{cec.message(), cec == beast::error::timeout});
    // Every message goes out at once: small ones must not wait on Nagle for the peer's acknowledgement.
    stream.socket().set_option(tcp::no_delay(true), cec);

    std::string name = opts.host_name.value_or(url->host);
    std::string host_header = opts.host_name ? *opts.host_name : url->host_header();
    if (!url->tls()) {
        auto ws = std::make_unique<WsStream>(std::move(stream));
        co_return co_await finish_handshake(strand, std::move(ws), opts, host_header, url->target);
    }
    auto ws = std::make_unique<WsStream>(std::move(stream), tls_client_context());
    if (auto r = tls_expect_host(ws->next_layer().next_layer().next_layer().native_handle(), name); !r)
        co_return std::unexpected(ConnectFailure{r.error().message});
    auto [hec] = co_await ws->next_layer().next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, as_tuple);
    if (hec) co_return std::unexpected(ConnectFailure{hec.message(), hec == beast::error::timeout});
    co_return co_await finish_handshake(strand, std::move(ws), opts, host_header, url->target);
}

}  // namespace

awaitable<Result<void>> Connection::send_batch(std::vector<Message>& msgs) {
    for (auto& m : msgs)
        if (auto r = co_await send(std::move(m)); !r) co_return r;
    co_return Result<void>{};
}

awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>> connect(ConnectOptions opts) {
    const auto* given = opts.strand ? opts.strand.target<Strand>() : nullptr;
    Strand strand = given ? *given : asio::make_strand(opts.io ? *opts.io : runtime().io());
    co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(opts), strand), use_awaitable);
}

}  // namespace tarn::ws
