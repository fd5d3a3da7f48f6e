#include "tunnel/http.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.hpp"

namespace tarn::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

const char* const SIGN_IN_TEXT =
    "This app requires a sign-in, and this request arrived without one.\n\nIf you reached this page from "
    "the app's own URL, the sign-in gate at the edge does not yet know this app is restricted \u2014 "
    "re-publish it (`tarn serve` for a mount, `tarn expose` for a port) on the machine that hosts it, and "
    "the gate will start asking visitors to sign in.\n";

bool is_hop_header(std::string_view lower) {
    static const char* const hop[] = {"content-length", "transfer-encoding", "connection",
                                      "keep-alive",     "upgrade",           "proxy-connection"};
    for (auto h : hop)
        if (lower == h) return true;
    return false;
}

bool is_tchar(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// Checks what the HTTP library would otherwise write out unchecked.
Result<void> check_request(std::string_view method, std::string_view target, const TunnelHeaders& headers) {
    if (!valid_token(method)) return fail("invalid HTTP method");
    if (!valid_target(target)) return fail("invalid uri character");
    for (const auto& [n, v] : headers) {
        if (!valid_token(n)) return fail("invalid HTTP header name");
        if (!http_header_value_ok(v)) return fail("failed to parse header value");
    }
    return {};
}

}  // namespace

bool http_header_value_ok(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

GateConfig gate_config_link_default() { return GateConfig{"link", "", std::nullopt}; }

MountAccess parse_mount_access(std::string_view access, const std::optional<std::string>& owner) {
    MountAccess m;
    if (access.empty() || access == "link") return m;
    if (access == "public") return {MountAccess::public_, {}};
    if (access == "workspace") return {MountAccess::workspace, {}};
    m.kind = MountAccess::list;
    auto add = [&](std::string_view piece) {
        piece = trim(piece);
        if (piece.empty()) return;
        if (piece.find('@') != std::string_view::npos) m.entries.push_back({true, to_lower_ascii(piece)});
        else m.entries.push_back({false, std::string(piece)});
    };
    if (access == "owner") {
        if (owner) add(*owner);
        return m;
    }
    for (const auto& piece : split(access, ',')) add(piece);
    return m;
}

std::optional<VisitorIdentity> visitor_identity(const TunnelHeaders& headers) {
    std::optional<std::string> user, email;
    std::string workspace;
    for (const auto& [n, v] : headers) {
        auto value = trim(v);
        if (value.empty()) continue;
        auto name = to_lower_ascii(trim(n));
        if (name == "x-tarnkit-user") user = std::string(value);
        else if (name == "x-tarnkit-email") email = std::string(value);
        else if (name == "x-tarnkit-workspace") workspace = std::string(value);
    }
    if (!user) return std::nullopt;
    return VisitorIdentity{std::move(*user), std::move(email), std::move(workspace)};
}

GateDecision mount_gate_decide(const MountAccess& access, const std::optional<VisitorIdentity>& who,
                               std::string_view gate_workspace) {
    using D = GateDecision;
    switch (access.kind) {
    case MountAccess::link:
    case MountAccess::public_:
        return {D::allow, {}};
    case MountAccess::workspace:
        if (trim(gate_workspace).empty())
            return {D::denied,
                    "this mount's 'workspace' tier names no workspace, so it admits nobody \u2014 it was published by "
                    "a daemon with no resolvable workspace (not logged in, or a token with no workspace claim). "
                    "Re-publish it with `tarn serve` while signed in"};
        if (!who) return {D::sign_in_required, {}};
        if (who->workspace == gate_workspace) return {D::allow, {}};
        return {D::denied, fmt::format("signed in as {} in workspace {}, which is not {}", who->user, who->workspace,
                                       gate_workspace)};
    case MountAccess::list:
        break;
    }
    if (access.entries.empty())
        return {D::denied,
                "this mount's access list names nobody, so it admits nobody \u2014 it was set to 'owner' on a mount "
                "with no recorded owner, or to a list that resolved to no one"};
    if (!who) return {D::sign_in_required, {}};
    for (const auto& e : access.entries) {
        if (!e.email && e.value == who->user) return {D::allow, {}};
        if (e.email && who->email && to_lower_ascii(trim(*who->email)) == e.value) return {D::allow, {}};
    }
    return {D::denied, fmt::format("signed in as {}, who is not on this mount's access list",
                                   who->email ? *who->email : who->user)};
}

std::optional<GateRefusal> mount_gate_refusal(const GateDecision& d) {
    switch (d.kind) {
    case GateDecision::allow: return std::nullopt;
    case GateDecision::sign_in_required: return GateRefusal{SIGN_IN_TEXT, "401 Unauthorized", 401};
    case GateDecision::denied: break;
    }
    return GateRefusal{fmt::format("Access denied: {}.\n", d.reason), "403 Forbidden", 403};
}

std::optional<GateRefusal> gate_check(const GateConfig& gate, const TunnelHeaders& headers) {
    auto access = parse_mount_access(gate.access, gate.owner);
    // These let everyone in: the visitor's identity is not worth reading out of the headers.
    if (access.kind == MountAccess::link || access.kind == MountAccess::public_) return std::nullopt;
    return mount_gate_refusal(mount_gate_decide(access, visitor_identity(headers), gate.workspace));
}

TunnelHeaders::value_type response_header_pair(std::string_view name, std::string_view value) {
    return {to_lower_ascii(name), utf8_lossy(value)};
}

TunnelHeaders response_header_pairs(const std::vector<std::pair<std::string, std::string>>& raw) {
    TunnelHeaders out;
    out.reserve(raw.size());
    for (const auto& [n, v] : raw) out.push_back(response_header_pair(n, v));
    return out;
}

Result<std::pair<std::string, std::string>> split_host_port(std::string_view addr) {
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string_view::npos || close + 2 >= addr.size() || addr[close + 1] != ':')
            return fail("invalid socket address");
        return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
    }
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= addr.size()) return fail("invalid socket address");
    return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

