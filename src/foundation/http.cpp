#include "foundation/http.hpp"

#include <cstdio>
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include "base/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/credhealth.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/tls.hpp"

namespace tarn {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct EndpointStream {
    std::variant<tcp::socket, ssl::stream<tcp::socket>> s;

    template <class... A>
    explicit EndpointStream(A&&... a) : s(std::forward<A>(a)...) {}
};

namespace {

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
// Responses may carry large headers (cookies, long links); the library's 8 KiB default is too small.
constexpr uint32_t kHeaderLimit = 1024 * 1024;
// An event stream's events are progress notes and a final result; text this long without the
// blank line that ends an event is a stream gone wrong, not an event.
constexpr size_t kEventMaxBytes = size_t(16) << 20;

// ---------------------------------------------------------------------------------------------
// URLs

struct ParsedUrl {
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

Result<ParsedUrl> parse_url(std::string_view url) {
    url = trim(url);
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("invalid character in URL");
    size_t colon = url.find(':');
    bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                     ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z')) &&
                     std::all_of(url.begin(), url.begin() + colon, is_scheme_char);
    if (!scheme_ok) return fail("relative URL without a base");
    ParsedUrl u;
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

// Runs `op` until `deadline`; nothing when the deadline passes first (`op` is then cancelled,
// which closes whatever it was waiting on). Must run on a strand: both branches share it.
template <class T>
asio::awaitable<std::optional<T>> within(Deadline deadline, asio::awaitable<T> op) {
    if (!deadline) co_return co_await std::move(op);
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// Runs a coroutine on a fresh strand of the shared runtime: every request owns its sockets there.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
    co_return co_await asio::co_spawn(asio::make_strand(runtime().io()), std::move(task), asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// Request validation: nothing the library would send malformed (a line break in a header value
// would split the request) leaves this process.

bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool is_header_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

using Request = http::request<http::string_body>;

Result<Request> build_request(const std::string& method, const std::string& target, const HttpHeaders& headers,
                              std::string body) {
    if (!is_token(method)) return fail("invalid HTTP method");
    Request req;
    req.version(11);
    req.method_string(method);
    req.target(target);
    for (auto& [name, value] : headers) {
        if (!is_token(name)) return fail("invalid HTTP header name");
        if (!is_header_value(value)) return fail("failed to parse header value");
        req.insert(name, value);
    }
    req.body() = std::move(body);
    try {
        req.prepare_payload();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return req;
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

asio::awaitable<Result<EndpointConnection>> connect_endpoint_here(std::string url) {
    auto u = parse_url(url);
    if (!u) co_return fail(u.error());
    uint64_t connect_secs = connect_timeout_secs();
    auto sock = co_await within(deadline_from_now_secs(connect_secs), resolve_and_connect(u->bare_host, u->port));
    if (!sock)
        co_return failf("cannot reach {}:{} — TCP connect timed out after {}s", u->host, u->port, connect_secs);
    if (!*sock) co_return fail(sock->error());

    std::shared_ptr<EndpointStream> stream;
    if (u->scheme != "https") {
        stream = std::make_shared<EndpointStream>(std::in_place_type<tcp::socket>, std::move(**sock));
    } else {
        auto tls_failed = [&](const std::string& cause) {
            return failf("TLS to {}:{} failed: {}{}", u->host, u->port, cause, tls_depth_hint(u->host));
        };
        stream = std::make_shared<EndpointStream>(std::in_place_type<ssl::stream<tcp::socket>>, std::move(**sock),
                                                  tls_client_context());
        auto& tls = std::get<ssl::stream<tcp::socket>>(stream->s);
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

// ---------------------------------------------------------------------------------------------
// Exchanges

HttpHeaders collect_headers(const http::fields& fields) {
    HttpHeaders out;
    for (const auto& f : fields) {
        std::string_view v = f.value();
        bool visible = std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
        out.emplace_back(to_lower_ascii(f.name_string()), visible ? std::string(v) : std::string());
    }
    return out;
}

template <class Parser>
void lift_limits(Parser& p) {
    p.body_limit(boost::none);
    p.header_limit(kHeaderLimit);
}

// A TLS peer that closes without a close_notify still ends a body framed by the end of stream.
template <class Parser>
bool ends_at_truncation(const error_code& ec, Parser& p) {
    if (ec != ssl::error::stream_truncated) return false;
    error_code eof_ec;
    p.put_eof(eof_ec);
    return !eof_ec && p.is_done();
}

// Sends the request and reads the answer's head into `parser`.
template <class Stream, class Parser>
asio::awaitable<Result<void>> send_and_read_head(Stream& s, Request& req, beast::flat_buffer& buf, Parser& parser) {
    auto [wec, wn] = co_await http::async_write(s, req, kUseAwaitable);
    if (wec) co_return fail(wec.message());
    lift_limits(parser);
    auto [hec, hn] = co_await http::async_read_header(s, buf, parser, kUseAwaitable);
    if (hec) co_return fail(hec.message());
    co_return Result<void>{};
}

template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange_on(Stream& s, Request req) {
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // The answer to a HEAD carries the length of a body it never sends.
    if (req.method() == http::verb::head) parser.skip(true);
    if (auto head = co_await send_and_read_head(s, req, buf, parser); !head) co_return fail(head.error());
    HttpResponse resp;
    resp.status = uint16_t(parser.get().result_int());
    resp.headers = collect_headers(parser.get().base());
    auto [bec, bn] = co_await http::async_read(s, buf, parser, kUseAwaitable);
    if (bec && !ends_at_truncation(bec, parser)) co_return fail(bec.message());
    resp.body = std::move(parser.get().body());
    co_return resp;
}

struct Prepared {
    EndpointConnection conn;
    Request req;
};

// Checks the request (so that nothing malformed is sent), connects, and builds it for the
// endpoint. `headers` begins with "host", whose value is the URL's authority.
asio::awaitable<Result<Prepared>> connect_and_build(std::string method, std::string url,
                                                    HttpHeaders headers, std::string body) {
    if (auto checked = build_request(method, "/", headers, ""); !checked) co_return fail(checked.error());
    auto conn = co_await connect_endpoint_here(url);
    if (!conn) co_return fail(conn.error());
    headers[0].second = conn->host_header;
    auto req = build_request(method, conn->request_target, headers, std::move(body));
    if (!req) co_return fail(req.error());
    co_return Prepared{std::move(*conn), std::move(*req)};
}

asio::awaitable<Result<HttpResponse>> send_request_here(std::string method, std::string url, HttpHeaders extra,
                                                        std::optional<std::string> token,
                                                        std::optional<std::string> body,
                                                        std::optional<std::string> content_type) {
    try {
        HttpHeaders headers{{"host", ""}};
        if (content_type) headers.emplace_back("content-type", *content_type);
        if (token) headers.emplace_back("authorization", fmt::format("Bearer {}", *token));
        headers.insert(headers.end(), extra.begin(), extra.end());
        auto p = co_await connect_and_build(method, url, std::move(headers), body.value_or(""));
        if (!p) co_return fail(p.error());
        co_return co_await std::visit([&](auto& s) { return exchange_on(s, std::move(p->req)); }, p->conn.stream->s);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

Json parse_or_null(const std::string& body) {
    auto j = json_parse(body);
    return j ? std::move(*j) : Json(nullptr);
}

asio::awaitable<JsonResult> json_request_here(std::string method, std::string url, std::optional<std::string> token,
                                              std::optional<std::string> body, std::chrono::milliseconds deadline) {
    std::optional<std::string> content_type;
    if (body) content_type = "application/json";
    auto exchange = send_request_here(method, url, HttpHeaders{}, std::move(token), std::move(body),
                                      std::move(content_type));
    auto answer = co_await within(deadline_from_now(deadline), std::move(exchange));
    if (!answer) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        co_return std::unexpected(RequestError(Error(fmt::format(
            "no reply within {}s (client deadline) for {} {} — the request may have been delivered and acted on; "
            "only the answer is missing",
            secs, method, url))));
    }
    if (!*answer) co_return std::unexpected(RequestError(answer->error()));
    HttpResponse& resp = **answer;
    Json parsed = parse_or_null(resp.body);

    if (resp.status >= 200 && resp.status <= 299) {
        RefusalRun run = refusal_run_take();
        co_await run_blocking([] { record_acceptance(CredentialPlane::Connect, unix_now_secs()); });
        if (run.detail)
            fmt::print(stderr, "[tarnkit:cred] the server is accepting this machine's credential again (after {} failure{})\n",
                       run.failures, run.failures == 1 ? "" : "s");
        co_return parsed;
    }
    std::string message = http_error_message(parsed);
    uint16_t status = resp.status;
    // The bookkeeping touches files: off the runtime's threads. The job borrows from this frame,
    // which waits for it: g++ 12 relocates a closure that owns a string wrongly on this path.
    auto classify = [status, &message] { classify_credential_failure(true, status, message, now_ms()); };
    co_await run_blocking(classify);
    co_return std::unexpected(RequestError(HttpError{status, std::move(message)}));
}

// ---------------------------------------------------------------------------------------------
// Server-sent events

// Appends `bytes` to `out` as UTF-8, each invalid sequence replaced by U+FFFD. A sequence cut off
// at the end of `bytes` waits in `carry` for the next read, so a character split between two
// reads arrives whole.
void append_utf8_lossy(std::string& out, std::string& carry, std::string_view bytes) {
    std::string data = std::exchange(carry, std::string()) + std::string(bytes);
    const std::string_view replacement = "\xEF\xBF\xBD";
    size_t i = 0, n = data.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) { out += char(c); ++i; continue; }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
        if (len == 0) { out += replacement; ++i; continue; }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(data[i + k]);
            if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) break;
        }
        if (k == len) { out.append(data, i, len); i += len; continue; }
        if (i + k == n) { carry = data.substr(i); return; }  // cut off, not invalid (yet)
        out += replacement;
        i += k;
    }
}

std::optional<SseEvent> parse_sse_block(std::string_view block) {
    std::optional<std::string> name;
    std::vector<std::string_view> data;
    const std::vector<std::string> lines = split(block, '\n');
    for (std::string_view line : lines) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("event:")) {
            name = std::string(trim(line.substr(6)));
        } else if (line.starts_with("data:")) {
            std::string_view v = line.substr(5);
            if (v.starts_with(' ')) v.remove_prefix(1);
            data.push_back(v);
        }
    }
    if (data.empty()) return std::nullopt;
    SseEvent ev{std::move(name), {}};
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) ev.data += '\n';
        ev.data += data[i];
    }
    return ev;
}

template <class Stream>
asio::awaitable<Result<uint16_t>> event_stream_on(Stream& s, Request req, SseHandler& handler) {
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    if (auto head = co_await send_and_read_head(s, req, buf, parser); !head) co_return fail(head.error());
    uint16_t status = uint16_t(parser.get().result_int());

    std::string text, carry;
    // Where the search for the blank line resumes: text before it was searched already.
    size_t searched = 0;
    std::array<char, 16384> chunk;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [ec, n] = co_await http::async_read_some(s, buf, parser, kUseAwaitable);
        if (ec == http::error::need_buffer) ec = {};
        bool truncated_end = ec && ends_at_truncation(ec, parser);
        if (ec && !truncated_end) co_return fail(ec.message());
        size_t got = chunk.size() - parser.get().body().size;
        append_utf8_lossy(text, carry, std::string_view(chunk.data(), got));
        for (size_t at; (at = text.find("\n\n", searched > 0 ? searched - 1 : 0)) != std::string::npos;) {
            std::string block = text.substr(0, at + 2);
            text.erase(0, at + 2);
            searched = 0;
            if (auto ev = parse_sse_block(block)) co_await handler(std::move(*ev));
        }
        searched = text.size();
        if (text.size() > kEventMaxBytes)
            co_return failf("the event stream sent more than {} MiB without ending an event (no blank line)",
                            kEventMaxBytes >> 20);
        if (truncated_end) break;
    }
    co_return status;
}

asio::awaitable<Result<uint16_t>> event_stream_here(std::string url, std::optional<std::string> token,
                                                    std::string body, SseHandler handler) {
    try {
        HttpHeaders headers{{"host", ""},
                            {"content-type", "application/json"},
                            {"accept", "text/event-stream"},
                            {"authorization", token ? fmt::format("Bearer {}", *token) : std::string()}};
        auto p = co_await connect_and_build("POST", url, std::move(headers), std::move(body));
        if (!p) co_return fail(p.error());
        co_return co_await std::visit([&](auto& s) { return event_stream_on(s, std::move(p->req), handler); },
                                      p->conn.stream->s);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public entry points

uint64_t env_secs(const char* name, uint64_t default_secs) {
    auto v = env_var(name);
    if (!v || !is_valid_utf8(*v)) return default_secs;
    std::string_view s = trim(*v);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return default_secs;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return default_secs;
        uint64_t d = uint64_t(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return default_secs;
        n = n * 10 + d;
    }
    return n == 0 ? default_secs : n;
}

uint64_t connect_timeout_secs() { return env_secs("TARN_CONNECT_TIMEOUT_SECS", 15); }
uint64_t request_timeout_secs() { return env_secs("TARN_REQUEST_TIMEOUT_SECS", 120); }

asio::awaitable<Result<EndpointConnection>> connect_endpoint(std::string url) {
    auto task = [](std::string url) -> asio::awaitable<Result<EndpointConnection>> {
        try {
            co_return co_await connect_endpoint_here(std::move(url));
        } catch (const std::exception& e) {
            co_return fail(e.what());
        }
    };
    co_return co_await on_own_strand(task(std::move(url)));
}

asio::awaitable<Result<HttpResponse>> send_request(std::string method, std::string url, HttpHeaders extra_headers,
                                                   std::optional<std::string> token,
                                                   std::optional<std::string> body,
                                                   std::optional<std::string> content_type) {
    co_return co_await on_own_strand(send_request_here(std::move(method), std::move(url), std::move(extra_headers),
                                                       std::move(token), std::move(body), std::move(content_type)));
}

asio::awaitable<Result<HttpResponse>> http_exchange(std::string method, std::string url,
                                                    std::optional<std::string> token,
                                                    std::optional<std::string> body,
                                                    std::optional<std::string> content_type) {
    return send_request(std::move(method), std::move(url), {}, std::move(token), std::move(body),
                        std::move(content_type));
}

asio::awaitable<JsonResult> json_request_within(std::string method, std::string url, std::optional<std::string> token,
                                                std::optional<std::string> body, std::chrono::milliseconds deadline) {
    co_return co_await on_own_strand(
        json_request_here(std::move(method), std::move(url), std::move(token), std::move(body), deadline));
}

asio::awaitable<JsonResult> json_request(std::string method, std::string url, std::optional<std::string> token,
                                         std::optional<std::string> body) {
    uint64_t secs = request_timeout_secs();
    constexpr uint64_t kMaxSecs = uint64_t(std::numeric_limits<int64_t>::max() / 1000);
    auto deadline = std::chrono::milliseconds(secs > kMaxSecs ? std::numeric_limits<int64_t>::max()
                                                              : int64_t(secs) * 1000);
    return json_request_within(std::move(method), std::move(url), std::move(token), std::move(body), deadline);
}

RequestTimeout request_timeout_new(uint64_t secs, asio::awaitable<Result<HttpResponse>> exchange) {
    return RequestTimeout{std::move(exchange), deadline_from_now_secs(secs)};
}

asio::awaitable<std::optional<Result<HttpResponse>>> request_timeout_poll(RequestTimeout timeout) {
    co_return co_await on_own_strand(within(timeout.deadline, std::move(timeout.exchange)));
}

asio::awaitable<Result<uint16_t>> http_event_stream(std::string url, std::optional<std::string> token,
                                                    std::string body, SseHandler handler) {
    co_return co_await on_own_strand(
        event_stream_here(std::move(url), std::move(token), std::move(body), std::move(handler)));
}

}  // namespace tarn
