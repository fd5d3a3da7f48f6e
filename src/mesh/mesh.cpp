#include "mesh/mesh.hpp"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/jsonfast.hpp"
#include "base/lane.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/credentials/remotews.hpp"
#include "foundation/http/url.hpp"
#include "mesh/link/call.hpp"
#include "mesh/link/frame.hpp"
#include "mesh/sockets/wiresock.hpp"

namespace tarn::mesh {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

}  // namespace

// What the connection's tasks share. It outlives the client: the tasks hold it strongly and the
// client only weakly.
struct LinkCore {
    Strand strand;
    std::shared_ptr<ws::Connection> conn;
    OutgoingQueue outgoing;
    MeshLinkSettings settings;
    InboundQueuePtr inbound;
    // Torn down or let go of: the reader ends without a word when its read returns.
    std::atomic<bool> stopping{false};
    // The write time-out cut the socket: the writer tells the owner, the reader ends quietly.
    std::atomic<bool> stalled{false};
    std::shared_ptr<std::atomic<bool>> reader_finished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> link_ended_raised{false};
    LinkEndedPtr link_ended;
    asio::steady_timer keepalive_timer;
    // Set on the strand once the handshake is done; the writer tells the owner of a stalled write.
    std::weak_ptr<MeshClient> owner;

    // A task on the strand whose message would be the next to go, with the socket idle, writes it
    // itself: a reply is then written where it was made, without the queue's hand-over to the
    // writer and back. Messages are counted from just before they are queued until the writer
    // takes them, so that none is overtaken. `queued` is shared; the rest is used on the strand.
    std::atomic<uint64_t> queued{0};
    bool writing = false;       // a send (the writer's or a direct one) is in progress
    bool writer_waits = false;  // the writer holds a message until the direct send is done
    asio::steady_timer direct_done;
    std::unique_ptr<WriteWatch> watch;  // the writer's, made when it starts

    LinkCore(Strand s, std::shared_ptr<ws::Connection> c, MeshLinkSettings st, InboundQueuePtr in, LinkEndedPtr le)
        : strand(s), conn(std::move(c)), outgoing(s, 64), settings(st), inbound(std::move(in)),
          link_ended(std::move(le)), keepalive_timer(s), direct_done(s) {}

    // Puts a message on the queue without waiting; false when it is full or closed.
    bool try_queue(ws::Message& m) {
        queued.fetch_add(1);
        if (outgoing.try_send(boost::system::error_code{}, std::move(m))) return true;
        queued.fetch_sub(1);
        return false;
    }

    // Raises the owner's signal at most once for this link.
    void raise_link_ended() {
        if (!link_ended_raised.exchange(true) && link_ended) link_ended->signal();
    }
};

// ---- StateWriteHealth, LinkEnded ----

void StateWriteHealth::record_failure() {
    auto since = std::chrono::steady_clock::now() - created;
    auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    last_failure_ms.store(ms == 0 ? 1 : ms);
    consecutive_failures.fetch_add(1);
}

void StateWriteHealth::record_success() { consecutive_failures.store(0); }

LinkEnded::LinkEnded() : ch_(runtime().io(), 1) {}

void LinkEnded::signal() {
    signals_.fetch_add(1);
    ch_.try_send(boost::system::error_code{});  // a stored wake-up stays single
}

awaitable<void> LinkEnded::wait() { co_await ch_.async_receive(as_tuple); }

bool LinkEnded::try_take() {
    bool got = false;
    ch_.try_receive([&](boost::system::error_code) { got = true; });
    return got;
}

// ---- small pieces ----

std::string mesh_next_id(MeshClient& client, std::string_view prefix) {
    return fmt::format("{}{}", prefix, client.next_id.fetch_add(1));
}

std::string mesh_frame_too_large(uint64_t length) {
    return fmt::format("frame too large: {} bytes exceeds the {}-byte mesh message limit", length, kMeshFrameLimit);
}

std::string duration_text(std::chrono::nanoseconds d) {
    uint64_t ns = d.count() < 0 ? 0 : uint64_t(d.count());
    auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
    };
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return fmt::format("{}ns", ns);
}

std::string half_open_reason(uint64_t silence_ms, uint64_t deadline_ms) {
    return fmt::format(
        "no pong for {}s (> {}s) — the link is half-open: we are writing and nothing is answering",
        silence_ms / 1000, deadline_ms / 1000);
}