namespace {

std::optional<tcp::endpoint> numeric_endpoint(const std::string& host, const std::string& port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    uint16_t n = 0;
    auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec || pec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    return tcp::endpoint(address, n);
}

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// One connection attempt. Over loopback the handshake has as a rule completed inside the connect
// call itself: then no wait for writability is armed and no trip through the reactor is taken.
awaitable<boost::system::error_code> connect_one(tcp::socket& sock, const tcp::endpoint& ep) {
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) co_return ec;
    // The socket is non-blocking from the start (one ioctl, which the first asynchronous operation
    // would make anyway), so that reads and writes below can be tried at once.
    sock.non_blocking(true, ec);
    if (ec) co_return ec;
    const int fd = sock.native_handle();
    if (::connect(fd, ep.data(), socklen_t(ep.size())) == 0) co_return ec;
    if (errno != EINPROGRESS) co_return errno_code(errno);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, as_tuple);
        if (wec) co_return wec;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return errno_code(errno);
    co_return errno_code(err);
}

// Opens a TCP connection to each address local_addr resolves to, in turn.
awaitable<Result<void>> connect_local(tcp::socket& sock, const std::string& local_addr) {
    auto hp = split_host_port(local_addr);
    if (!hp) co_return fail(hp.error());
    std::vector<tcp::endpoint> endpoints;
    // A numeric address needs no trip through the resolver's thread.
    if (auto ep = numeric_endpoint(hp->first, hp->second)) {
        endpoints.push_back(*ep);
    } else {
        tcp::resolver resolver(sock.get_executor());
        auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, as_tuple);
        if (rec) co_return fail(rec.message());
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) co_return fail("could not resolve to any address");
    boost::system::error_code last;
    for (const auto& ep : endpoints) {
        auto ec = co_await connect_one(sock, ep);
        if (!ec) {
            // Small answers must not wait on Nagle for the local server's acknowledgement.
            sock.set_option(tcp::no_delay(true), ec);
            co_return Result<void>{};
        }
        last = ec;
        boost::system::error_code ignored;
        sock.close(ignored);
    }
    co_return fail(last.message());
}

