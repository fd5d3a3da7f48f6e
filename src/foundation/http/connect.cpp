#include "foundation/http/connect.hpp"

#include <limits>

#include <boost/asio/experimental/channel.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include "base/text.hpp"
#include "foundation/http/tls.hpp"

namespace tarn {

namespace http_internal {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// URLs

struct HttpUrl {
    std::string scheme;
    std::string host;       // as written, IPv6 literals with their brackets
    std::string bare_host;  // what is resolved and verified: brackets removed, lower case
    uint16_t port = 0;
    std::string authority;  // host and port as written, without any user information
    std::string target;
};

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

Result<HttpUrl> parse_http_url(std::string_view url) {
    url = trim(url);
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("invalid character in URL");
    size_t colon = url.find(':');
    bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                     ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z')) &&
                     std::all_of(url.begin(), url.begin() + colon, is_scheme_char);
    if (!scheme_ok) return fail("relative URL without a base");
    HttpUrl u;
    u.scheme = to_lower_ascii(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return fail("url missing host");
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 address");
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("invalid IPv6 address");
            port = after.substr(1);
        }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return fail("url missing host");
    if (!port.empty()) {
        unsigned v = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return fail("invalid port number");
            v = v * 10 + unsigned(c - '0');
            if (v > 65535) return fail("invalid port number");
        }
        u.port = uint16_t(v);
    } else {
        u.port = u.scheme == "https" ? 443 : 80;
    }
    u.host = std::string(host);
    u.bare_host = to_lower_ascii(host.starts_with('[') ? host.substr(1, host.size() - 2) : host);
    u.authority = std::string(authority);
    std::string_view path_query = rest.substr(0, rest.find('#'));
    u.target = path_query.starts_with('/') ? std::string(path_query) : "/" + std::string(path_query);
    return u;
}

// ---------------------------------------------------------------------------------------------
// Connecting

// Resolution runs on the resolver's own thread and cannot be interrupted; it reports through a
// channel so that a caller whose deadline passes does not have to wait for it.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string host, uint16_t port) {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
    auto ex = co_await asio::this_coro::executor;
    using Results = tcp::resolver::results_type;
    auto chan = std::make_shared<asio::experimental::channel<void(error_code, Results)>>(ex, 1);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(host, std::to_string(port), [chan, resolver](error_code e, Results r) {
        chan->try_send(e, std::move(r));
    });
    auto [rec, results] = co_await chan->async_receive(kUseAwaitable);
    if (rec) co_return fail(rec.message());
    std::vector<tcp::endpoint> eps;
    for (auto& entry : results) eps.push_back(entry.endpoint());
    co_return eps;
}

asio::awaitable<Result<tcp::socket>> resolve_and_connect(std::string host, uint16_t port) {
    auto eps = co_await resolve(host, port);
    if (!eps) co_return fail(eps.error());
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec, ep] = co_await asio::async_connect(sock, *eps, kUseAwaitable);
    if (ec) co_return fail(Error(ec.message(), ec.value()));
    sock.set_option(tcp::no_delay(true), ec);
    co_return std::move(sock);
}

bool is_dns_name(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    for (const auto& label : split(host, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                return false;
    }
    return true;
}

std::string tls_cause(const error_code& ec, SSL* ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

}  // namespace

asio::awaitable<Result<EndpointConnection>> connect_endpoint_here(std::string url) {
    auto u = parse_http_url(url);
    if (!u) co_return fail(u.error());
    uint64_t connect_secs = connect_timeout_secs();
    auto sock = co_await within(deadline_from_now_secs(connect_secs), resolve_and_connect(u->bare_host, u->port));
    if (!sock)
        co_return failf("cannot reach {}:{} — TCP connect timed out after {}s", u->host, u->port, connect_secs);
    if (!*sock) co_return fail(sock->error());

    std::shared_ptr<EndpointStream> stream;
    if (u->scheme != "https") {
        stream = std::make_shared<EndpointStream>(AnyStream(beast::tcp_stream(std::move(**sock))));
    } else {
        auto tls_failed = [&](const std::string& cause) {
            return failf("TLS to {}:{} failed: {}{}", u->host, u->port, cause, tls_depth_hint(u->host));
        };
        stream = std::make_shared<EndpointStream>(AnyStream(beast::tcp_stream(std::move(**sock)), tls_client_context()));
        auto& tls = stream->s;
        boost::system::error_code addr_ec;
        (void)asio::ip::make_address(u->bare_host, addr_ec);
        if ((addr_ec && !is_dns_name(u->bare_host)) || !tls_expect_host(tls.native_handle(), u->bare_host))
            co_return tls_failed("invalid TLS server name");
        uint64_t handshake_secs = connect_timeout_secs();
        auto handshake = [&]() -> asio::awaitable<error_code> {
            auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kUseAwaitable);
            co_return ec;
        };
        auto ec = co_await within(deadline_from_now_secs(handshake_secs), handshake());
        if (!ec)
            co_return tls_failed(fmt::format("TLS handshake with {} timed out after {}s", u->host, handshake_secs));
        if (*ec) co_return tls_failed(tls_cause(*ec, tls.native_handle()));
    }
    co_return EndpointConnection{std::move(stream), u->authority, u->target};
}

Result<EndpointAddress> endpoint_address(std::string_view url) {
    auto u = parse_http_url(url);
    if (!u) return fail(u.error());
    return EndpointAddress{fmt::format("{}://{}:{}", u->scheme == "https" ? "https" : "http", u->bare_host, u->port),
                           u->authority, u->target};
}

// ---------------------------------------------------------------------------------------------
// Deadlines

Deadline deadline_from_now(std::chrono::milliseconds d) {
    auto now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (d >= room) return std::nullopt;
    return now + d;
}

Deadline deadline_from_now_secs(uint64_t secs) {
    constexpr uint64_t kMaxSecs = uint64_t(std::numeric_limits<int64_t>::max() / 1000);
    if (secs > kMaxSecs) return std::nullopt;
    return deadline_from_now(std::chrono::milliseconds(int64_t(secs) * 1000));
}

}  // namespace http_internal

asio::awaitable<Result<EndpointConnection>> connect_endpoint(std::string url) {
    auto task = [](std::string url) -> asio::awaitable<Result<EndpointConnection>> {
        try {
            co_return co_await http_internal::connect_endpoint_here(std::move(url));
        } catch (const std::exception& e) {
            co_return fail(e.what());
        }
    };
    co_return co_await http_internal::on_own_strand(task(std::move(url)));
}

}  // namespace tarn