KeepaliveVerdict keepalive_check(uint64_t now_ms, uint64_t last_pong_ms, const std::optional<HealthSnapshot>& health,
                                 const MeshLinkSettings& settings) {
    if (health && health->consecutive_failures >= settings.write_grace_failures && health->last_failure_ms != 0) {
        uint64_t since = health->elapsed_ms > health->last_failure_ms ? health->elapsed_ms - health->last_failure_ms : 0;
        if (since < settings.write_grace_ms) return {KeepaliveVerdict::grace, 0};
    }
    uint64_t silence = now_ms > last_pong_ms ? now_ms - last_pong_ms : 0;
    if (silence > settings.pong_deadline_ms) return {KeepaliveVerdict::teardown, silence};
    return {KeepaliveVerdict::ping, silence};
}

void mesh_attach_write_health(const MeshClientPtr& client, std::shared_ptr<StateWriteHealth> health) {
    std::lock_guard lk(client->write_health_mu);
    client->write_health = std::move(health);
}

asio::any_io_executor mesh_link_executor(const MeshClient& client) { return client.core->strand; }

namespace {

// Whether a task on `ex` may write `msg` to the socket itself: it runs on the link's strand, the
// writer is running and idle, and nothing is queued before it.
bool direct_write_allowed(LinkCore& core, const asio::any_io_executor& ex, const ws::Message& msg) {
    if (msg.type != ws::MsgType::text && msg.type != ws::MsgType::binary) return false;
    const auto* s = ex.target<Strand>();
    if (!s || *s != core.strand || !core.strand.running_in_this_thread()) return false;
    return core.watch && !core.writing && core.queued.load() == 0 && core.outgoing.is_open();
}

}  // namespace

awaitable<bool> mesh_enqueue(const MeshClient& client, ws::Message msg) {
    auto core = client.core;
    if (direct_write_allowed(*core, co_await asio::this_coro::executor, msg)) {
        core->writing = true;
        auto sent = co_await core->watch->send(std::move(msg));
        core->writing = false;
        if (core->writer_waits) core->direct_done.cancel();
        // A failed write ends the writer as its own would: it finds the queue closed.
        if (!sent.sent || sent.timed_out) queue_shut(core->outgoing);
        co_return true;
    }
    // With room in the queue (or the writer waiting on it) the message goes in without a wait,
    // and so without a hand-over to resume this task. A failed try leaves `msg` as it was.
    if (core->try_queue(msg)) co_return true;
    core->queued.fetch_add(1);
    auto [ec] = co_await core->outgoing.async_send(boost::system::error_code{}, std::move(msg), as_tuple);
    if (ec) core->queued.fetch_sub(1);
    co_return !ec;
}

void mesh_serve_inbound(MeshClient& client, InboundServe serve) {
    client.inbound_serve = serve ? std::make_shared<const InboundServe>(std::move(serve)) : nullptr;
}

awaitable<void> mesh_serve_calls(InboundQueuePtr queue, MeshClientPtr link, InboundServe serve) {
    // On the reader's strand: no call arrives between taking what is queued and the switch.
    for (;;) {
        std::optional<MeshIncomingCall> queued;
        if (!queue->try_receive([&](boost::system::error_code ec, MeshIncomingCall call) {
                if (!ec) queued = std::move(call);
            }))
            break;
        if (queued) serve(link, std::move(*queued));
    }
    mesh_serve_inbound(*link, serve);
    for (;;) {
        auto [ec, call] = co_await queue->async_receive(as_tuple);
        if (ec) break;
        serve(link, std::move(call));
    }
    mesh_serve_inbound(*link, nullptr);
}

// ---- tasks ----

