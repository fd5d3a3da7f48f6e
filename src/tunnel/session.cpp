#include "tunnel/session.hpp"

#include <cstdio>
#include <set>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/lane.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "tunnel/ws.hpp"

namespace tarn::tunnel {

using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto WRITER_DRAIN_BOUND = std::chrono::seconds(5);
// How long a session that ends waits for its aborted exchanges to stop.
constexpr auto EXCHANGE_STOP_BOUND = std::chrono::seconds(5);

struct IdleTick {};
using Inbound = std::variant<Result<ws::Message>, IdleTick>;
using InboundChan = Chan<Inbound>;

ws::Message ping_message() { return ws::Message{ws::MsgType::ping, {}, std::nullopt}; }
ws::Message pong_message(std::string payload) { return ws::Message{ws::MsgType::pong, std::move(payload), std::nullopt}; }

int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

constexpr size_t WRITER_BATCH = 64;  // messages sent together at most (the queue's capacity)

// Alone writes the socket: drains the outgoing queue in order, then closes the link. What is
// queued together goes out together: the head, data and end of a small answer share a write.
awaitable<void> session_writer(std::shared_ptr<ws::Connection> ws, std::shared_ptr<OutQueue> out) {
    std::vector<ws::Message> batch;
    while (auto m = co_await out->receive()) {
        batch.clear();
        batch.push_back(std::move(*m));
        while (batch.size() < WRITER_BATCH)
            if (auto more = out->try_receive()) batch.push_back(std::move(*more));
            else break;
        auto sent = co_await ws->send_batch(batch);
        for (auto& sent_msg : batch) out->keep_buffer(std::move(sent_msg.data));
        if (!sent) break;
    }
    out->close();
    co_await ws->send(ws::Message::close());
}

awaitable<void> session_pinger(std::shared_ptr<OutQueue> out, std::chrono::milliseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!co_await out->send(ping_message())) co_return;
        if (!co_await out->send(ws::Message::text(R"({"type":"ping"})"))) co_return;
    }
}

// Alone reads the socket, handing each message to the session until the link ends.
awaitable<void> session_reader(std::shared_ptr<ws::Connection> ws, std::shared_ptr<InboundChan> in) {
    while (true) {
        auto m = co_await ws->read();
        bool terminal = !m || m->type == ws::MsgType::close || m->type == ws::MsgType::end;
        Inbound item{std::move(m)};
        // The session usually waits already: the message is handed over without a scheduler trip.
        if (!in->try_send(boost::system::error_code{}, std::move(item)))
            co_await in->async_send({}, std::move(item), asio::use_awaitable);
        if (terminal) co_return;
    }
}

// Tells the session each time last-activity + idle_sleep has passed, then waits for it to decide.
awaitable<void> session_idle_ticker(std::shared_ptr<std::atomic<int64_t>> last_activity,
                                    std::chrono::milliseconds idle, std::shared_ptr<InboundChan> in,
                                    std::shared_ptr<Chan<>> ack) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto idle_ticks = std::chrono::duration_cast<Clock::duration>(idle).count();
    while (true) {
        Clock::time_point due{Clock::duration(last_activity->load() + idle_ticks)};
        if (Clock::now() < due) {
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        Inbound tick{IdleTick{}};
        co_await in->async_send({}, std::move(tick), asio::use_awaitable);
        co_await ack->async_receive(asio::use_awaitable);
    }
}

awaitable<void> abort_after(std::shared_ptr<Task> t, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(as_tuple);
    t->abort();
}

SessionEnd revoked_end(const std::string& reason) {
    if (reason.empty() || !is_valid_utf8(reason) || reason == "tunnel revoked")
        return {SessionEnd::fatal, "tunnel revoked"};
    return {SessionEnd::fatal, fmt::format("tunnel revoked: {}", reason)};
}

// The tables of one session; touched by the session task alone.
struct Session {
    const TunnelConfig& cfg;
    std::shared_ptr<TunnelStatus> status;
    std::shared_ptr<OutQueue> out;
    Strand strand;  // carries the session, its helpers and its exchanges while it is quiet
    // One strand on each other lane, made at the first exchange that goes there.
    std::vector<Strand> spread;
    size_t next_spread = 0;
    // Every exchange task not yet seen to end, wherever it runs: the session waits for them.
    std::vector<std::shared_ptr<Task>> started;
    std::shared_ptr<FinishedQueue> finished = std::make_shared<FinishedQueue>();
    std::shared_ptr<std::atomic<int64_t>> last_activity = std::make_shared<std::atomic<int64_t>>(now_ticks());
    asio::any_io_executor ex;