// Writes all of `bytes`: at once as far as the socket takes them, waiting only for the rest.
awaitable<boost::system::error_code> write_all(tcp::socket& sock, asio::const_buffer bytes) {
    boost::system::error_code ec;
    size_t n = sock.write_some(bytes, ec);
    if (ec == asio::error::would_block) ec = {};
    if (ec || n == bytes.size()) co_return ec;
    auto [wec, m] = co_await asio::async_write(sock, bytes + n, as_tuple);
    co_return wec;
}

// Feeds the request body to the local server as chunks, returning request credit to the edge in
// batches as the local side asks for more.
awaitable<void> write_request_body(std::shared_ptr<tcp::socket> sock, uint64_t rid, std::shared_ptr<OutQueue> out,
                                   std::shared_ptr<BodyQueue> body) {
    uint64_t pending = 0;
    size_t previous = 0;
    while (true) {
        pending += previous;
        if (pending >= CREDIT_BATCH) {
            if (!co_await send_window(*out, rid, pending)) {
                std::fprintf(stderr, "[connector] rid %llu: tunnel gone while returning request credit\n",
                             (unsigned long long)rid);
                break;
            }
            pending = 0;
        }
        auto chunk = co_await body->receive();
        if (!chunk) break;
        previous = chunk->size();
        if (chunk->empty()) continue;
        auto [ec, n] = co_await asio::async_write(*sock, http::make_chunk(asio::buffer(*chunk)), as_tuple);
        if (ec) {
            body->close();
            co_return;
        }
    }
    body->close();
    co_await asio::async_write(*sock, http::make_chunk_last(), as_tuple);
}

constexpr size_t HEAD_READ = 16 * 1024;  // a response head and a small body
constexpr size_t BODY_READ = 64 * 1024;  // the most one read into the parser's buffer takes
constexpr uint8_t TAG_RESPONSE_DATA = 0x21;

// Reads what the socket has into `buf`; when it has nothing, waits for bytes first, or with
// `wait` false gives would_block. End of stream is asio's eof.
awaitable<boost::system::error_code> fill(tcp::socket& sock, beast::flat_buffer& buf, bool wait) {
    while (true) {
        boost::system::error_code ec;
        size_t n = sock.read_some(buf.prepare(beast::read_size(buf, BODY_READ)), ec);
        if (!ec) {
            buf.commit(n);
            co_return ec;
        }
        if (ec != asio::error::would_block || !wait) co_return ec;
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, as_tuple);
        if (wec) co_return wec;
    }
}

// One step of the parser, as the HTTP library's read_some takes it (the same errors at the end
// of the stream), but bytes already buffered are parsed at once instead of after a trip through
// the scheduler. need_buffer (the body buffer is full) is no error here. With `wait` false it
// gives would_block instead of waiting for the socket.
template <class Parser>
awaitable<boost::system::error_code> parse_some(tcp::socket& sock, beast::flat_buffer& buf, Parser& p, bool wait) {
    boost::system::error_code ec;
    while (true) {
        if (buf.size() > 0) {
            buf.consume(p.put(buf.data(), ec));
            if (ec == http::error::need_buffer) co_return boost::system::error_code{};
            if (ec != http::error::need_more) co_return ec;
            ec = {};
        }
        ec = co_await fill(sock, buf, wait);
        if (ec == asio::error::eof) {
            if (!p.got_some()) co_return http::error::end_of_stream;
            ec = {};
            p.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
    }
}

bool method_is_head(std::string_view m) { return to_lower_ascii(m) == "head"; }

bool status_has_no_body(unsigned s) { return s == 101 || s == 204 || s == 205 || s == 304; }

// Requests of these methods carry no length header when their body is empty.
bool method_without_empty_length(std::string_view m) { return m == "GET" || m == "HEAD" || m == "CONNECT"; }

// The request head as the HTTP library writes it.
Result<std::string> request_head_bytes(http::request<http::empty_body>& req) {
    http::request_serializer<http::empty_body> sr(req);
    sr.split(true);
    std::string wire;
    boost::system::error_code ec;
    while (!ec && !sr.is_header_done())
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (auto b : beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
    if (ec) return fail(ec.message());
    return wire;
}

// A fresh frame for a data piece of up to `want` bytes, with room for its header in front.
struct Piece {
    std::string frame;
    size_t room = 0;
    char* data() { return frame.data() + room; }
};

Piece new_piece(OutQueue& out, uint64_t rid, size_t want) {
    Piece p{out.take_buffer(), tunnel_chunk_room(rid, want)};
    p.frame.resize_and_overwrite(p.room + want, [](char*, size_t n) { return n; });
    return p;
}

// Queues a filled piece. With more to come it then lets the rest of the lane run first: the
// writer takes the piece out, and the body that arrives meanwhile makes the next piece larger
// (a queue with room never makes the sender wait, so without this the reads would go on in
// slivers until the queue is full).
awaitable<bool> send_piece(OutQueue& out, uint64_t rid, Piece& piece, size_t len, bool more) {
    tunnel_place_chunk_header(piece.frame, piece.room, TAG_RESPONSE_DATA, rid, len);
    if (!co_await out.send(ws::Message::binary(std::move(piece.frame)))) co_return false;
    if (more) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
    }
    co_return true;
}

}  // namespace

