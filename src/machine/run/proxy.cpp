#include "machine/run/proxy.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/jsonfast.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"

namespace tarn::machine {

namespace {

using boost::asio::awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// What a read's answer holds besides its base64 and the frame's opening: the members around the
// data and the frame's closing brace.
constexpr size_t kProxyAnswerRoom = 64;

// Chunks kept for the reader to read into again once the replay window has let them go.
constexpr size_t kProxySpareChunks = 2;

// A far deadline for waits that only a change ends (a steady_timer at time_point::max overflows).
constexpr auto kProxyLongWait = std::chrono::hours(24);

// One proxied connection. Every member below `target` is touched only on `strand`.
struct ProxyStream {
    explicit ProxyStream(Strand s) : strand(s), sock(s) {}

    Strand strand;
    tcp::socket sock;
    std::string id;
    std::string target;

    std::deque<std::string> pending;  // chunks read from the peer that no proxyRead has taken yet
    bool reader_done = false;         // the peer ended, a read failed, or the stream was closed
    bool closed = false;              // closed or expired: no call may use it any more
    bool writing = false;             // a proxyWrite is sending; others wait their turn
    size_t queued_writes = 0;         // writes waiting their turn
    // The chunks taken last, ending at `seq`: at least the last 256 KiB when the stream has had
    // that many (the replay window is their last 256 KiB). Chunks move here from `pending` whole,
    // and replies are encoded straight from them.
    std::deque<std::string> taken;
    size_t taken_bytes = 0;
    uint64_t seq = 0;                 // bytes ever taken from `pending`
    bool eof = false;                 // a read found the reader ended with nothing left
    Bytes inbound;                    // the bytes of the write being sent, reused from write to write
    std::vector<std::string> spare;   // chunks the window dropped, for the reader to fill again
    // Everything waiting for the stream to change: reads, queued writes, the reader with a full
    // queue. Any change wakes them all; each looks again.
    std::vector<asio::steady_timer*> waiters;
    // The idle watchdog's wait, which only the idle time or the close ends: the bytes going by do
    // not wake it.
    asio::steady_timer* watchdog = nullptr;
};
using StreamPtr = std::shared_ptr<ProxyStream>;

struct ProxyEntry {
    StreamPtr stream;
    Clock::time_point last_used;
    // Who opened it: a stream is read, written and closed by its opener alone, never by another
    // caller (or workspace) that learns or guesses its id.
    std::optional<std::string> ws;
    std::optional<std::string> user;
};

bool proxy_opened_by(const ProxyEntry& e, const mesh::MeshIncomingCall& call) {
    return e.ws == call.ws && e.user == call.user;
}

struct ProxyRegistry {
    std::mutex mu;
    std::map<std::string, ProxyEntry> streams;
    uint64_t counter = 0;
};

ProxyRegistry& proxy_registry() {
    static ProxyRegistry* r = new ProxyRegistry;  // never destroyed: reader tasks may outlive static teardown
    return *r;
}

std::string proxy_no_such(std::string_view id) { return fmt::format("no such proxy '{}' (closed or timed out)", id); }

const Json& proxy_options(const mesh::MeshIncomingCall& call) {
    static const Json kNone = Json::object();
    if (call.args.is_array() && !call.args.empty() && call.args[0].is_object()) return call.args[0];
    return kNone;
}

void proxy_wake(ProxyStream& s) {
    auto waiting = std::move(s.waiters);
    s.waiters.clear();
    for (asio::steady_timer* t : waiting) t->cancel();
}

// Waits on the strand until something changes on the stream or `deadline` passes.
awaitable<void> proxy_wait_for_change(ProxyStream& s, Clock::time_point deadline) {
    asio::steady_timer t(s.strand, deadline);
    s.waiters.push_back(&t);
    co_await t.async_wait(as_tuple);
    std::erase(s.waiters, &t);
}

awaitable<void> proxy_close_on_strand(StreamPtr s) {
    s->closed = true;
    error_code ignored;
    s->sock.shutdown(tcp::socket::shutdown_send, ignored);
    s->sock.close(ignored);
    proxy_wake(*s);
    if (s->watchdog) s->watchdog->cancel();
    co_return;
}

// Drains the connection into `pending`, stopping while the queue is full so an unread stream
// holds at most 8 chunks here and the peer feels the back-pressure.
awaitable<void> proxy_reader(StreamPtr s) {
    for (;;) {
        while (!s->closed && s->pending.size() >= kProxyQueueChunks)
            co_await proxy_wait_for_change(*s, Clock::now() + kProxyLongWait);
        if (s->closed) break;
        // Each read lands in the chunk that is queued, kept for replay and encoded from.
        std::string chunk;
        if (!s->spare.empty()) {
            chunk = std::move(s->spare.back());
            s->spare.pop_back();
        }
        chunk.resize_and_overwrite(kProxyReadChunk, [](char*, size_t n) { return n; });
        auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(chunk), as_tuple);
        if (n > 0) {
            chunk.resize(n);
            s->pending.push_back(std::move(chunk));
            proxy_wake(*s);
        }
        if (ec) break;
    }
    s->reader_done = true;
    proxy_wake(*s);
}

std::optional<Clock::time_point> proxy_last_used_of(const std::string& id, const StreamPtr& s) {
    ProxyRegistry& r = proxy_registry();
    std::lock_guard lock(r.mu);
    auto it = r.streams.find(id);
    if (it == r.streams.end() || it->second.stream != s) return std::nullopt;
    return it->second.last_used;
}

bool proxy_remove_if_same(const std::string& id, const StreamPtr& s) {
    ProxyRegistry& r = proxy_registry();
    std::lock_guard lock(r.mu);
    auto it = r.streams.find(id);
    if (it == r.streams.end() || it->second.stream != s) return false;
    r.streams.erase(it);
    return true;
}

// Expires the stream once it has gone unused for the idle time, so an abandoned stream does not
// hold its socket until some later open happens to sweep.
awaitable<void> proxy_watchdog(StreamPtr s) {
    asio::steady_timer timer(s->strand);
    s->watchdog = &timer;
    struct Unset {
        ProxyStream& s;
        ~Unset() { s.watchdog = nullptr; }
    } unset{*s};
    while (!s->closed) {
        auto last = proxy_last_used_of(s->id, s);
        if (!last) break;
        if (Clock::now() - *last > kProxyIdleExpiry) {
            proxy_remove_if_same(s->id, s);
            co_await proxy_close_on_strand(s);
            break;
        }
        timer.expires_at(*last + kProxyIdleExpiry + std::chrono::seconds(1));
        co_await timer.async_wait(as_tuple);
    }
}

awaitable<Result<void>> proxy_connect(StreamPtr s, std::string host, uint16_t port) {
    const auto deadline = Clock::now() + kProxyConnectDeadline;
    auto late = [&s] { return fail(fmt::format("proxyOpen: {} did not answer within 10s", s->target)); };
    auto unreachable = [&s](std::string_view why) {
        return fail(fmt::format("proxyOpen: cannot reach {}: {}", s->target, why));
    };
    std::vector<tcp::endpoint> eps;
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
        eps.emplace_back(addr, port);
    } else {
        // Resolution cannot be interrupted: it reports through a channel the deadline can abandon.
        using Results = tcp::resolver::results_type;
        auto chan = std::make_shared<asio::experimental::channel<void(error_code, Results)>>(s->strand, 1);
        auto resolver = std::make_shared<tcp::resolver>(s->strand);
        resolver->async_resolve(host, std::to_string(port), [chan, resolver](error_code e, Results r) {
            chan->try_send(e, std::move(r));
        });
        auto got = co_await within(deadline, [&chan](auto token) { return chan->async_receive(token); });
        if (got.expired) co_return late();
        auto& [rec, results] = got.values;
        if (rec) co_return unreachable(rec.message());
        for (const auto& entry : results) eps.push_back(entry.endpoint());
    }
    if (eps.empty()) co_return unreachable("could not resolve to any address");
    std::string last;
    for (const tcp::endpoint& ep : eps) {
        auto got = co_await within(deadline, [&s, &ep](auto token) { return s->sock.async_connect(ep, token); });
        if (got.expired) {
            s->sock.close(ec);
            co_return late();
        }
        auto [cec] = got.values;
        if (!cec) {
            s->sock.set_option(tcp::no_delay(true), ec);  // best effort
            // A write tries the socket at once and waits only for room it does not have.
            s->sock.non_blocking(true, ec);
            if (ec) co_return unreachable(ec.message());
            co_return Result<void>{};
        }
        last = cec.message();
        s->sock.close(ec);
    }
    co_return unreachable(last);
}