    std::unordered_map<uint64_t, std::shared_ptr<BodyQueue>> body_senders;
    std::unordered_map<uint64_t, std::shared_ptr<Task>> exchanges;
    std::unordered_map<uint64_t, std::shared_ptr<Window>> windows;
    std::unordered_map<uint64_t, std::shared_ptr<WsQueue>> ws_senders;
    std::set<uint64_t> discard_warned;

    bool work_open() const { return !exchanges.empty() || !body_senders.empty() || !ws_senders.empty(); }

    void drain_finished() {
        auto ended = finished->take_all();
        if (!ended.empty()) std::erase_if(started, [](const auto& t) { return t->done(); });
        for (uint64_t rid : ended) {
            if (auto it = body_senders.find(rid); it != body_senders.end()) {
                it->second->finish();
                body_senders.erase(it);
            }
            exchanges.erase(rid);
            windows.erase(rid);
            discard_warned.erase(rid);
            // A pass-through that ended on its own needs no sender: keeping one would hold an
            // idle tunnel awake until the edge happened to close that rid.
            if (auto it = ws_senders.find(rid); it != ws_senders.end()) {
                it->second->finish();
                ws_senders.erase(it);
            }
        }
    }

    // Where the next HTTP exchange runs. Alone, it shares the session's strand: its frames reach
    // the writer, and the edge's frames reach it, without crossing threads. With others already
    // open the session's thread would carry them all (their local connections, reads and frames),
    // so it goes round the other lanes instead.
    Strand exchange_strand() {
        if (exchanges.empty() || lane_count() < 2) return strand;
        if (spread.empty())
            for (size_t i = 1; i < lane_count(); ++i) spread.push_back(asio::make_strand(lane_io(i)));
        return spread[next_spread++ % spread.size()];
    }

    std::shared_ptr<Task> start(uint64_t rid, const Strand& on, Task::Body body) {
        auto fin = finished;
        auto t = Task::spawn_on(on, std::move(body), [fin, rid] { fin->post(rid); });
        started.push_back(t);
        return t;
    }

    // Waits until every exchange has ended (each was aborted before).
    awaitable<void> join_exchanges() {
        for (auto& t : std::exchange(started, {})) co_await t->join();
    }

    ExchangeContext context(uint64_t rid, std::shared_ptr<Task> self) const {
        return ExchangeContext{rid, out, cfg.local_addr, cfg.gate, std::move(self)};
    }

