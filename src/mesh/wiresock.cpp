/*
 * Carries one WebSocket link from dial to close. wire_connect dials, starts the writer, queues the
 * connect frame and waits for the server's "connected" reply; wire_start then runs a reader and a
 * watchdog on the core's strand. Outgoing messages pass through the bounded queue `out`, which one
 * writer coroutine drains, so sends never overlap. A lost or stale link ends in wire_teardown,
 * where the `open` flag lets one caller through; wire_release is the way out for an owner who is
 * finished with the link.
 */
#include "mesh/wiresock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"

namespace tarn::mesh {

using asio::awaitable;
using asio::use_awaitable;

namespace {
// Delivers the error code as a value, so a closed channel or a cancelled timer is an ordinary
// result instead of an exception.
constexpr auto as_tuple = asio::as_tuple(use_awaitable);
}

// Room for one signal: a notify that comes before anyone waits is kept, and further ones are
// dropped while it is pending, so three in a row wake one wait.
Notify::Notify() : ch_(runtime().io().get_executor(), 1) {}

void Notify::notify() { ch_.try_send(ErrorCode{}); }

awaitable<void> Notify::wait() { co_await ch_.async_receive(as_tuple); }

namespace {
awaitable<bool> wait_here(Notify::Channel& ch, std::chrono::steady_clock::time_point deadline) {
    auto got = co_await within(deadline, [&](auto token) { return ch.async_receive(token); });
    co_return !std::get<0>(got.values);
}
}  // namespace

awaitable<bool> Notify::wait_for(Nanos d) {
    // Fixed before moving to the strand, so time spent getting there counts against `d`.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    co_return co_await on_a_strand(wait_here(ch_, deadline));
}

// Picks the largest unit that gives a whole part of at least 1 and drops trailing zeros:
// 1,500,000,000 ns is "1.5s", 2,000 ns is "2µs". Negative durations read "0ns".
std::string duration_compact(Nanos d) {
    int64_t ns = std::max<int64_t>(d.count(), 0);
    auto in_unit = [](int64_t v, int64_t unit, int digits, std::string_view suffix) {
        std::string s = std::to_string(v / unit);
        if (int64_t frac = v % unit) {
            // The zero padding keeps the place value: 1,050,000 ns leaves 50,000, which becomes
            // "050000" and then "05", giving "1.05ms" and not "1.5ms".
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        s += suffix;
        return s;
    };
    if (ns >= 1'000'000'000) return in_unit(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return in_unit(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000) return in_unit(ns, 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

// Waits while the queue is full; false means the queue was closed and the message will not be
// sent.
awaitable<bool> wire_queue(OutQueue& q, ws::Message m) {
    auto [ec] = co_await q.async_send(ErrorCode{}, std::move(m), as_tuple);
    co_return !ec;
}

// `tick` is built from `strand`, so the class must declare `strand` first.
WireCore::WireCore(std::string prefix_, Nanos timeout_, WireTimings timings_, std::shared_ptr<Notify> closed_)
    : prefix(std::move(prefix_)),
      timeout(timeout_),
      timings(timings_),
      closed(std::move(closed_)),
      strand(asio::make_strand(runtime().io())),
      tick(strand) {}

WireCore::~WireCore() {
    // The writer stops once nothing can queue for it any more.
    if (out) out->close();
}

std::chrono::steady_clock::time_point WireCore::created() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(created_ticks_.load()));
}

// last_rx_ms counts from the creation time, so both are reset together; a value touch() stored
// during the handshake was measured from another start.
void WireCore::mark_created() {
    created_ticks_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    last_rx_ms.store(0);
}

void WireCore::touch() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created());
    last_rx_ms.store(uint64_t(std::max<int64_t>(ms.count(), 0)));
}

uint64_t WireCore::silence_ms() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created());
    int64_t since = std::max<int64_t>(ms.count(), 0);
    uint64_t last = last_rx_ms.load();
    // A frame may be noted between the clock reading and this load, making `last` the larger;
    // answering 0 keeps the unsigned subtraction from wrapping.
    return uint64_t(since) > last ? uint64_t(since) - last : 0;
}