Result<StreamPtr> proxy_touch(const Json& opts, const mesh::MeshIncomingCall& call) {
    const std::string id = json_str(opts, "proxy").value_or("");
    ProxyRegistry& r = proxy_registry();
    std::lock_guard lock(r.mu);
    auto it = r.streams.find(id);
    if (it == r.streams.end() || !proxy_opened_by(it->second, call)) return fail(proxy_no_such(id));
    it->second.last_used = Clock::now();
    return it->second.stream;
}

// The answer carrying the taken bytes from stream position `from` to `seq`, encoded straight from
// the chunks that hold them into its text: appended to `frame`, the reply frame's opening, when the
// caller takes the result written there, else read back as a value.
MachineReply proxy_read_reply(const ProxyStream& s, uint64_t from, std::string* frame) {
    std::vector<std::span<const uint8_t>> pieces;
    size_t total = 0;
    uint64_t at = s.seq - s.taken_bytes;
    for (const std::string& chunk : s.taken) {
        const uint64_t end = at + chunk.size();
        if (end > from) {
            const size_t skip = from > at ? size_t(from - at) : 0;
            pieces.emplace_back(reinterpret_cast<const uint8_t*>(chunk.data()) + skip, chunk.size() - skip);
            total += chunk.size() - skip;
        }
        at = end;
    }
    std::string value;
    std::string& text = frame ? *frame : value;
    text.reserve(text.size() + kProxyAnswerRoom + (total + 2) / 3 * 4);
    fmt::format_to(std::back_inserter(text), R"({{"seq":{},"data":")", s.seq);
    base64_encode_append(text, pieces);
    text += R"(","eof":false})";
    if (!frame) return json_parse_fast(text).value_or(Json(nullptr));
    return Json(nullptr);
}

