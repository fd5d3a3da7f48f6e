#include "mesh/sockets/wiresock.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "mesh/link/frame.hpp"
#include "mesh/mesh.hpp"

namespace tarn::mesh {

using asio::awaitable;
using asio::use_awaitable;

namespace {
}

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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    co_return co_await on_a_strand(wait_here(ch_, deadline));
}

std::string duration_compact(Nanos d) {
    int64_t ns = std::max<int64_t>(d.count(), 0);
    auto in_unit = [](int64_t v, int64_t unit, int digits, std::string_view suffix) {
        std::string s = std::to_string(v / unit);
        if (int64_t frac = v % unit) {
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

std::optional<Json> wire_frame_split(std::string& message) {
    if (message.size() < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(message[size_t(i)])) << (8 * i);
    if (uint64_t(n) + 4 > message.size()) return std::nullopt;
    // The header alone, so that nothing of the body is copied.
    auto head = meshframe_decode(std::string_view(message).substr(0, 4 + size_t(n)));
    if (!head) return std::nullopt;
    message.erase(0, 4 + size_t(n));
    return std::move(head->header);
}

awaitable<bool> wire_queue(OutQueue& q, ws::Message m) {
    auto [ec] = co_await q.async_send(ErrorCode{}, std::move(m), as_tuple);
    co_return !ec;
}

namespace {
awaitable<Queued> queue_here(OutQueue& q, ws::Message& m, std::chrono::steady_clock::time_point deadline) {
    auto got = co_await within(deadline, [&](auto token) { return q.async_send(ErrorCode{}, std::move(m), token); });
    if (!std::get<0>(got.values)) co_return Queued::yes;
    co_return got.expired ? Queued::expired : Queued::closed;
}
}  // namespace

awaitable<Queued> wire_queue_until(OutQueue& q, ws::Message m, std::chrono::steady_clock::time_point deadline) {
    // Room in the queue is the usual case: the message is taken at once, without a strand, a timer
    // armed and the wake-up its cancel costs. A full or closed queue leaves the message where it
    // is, for the bounded wait.
    if (q.try_send(ErrorCode{}, std::move(m))) co_return Queued::yes;
    co_return co_await on_a_strand(queue_here(q, m, deadline));
}

awaitable<BoundedSend> send_bounded(std::shared_ptr<ws::Connection> conn, ws::Message m, Nanos limit,
                                    std::function<void()> on_stall) {
    struct State {
        std::atomic<bool> done{false};
        std::atomic<bool> fired{false};
    };
    auto st = std::make_shared<State>();
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    timer.async_wait([conn, st, on_stall = std::move(on_stall)](ErrorCode ec) {
        if (ec || st->done.load()) return;
        st->fired.store(true);
        if (on_stall) on_stall();
        conn->abort();
    });
    // Not a braced initialiser around the co_await: g++ 12 would destroy the result twice.
    auto sent = co_await conn->send(std::move(m));
    st->done.store(true);
    timer.cancel();
    BoundedSend out;
    out.sent = std::move(sent);
    out.timed_out = st->fired.load();
    co_return out;
}

struct WriteWatch::State {
    State(asio::any_io_executor ex, std::shared_ptr<ws::Connection> c, Nanos l, std::function<void()> f)
        : timer(std::move(ex)), conn(std::move(c)),
          limit(std::chrono::duration_cast<std::chrono::steady_clock::duration>(l)), on_stall(std::move(f)) {}
    asio::steady_timer timer;
    std::shared_ptr<ws::Connection> conn;
    std::chrono::steady_clock::duration limit;
    std::function<void()> on_stall;
    std::optional<std::chrono::steady_clock::time_point> busy_since;  // the running send's start
    bool armed = false;
    bool fired = false;
};

WriteWatch::WriteWatch(asio::any_io_executor strand, std::shared_ptr<ws::Connection> conn, Nanos limit,
                       std::function<void()> on_stall)
    : st_(std::make_shared<State>(std::move(strand), std::move(conn), limit, std::move(on_stall))) {}

WriteWatch::~WriteWatch() { st_->timer.cancel(); }

void WriteWatch::arm(const std::shared_ptr<State>& st) {
    st->armed = true;
    st->timer.expires_at(*st->busy_since + st->limit);
    st->timer.async_wait([st](ErrorCode ec) {
        st->armed = false;
        if (ec || !st->busy_since || st->fired) return;
        if (std::chrono::steady_clock::now() - *st->busy_since < st->limit) {
            arm(st);
            return;
        }
        st->fired = true;
        if (st->on_stall) st->on_stall();
        st->conn->abort();
    });
}

awaitable<BoundedSend> WriteWatch::send(ws::Message m) {
    std::shared_ptr<State> st = st_;
    st->busy_since = std::chrono::steady_clock::now();
    if (!st->armed) arm(st);
    // Not a braced initialiser around the co_await: g++ 12 would destroy the result twice.
    auto sent = co_await st->conn->send(std::move(m));
    st->busy_since.reset();
    BoundedSend out;
    out.sent = std::move(sent);
    out.timed_out = st->fired;
    co_return out;
}

WireCore::WireCore(std::string prefix_, Nanos timeout_, WireTimings timings_, std::shared_ptr<Notify> closed_,
                   asio::io_context& io, bool connection_on_strand_)
    : prefix(std::move(prefix_)),
      timeout(timeout_),
      timings(timings_),
      closed(std::move(closed_)),
      connection_on_strand(connection_on_strand_),
      strand(asio::make_strand(io)),
      tick(strand),
      deadline_timer_(strand) {}

WireCore::~WireCore() {
    // The writer stops once nothing can queue for it any more.
    if (out) out->close();
}

void WireCore::deadline_at(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lk(deadline_mu_);
        if (deadline_armed_ && *deadline_armed_ <= deadline) return;
        deadline_armed_ = deadline;
    }
    if (strand.running_in_this_thread()) {
        deadline_arm();
        return;
    }
    asio::post(strand, [weak = weak_from_this()] {
        if (auto core = weak.lock()) core->deadline_arm();
    });
}

// On the strand. Arms for the deadline asked for last; an arming posted earlier for a later one
// then finds the earlier one. When the timer fires, every due wait ends and the timer is armed
// again for the earliest one left, if any.
void WireCore::deadline_arm() {
    std::optional<std::chrono::steady_clock::time_point> at;
    {
        std::lock_guard lk(deadline_mu_);
        at = deadline_armed_;
    }
    if (!at) return;
    deadline_timer_.expires_at(*at);
    deadline_timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
        if (ec) return;  // armed again, or the socket went
        auto core = weak.lock();
        if (!core) return;
        {
            std::lock_guard lk(core->deadline_mu_);
            core->deadline_armed_.reset();
        }
        if (auto next = core->expire_due(std::chrono::steady_clock::now())) core->deadline_at(*next);
    });
}