namespace {

// The message the client's destructor queues behind everything already queued: the writer stops
// there, as if every sender had gone.
ws::Message end_of_queue() { return ws::Message{ws::MsgType::end, {}, std::nullopt}; }

// Closes the socket at once, or after the close bound when the peer may still answer our close.
void abort_after(std::shared_ptr<LinkCore> core, std::chrono::milliseconds delay) {
    asio::co_spawn(core->strand, [core, delay]() -> awaitable<void> {
        if (delay.count() > 0) {
            asio::steady_timer t(core->strand, delay);
            co_await t.async_wait(as_tuple);
        }
        core->conn->abort();
    }, asio::detached);
}

// Ends every request waiting for an answer: nothing can answer them any more.
void fail_waiting(MeshClient& client) {
    std::map<std::string, std::shared_ptr<ReplySlot>> taken;
    {
        std::lock_guard lk(client.pending_mu);
        taken.swap(client.pending);
    }
    for (auto& [id, slot] : taken) slot->close();
}

// A write that is not done within the pong deadline (and a ping period more, so that the keepalive
// usually speaks first) means the server stopped reading: the link is half-open.
std::chrono::milliseconds write_limit(const MeshLinkSettings& st) {
    return std::chrono::milliseconds(st.pong_deadline_ms) + st.ping_period;
}

awaitable<void> mesh_writer(std::shared_ptr<LinkCore> core) {
    const auto limit = write_limit(core->settings);
    std::weak_ptr<LinkCore> weak = core;
    std::function<void()> on_stall = [weak] {
        if (auto c = weak.lock()) c->stalled.store(true);
    };
    bool stalled = false;
    core->watch = std::make_unique<WriteWatch>(co_await asio::this_coro::executor, core->conn, limit, on_stall);
    WriteWatch& watch = *core->watch;
    for (;;) {
        auto [ec, msg] = co_await core->outgoing.async_receive(as_tuple);
        // What was queued while a task wrote its own message goes once that write is done; so
        // does the close after the last one. The message held meanwhile still counts as queued,
        // so that no later one is written before it.
        while (core->writing) {
            core->writer_waits = true;
            core->direct_done.expires_at(asio::steady_timer::time_point::max());
            co_await core->direct_done.async_wait(as_tuple);
            core->writer_waits = false;
        }
        if (ec || msg.type == ws::MsgType::end) break;
        core->writing = true;
        core->queued.fetch_sub(1);
        auto sent = co_await watch.send(std::move(msg));
        core->writing = false;
        if (sent.timed_out) {
            stalled = true;
            break;
        }
        if (!sent.sent) break;
    }
    // Later sends fail from here on, and become "connection closed" for their callers.
    queue_shut(core->outgoing);
    // A direct write that stalled closed the queue after the cut.
    if (stalled || core->stalled.load()) {
        // The write time-out cut the connection; the owner hears of it as of a silent link.
        auto client = core->owner.lock();
        if (client && !core->stopping.load()) {
            uint64_t now = now_ms(), last = client->last_pong_ms.load();
            uint64_t silence = std::max<uint64_t>(now > last ? now - last : 0, uint64_t(limit.count()));
            mesh_teardown(client, half_open_reason(silence, core->settings.pong_deadline_ms));
        }
        co_return;
    }
    co_await send_bounded(core->conn, ws::Message::close(), limit);
    if (core->stopping.load()) abort_after(core, core->settings.close_bound);
}

awaitable<void> mesh_reader(std::shared_ptr<LinkCore> core, std::weak_ptr<MeshClient> weak) {
    for (;;) {
        auto m = co_await core->conn->read();
        // Torn down, let go of, or cut by the writer (which tells the owner): end without a word.
        if (core->stopping.load() || core->stalled.load()) break;
        if (!m) {
            log_line(fmt::format("[mesh] ws read error (treated as close): {}", m.error().message));
            break;
        }
        if (m->type == ws::MsgType::end) break;
        if (m->type == ws::MsgType::close) {
            if (m->close_code)
                log_line(fmt::format("[mesh] ws closed by server: code={} reason={}", *m->close_code, m->data));
            else
                log_line("[mesh] ws closed by server: no close frame (abnormal/1006)");
            break;
        }
        if (m->type == ws::MsgType::ping || m->type == ws::MsgType::pong) continue;
        auto client = weak.lock();
        if (!client) break;
        if (m->type == ws::MsgType::text) {
            std::optional<MeshBulkCut> cut;
            if (!core->settings.bulk_data.empty()) cut = mesh_bulk_cut(m->data, core->settings.bulk_data);
            const std::string_view text = cut ? std::string_view(cut->rest) : std::string_view(m->data);
            // An inbound call (the server writes its type first) is read into its record at once,
            // without the frame as a value in between.
            if (text.starts_with(R"({"type":"call",)") && (core->inbound || client->inbound_serve)) {
                if (auto call = call_frame_read(text)) {
                    if (cut) call->bulk = std::move(cut->data);
                    // Served at once on the common road: a task for the hand-over would cost more
                    // than the call's own start.
                    if (!reader_plain_call_served(client, *call))
                        co_await reader_plain_call(std::move(client), core->inbound, std::move(*call));
                    continue;
                }
            }
            auto frame = json_parse_fast(text);
            if (!frame && (core->inbound || client->inbound_serve)) co_await reader_unreadable_text(*client, text);
            if (!frame || !frame->is_object()) continue;
            const auto type_at = frame->find("type");
            const std::string_view type =
                type_at != frame->end() && type_at->is_string() ? std::string_view(type_at->get_ref<const std::string&>())
                                                                : std::string_view();
            if (type == "registered" || type == "unregistered" || type == "service" || type == "published") {
                if (auto rid = json_str(*frame, "rid")) mesh_deliver_reply(*client, *rid, std::move(*frame));
            } else if (type == "reply") {
                reader_plain_reply(*client, std::move(*frame));
            } else if (type == "error") {
                auto id = json_str(*frame, "cid");
                if (!id) id = json_str(*frame, "rid");
                if (id) mesh_deliver_reply(*client, *id, std::move(*frame));
            } else if (type == "call") {
                if (core->inbound || client->inbound_serve) {
                    std::optional<MeshBulkData> bulk;
                    if (cut) bulk = std::move(cut->data);
                    co_await reader_plain_call(std::move(client), core->inbound, std::move(*frame), std::move(bulk));
                }
            } else if (type == "pong") {
                client->last_pong_ms.store(now_ms());
            }
        } else if (m->type == ws::MsgType::binary) {
            co_await reader_binary_frame(std::move(client), core->inbound, std::move(m->data));
        }
    }
    core->reader_finished->store(true);
    // Nothing can answer a frame sent from here on: later sends fail at once and the requests
    // still waiting end now (before the owner hears of the end, so it never sees a send or a
    // request that waits for nothing).
    queue_shut(core->outgoing);
    if (auto client = weak.lock()) fail_waiting(*client);
    core->raise_link_ended();
    core->conn->abort();
}

awaitable<void> mesh_keepalive(std::shared_ptr<LinkCore> core, std::weak_ptr<MeshClient> weak) {
    auto next = std::chrono::steady_clock::now() + core->settings.ping_period;
    for (;;) {
        core->keepalive_timer.expires_at(next);
        auto [ec] = co_await core->keepalive_timer.async_wait(as_tuple);
        if (ec || core->stopping.load()) co_return;
        next += core->settings.ping_period;  // missed ticks are caught up at once
        auto client = weak.lock();
        if (!client) co_return;
        std::optional<HealthSnapshot> health;
        {
            std::lock_guard lk(client->write_health_mu);
            if (auto h = client->write_health) {
                auto elapsed = std::chrono::steady_clock::now() - h->created;
                health = HealthSnapshot{h->consecutive_failures.load(), h->last_failure_ms.load(),
                                        uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
            }
        }
        uint64_t now = now_ms();
        auto verdict = keepalive_check(now, client->last_pong_ms.load(), health, core->settings);
        if (verdict.kind == KeepaliveVerdict::grace) {
            client->last_pong_ms.store(now);
            continue;
        }
        if (verdict.kind == KeepaliveVerdict::teardown) {
            mesh_teardown(client, half_open_reason(verdict.silence_ms, core->settings.pong_deadline_ms));
            co_return;
        }
        // Never waits for room: a queue that stays full is a stalled link, and the pong deadline
        // (or the write time-out) ends it.
        ws::Message ping = ws::Message::text(R"({"type":"ping"})");
        if (!core->try_queue(ping) && !core->outgoing.is_open()) co_return;
    }
}

}  // namespace

void mesh_deliver_reply(MeshClient& client, const std::string& id, Json frame) {
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard lk(client.pending_mu);
        auto it = client.pending.find(id);
        if (it == client.pending.end()) return;
        slot = std::move(it->second);
        client.pending.erase(it);
    }
    slot->try_send(boost::system::error_code{}, std::move(frame));
}

