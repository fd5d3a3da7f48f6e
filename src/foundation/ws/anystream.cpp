/*
 * Routes each AnyStream operation through one virtual call to a StreamImpl, instantiated once for
 * plain TCP and once for TLS over it. The header's templates gather the caller's buffers into a
 * local array and erase the handler's type; the functions here copy that array into a BufferList,
 * and StreamImpl starts the operation on its own stream. Completions run on that stream's
 * executor, whatever executor the caller's handler had. A TLS stream must finish its handshake
 * before data is read or written.
 */
#include "foundation/ws/anystream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tarn {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A buffer sequence that owns its list, so every layer below may copy it freely.
template <class Buffer>
struct BufferList {
    std::array<Buffer, AnyStream::kMaxBuffers> list;
    std::size_t n = 0;

    // `count` must not exceed kMaxBuffers, as the copy is unchecked; AnyStream::gather stops
    // there, so a sequence of 20 buffers arrives as 16. Only the descriptors are copied: the bytes
    // they point to must stay valid until the operation completes.
    BufferList(const Buffer* b, std::size_t count) : n(count) { std::copy(b, b + count, list.begin()); }
    const Buffer* begin() const { return list.data(); }
    const Buffer* end() const { return list.data() + n; }
};

}  // namespace

struct AnyStream::Impl {
    virtual ~Impl() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual SSL* native_handle() = 0;
    virtual void read_some(BufferList<asio::mutable_buffer> b, IoHandler h) = 0;
    virtual void write_some(BufferList<asio::const_buffer> b, IoHandler h) = 0;
    virtual void handshake(asio::ssl::stream_base::handshake_type type, DoneHandler h) = 0;
    virtual void teardown(beast::role_type role, DoneHandler h) = 0;
};

namespace {

template <class Stream>
struct StreamImpl final : AnyStream::Impl {
    Stream s;

    template <class... A>
    explicit StreamImpl(A&&... a) : s(std::forward<A>(a)...) {}

    // The layers below post completions to the handler's executor, which must be a full I/O
    // executor: the stream's own, the strand every operation of a connection runs on.
    template <class Handler>
    auto bound(Handler h) {
        return asio::bind_executor(s.get_executor(), std::move(h));
    }

    // For plain TCP this is `s` itself, for TLS the stream inside it, so a time-out set through it
    // covers both kinds.
    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(s); }
    SSL* native_handle() override {
        // Decided at compile time because a tcp_stream has no native_handle() to call.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) return nullptr;
        else return s.native_handle();
    }
    void read_some(BufferList<asio::mutable_buffer> b, AnyStream::IoHandler h) override {
        s.async_read_some(b, bound(std::move(h)));
    }
    void write_some(BufferList<asio::const_buffer> b, AnyStream::IoHandler h) override {
        s.async_write_some(b, bound(std::move(h)));
    }
    void handshake(asio::ssl::stream_base::handshake_type type, AnyStream::DoneHandler h) override {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // Posted, not called directly, so the handler never runs inside the call that started
            // the operation.
            asio::post(s.get_executor(), asio::append(bound(std::move(h)), asio::error::operation_not_supported));
        } else {
            s.async_handshake(type, bound(std::move(h)));
        }
    }
    void teardown(beast::role_type role, AnyStream::DoneHandler h) override {
        using beast::websocket::async_teardown;
        // Unqualified, so that argument-dependent lookup can also find the overload that belongs
        // to the stream's type.
        async_teardown(role, s, bound(std::move(h)));
    }
};

using TcpImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

AnyStream::AnyStream(beast::tcp_stream&& tcp) : impl_(std::make_unique<TcpImpl>(std::move(tcp))) {}
AnyStream::AnyStream(beast::tcp_stream&& tcp, asio::ssl::context& tls)
    : impl_(std::make_unique<TlsImpl>(std::move(tcp), tls)) {}
// The moves and the destructor are defaulted here, where Impl is complete, as unique_ptr needs to
// delete it. A moved-from stream has a null impl_ and may only be assigned to or destroyed.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() const { return impl_->tcp().get_executor(); }
beast::tcp_stream& AnyStream::tcp() { return impl_->tcp(); }
SSL* AnyStream::native_handle() { return impl_->native_handle(); }

void AnyStream::read_some(const asio::mutable_buffer* list, std::size_t n, IoHandler handler) {
    // The caller's array ends when the initiating call returns, before the read may complete,
    // hence the owning copy.
    impl_->read_some(BufferList<asio::mutable_buffer>(list, n), std::move(handler));
}

void AnyStream::write_some(const asio::const_buffer* list, std::size_t n, IoHandler handler) {
    impl_->write_some(BufferList<asio::const_buffer>(list, n), std::move(handler));
}

void AnyStream::handshake(asio::ssl::stream_base::handshake_type type, DoneHandler handler) {
    impl_->handshake(type, std::move(handler));
}

void AnyStream::teardown(beast::role_type role, DoneHandler handler) { impl_->teardown(role, std::move(handler)); }

}  // namespace tarn