Json proxy_empty_reply(uint64_t seq, bool eof) {
    Json out = Json::object();
    out["seq"] = seq;
    out["data"] = "";
    out["eof"] = eof;
    return out;
}

awaitable<MachineReply> proxy_read_on_strand(StreamPtr s, uint64_t since, uint64_t wait_ms, std::string* frame) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (since > s->seq)
            co_return plain_failure(fmt::format("proxy cursor {} is ahead of the stream ({} delivered)", since, s->seq));
        const uint64_t start = s->seq - std::min<uint64_t>(s->taken_bytes, kProxyReplayWindow);
        if (since < s->seq) {
            if (since < start) co_return plain_failure("proxy stream fell behind its replay window — reopen the connection");
            co_return proxy_read_reply(*s, since, frame);
        }
        if (s->eof) co_return proxy_empty_reply(s->seq, true);
        if (!s->pending.empty()) {
            // Never more than the window holds: a reply lost on its way must stay replayable whole.
            const uint64_t from = s->seq;
            size_t held = 0;
            while (!s->pending.empty() && held + s->pending.front().size() <= kProxyReplayWindow) {
                held += s->pending.front().size();
                s->taken_bytes += s->pending.front().size();
                s->taken.push_back(std::move(s->pending.front()));
                s->pending.pop_front();
            }
            s->seq += held;
            while (s->taken_bytes - s->taken.front().size() >= kProxyReplayWindow) {
                s->taken_bytes -= s->taken.front().size();
                if (s->spare.size() < kProxySpareChunks) s->spare.push_back(std::move(s->taken.front()));
                s->taken.pop_front();
            }
            proxy_wake(*s);  // the reader may have room again
            co_return proxy_read_reply(*s, from, frame);
        }
        if (s->closed) co_return plain_failure(proxy_no_such(s->id));
        if (s->reader_done) {
            s->eof = true;
            co_return proxy_empty_reply(since, true);
        }
        if (Clock::now() >= deadline) co_return proxy_empty_reply(since, false);
        co_await proxy_wait_for_change(*s, deadline);
    }
}