MeshClient::~MeshClient() {
    if (!core) return;
    core->stopping.store(true);
    {
        std::lock_guard lk(pending_mu);
        for (auto& [id, slot] : pending) slot->close();
    }
    auto c = core;
    asio::co_spawn(c->strand, [c]() -> awaitable<void> {
        c->keepalive_timer.cancel();
        ws::Message last = end_of_queue();
        c->queued.fetch_add(1);
        auto [ec] = co_await c->outgoing.async_send(boost::system::error_code{}, std::move(last), as_tuple);
        if (ec) c->queued.fetch_sub(1);
    }, asio::detached);
}

void mesh_teardown(const MeshClientPtr& client, std::string_view reason) {
    std::optional<MeshClient::ReaderSlot> taken;
    {
        std::lock_guard lk(client->reader_mu);
        taken = std::exchange(client->reader_slot, std::nullopt);
    }
    if (!taken) {
        log_line(fmt::format("[mesh] teardown requested again ({}); this link is already down", reason));
        return;
    }
    log_line(fmt::format("[mesh] tearing down the link: {}. The owner reconnects.", reason));
    auto core = client->core;
    core->stopping.store(true);
    fail_waiting(*client);
    core->raise_link_ended();
    asio::co_spawn(core->strand, [core]() -> awaitable<void> {
        core->keepalive_timer.cancel();
        auto deadline = std::chrono::steady_clock::now() + core->settings.close_bound;
        ws::Message bye = ws::Message::close();
        core->queued.fetch_add(1);
        auto queued = co_await within(deadline, [&](auto token) {
            return core->outgoing.async_send(boost::system::error_code{}, std::move(bye), token);
        });
        if (std::get<0>(queued.values)) core->queued.fetch_sub(1);
        // The reader was stopped; a peer that never answers our close must not hold the socket.
        abort_after(core, core->settings.close_bound);
    }, asio::detached);
}

