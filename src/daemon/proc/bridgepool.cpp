#include "daemon/proc/bridgepool.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

namespace tarn::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kIdlePerPort = 8;
constexpr auto kIdleKept = std::chrono::seconds(4);

// One kept-alive connection and the watchdog that bounds its exchanges. The watchdog is not set and
// cancelled around every read and write: an exchange only records its deadline, and the one wait
// that is pending checks it when it ends (closing the socket once the deadline has passed, waiting
// on to the deadline when it has not). A busy connection so touches its timer about once a
// deadline's length, not once an operation.
struct BridgeConnection {
    explicit BridgeConnection(const asio::any_io_executor& ex) : socket(ex), watchdog(ex) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::string head;  // the request's head, kept for its capacity
    asio::steady_timer watchdog;
    Clock::time_point deadline = Clock::time_point::max();  // the running exchange's; max while none runs
    bool watching = false;                                   // a wait on the watchdog is pending
    bool timed_out = false;                                  // the watchdog closed the socket
    Clock::time_point idle_since;
};
using ConnectionPtr = std::shared_ptr<BridgeConnection>;

void watch_until(const ConnectionPtr& c, Clock::time_point until);

void start_watch(const ConnectionPtr& c, Clock::time_point at) {
    c->watching = true;
    c->watchdog.expires_at(at);
    c->watchdog.async_wait([weak = std::weak_ptr<BridgeConnection>(c)](boost::system::error_code ec) {
        // Cancelled: the connection is going, or a nearer deadline armed a new wait.
        if (ec) return;
        auto c = weak.lock();
        if (!c) return;
        c->watching = false;
        if (c->deadline == Clock::time_point::max()) return;  // idle: the next exchange arms it again
        if (Clock::now() >= c->deadline) {
            c->timed_out = true;
            boost::system::error_code ignored;
            c->socket.close(ignored);
            return;
        }
        start_watch(c, c->deadline);
    });
}

// Bounds the exchange about to run on `c` by `until`. Runs on the connection's executor, as its
// watchdog's handler does.
void watch_until(const ConnectionPtr& c, Clock::time_point until) {
    c->deadline = until;
    if (!c->watching || c->watchdog.expiry() > until) start_watch(c, until);
}

std::mutex g_pool_mu;
// Never destroyed: its sockets belong to the runtime's I/O contexts, which are gone by the time
// static objects are destroyed at exit.
auto& g_pool = *new std::map<uint16_t, std::vector<ConnectionPtr>>();

// The most recently idle connection of the port that has not sat idle too long and was made on
// `ex`: a socket then completes on the thread of the caller that uses it, and two executors never
// drive one socket. Connections that sat idle too long are let go on the way.
ConnectionPtr take_idle(uint16_t port, const asio::any_io_executor& ex) {
    std::vector<ConnectionPtr> expired;  // closed after the lock is let go
    std::lock_guard lk(g_pool_mu);
    auto it = g_pool.find(port);
    if (it == g_pool.end()) return nullptr;
    auto& idle = it->second;
    const auto now = Clock::now();
    for (size_t i = idle.size(); i-- > 0;) {
        if (now - idle[i]->idle_since >= kIdleKept) {
            expired.push_back(std::move(idle[i]));
            idle.erase(idle.begin() + ptrdiff_t(i));
        } else if (idle[i]->socket.get_executor() == ex) {
            ConnectionPtr c = std::move(idle[i]);
            idle.erase(idle.begin() + ptrdiff_t(i));
            return c;
        }
    }
    return nullptr;
}

// A full pool lets its longest idle connection go: after a link reconnects on a new strand, the
// old strand's idle connections must not keep the new one's out until they age.
void give_back(uint16_t port, ConnectionPtr c) {
    c->deadline = Clock::time_point::max();
    c->idle_since = Clock::now();
    ConnectionPtr dropped;  // closed after the lock is let go
    std::lock_guard lk(g_pool_mu);
    auto& idle = g_pool[port];
    if (idle.size() >= kIdlePerPort) {
        dropped = std::move(idle.front());
        idle.erase(idle.begin());
    }
    idle.push_back(std::move(c));
}