awaitable<void> mount_gate_proxy(ExchangeContext cx, std::string method, std::string target, TunnelHeaders headers,
                                 bool has_body, std::shared_ptr<BodyQueue> body, std::shared_ptr<Window> window) {
    const uint64_t rid = cx.rid;
    auto& out = *cx.out;
    // The body queue belongs to this exchange: once it ends, the session's sends to it fail and
    // their bytes are credited back.
    struct BodyCloser {
        std::shared_ptr<BodyQueue> q;
        ~BodyCloser() {
            if (q) q->close();
        }
    } body_closer{body};

    if (auto refusal = gate_check(cx.gate, headers)) {
        TunnelHeaders h;
        h.emplace_back("content-type", "text/plain; charset=utf-8");
        h.emplace_back("content-length", std::to_string(refusal->body.size()));
        if (!co_await send_response_head(out, rid, refusal->status, std::move(h), true)) co_return;
        if (!co_await window->acquire(refusal->body.size())) co_return;
        if (!co_await send_response_data(out, rid, refusal->body)) co_return;
        co_await send_response_end(out, rid);
        co_return;
    }

    auto report = [&](const std::string& text) -> awaitable<void> {
        co_await send_response_error(out, rid, 502, text);
    };

    auto sock = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    cx.self->set_closer([sock] {
        beast::error_code ec;
        sock->shutdown(tcp::socket::shutdown_both, ec);
        sock->close(ec);
    });
    struct CloserReset {
        std::shared_ptr<Task> t;
        ~CloserReset() { t->set_closer({}); }
    } closer_reset{cx.self};

    if (auto r = check_request(method, target, headers); !r) {
        co_await report(r.error().message);
        co_return;
    }
    if (auto r = co_await connect_local(*sock, cx.local_addr); !r) {
        co_await report(r.error().message);
        co_return;
    }

    http::request<http::empty_body> req;
    req.version(11);
    req.method_string(method);
    req.target(target);
    for (const auto& [n, v] : headers)
        if (!is_hop_header(to_lower_ascii(n))) req.insert(n, v);
    if (has_body) req.chunked(true);
    else if (!method_without_empty_length(method)) req.content_length(0);

    // The head goes out in one write, without waiting when the socket takes it at once.
    auto wire = request_head_bytes(req);
    if (!wire) {
        co_await report(wire.error().message);
        co_return;
    }
    if (auto ec = co_await write_all(*sock, asio::buffer(*wire)); ec) {
        co_await report(ec.message());
        co_return;
    }
    if (has_body) {
        // The body streams while the answer is awaited: a server may answer before reading it all.
        asio::co_spawn(co_await asio::this_coro::executor, write_request_body(sock, rid, cx.out, body),
                       asio::detached);
    }

    beast::flat_buffer buf;
    // Reads are sized by the buffer's free room (an empty buffer would read 512 bytes at a time):
    // room for a head and a small answer now, for the largest read once a large body follows.
    buf.reserve(HEAD_READ);
    const bool head_request = method_is_head(method);
    std::optional<http::response_parser<http::buffer_body>> parser;
    while (true) {
        parser.emplace();
        parser->body_limit(boost::none);
        if (head_request) parser->skip(true);
        boost::system::error_code ec;
        while (!ec && !parser->is_header_done()) ec = co_await parse_some(*sock, buf, *parser, true);
        if (ec) {
            co_await report(ec.message());
            co_return;
        }
        unsigned s = parser->get().result_int();
        // An interim answer (100 Continue and the like) is not the response.
        if (s < 100 || s >= 200 || s == 101) break;
    }

    auto& res = parser->get();
    unsigned status = res.result_int();
    TunnelHeaders resp_headers;
    for (const auto& f : res) resp_headers.push_back(response_header_pair(f.name_string(), f.value()));
    bool resp_body = !(status_has_no_body(status) || head_request);
    if (!co_await send_response_head(out, rid, uint16_t(status), std::move(resp_headers), resp_body)) co_return;
    if (!resp_body) {
        co_await send_response_end(out, rid);
        co_return;
    }

    if (auto length = parser->content_length(); length && !parser->chunked()) {
        // A body of known length goes into the frames that carry it past the parser.
        uint64_t remaining = *length;
        if (remaining > buf.size()) buf.reserve(BODY_READ);
        while (remaining > 0) {
            // Credit first, so a piece is never larger than what may be sent at once.
            const uint64_t credit = co_await window->acquire_up_to(std::min<uint64_t>(remaining, RESPONSE_PIECE));
            if (credit == 0) co_return;
            const size_t want = size_t(credit);
            Piece piece = new_piece(out, rid, want);
            // Fill the piece with what has already arrived, so a fast body travels in large frames.
            size_t got = 0;
            boost::system::error_code ec;
            while (got < want) {
                if (buf.size() == 0) {
                    ec = co_await fill(*sock, buf, got == 0);
                    if (ec == asio::error::would_block) ec = {};
                    if (ec || buf.size() == 0) break;
                }
                const size_t n = asio::buffer_copy(asio::buffer(piece.data() + got, want - got), buf.data());
                buf.consume(n);
                got += n;
            }
            // The stream ended before the length the head announced.
            if (ec == asio::error::eof) ec = http::error::partial_message;
            remaining -= got;
            if (got < want) window->add(want - got);
            if (got > 0) {
                const bool sent = co_await send_piece(out, rid, piece, got, remaining > 0);
                if (!sent) co_return;
            }
            if (ec) {
                co_await report(ec.message());
                co_return;
            }
        }
        co_await send_response_end(out, rid);
        co_return;
    }

    buf.reserve(BODY_READ);
    while (!parser->is_done()) {
        // The next piece: what has already arrived (at least one read's worth), never more than a
        // piece may hold.
        boost::system::error_code ec;
        const size_t there = buf.size() + sock->available(ec);
        const uint64_t credit = co_await window->acquire_up_to(std::clamp(there, HEAD_READ, RESPONSE_PIECE));
        if (credit == 0) co_return;
        const size_t want = size_t(credit);
        Piece piece = new_piece(out, rid, want);
        size_t got = 0;
        ec = {};
        bool wait = true;  // for the first bytes only
        do {
            res.body().data = piece.data() + got;
            res.body().size = want - got;
            res.body().more = true;
            ec = co_await parse_some(*sock, buf, *parser, wait);
            got = want - res.body().size;
            wait = got == 0;
        } while (!ec && !parser->is_done() && got < want);
        if (ec == asio::error::would_block) ec = {};
        if (got < want) window->add(want - got);
        if (got > 0) {
            const bool more = !ec && !parser->is_done();
            const bool sent = co_await send_piece(out, rid, piece, got, more);
            if (!sent) co_return;
        }
        if (ec) {
            co_await report(ec.message());
            co_return;
        }
    }
    co_await send_response_end(out, rid);
}

}  // namespace tarn::tunnel
