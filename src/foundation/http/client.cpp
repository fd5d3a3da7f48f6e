#include "foundation/http/client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <poll.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/jsonfast.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/health.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/http/connect.hpp"

namespace tarn {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

using namespace http_internal;

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
// Responses may carry large headers (cookies, long links); the library's 8 KiB default is too small.
constexpr uint32_t kHeaderLimit = 1024 * 1024;
// The most one read of an answer's body takes from the connection.
constexpr size_t kBodyRead = 64 * 1024;
// The most an answer's read buffer holds. Bodies pass through it, but a line of the framing (a
// chunk's size and extensions, a trailer) must fit in it whole: a peer sending one without end is
// refused here, not buffered until memory runs out.
constexpr size_t kReadBufferMax = kHeaderLimit + 2 * kBodyRead;

beast::flat_buffer read_buffer() { return beast::flat_buffer(kReadBufferMax); }
// An event stream's events are progress notes and a final result; text this long without the
// blank line that ends an event is a stream gone wrong, not an event.
constexpr size_t kEventMaxBytes = size_t(16) << 20;

// The library's string body, but its reader appends what arrives without filling the room first:
// the library's own grows the string with resize(), which writes every byte of a large answer (a
// page of a run's output) once more before it copies it in.
struct AppendedBody {
    using value_type = std::string;
    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            ec = {};
            if (!length) return;
            if (*length > body_.max_size()) {
                ec = http::error::buffer_overflow;
                return;
            }
            body_.reserve(size_t(*length));
        }

        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            const size_t extra = beast::buffer_bytes(buffers);
            const size_t size = body_.size();
            if (extra > body_.max_size() - size) {
                ec = http::error::buffer_overflow;
                return 0;
            }
            ec = {};
            body_.resize_and_overwrite(size + extra, [&](char* data, size_t n) {
                char* to = data + size;
                for (const auto b : beast::buffers_range_ref(buffers)) {
                    std::memcpy(to, b.data(), b.size());
                    to += b.size();
                }
                return n;
            });
            return extra;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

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
template <class Parser>
asio::awaitable<Result<void>> send_and_read_head(AnyStream& s, Request& req, beast::flat_buffer& buf, Parser& parser) {
    auto [wec, wn] = co_await http::async_write(s, req, kUseAwaitable);
    if (wec) co_return fail(wec.message());
    lift_limits(parser);
    auto [hec, hn] = co_await http::async_read_header(s, buf, parser, kUseAwaitable);
    if (hec) co_return fail(hec.message());
    // Each read of the body asks the connection for what the buffer has room for, and a buffer
    // sized by the head alone has room for a few hundred bytes: a download of 80 MiB took 160,000
    // reads, each a trip through the executor.
    buf.reserve(kBodyRead);
    co_return Result<void>{};
}

// One exchange's outcome, with what the connection is fit for afterwards.
struct Exchanged {
    Result<HttpResponse> answer;
    bool answered_nothing = false;  // it failed before the first byte of an answer arrived
    bool reusable = false;          // the answer was read whole, framed by its head, and the server keeps
                                    // the connection open
};

asio::awaitable<Exchanged> exchange_on(AnyStream& s, Request& req) {
    beast::flat_buffer buf = read_buffer();
    http::response_parser<AppendedBody> parser;
    // The answer to a HEAD carries the length of a body it never sends.
    if (req.method() == http::verb::head) parser.skip(true);
    if (auto head = co_await send_and_read_head(s, req, buf, parser); !head)
        co_return Exchanged{fail(head.error()), !parser.got_some()};
    HttpResponse resp;
    resp.status = uint16_t(parser.get().result_int());
    resp.headers = collect_headers(parser.get().base());
    auto [bec, bn] = co_await http::async_read(s, buf, parser, kUseAwaitable);
    if (bec && !ends_at_truncation(bec, parser)) co_return Exchanged{fail(bec.message())};
    // Bytes past the answer are nothing the next request could be answered with.
    const bool reusable = !bec && parser.keep_alive() && buf.size() == 0;
    resp.body = std::move(parser.get().body());
    co_return Exchanged{std::move(resp), false, reusable};
}

// ---------------------------------------------------------------------------------------------
// Kept connections: a connection whose answer left it open serves the next request to the same
// endpoint, so the successive calls of a command (or a proxy's stream of them) cost no connect
// each. A kept connection is offered only while it is young and the server has neither closed it
// nor sent anything on it; the server may still close it as the request goes out, so a request
// that got no answer on a kept connection is sent again on a new one only when its method is GET
// or HEAD, which a server may see twice. Every other request reports the failure: it may have
// been acted on.

// How long an idle connection is offered: far below the idle time-outs servers use (a minute or
// more), so a server closing an idle connection as it is reused is rare, and a command's calls
// follow each other well within it.
std::atomic<int64_t> g_kept_for_ms{2000};
Clock::duration kept_for() { return std::chrono::milliseconds(g_kept_for_ms.load(std::memory_order_relaxed)); }
// Idle connections kept for one endpoint: the fan-out's width.
constexpr size_t kKeptPerEndpoint = 16;

struct KeptConnection {
    std::shared_ptr<EndpointStream> stream;
    Clock::time_point since;
};

struct ConnectionPool {
    std::mutex mu;
    // By runtime, then endpoint: a connection serves only requests of the runtime whose I/O
    // context it is registered with, and leaves the pool when that runtime ends (a socket must
    // not outlive its context).
    std::map<std::pair<const Runtime*, std::string>, std::vector<KeptConnection>> idle;
    std::vector<const Runtime*> emptied_at_end;
};

std::atomic<bool> g_keep_connections{true};

ConnectionPool& connection_pool() {
    static ConnectionPool* pool = new ConnectionPool;  // never destroyed: the runtime empties it
    return *pool;
}

// Nothing to read and no end or error pending: the server has not closed the connection or said
// anything on it since its last answer.
bool quiet_and_open(AnyStream& s) {
    pollfd p{s.socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// The most recently kept connection to `key` that may carry a request, or null.
std::shared_ptr<EndpointStream> take_kept(const std::string& key) {
    if (!g_keep_connections.load(std::memory_order_relaxed)) return nullptr;
    ConnectionPool& pool = connection_pool();
    std::vector<KeptConnection> dropped;  // closed once the lock is let go
    std::shared_ptr<EndpointStream> found;
    {
        std::lock_guard lk(pool.mu);
        auto it = pool.idle.find(std::pair<const Runtime*, std::string>(&runtime(), key));
        if (it == pool.idle.end()) return nullptr;
        const auto now = Clock::now();
        while (!found && !it->second.empty()) {
            KeptConnection k = std::move(it->second.back());
            it->second.pop_back();
            if (now - k.since < kept_for() && quiet_and_open(k.stream->s)) found = std::move(k.stream);
            else dropped.push_back(std::move(k));
        }
        if (it->second.empty()) pool.idle.erase(it);
    }
    return found;
}

void keep_connection(const std::string& key, std::shared_ptr<EndpointStream> stream) {
    if (!g_keep_connections.load(std::memory_order_relaxed)) return;
    ConnectionPool& pool = connection_pool();
    const Runtime* owner = &runtime();
    std::vector<KeptConnection> dropped;
    bool empty_at_end = false;
    {
        std::lock_guard lk(pool.mu);
        const auto now = Clock::now();
        const auto kept = kept_for();
        // Connections gone stale anywhere leave now, so none holds its socket until the process ends.
        for (auto it = pool.idle.begin(); it != pool.idle.end();) {
            auto& list = it->second;
            while (!list.empty() && now - list.front().since >= kept) {
                dropped.push_back(std::move(list.front()));
                list.erase(list.begin());
            }
            it = list.empty() ? pool.idle.erase(it) : std::next(it);
        }
        auto& list = pool.idle[{owner, key}];
        if (list.size() >= kKeptPerEndpoint) {
            dropped.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
        list.push_back(KeptConnection{std::move(stream), now});
        empty_at_end = std::ranges::find(pool.emptied_at_end, owner) == pool.emptied_at_end.end();
        if (empty_at_end) pool.emptied_at_end.push_back(owner);
    }
    if (empty_at_end)
        runtime().at_end([owner] {
            ConnectionPool& pool = connection_pool();
            std::vector<KeptConnection> ended;  // closed once the lock is let go
            std::lock_guard lk(pool.mu);
            for (auto it = pool.idle.begin(); it != pool.idle.end();) {
                if (it->first.first != owner) {
                    ++it;
                    continue;
                }
                for (KeptConnection& k : it->second) ended.push_back(std::move(k));
                it = pool.idle.erase(it);
            }
            std::erase(pool.emptied_at_end, owner);
        });
}

// Reads the answer's body piece by piece into `sink` (as much as one read of the connection brings,
// at most kBodyRead), stopping after `max_body` bytes. With `refuse_over` an answer whose announced
// length passes the bound is refused before its body is read, and one that brings more than the bound
// is refused at the first byte past it; without, reading simply stops there and the connection is
// dropped.
asio::awaitable<Result<HttpResponse>> bounded_exchange_on(AnyStream& s, Request req, size_t max_body, bool refuse_over,
                                                          const BodySink& sink) {
    beast::flat_buffer buf = read_buffer();
    http::response_parser<http::buffer_body> parser;
    if (auto head = co_await send_and_read_head(s, req, buf, parser); !head) co_return fail(head.error());
    HttpResponse resp;
    resp.status = uint16_t(parser.get().result_int());
    resp.headers = collect_headers(parser.get().base());
    if (refuse_over && parser.content_length() && *parser.content_length() > max_body)
        co_return failf("the answer announces {} bytes, more than the {} this download takes", *parser.content_length(),
                        max_body);
    std::string piece(std::min(kBodyRead, max_body + (refuse_over ? 1 : 0)), '\0');
    size_t taken = 0;
    while (!parser.is_done() && (taken < max_body || (refuse_over && taken == max_body))) {
        const size_t want = std::min(piece.size(), max_body + (refuse_over ? 1 : 0) - taken);
        parser.get().body().data = piece.data();
        parser.get().body().size = want;
        auto [ec, n] = co_await http::async_read_some(s, buf, parser, kUseAwaitable);
        const size_t got = want - parser.get().body().size;
        if (ec == http::error::need_buffer) ec = {};
        bool truncated_end = ec && ends_at_truncation(ec, parser);
        if (ec == http::error::buffer_overflow)
            co_return failf("the answer sends a line of its framing longer than the {} bytes a read holds",
                            kReadBufferMax);
        if (ec && !truncated_end) co_return fail(ec.message());
        taken += got;
        if (refuse_over && taken > max_body)
            co_return failf("the answer brings more than the {} bytes this download takes", max_body);
        if (got > 0)
            if (auto put = sink(resp.status, std::string_view(piece.data(), got)); !put) co_return fail(put.error());
        if (truncated_end) break;
    }
    co_return resp;
}

asio::awaitable<Result<HttpResponse>> prefix_exchange_on(AnyStream& s, Request req, size_t max_body) {
    std::string body;
    auto kept = co_await bounded_exchange_on(s, std::move(req), max_body, false,
                                             [&body](uint16_t, std::string_view piece) -> Result<void> {
                                                 body += piece;
                                                 return {};
                                             });
    if (kept) kept->body = std::move(body);
    co_return kept;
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

// Where a request runs: a kept connection's operations complete on the strand it was opened on,
// so a request that goes out on one runs on that strand; any other request on a fresh strand.
struct RequestPlace {
    asio::any_io_executor strand;
    std::shared_ptr<EndpointStream> kept;  // null: a new connection
};

RequestPlace request_place(const std::string& url, asio::io_context& io) {
    if (auto address = endpoint_address(url)) {
        if (auto kept = take_kept(address->key)) {
            asio::any_io_executor strand = kept->s.get_executor();
            return RequestPlace{std::move(strand), std::move(kept)};
        }
    }
    return RequestPlace{asio::make_strand(io), nullptr};
}

// `kept`, when given, is the connection the request goes out on first (from request_place; the
// caller runs on its strand).
asio::awaitable<Result<HttpResponse>> send_request_here(std::string method, std::string url, HttpHeaders extra,
                                                        std::optional<std::string> token,
                                                        std::optional<std::string> body,
                                                        std::optional<std::string> content_type,
                                                        std::shared_ptr<EndpointStream> kept) {
    try {
        HttpHeaders headers{{"host", ""}};
        if (content_type) headers.emplace_back("content-type", *content_type);
        if (token) headers.emplace_back("authorization", fmt::format("Bearer {}", *token));
        headers.insert(headers.end(), extra.begin(), extra.end());
        if (auto checked = build_request(method, "/", headers, ""); !checked) co_return fail(checked.error());
        auto address = endpoint_address(url);
        if (!address) co_return fail(address.error());
        headers[0].second = address->host_header;
        auto req = build_request(method, address->request_target, headers, body.value_or(""));
        if (!req) co_return fail(req.error());
        const bool may_repeat = method == "GET" || method == "HEAD";
        for (bool first = true;; first = false) {
            std::shared_ptr<EndpointStream> stream = first ? std::move(kept) : nullptr;
            const bool reused = stream != nullptr;
            if (!reused) {
                auto conn = co_await connect_endpoint_here(url);
                if (!conn) co_return fail(conn.error());
                stream = std::move(conn->stream);
            }
            Exchanged x = co_await exchange_on(stream->s, *req);
            if (!x.answer && reused && x.answered_nothing && may_repeat) continue;
            if (x.reusable) keep_connection(address->key, std::move(stream));
            co_return std::move(x.answer);
        }
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

asio::awaitable<Result<HttpResponse>> send_request_prefix_here(std::string method, std::string url, HttpHeaders extra,
                                                               size_t max_body) {
    try {
        HttpHeaders headers{{"host", ""}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        auto p = co_await connect_and_build(method, url, std::move(headers), "");
        if (!p) co_return fail(p.error());
        co_return co_await prefix_exchange_on(p->conn.stream->s, std::move(p->req), max_body);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

asio::awaitable<Result<HttpResponse>> send_request_streamed_here(std::string method, std::string url,
                                                                 HttpHeaders extra, std::optional<std::string> token,
                                                                 size_t max_body, BodySink sink) {
    try {
        HttpHeaders headers{{"host", ""}};
        if (token) headers.emplace_back("authorization", "Bearer " + *token);
        headers.insert(headers.end(), extra.begin(), extra.end());
        auto p = co_await connect_and_build(method, url, std::move(headers), "");
        if (!p) co_return fail(p.error());
        co_return co_await bounded_exchange_on(p->conn.stream->s, std::move(p->req), max_body, true, sink);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

Json parse_or_null(const std::string& body) {
    auto j = json_parse_fast(body);
    return j ? std::move(*j) : Json(nullptr);
}

// The exchange of json_request_within as far as its judgement: a 2xx answer's body as it came, or
// the RequestError (a non-2xx answer's body is read for its message).
asio::awaitable<TextResult> text_request_here(std::string method, std::string url, std::optional<std::string> token,
                                              std::optional<std::string> body, std::chrono::milliseconds deadline,
                                              std::shared_ptr<EndpointStream> kept) {
    std::optional<std::string> content_type;
    if (body) content_type = "application/json";
    auto exchange = send_request_here(method, url, HttpHeaders{}, std::move(token), std::move(body),
                                      std::move(content_type), std::move(kept));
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

    if (resp.status >= 200 && resp.status <= 299) {
        RefusalRun run = refusal_run_take();
        if (connect_acceptance_due())
            co_await run_blocking([] { record_acceptance(CredentialPlane::Connect, unix_now_secs()); });
        if (run.detail)
            fmt::print(stderr, "[tarnkit:cred] the server is accepting this machine's credential again (after {} failure{})\n",
                       run.failures, run.failures == 1 ? "" : "s");
        co_return std::move(resp.body);
    }
    std::string message = http_error_message(parse_or_null(resp.body));
    uint16_t status = resp.status;
    // The bookkeeping touches files: off the runtime's threads. The job borrows from this frame,
    // which waits for it: g++ 12 relocates a closure that owns a string wrongly on this path.
    auto classify = [status, &message] { classify_credential_failure(true, status, message, now_ms()); };
    co_await run_blocking(classify);
    co_return std::unexpected(RequestError(HttpError{status, std::move(message)}));
}

asio::awaitable<JsonResult> json_request_here(std::string method, std::string url, std::optional<std::string> token,
                                              std::optional<std::string> body, std::chrono::milliseconds deadline,
                                              std::shared_ptr<EndpointStream> kept) {
    TextResult text = co_await text_request_here(std::move(method), std::move(url), std::move(token), std::move(body),
                                                 deadline, std::move(kept));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse_or_null(*text);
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

asio::awaitable<Result<uint16_t>> event_stream_on(AnyStream& s, Request req, SseHandler& handler) {
    beast::flat_buffer buf = read_buffer();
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
        co_return co_await event_stream_on(p->conn.stream->s, std::move(p->req), handler);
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

void http_keep_connections(bool on) { g_keep_connections.store(on, std::memory_order_relaxed); }
void http_keep_idle_for(std::chrono::milliseconds d) { g_kept_for_ms.store(d.count(), std::memory_order_relaxed); }

asio::awaitable<Result<HttpResponse>> send_request(std::string method, std::string url, HttpHeaders extra_headers,
                                                   std::optional<std::string> token,
                                                   std::optional<std::string> body,
                                                   std::optional<std::string> content_type) {
    RequestPlace place = request_place(url, runtime().io());
    co_return co_await asio::co_spawn(
        place.strand,
        send_request_here(std::move(method), std::move(url), std::move(extra_headers), std::move(token),
                          std::move(body), std::move(content_type), std::move(place.kept)),
        asio::use_awaitable);
}

asio::awaitable<Result<HttpResponse>> send_request_prefix(std::string method, std::string url,
                                                          HttpHeaders extra_headers, size_t max_body) {
    co_return co_await on_own_strand(
        send_request_prefix_here(std::move(method), std::move(url), std::move(extra_headers), max_body));
}

asio::awaitable<Result<HttpResponse>> send_request_streamed(std::string method, std::string url,
                                                            HttpHeaders extra_headers, std::optional<std::string> token,
                                                            size_t max_body, BodySink sink) {
    co_return co_await on_own_strand(send_request_streamed_here(std::move(method), std::move(url),
                                                                std::move(extra_headers), std::move(token), max_body,
                                                                std::move(sink)));
}

asio::awaitable<Result<HttpResponse>> http_exchange(std::string method, std::string url,
                                                    std::optional<std::string> token,
                                                    std::optional<std::string> body,
                                                    std::optional<std::string> content_type) {
    return send_request(std::move(method), std::move(url), {}, std::move(token), std::move(body),
                        std::move(content_type));
}

asio::awaitable<JsonResult> json_request_within_on(asio::io_context& io, std::string method, std::string url,
                                                   std::optional<std::string> token, std::optional<std::string> body,
                                                   std::chrono::milliseconds deadline) {
    RequestPlace place = request_place(url, io);
    co_return co_await asio::co_spawn(place.strand,
                                      json_request_here(std::move(method), std::move(url), std::move(token),
                                                        std::move(body), deadline, std::move(place.kept)),
                                      asio::use_awaitable);
}

asio::awaitable<TextResult> text_request_within(std::string method, std::string url, std::optional<std::string> token,
                                                std::optional<std::string> body, std::chrono::milliseconds deadline) {
    RequestPlace place = request_place(url, runtime().io());
    co_return co_await asio::co_spawn(place.strand,
                                      text_request_here(std::move(method), std::move(url), std::move(token),
                                                        std::move(body), deadline, std::move(place.kept)),
                                      asio::use_awaitable);
}

asio::awaitable<JsonResult> json_request_within(std::string method, std::string url, std::optional<std::string> token,
                                                std::optional<std::string> body, std::chrono::milliseconds deadline) {
    return json_request_within_on(runtime().io(), std::move(method), std::move(url), std::move(token), std::move(body),
                                  deadline);
}

namespace {

// request_timeout_secs, read now, as a deadline (one too far to represent never fires).
std::chrono::milliseconds request_deadline() {
    uint64_t secs = request_timeout_secs();
    constexpr uint64_t kMaxSecs = uint64_t(std::numeric_limits<int64_t>::max() / 1000);
    return std::chrono::milliseconds(secs > kMaxSecs ? std::numeric_limits<int64_t>::max() : int64_t(secs) * 1000);
}

}  // namespace

asio::awaitable<JsonResult> json_request(std::string method, std::string url, std::optional<std::string> token,
                                         std::optional<std::string> body) {
    return json_request_within(std::move(method), std::move(url), std::move(token), std::move(body),
                               request_deadline());
}

asio::awaitable<TextResult> text_request(std::string method, std::string url, std::optional<std::string> token,
                                         std::optional<std::string> body) {
    return text_request_within(std::move(method), std::move(url), std::move(token), std::move(body),
                               request_deadline());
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