// ---- connect ----

awaitable<Result<MeshClientPtr>> mesh_connect(std::chrono::milliseconds request_timeout, std::string url,
                                              LinkEndedPtr link_ended, std::optional<std::string> token,
                                              InboundQueuePtr inbound, MeshLinkSettings settings) {
    co_return co_await mesh_connect_with(request_timeout, std::move(url), std::move(link_ended), std::move(token),
                                         std::nullopt, std::move(inbound), settings);
}

// Mesh links run on a lane of their own: a call read, answered and written back, or a request
// sent and its reply handed over, is then a run of steps on one thread, with no idle worker woken
// for each hand-off. The last lane, so that it is not the tunnels' first.
asio::io_context& mesh_io() { return lanes_running() ? lane_io(lane_count() - 1) : runtime().io(); }

namespace {

awaitable<Result<MeshClientPtr>> connect_on_strand(Strand strand, std::chrono::milliseconds request_timeout,
                                                   std::string url, LinkEndedPtr link_ended,
                                                   std::optional<std::string> token,
                                                   std::optional<std::string> client_id, InboundQueuePtr inbound,
                                                   MeshLinkSettings settings) {
    auto limit = settings.connect_timeout.value_or(std::chrono::milliseconds(connect_timeout_secs() * 1000));
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Named, not a braced temporary: g++ 12 destroys such temporaries twice inside co_await.
    ws::ConnectOptions opts;
    opts.url = url;
    opts.timeout = limit;
    opts.io = &mesh_io();
    opts.max_message = kMeshMessageReadMax;
    auto conn = co_await ws::connect(std::move(opts));
    if (!conn) co_return fail(conn.error().message);

    // The link's tasks run on the connection's own strand, so that each read and write of the
    // socket is a call rather than a hand-over between two strands.
    Strand link_strand = strand;
    const asio::any_io_executor conn_ex = (*conn)->executor();
    if (const auto* own = conn_ex.target<Strand>()) link_strand = *own;
    auto core = std::make_shared<LinkCore>(link_strand, *conn, settings, std::move(inbound), link_ended);
    asio::co_spawn(core->strand, mesh_writer(core), asio::detached);

    Json hello = Json::object();
    hello["type"] = "connect";
    hello["token"] = token ? Json(*token) : Json(nullptr);
    hello["protocol_versions"] = Json::array({1});
    if (client_id && !client_id->empty()) hello["client_id"] = *client_id;
    ws::Message hello_msg = ws::Message::text(json_compact(hello));
    core->try_queue(hello_msg);

    // The handshake shares the connect bound: a server that upgrades and never says "connected"
    // must not hold the caller for ever.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer guard(strand, deadline);
    guard.async_wait([core, timed_out](boost::system::error_code ec) {
        if (ec) return;
        timed_out->store(true);
        core->conn->abort();
    });
    auto give_up = [&](std::string msg) -> Result<MeshClientPtr> {
        guard.cancel();
        queue_shut(core->outgoing);
        core->conn->abort();
        return fail(std::move(msg));
    };

    Json connected;
    for (;;) {
        auto m = co_await core->conn->read();
        if (timed_out->load())
            co_return give_up(fmt::format("mesh connect timed out after {}: the server never answered \"connected\"",
                                          duration_text(limit)));
        if (!m) co_return give_up(m.error().message);
        if (m->type == ws::MsgType::end || m->type == ws::MsgType::close)
            co_return give_up("socket closed during handshake");
        if (m->type != ws::MsgType::text) continue;
        auto frame = json_parse(m->data);
        if (!frame || !frame->is_object()) continue;
        auto type = json_str(*frame, "type");
        if (type == "connected") {
            connected = std::move(*frame);
            break;
        }
        if (type == "error")
            co_return give_up(fmt::format("connect rejected: {}", json_str(*frame, "message").value_or("connect rejected")));
    }
    guard.cancel();

    auto client = std::make_shared<MeshClient>();
    client->client_id = json_str(connected, "client_id").value_or("");
    client->workspace = json_str(connected, "workspace").value_or("");
    client->request_timeout = request_timeout;
    client->last_pong_ms.store(now_ms());
    client->core = core;
    client->reader_slot = MeshClient::ReaderSlot{core->reader_finished, link_ended};
    std::weak_ptr<MeshClient> weak = client;
    core->owner = weak;
    asio::co_spawn(core->strand, mesh_reader(core, weak), asio::detached);
    asio::co_spawn(core->strand, mesh_keepalive(core, weak), asio::detached);
    co_return client;
}

}  // namespace

