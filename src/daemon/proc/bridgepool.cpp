#include "daemon/proc/bridgepool.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace tarn::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kIdlePerPort = 8;
constexpr auto kIdleKept = std::chrono::seconds(4);

struct BridgeConnection {
    explicit BridgeConnection(const asio::any_io_executor& ex) : stream(ex) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point idle_since;
};
using ConnectionPtr = std::unique_ptr<BridgeConnection>;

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
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = idle.size(); i-- > 0;) {
        if (now - idle[i]->idle_since >= kIdleKept) {
            expired.push_back(std::move(idle[i]));
            idle.erase(idle.begin() + ptrdiff_t(i));
        } else if (idle[i]->stream.get_executor() == ex) {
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
    c->idle_since = std::chrono::steady_clock::now();
    ConnectionPtr dropped;  // closed after the lock is let go
    std::lock_guard lk(g_pool_mu);
    auto& idle = g_pool[port];
    if (idle.size() >= kIdlePerPort) {
        dropped = std::move(idle.front());
        idle.erase(idle.begin());
    }
    idle.push_back(std::move(c));
}

struct Exchange {
    boost::system::error_code ec;
    bool answered_nothing = false;  // the connection ended before the answer's first byte
    http::response<http::string_body> res;
};

asio::awaitable<Exchange> exchange_on(BridgeConnection& c, const http::request<http::string_body>& req,
                                      std::chrono::steady_clock::time_point deadline) {
    Exchange out;
    c.stream.expires_at(deadline);
    auto [wec, wn] = co_await http::async_write(c.stream, req, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) {
        out.ec = wec;
        out.answered_nothing = true;
        co_return out;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [rec, rn] = co_await http::async_read(c.stream, c.buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) {
        out.ec = rec;
        out.answered_nothing = !parser.got_some();
        co_return out;
    }
    out.res = parser.release();
    co_return out;
}

}  // namespace

asio::awaitable<Result<BridgeAnswer>> bridge_post(uint16_t port, std::string target, std::string body,
                                                 std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    const std::string host = fmt::format("127.0.0.1:{}", port);
    auto timed_out = [&] {
        return fail(fmt::format("no reply within {}s (client deadline) for POST http://{}{} — the request may have "
                                "been delivered and acted on; only the answer is missing",
                                std::chrono::duration_cast<std::chrono::seconds>(deadline).count(), host, target));
    };
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();

    auto ex = co_await asio::this_coro::executor;
    // A pooled connection first; when the program had closed it, one fresh connection more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ConnectionPtr c = attempt == 0 ? take_idle(port, ex) : nullptr;
        const bool reused = c != nullptr;
        if (!c) {
            c = std::make_unique<BridgeConnection>(ex);
            c->stream.expires_at(until);
            const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
            auto [cec] = co_await c->stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
            if (cec == beast::error::timeout) co_return timed_out();
            if (cec) co_return fail(cec.message());
            boost::system::error_code ignored;
            c->stream.socket().set_option(tcp::no_delay(true), ignored);
        }
        Exchange x = co_await exchange_on(*c, req, until);
        if (x.ec == beast::error::timeout) co_return timed_out();
        if (x.ec) {
            if (reused && x.answered_nothing) continue;
            co_return fail(x.ec.message());
        }
        BridgeAnswer answer{x.res.result_int(), std::move(x.res.body())};
        if (x.res.keep_alive()) {
            c->stream.expires_never();
            give_back(port, std::move(c));
        }
        co_return answer;
    }
    co_return fail("the local service closed the connection");
}

}  // namespace tarn::daemon