std::chrono::steady_clock::time_point WireCore::created() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(created_ticks_.load()));
}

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
    return uint64_t(since) > last ? uint64_t(since) - last : 0;
}

namespace {

// Drains the queue onto the socket. Ends after a close message, at the first failed send or when
// the queue closes; then closes the queue (later senders fail) and the sending side of the socket.
// A write that waits longer than the staleness threshold means the server stopped reading: the
// socket is torn down.
awaitable<void> wire_writer(std::shared_ptr<ws::Connection> conn, std::shared_ptr<OutQueue> out,
                            std::weak_ptr<WireCore> weak, Nanos limit) {
    // Said when the cut is made, before the reader sees the socket fail and tears it down.
    std::function<void()> on_stall = [weak, limit] {
        auto core = weak.lock();
        if (!core || !core->open.load()) return;
        std::fprintf(stderr,
                     "[%swire] a write waited more than %s — the server stopped reading; tearing the socket "
                     "down and failing any work on it\n",
                     core->prefix.c_str(), duration_compact(limit).c_str());
    };
    bool sent_close = false;
    bool failed = false;
    bool stalled = false;
    WriteWatch watch(co_await asio::this_coro::executor, conn, limit, on_stall);
    for (;;) {
        auto [ec, m] = co_await out->async_receive(as_tuple);
        if (ec) break;
        bool is_close = m.type == ws::MsgType::close;
        auto r = co_await watch.send(std::move(m));
        if (!r.sent || r.timed_out) {
            failed = true;
            stalled = r.timed_out;
            break;
        }
        if (is_close) {
            sent_close = true;
            break;
        }
    }
    queue_shut(*out);
    if (stalled)
        if (auto core = weak.lock()) co_await wire_teardown(core);
    if (!sent_close && !failed) co_await send_bounded(conn, ws::Message::close(), limit);
}

awaitable<Result<Json>> wire_handshake(std::shared_ptr<WireCore> core) {
    const std::string& p = core->prefix;
    auto conn = core->conn;
    auto timed_out = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    asio::steady_timer timer(core->strand, core->timings.connect_timeout.value_or(core->timeout));
    // Both this handler and the loop below run on the strand, so `done` needs no lock.
    timer.async_wait([conn, timed_out, done](ErrorCode ec) {
        if (ec || *done) return;
        *timed_out = true;
        conn->abort();
    });
    Result<Json> result = failf("{} handshake timeout", p);
    for (;;) {
        auto m = co_await conn->read();
        if (*timed_out) break;
        if (!m) {
            result = fail(m.error());
            break;
        }
        if (m->type == ws::MsgType::end || m->type == ws::MsgType::close) {
            result = failf("{} socket closed during handshake", p);
            break;
        }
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
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(core->timings.ping_period);
        core->tick.expires_at(next);
        co_await core->tick.async_wait(as_tuple);
        if (!core->open.load()) co_return;
        // Never waits for room: a queue that stays full is a stalled socket, which the staleness
        // check or the write time-out ends.
        if (!core->out->try_send(ErrorCode{}, ws::Message::text(R"({"type":"ping"})")) && !core->out->is_open())
            co_return;
        uint64_t silence = core->silence_ms();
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
    // The server relays what other clients write into a document or a log, entries as large as
    // this program appends among them: a message past that bound is refused from its header.
    opts.max_message = kLogMessageReadMax;
    opts.io = &core->strand.get_inner_executor().context();
    if (core->connection_on_strand) opts.strand = core->strand;
    const Nanos limit = core->timings.connect_timeout.value_or(core->timeout);
    opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    if (opts.timeout->count() == 0 && limit.count() > 0) opts.timeout = std::chrono::milliseconds(1);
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
    asio::co_spawn(core->strand, wire_writer(core->conn, core->out, core, core->timings.staleness), asio::detached);
    // A failure to queue shows up in the handshake.
    co_await wire_queue(*core->out, ws::Message::text(json_compact(connect_frame)));
    auto connected = co_await wire_handshake(core);
    if (!connected) {
        core->out->close();
        co_return connected;
    }
    core->mark_created();
    co_return connected;
}

}  // namespace

awaitable<Result<Json>> wire_connect(std::shared_ptr<WireCore> core, std::string url, Json connect_frame) {
    auto strand = core->strand;
    co_return co_await asio::co_spawn(strand, wire_connect_on_strand(std::move(core), std::move(url), std::move(connect_frame)),
                                      use_awaitable);
}

void wire_start(const std::shared_ptr<WireCore>& core) {
    asio::co_spawn(core->strand, wire_reader(core), asio::detached);
    asio::co_spawn(core->strand, wire_watchdog(core), asio::detached);
}

awaitable<void> wire_teardown(std::shared_ptr<WireCore> core) {
    if (!core->open.exchange(false)) co_return;
    // Never waits for room: a queue full behind a stalled write has none, and the socket is cut.
    if (!core->out->try_send(ErrorCode{}, ws::Message::close())) core->conn->abort();
    std::string reason = fmt::format("{} connection closed", core->prefix);
    // On the strand, where the reader hands items over: no delivery is half-way while they fail.
    auto strand = core->strand;
    co_await asio::co_spawn(strand, core->fail_pending(std::move(reason)), use_awaitable);
    if (core->closed) core->closed->notify();
    asio::co_spawn(strand, wire_close_grace(core), asio::detached);
}

awaitable<void> wire_close(WireCore& core) {
    auto deadline = std::chrono::steady_clock::now() + core.timeout;
    if (co_await wire_queue_until(*core.out, ws::Message::close(), deadline) == Queued::expired) core.conn->abort();
}

void wire_release(const std::shared_ptr<WireCore>& core) {
    core->open.store(false);
    if (!core->conn) return;
    // A socket let go while its context is being torn down (the last owner was a task the
    // teardown destroyed) must not complete the waiters that teardown is destroying: the process is
    // ending and the socket goes with it.
    if (core->strand.get_inner_executor().context().stopped()) return;
    // Without room in the queue (or with the writer gone) the connection is cut at once.
    if (!core->out->try_send(ErrorCode{}, ws::Message::close())) core->conn->abort();
    asio::co_spawn(core->strand, wire_close_grace(core), asio::detached);
}

}  // namespace tarn::mesh
