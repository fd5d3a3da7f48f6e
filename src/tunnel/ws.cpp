#include "tunnel/ws.hpp"

#include "base/text.hpp"

namespace tarn::tunnel {

using asio::awaitable;

namespace {

bool starts_with_x(std::string_view lower) { return lower.size() >= 2 && lower[0] == 'x' && lower[1] == '-'; }

// The target goes into the local URL right after host:port and into the handshake's request
// line: it must start the path, and carry nothing that would end the line or the field.
bool ws_target_acceptable(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool header_acceptable(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    return http_header_value_ok(value);
}

// Shared between the two relay directions; lives until both have ended.
struct Relay {
    uint64_t rid = 0;
    std::shared_ptr<OutQueue> out;
    std::shared_ptr<WsQueue> queue;
    std::shared_ptr<ws::Connection> conn;
    // Set once the edge side closed the local socket on purpose: the local end of it is no news.
    bool edge_done = false;
    std::shared_ptr<Chan<>> ended;
};

// Local socket to edge frames, until the local side ends.
awaitable<void> local_to_edge(std::shared_ptr<Relay> r) {
    while (true) {
        auto m = co_await r->conn->read();
        if (r->edge_done) co_return;
        std::optional<TunnelFrame> last;
        if (!m) {
            last = TunnelFrame{r->rid, tf::WsClose{1011, m.error().message}};
        } else if (m->type == ws::MsgType::text || m->type == ws::MsgType::binary) {
            if (m->data.size() > MAX_CHUNK) {
                // Cannot travel as one frame: end this pass-through alone, as a too-big close.
                last = TunnelFrame{r->rid, tf::WsClose{1009, fmt::format("message of {} bytes exceeds the tunnel's "
                                                                          "limit of {}", m->data.size(), MAX_CHUNK)}};
                r->conn->abort();
            } else {
                bool binary = m->type == ws::MsgType::binary;
                if (!co_await send_ws_message(*r->out, r->rid, binary, std::move(m->data))) co_return;
                continue;
            }
        } else if (m->type == ws::MsgType::close) {
            last = TunnelFrame{r->rid, tf::WsClose{m->close_code.value_or(1000),
                                                   m->close_code ? utf8_lossy(m->data) : std::string()}};
        } else if (m->type == ws::MsgType::end) {
            last = TunnelFrame{r->rid, tf::WsClose{1006, "origin closed"}};
        } else {
            continue;  // pings are answered by the client itself; pongs need nothing
        }
        co_await r->out->send_frame(std::move(*last));
        co_return;
    }
}

// Edge messages to the local socket, until the edge closes or the session drops the queue.
awaitable<void> edge_to_local(std::shared_ptr<Relay> r) {
    while (true) {
        auto item = co_await r->queue->receive();
        if (!item) {
            r->edge_done = true;
            r->conn->abort();
            co_return;
        }
        if (auto* d = std::get_if<WsData>(&*item)) {
            auto msg = d->binary ? ws::Message::binary(std::move(d->data)) : ws::Message::text(utf8_lossy(d->data));
            if (!co_await r->conn->send(std::move(msg))) {
                r->conn->abort();
                co_return;
            }
            continue;
        }
        auto& c = std::get<WsCloseMsg>(*item);
        r->edge_done = true;
        co_await r->conn->send(ws::Message::close(c.code, c.reason));
        r->conn->abort();
        co_return;
    }
}

}  // namespace

TunnelHeaders ws_accept_headers_filter(const std::vector<ws::Header>& response) {
    TunnelHeaders out;
    for (const auto& h : response) {
        auto lower = to_lower_ascii(h.name);
        if (lower == "sec-websocket-protocol" || starts_with_x(lower)) out.emplace_back(lower, utf8_lossy(h.value));
    }
    return out;
}

TunnelHeaders ws_open_headers_filter(const TunnelHeaders& visitor) {
    static const char* const dropped[] = {"connection",           "upgrade",
                                          "sec-websocket-key",    "sec-websocket-version",
                                          "sec-websocket-accept", "sec-websocket-extensions",
                                          "host",                 "content-length",
                                          "transfer-encoding"};
    TunnelHeaders out;
    for (const auto& [n, v] : visitor) {
        auto lower = to_lower_ascii(n);
        bool drop = false;
        for (auto d : dropped) drop |= lower == d;
        if (!drop) out.emplace_back(n, v);
    }
    return out;
}

awaitable<void> mount_gate_ws_proxy(ExchangeContext cx, std::string target, TunnelHeaders headers,
                                    std::shared_ptr<WsQueue> queue) {
    const uint64_t rid = cx.rid;
    struct QueueCloser {
        std::shared_ptr<WsQueue> q;
        ~QueueCloser() { q->close(); }
    } queue_closer{queue};

    if (auto refusal = gate_check(cx.gate, headers)) {
        auto line = refusal->body.substr(0, refusal->body.find('\n'));
        if (line.empty()) line = "access denied";
        co_await send_ws_close(*cx.out, rid, 1008, line);
        co_return;
    }

    if (!ws_target_acceptable(target)) {
        co_await send_ws_close(*cx.out, rid, 1011, "invalid request target");
        co_return;
    }
    ws::ConnectOptions opts;
    opts.url = fmt::format("ws://{}{}", cx.local_addr, target);
    // Each message goes on as one WsMessage frame, whose data may not pass one chunk.
    opts.max_message = MAX_CHUNK;
    for (auto& [n, v] : ws_open_headers_filter(headers)) {
        if (!header_acceptable(n, v)) {
            co_await send_ws_close(*cx.out, rid, 1011, fmt::format("invalid header: {}", n));
            co_return;
        }
        opts.headers.push_back({n, v});
    }
    auto conn = co_await ws_connect_abortable(std::move(opts));
    if (!conn) {
        co_await send_ws_close(*cx.out, rid, 1011, conn.error().message);
        co_return;
    }

    auto ex = co_await asio::this_coro::executor;
    auto r = std::make_shared<Relay>();
    r->rid = rid;
    r->out = cx.out;
    r->queue = queue;
    r->conn = *conn;
    r->ended = std::make_shared<Chan<>>(ex, 2);
    cx.self->set_closer([c = r->conn] { c->abort(); });
    // However this task ends (also when aborted), both directions are stopped.
    struct Stop {
        std::shared_ptr<Relay> r;
        std::shared_ptr<Task> self;
        ~Stop() {
            self->set_closer({});
            r->edge_done = true;
            r->conn->abort();
            r->queue->close();
        }
    } stop{r, cx.self};

    if (!co_await send_ws_accept(*cx.out, rid, ws_accept_headers_filter(r->conn->response_headers())))
        co_return;

    auto signal_end = [ended = r->ended](std::exception_ptr) { (void)ended->try_send(boost::system::error_code{}); };
    asio::co_spawn(ex, local_to_edge(r), signal_end);
    asio::co_spawn(ex, edge_to_local(r), signal_end);
    co_await r->ended->async_receive(asio::as_tuple(asio::use_awaitable));
    // One direction ended: the other follows (the local socket is closed, the queue closed).
    r->conn->abort();
    r->queue->close();
    co_await r->ended->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tarn::tunnel