awaitable<Result<MeshClientPtr>> mesh_connect_with(std::chrono::milliseconds request_timeout, std::string url,
                                                   LinkEndedPtr link_ended, std::optional<std::string> token,
                                                   std::optional<std::string> client_id, InboundQueuePtr inbound,
                                                   MeshLinkSettings settings) {
    Strand strand = asio::make_strand(mesh_io());
    co_return co_await asio::co_spawn(strand,
                                      connect_on_strand(strand, request_timeout, std::move(url), std::move(link_ended),
                                                        std::move(token), std::move(client_id), std::move(inbound),
                                                        settings),
                                      use_awaitable);
}

// ---- requests ----

awaitable<Result<Json>> mesh_request(MeshClientPtr client, std::string id, Json frame) {
    std::string text = json_compact_fast(frame);
    if (text.size() > kMeshFrameLimit) co_return fail(mesh_frame_too_large(text.size()));
    ws::Message msg = ws::Message::text(std::move(text));
    std::function<void()> nothing = [] {};
    co_return co_await mesh_request_raw(client, std::move(id), std::move(msg), std::move(nothing));
}

namespace {

// On a strand: the request's one deadline bounds both its wait for room in the queue and its wait
// for the answer.
awaitable<Result<Json>> request_here(MeshClientPtr client, std::string id, ws::Message msg,
                                     std::function<void()> on_settled) {
    auto deadline = std::chrono::steady_clock::now() + client->request_timeout;
    // The answer completes straight on this task's strand, not through the I/O context and then
    // a hand-over to the strand.
    auto slot = std::make_shared<ReplySlot>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lk(client->pending_mu);
        client->pending[id] = slot;
    }
    auto forget = [&] {
        std::lock_guard lk(client->pending_mu);
        auto it = client->pending.find(id);
        if (it != client->pending.end() && it->second == slot) client->pending.erase(it);
    };
    auto timeout_text = [&] { return fmt::format("request timeout after {}", duration_text(client->request_timeout)); };
    auto& outgoing = client->core->outgoing;
    client->core->queued.fetch_add(1);
    // Room in the queue is the usual case: the message is taken at once, with no timer armed and
    // cancelled for it (each cancel woke another worker thread). A full or closed queue leaves the
    // message where it is, for the wait below.
    if (!outgoing.try_send(boost::system::error_code{}, std::move(msg))) {
        auto queued = co_await within(deadline, [&](auto token) {
            return outgoing.async_send(boost::system::error_code{}, std::move(msg), token);
        });
        if (std::get<0>(queued.values)) {
            client->core->queued.fetch_sub(1);
            forget();
            on_settled();
            co_return fail(queued.expired ? timeout_text() : "connection closed");
        }
    }
    auto got = co_await within(deadline, [&](auto token) { return slot->async_receive(token); });
    on_settled();
    auto& [ec, answer] = got.values;
    if (!ec) co_return std::move(answer);
    if (!got.expired) co_return fail("connection closed");
    forget();
    co_return fail(timeout_text());
}

}  // namespace