// `data` is the call's base64 text, alive until the call is answered; it is decoded into the
// stream's own buffer once this write has its turn.
awaitable<MachineReply> proxy_write_on_strand(StreamPtr s, std::string_view data, bool eof) {
    // Each waiting write holds its bytes: a caller that does not wait for its writes is refused
    // instead of filling the daemon's memory behind a slow peer.
    if (s->writing && s->queued_writes >= kProxyQueuedWrites)
        co_return plain_failure("proxyWrite: too many writes in flight on this proxy");
    ++s->queued_writes;
    while (s->writing && !s->closed) co_await proxy_wait_for_change(*s, Clock::now() + kProxyLongWait);
    --s->queued_writes;
    if (s->closed) co_return plain_failure(proxy_no_such(s->id));
    Bytes& bytes = s->inbound;
    if (!base64_decode_into(data, bytes)) co_return plain_failure("proxyWrite: data is not base64");
    s->writing = true;
    std::string failure;
    if (!bytes.empty()) {
        // What the socket takes now goes at once; only the rest waits for room.
        error_code ec;
        size_t done = s->sock.write_some(asio::buffer(bytes), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (ec) {
            failure = ec.message();
        } else if (done < bytes.size()) {
            const auto deadline = Clock::now() + kProxyWriteDeadline;
            auto rest = asio::buffer(bytes) + done;
            auto got = co_await within(deadline, [&s, rest](auto token) { return asio::async_write(s->sock, rest, token); });
            auto [wec, n] = got.values;
            done += n;
            if (got.expired)
                failure = fmt::format("the peer took no bytes for {}s", kProxyWriteDeadline.count());
            else if (wec)
                failure = wec.message();
            else if (done < bytes.size())
                failure = "write zero";
        }
    }
    if (failure.empty() && eof) {
        error_code ignored;  // "not connected" means the direction is shut already
        s->sock.shutdown(tcp::socket::shutdown_send, ignored);
    }
    s->writing = false;
    proxy_wake(*s);
    if (!failure.empty()) {
        // Part of the bytes may have gone: a later write would follow them into a broken stream.
        proxy_remove_if_same(s->id, s);
        co_await proxy_close_on_strand(s);
        co_return plain_failure(fmt::format("proxyWrite: {} closed: {}", s->target, failure));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["bytes"] = bytes.size();
    co_return out;
}

// The call's `data` as text without copying it (from the frame itself when the reader left it
// there); empty when absent or not a string.
std::string_view proxy_data_arg(const mesh::MeshIncomingCall& call, const Json& opts) {
    if (call.bulk) return call.bulk->text();
    auto it = opts.find("data");
    if (it == opts.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

}  // namespace

size_t proxy_open_count() {
    ProxyRegistry& r = proxy_registry();
    std::lock_guard lock(r.mu);
    return r.streams.size();
}

size_t proxy_sweep_idle(std::chrono::steady_clock::duration idle) {
    std::vector<StreamPtr> dropped;
    {
        ProxyRegistry& r = proxy_registry();
        std::lock_guard lock(r.mu);
        const auto now = Clock::now();
        for (auto it = r.streams.begin(); it != r.streams.end();) {
            if (now - it->second.last_used > idle) {
                dropped.push_back(it->second.stream);
                it = r.streams.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const StreamPtr& s : dropped) asio::co_spawn(s->strand, proxy_close_on_strand(s), asio::detached);
    return dropped.size();
}

namespace {

// The stream lives on the strand of the link that opens it: that link's calls then run the stream's
// work in place, reading, answering and writing on one strand with no hand-off per call. Calls that
// come another way (another link, a test) hop to it and back.
Strand proxy_home(const asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<Strand>()) return *strand;
    return asio::make_strand(runtime().io());
}

template <class T>
awaitable<T> proxy_on_strand(const StreamPtr& s, awaitable<T> task) {
    if (s->strand.running_in_this_thread()) co_return co_await std::move(task);
    co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

}  // namespace

awaitable<MachineReply> proxy_open_method(const mesh::MeshIncomingCall& call, const MachineCallContext&) {
    proxy_sweep_idle(kProxyIdleExpiry);
    const Json& opts = proxy_options(call);
    std::string host = json_str(opts, "host").value_or("");
    if (host.empty()) host = "127.0.0.1";
    const auto port = json_u64(opts, "port");
    if (!port || *port < 1 || *port > 65535) co_return plain_failure("proxyOpen requires {port}");
    const std::string limit_text =
        fmt::format("too many open proxies on this host (limit {})", kProxyStreamLimit);
    if (proxy_open_count() >= kProxyStreamLimit) co_return plain_failure(limit_text);

    auto s = std::make_shared<ProxyStream>(proxy_home(co_await asio::this_coro::executor));
    s->target = fmt::format("{}:{}", host, *port);
    auto connected = co_await proxy_on_strand(s, proxy_connect(s, host, uint16_t(*port)));
    if (!connected) co_return plain_failure(connected.error().message);

    {
        ProxyRegistry& r = proxy_registry();
        std::lock_guard lock(r.mu);
        // Opens that passed the check together cannot all take a place: the limit holds here.
        if (r.streams.size() >= kProxyStreamLimit) {
            asio::co_spawn(s->strand, proxy_close_on_strand(s), asio::detached);
            co_return plain_failure(limit_text);
        }
        s->id = fmt::format("px{:x}", r.counter++);
        r.streams[s->id] = ProxyEntry{s, Clock::now(), call.ws, call.user};
    }
    asio::co_spawn(s->strand, proxy_reader(s), asio::detached);
    asio::co_spawn(s->strand, proxy_watchdog(s), asio::detached);
    Json out = Json::object();
    out["proxy"] = s->id;
    out["target"] = s->target;
    co_return out;
}

awaitable<MachineReply> proxy_read_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const Json& opts = proxy_options(call);
    auto s = proxy_touch(opts, call);
    if (!s) co_return plain_failure(s.error().message);
    const uint64_t since = json_u64(opts, "since").value_or(0);
    const uint64_t wait_ms = std::min<uint64_t>(json_u64(opts, "waitMs").value_or(5000), 20000);
    co_return co_await proxy_on_strand(*s, proxy_read_on_strand(*s, since, wait_ms, ctx.written_frame));
}

awaitable<MachineReply> proxy_write_method(const mesh::MeshIncomingCall& call, const MachineCallContext&) {
    const Json& opts = proxy_options(call);
    auto s = proxy_touch(opts, call);
    if (!s) co_return plain_failure(s.error().message);
    const bool eof = json_bool(opts, "eof").value_or(false);
    co_return co_await proxy_on_strand(*s, proxy_write_on_strand(*s, proxy_data_arg(call, opts), eof));
}

awaitable<MachineReply> proxy_close_method(const mesh::MeshIncomingCall& call, const MachineCallContext&) {
    const std::string id = json_str(proxy_options(call), "proxy").value_or("");
    StreamPtr s;
    {
        ProxyRegistry& r = proxy_registry();
        std::lock_guard lock(r.mu);
        if (auto it = r.streams.find(id); it != r.streams.end() && proxy_opened_by(it->second, call)) {
            s = std::move(it->second.stream);
            r.streams.erase(it);
        }
    }
    if (s) co_await proxy_on_strand(s, proxy_close_on_strand(s));
    Json out = Json::object();
    out["ok"] = true;
    co_return out;
}

}  // namespace tarn::machine