    awaitable<std::optional<SessionEnd>> dispatch(TunnelFrame f) {
        const uint64_t rid = f.rid;
        if (auto* h = std::get_if<tf::RequestHead>(&f.payload)) {
            last_activity->store(now_ticks());
            if (status) status->requests.fetch_add(1);
            // A request without a body needs no queue for one.
            auto body = h->has_body ? std::make_shared<BodyQueue>(ex, 8) : nullptr;
            if (body) body_senders[rid] = body;
            auto window = std::make_shared<Window>(ex);
            windows[rid] = window;
            auto target = tunnel_join_target(cfg.base_path, h->target);
            const auto on = exchange_strand();
            exchanges[rid] = start(rid, on, [this, rid, m = std::move(h->method), target, hd = std::move(h->headers),
                                         has_body = h->has_body, body, window](std::shared_ptr<Task> self) {
                return mount_gate_proxy(context(rid, self), m, target, hd, has_body, body, window);
            });
        } else if (auto* d = std::get_if<tf::RequestData>(&f.payload)) {
            const size_t len = d->data.size();
            bool delivered = false;
            if (auto it = body_senders.find(rid); it != body_senders.end()) {
                auto q = it->second;
                delivered = co_await q->send(std::move(d->data));
            }
            if (!delivered) {
                body_senders.erase(rid);
                if (discard_warned.insert(rid).second)
                    std::fprintf(stderr,
                                 "[connector] rid %llu: request body discarded (%zu bytes, and any that follow) \u2014 "
                                 "the upstream leg is gone; returning its credit\n",
                                 (unsigned long long)rid, len);
                co_await send_window(*out, rid, len);
            }
        } else if (std::holds_alternative<tf::RequestEnd>(f.payload)) {
            if (auto it = body_senders.find(rid); it != body_senders.end()) {
                it->second->finish();
                body_senders.erase(it);
            }
        } else if (std::holds_alternative<tf::RequestCancel>(f.payload)) {
            if (auto it = body_senders.find(rid); it != body_senders.end()) {
                it->second->finish();
                body_senders.erase(it);
            }
            if (auto it = windows.find(rid); it != windows.end()) {
                it->second->close();
                windows.erase(it);
            }
            if (auto it = exchanges.find(rid); it != exchanges.end()) {
                it->second->abort();
                exchanges.erase(it);
            }
        } else if (auto* w = std::get_if<tf::Window>(&f.payload)) {
            if (auto it = windows.find(rid); it != windows.end()) it->second->add(w->credit);
        } else if (auto* o = std::get_if<tf::WsOpen>(&f.payload)) {
            last_activity->store(now_ticks());
            auto q = std::make_shared<WsQueue>(ex, 64);
            ws_senders[rid] = q;
            auto target = tunnel_join_target(cfg.base_path, o->target);
            // A pass-through stays on the session's strand: its messages are few and small next to
            // what a busy HTTP exchange moves, and its local connection lives on lane 0 anyway.
            exchanges[rid] = start(rid, strand, [this, rid, target, hd = std::move(o->headers), q](std::shared_ptr<Task> self) {
                return mount_gate_ws_proxy(context(rid, self), target, hd, q);
            });
        } else if (auto* m = std::get_if<tf::WsMessage>(&f.payload)) {
            if (auto it = ws_senders.find(rid); it != ws_senders.end()) {
                auto q = it->second;
                WsItem item = WsData{m->binary, std::move(m->data)};
                co_await q->send(std::move(item));
            }
        } else if (auto* c = std::get_if<tf::WsClose>(&f.payload)) {
            if (auto it = ws_senders.find(rid); it != ws_senders.end()) {
                auto q = it->second;
                ws_senders.erase(it);
                WsItem item = WsCloseMsg{c->code, std::move(c->reason)};
                co_await q->send(std::move(item));
                q->finish();
            }
            if (auto it = exchanges.find(rid); it != exchanges.end()) {
                asio::co_spawn(ex, abort_after(it->second, WS_CLOSE_GRACE), asio::detached);
                exchanges.erase(it);
            }
        } else if (std::holds_alternative<tf::ControlClose>(f.payload)) {
            co_return SessionEnd{SessionEnd::closed, {}};
        }
        co_return std::nullopt;
    }

    // One turn of the read loop; a value ends the session.
    awaitable<std::optional<SessionEnd>> on_message(ws::Message m) {
        switch (m.type) {
        case ws::MsgType::binary: {
            auto f = decode_tunnel_frame(m.data);
            if (!f) co_return std::nullopt;  // a malformed frame is dropped
            co_return co_await dispatch(std::move(*f));
        }
        case ws::MsgType::ping:
            co_await out->send(pong_message(std::move(m.data)));
            co_return std::nullopt;
        case ws::MsgType::close:
            if (m.close_code == 4003) co_return revoked_end(m.data);
            co_return SessionEnd{SessionEnd::closed, {}};
        case ws::MsgType::end:
            co_return SessionEnd{SessionEnd::closed, {}};
        case ws::MsgType::text:
        case ws::MsgType::pong:
            co_return std::nullopt;
        }
        co_return std::nullopt;
    }
};

}  // namespace

const char* tunnel_state_word(uint8_t state) {
    switch (state) {
    case 0: return "connecting";
    case 1: return "connected";
    case 2: return "reconnecting";
    case 3: return "stopped";
    case 4: return "sleeping";
    }
    return "unknown";
}

std::string tunnel_join_target(const std::optional<std::string>& base_path, const std::string& target) {
    return base_path ? *base_path + target : target;
}

namespace {

awaitable<SessionEnd> run_session(std::shared_ptr<ws::Connection> ws, const TunnelConfig& cfg,
                                  std::shared_ptr<TunnelStatus> status, Strand strand) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    Session s{cfg, std::move(status), std::make_shared<OutQueue>(ex), strand};
    s.ex = ex;
    auto out = s.out;