awaitable<Result<Json>> mesh_request_raw(MeshClientPtr client, std::string id, ws::Message msg,
                                         std::function<void()> on_settled) {
    co_return co_await on_a_strand(request_here(std::move(client), std::move(id), std::move(msg), std::move(on_settled)));
}

namespace {

// One of the four requests: a fresh "r" id, the frame {type, rid, then `members`}, and the answer.
// A failed request is an error; an answer of another type gives its detail (its `message`, else
// "unexpected reply") for the operation's own failure text.
struct Asked {
    Json answer;
    std::optional<std::string> mismatch;
};

awaitable<Result<Asked>> ask(MeshClientPtr client, const char* type, Json members, const char* expected) {
    std::string rid = mesh_next_id(*client, "r");
    Json f = Json::object();
    f["type"] = type;
    f["rid"] = rid;
    for (auto& [k, v] : members.items()) f[k] = std::move(v);
    auto answer = co_await mesh_request(client, rid, std::move(f));
    if (!answer) co_return fail(answer.error());
    Asked out{std::move(*answer), std::nullopt};
    if (json_str(out.answer, "type") != expected)
        out.mismatch = json_str(out.answer, "message").value_or("unexpected reply");
    co_return out;
}

Json members(std::initializer_list<std::pair<const char*, Json>> list) {
    Json m = Json::object();
    for (auto& [k, v] : list) m[k] = v;
    return m;
}

}  // namespace

awaitable<Result<Json>> mesh_get_service(MeshClientPtr client, std::string service_id) {
    Json m = members({{"id", service_id}});
    auto r = co_await ask(client, "get_service", std::move(m), "service");
    if (!r) co_return fail(r.error());
    if (r->mismatch) co_return failf("get_service '{}' failed: {}", service_id, *r->mismatch);
    auto it = r->answer.find("descriptor");
    co_return it == r->answer.end() ? Json(nullptr) : *it;
}

awaitable<Result<void>> mesh_register(MeshClientPtr client, Json service) {
    Json m = members({{"service", std::move(service)}});
    auto r = co_await ask(client, "register", std::move(m), "registered");
    if (!r) co_return fail(r.error());
    if (r->mismatch) co_return failf("register failed: {}", *r->mismatch);
    co_return Result<void>{};
}

awaitable<Result<void>> mesh_unregister(MeshClientPtr client, std::string service_id) {
    Json m = members({{"service_id", service_id}});
    auto r = co_await ask(client, "unregister", std::move(m), "unregistered");
    if (!r) co_return fail(r.error());
    if (r->mismatch) co_return failf("unregister '{}' failed: {}", service_id, *r->mismatch);
    co_return Result<void>{};
}

awaitable<Result<void>> mesh_publish_on(MeshClientPtr client, std::string topic, Json data) {
    Json m = members({{"topic", topic}, {"data", std::move(data)}});
    auto r = co_await ask(client, "publish", std::move(m), "published");
    if (!r) co_return fail(r.error());
    if (r->mismatch) co_return failf("publish to '{}' failed: {}", topic, *r->mismatch);
    co_return Result<void>{};
}

// ---- the mesh endpoint and one-shot publishing ----

std::string mesh_ws_url(std::string_view server, std::string_view label) {
    return service_url(http_to_ws_url(server), label) + "/ws";
}

awaitable<Result<CredsAndWs>> creds_and_ws() {
    auto chosen = co_await remote_creds_and_ws(workspace_flag());
    if (!chosen) co_return fail(chosen.error());
    co_return CredsAndWs{std::move(chosen->creds), std::move(chosen->workspace)};
}

awaitable<Result<void>> mesh_publish(std::string topic, Json data) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    std::string url = mesh_ws_url(cw->creds.server, cw->workspace);
    auto ended = std::make_shared<LinkEnded>();
    std::optional<std::string> token = cw->creds.token;
    auto client = co_await mesh_connect(std::chrono::seconds(15), std::move(url), std::move(ended), std::move(token),
                                        nullptr);
    if (!client) co_return fail(client.error());
    // Letting go of the client afterwards closes the link.
    co_return co_await mesh_publish_on(*client, std::move(topic), std::move(data));
}

}  // namespace tarn::mesh