namespace {

// Drains the queue onto the socket. Ends after a close message, at the first failed send or when
// the queue closes; then closes the queue (later senders fail) and the sending side of the socket.
awaitable<void> wire_writer(std::shared_ptr<ws::Connection> conn, std::shared_ptr<OutQueue> out) {
    bool sent_close = false;
    bool failed = false;
    for (;;) {
        auto [ec, m] = co_await out->async_receive(as_tuple);
        if (ec) break;
        bool is_close = m.type == ws::MsgType::close;
        if (!co_await conn->send(std::move(m))) {
            failed = true;
            break;
        }
        if (is_close) {
            sent_close = true;
            break;
        }
    }
    out->close();
    // Reached without a close message when the queue was closed from outside, as after a rejected
    // handshake; the server still gets a close frame. After a failed send there is no point in
    // trying.
    if (!sent_close && !failed) co_await conn->send(ws::Message::close());
}

awaitable<Result<Json>> wire_handshake(std::shared_ptr<WireCore> core) {
    const std::string& p = core->prefix;
    auto conn = core->conn;
    // Shared with the timer handler, which may still run after this coroutine's frame is gone.
    auto timed_out = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    asio::steady_timer timer(core->strand, core->timings.connect_timeout.value_or(core->timeout));
    // Both this handler and the loop below run on the strand, so `done` needs no lock.
    timer.async_wait([conn, timed_out, done](ErrorCode ec) {
        // Cancelling cannot recall a handler that is already queued; without `done` it could abort
        // a connection whose handshake has just succeeded.
        if (ec || *done) return;
        *timed_out = true;
        conn->abort();
    });
    Result<Json> result = failf("{} handshake timeout", p);
    for (;;) {
        auto m = co_await conn->read();
        // Looked at before the read's own result, so the error caused by the abort is reported as
        // the timeout set above.
        if (*timed_out) break;
        if (!m) {
            result = fail(m.error());
            break;
        }
        if (m->type == ws::MsgType::end || m->type == ws::MsgType::close) {
            result = failf("{} socket closed during handshake", p);
            break;
        }
        // Frames that are not JSON objects in text are skipped, as are unknown types below. The
        // timer keeps running, so such traffic does not extend the handshake.
        if (m->type != ws::MsgType::text) continue;
        auto j = json_parse(m->data);
        if (!j || !j->is_object()) continue;
        auto type = json_str(*j, "type");
        if (type == "connected") {
            result = std::move(*j);
            break;
        }
        if (type == "error") {
            result = failf("{} connect rejected: {}", p, json_str(*j, "message").value_or("connect rejected"));
            break;
        }
    }
    *done = true;
    timer.cancel();
    co_return result;
}

awaitable<void> wire_reader(std::shared_ptr<WireCore> core) {
    for (;;) {
        auto m = co_await core->conn->read();
        core->touch();
        if (!m || m->type == ws::MsgType::end || m->type == ws::MsgType::close) {
            co_await wire_teardown(core);
            break;
        }
        // Each handler is awaited before the next read, so messages are handled one at a time and
        // in order of arrival.
        if (m->type == ws::MsgType::text) co_await core->on_text(std::move(m->data));
        else if (m->type == ws::MsgType::binary) co_await core->on_binary(std::move(m->data));
    }
    core->reader_done.store(true);
}

// Pings every period, the first one period after the socket opened, and tears down a socket that
// has heard nothing for more than the staleness threshold.
awaitable<void> wire_watchdog(std::shared_ptr<WireCore> core) {
    const int64_t limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(core->timings.staleness).count();
    auto next = core->created();
    for (;;) {
        // Steps from the previous due time and not from now, so delays do not add up.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(core->timings.ping_period);
        core->tick.expires_at(next);
        co_await core->tick.async_wait(as_tuple);
        // The wait's result is ignored: wire_close_grace cancels the timer to wake this loop
        // early, and `open` tells whether to go on.
        if (!core->open.load()) co_return;
        if (!co_await wire_queue(*core->out, ws::Message::text(R"({"type":"ping"})"))) co_return;
        uint64_t silence = core->silence_ms();
        // Checked once per ping, so a stale socket may outlast the limit by up to a period: with
        // pings every 30 s and a limit of 70 s, one silent from the start falls at 90 s.
        if (silence > uint64_t(limit_ms)) {
            co_await core->on_stale(silence);
            co_await wire_teardown(core);
            co_return;
        }
    }
}

// Lets the server finish the closing handshake, then cuts a connection it left hanging.
awaitable<void> wire_close_grace(std::shared_ptr<WireCore> core) {
    core->tick.cancel();
    if (core->reader_done.load()) co_return;
    asio::steady_timer timer(core->strand, std::chrono::seconds(2));
    co_await timer.async_wait(as_tuple);
    if (!core->reader_done.load()) core->conn->abort();
}

awaitable<Result<Json>> wire_connect_on_strand(std::shared_ptr<WireCore> core, std::string url, Json connect_frame) {
    ws::ConnectOptions opts;
    opts.url = url;
    const Nanos limit = core->timings.connect_timeout.value_or(core->timeout);
    opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    // The cast truncates, so a limit of 500 µs would become 0 ms; the shortest positive limit is 1
    // ms.
    if (opts.timeout->count() == 0 && limit.count() > 0) opts.timeout = std::chrono::milliseconds(1);
    // The core holds the connection, so a strong pointer in the connection's callback would form a
    // cycle.
    std::weak_ptr<WireCore> weak = core;
    opts.on_control = [weak](ws::MsgType, const std::string&) {
        if (auto c = weak.lock()) c->touch();
    };
    auto dialled = co_await ws::connect(std::move(opts));
    if (!dialled) {
        if (dialled.error().timed_out)
            co_return failf("{} dial timeout after {} ({})", core->prefix, duration_compact(limit), url);
        co_return fail(dialled.error().message);
    }
    core->conn = *dialled;
    core->out = std::make_shared<OutQueue>(runtime().io().get_executor(), kOutQueueCapacity);
    asio::co_spawn(core->strand, wire_writer(core->conn, core->out), asio::detached);
    // A failure to queue shows up in the handshake.
    co_await wire_queue(*core->out, ws::Message::text(json_compact(connect_frame)));
    auto connected = co_await wire_handshake(core);
    if (!connected) {
        // Ends the writer, which would otherwise wait on the queue.
        core->out->close();
        co_return connected;
    }
    core->mark_created();
    co_return connected;
}

}  // namespace