// Reads an answer's status and body alone: the bridge uses nothing else of its head, so no header
// field is stored (each would cost its allocations on every call). Length, chunks and keep-alive
// are the library parser's own reading of the head.
class AnswerParser final : public http::basic_parser<false> {
public:
    unsigned status = 0;
    std::string body;

private:
    // What a stated length may reserve at once; a longer body grows as it arrives, so a program
    // that claims more than it sends costs no more than it sends.
    static constexpr std::uint64_t kReserveAtMost = 1 << 20;

    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status = unsigned(code); }
    void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        if (length) body.reserve(size_t(std::min(*length, kReserveAtMost)));
    }
    std::size_t on_body_impl(beast::string_view part, beast::error_code&) override {
        body.append(part.data(), part.size());
        return part.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view part, beast::error_code& ec) override {
        return on_body_impl(part, ec);
    }
    void on_finish_impl(beast::error_code&) override {}
};

struct Exchange {
    boost::system::error_code ec;
    bool answered_nothing = false;  // the connection ended before the answer's first byte
    bool keep_alive = false;
    unsigned status = 0;
    std::string body;
};

// The request goes out in one write, its head and body gathered from where they lie.
asio::awaitable<Exchange> exchange_on(BridgeConnection& c, std::string_view body) {
    Exchange out;
    const std::array<asio::const_buffer, 2> request{asio::buffer(c.head), asio::buffer(body)};
    // A request the socket takes whole goes out here and now: no wait for the reactor, and no
    // hand-over to resume this task once the write is done. The rest, if any, is awaited.
    boost::system::error_code wec;
    const size_t total = c.head.size() + body.size();
    size_t sent = c.socket.non_blocking() ? c.socket.write_some(request, wec) : 0;
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
        wec.clear();
        sent = 0;
    }
    if (!wec && sent < total) {
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(request);
        rest.consume(sent);
        std::tie(wec, std::ignore) = co_await asio::async_write(c.socket, rest, asio::as_tuple(asio::use_awaitable));
    }
    if (wec) {
        out.ec = wec;
        out.answered_nothing = true;
        co_return out;
    }
    AnswerParser parser;
    parser.body_limit(boost::none);
    auto [rec, rn] = co_await http::async_read(c.socket, c.buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) {
        out.ec = rec;
        out.answered_nothing = !parser.got_some();
        co_return out;
    }
    out.keep_alive = parser.keep_alive();
    out.status = parser.status;
    out.body = std::move(parser.body);
    co_return out;
}

}  // namespace

void bridge_request_head(std::string& out, uint16_t port, std::string_view target, size_t body_size) {
    out.clear();
    fmt::format_to(std::back_inserter(out),
                   "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                   "Content-Length: {}\r\n\r\n",
                   target, port, body_size);
}

asio::awaitable<Result<BridgeAnswer>> bridge_post(uint16_t port, std::string target, std::string body,
                                                 std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    auto timed_out = [&] {
        return fail(fmt::format("no reply within {}s (client deadline) for POST http://127.0.0.1:{}{} — the request "
                                "may have been delivered and acted on; only the answer is missing",
                                std::chrono::duration_cast<std::chrono::seconds>(deadline).count(), port, target));
    };

    auto ex = co_await asio::this_coro::executor;
    // A pooled connection first; when the program had closed it, one fresh connection more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ConnectionPtr c = attempt == 0 ? take_idle(port, ex) : nullptr;
        const bool reused = c != nullptr;
        if (!c) {
            c = std::make_shared<BridgeConnection>(ex);
            watch_until(c, until);
            const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
            auto [cec] = co_await c->socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
            if (c->timed_out) co_return timed_out();
            if (cec) co_return fail(cec.message());
            boost::system::error_code ignored;
            c->socket.set_option(tcp::no_delay(true), ignored);
            // Writes tried at once must answer "would block" rather than wait (exchange_on).
            c->socket.non_blocking(true, ignored);
        } else {
            watch_until(c, until);
        }
        bridge_request_head(c->head, port, target, body.size());
        Exchange x = co_await exchange_on(*c, body);
        if (c->timed_out) co_return timed_out();
        if (x.ec) {
            if (reused && x.answered_nothing) continue;
            co_return fail(x.ec.message());
        }
        BridgeAnswer answer{x.status, std::move(x.body)};
        if (x.keep_alive) give_back(port, std::move(c));
        co_return answer;
    }
    co_return fail("the local service closed the connection");
}

}  // namespace tarn::daemon