    co_await send_hello(*out);
    auto writer = Task::spawn_on(strand, [ws, out](std::shared_ptr<Task>) { return session_writer(ws, out); });
    auto pinger = Task::spawn_on(
        strand, [out, iv = cfg.ping_interval](std::shared_ptr<Task>) { return session_pinger(out, iv); });
    auto inbound = std::make_shared<InboundChan>(ex, 1);
    auto reader = Task::spawn_on(strand, [ws, inbound](std::shared_ptr<Task>) { return session_reader(ws, inbound); });
    std::shared_ptr<Task> idle_ticker;
    auto tick_ack = std::make_shared<Chan<>>(ex, 1);
    s.last_activity->store(now_ticks());
    if (cfg.idle_sleep)
        idle_ticker = Task::spawn_on(strand, [la = s.last_activity, idle = *cfg.idle_sleep, inbound,
                                              tick_ack](std::shared_ptr<Task>) {
            return session_idle_ticker(la, idle, inbound, tick_ack);
        });

    // However the session stops (also when its task is aborted), nothing it started outlives it.
    struct Teardown {
        Session& s;
        std::shared_ptr<ws::Connection> ws;
        std::shared_ptr<InboundChan> inbound;
        std::vector<std::shared_ptr<Task>> helpers;
        void stop_exchanges() {
            for (auto& [rid, t] : s.exchanges) t->abort();
            s.exchanges.clear();
            for (auto& [rid, q] : s.body_senders) q->finish();
            for (auto& [rid, q] : s.ws_senders) q->finish();
            for (auto& [rid, w] : s.windows) w->close();
        }
        ~Teardown() {
            for (auto& h : helpers) h->abort();
            stop_exchanges();
            s.out->close();
            ws->abort();
            // The reader leaves when its read fails or its hand-off is refused; it is never
            // cancelled while its read runs on the connection's strand.
            inbound->close();
            inbound->cancel();
        }
    } teardown{s, ws, inbound, {pinger}};
    if (idle_ticker) teardown.helpers.push_back(idle_ticker);

    SessionEnd end;
    while (true) {
        auto [ec, item] = co_await inbound->async_receive(as_tuple);
        if (ec) {
            end = {SessionEnd::error, ec.message()};
            break;
        }
        s.drain_finished();
        if (std::holds_alternative<IdleTick>(item)) {
            if (!s.work_open()) {
                end = {SessionEnd::idle, {}};
                break;
            }
            s.last_activity->store(now_ticks());
            (void)tick_ack->try_send(boost::system::error_code{});
            continue;
        }
        auto& msg = std::get<Result<ws::Message>>(item);
        if (!msg) {
            end = {SessionEnd::error, msg.error().message};
            break;
        }
        if (auto e = co_await s.on_message(std::move(*msg))) {
            end = std::move(*e);
            break;
        }
    }

    pinger->abort();
    if (idle_ticker) idle_ticker->abort();
    teardown.stop_exchanges();
    out->finish();
    // Frames already queued go out before the socket closes, unless the edge has stopped reading.
    asio::steady_timer bound(ex, WRITER_DRAIN_BOUND);
    co_await (writer->join() || bound.async_wait(as_tuple));
    out->close();
    ws->abort();
    inbound->close();
    inbound->cancel();
    co_await reader->join();
    co_await pinger->join();
    if (idle_ticker) co_await idle_ticker->join();
    // Exchanges on other lanes may still be stopping: once the session has ended, none runs.
    asio::steady_timer stop_bound(ex, EXCHANGE_STOP_BOUND);
    co_await (s.join_exchanges() || stop_bound.async_wait(as_tuple));
    co_return end;
}

}  // namespace

awaitable<SessionEnd> tunnel_session(std::shared_ptr<ws::Connection> ws, const TunnelConfig& cfg,
                                     std::shared_ptr<TunnelStatus> status) {
    // One strand carries the session, its helpers and a lone exchange: a frame then passes from
    // one to the next on the thread that holds the strand, where a strand each would wake another
    // worker thread at every hand-off. Only exchanges that meet others open go to other lanes.
    // On the connection's own strand the socket's reads and writes need no hop either.
    auto strand = new_strand();
    const auto conn_ex = ws->executor();
    if (const auto* own = conn_ex.target<Strand>()) strand = *own;
    auto session = asio::co_spawn(strand, run_session(std::move(ws), cfg, std::move(status), strand),
                                  asio::use_awaitable);
    co_return co_await std::move(session);
}

}  // namespace tarn::tunnel