awaitable<Result<Json>> wire_connect(std::shared_ptr<WireCore> core, std::string url, Json connect_frame) {
    // Copied first because argument evaluation order is unspecified: `core` might be moved from
    // before its strand was read.
    auto strand = core->strand;
    co_return co_await asio::co_spawn(strand, wire_connect_on_strand(std::move(core), std::move(url), std::move(connect_frame)),
                                      use_awaitable);
}

// Call after wire_connect succeeded and with `open` true; otherwise the watchdog quits at its
// first tick and wire_teardown does nothing.
void wire_start(const std::shared_ptr<WireCore>& core) {
    asio::co_spawn(core->strand, wire_reader(core), asio::detached);
    asio::co_spawn(core->strand, wire_watchdog(core), asio::detached);
}

awaitable<void> wire_teardown(std::shared_ptr<WireCore> core) {
    // The reader and the watchdog may both get here; the exchange lets the first through. After
    // wire_release none passes, so pending calls are not failed from here and `closed` is not
    // notified.
    if (!core->open.exchange(false)) co_return;
    co_await wire_queue(*core->out, ws::Message::close());
    std::string reason = fmt::format("{} connection closed", core->prefix);
    // Comes before the notification, so whoever `closed` wakes finds the pending calls already
    // failed.
    co_await core->fail_pending(std::move(reason));
    if (core->closed) core->closed->notify();
}

void wire_release(const std::shared_ptr<WireCore>& core) {
    core->open.store(false);
    if (!core->conn) return;
    // Without room in the queue (or with the writer gone) the connection is cut at once.
    if (!core->out->try_send(ErrorCode{}, ws::Message::close())) core->conn->abort();
    asio::co_spawn(core->strand, wire_close_grace(core), asio::detached);
}

}  // namespace tarn::mesh
