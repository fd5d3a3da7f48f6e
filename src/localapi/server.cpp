#include "localapi/server.hpp"

#include <array>
#include <chrono>
#include <set>
#include <sstream>
#include <tuple>

#include <sys/sendfile.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/connlimit.hpp"
#include "platform/process.hpp"
#include "tunnel/io.hpp"

namespace tarn::localapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A keyed HMAC-SHA-256 context made once per thread and key and copied for each token: the
// one-shot form looks the algorithms up and derives the key pads again on every request.
struct MacTemplate {
    Bytes key;
    EVP_MAC_CTX* ctx = nullptr;
    ~MacTemplate() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC_CTX* mac_template(const Bytes& key) {
    thread_local MacTemplate t;
    if (t.ctx && t.key == key) return t.ctx;
    EVP_MAC_CTX_free(t.ctx);
    t.ctx = nullptr;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    t.key = key;
    t.ctx = ctx;
    return ctx;
}

Bytes hmac_sha256(const Bytes& key, std::string_view text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_CTX* tmpl = mac_template(key)) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(tmpl);
        const bool ok = ctx && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                        EVP_MAC_final(ctx, mac, &len, sizeof mac) == 1;
        EVP_MAC_CTX_free(ctx);
        if (ok) return Bytes(mac, mac + len);
    }
    unsigned int one_shot = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         mac, &one_shot);
    return Bytes(mac, mac + one_shot);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view scope_word(ScopeKind k) {
    switch (k) {
    case ScopeKind::session: return "session";
    case ScopeKind::host: return "host";
    case ScopeKind::thread: return "thread";
    case ScopeKind::exec: return "exec";
    }
    return "host";
}

bool is_scope_word(std::string_view w) { return w == "session" || w == "host" || w == "thread" || w == "exec"; }

// An object member, or the array element at `index`, when it is a string.
std::optional<std::string> member_or_element(const Json& v, std::string_view name, size_t index) {
    if (v.is_object()) {
        auto it = v.find(std::string(name));
        if (it != v.end() && it->is_string()) return it->get<std::string>();
    } else if (v.is_array() && v.size() > index && v[index].is_string()) {
        return v[index].get<std::string>();
    }
    return std::nullopt;
}

bool constraints_valid(const Json& c) {
    if (c.is_null()) return true;
    auto check = [](const Json* cwd, const Json* allow, const Json* max) {
        if (cwd && !cwd->is_null() && !cwd->is_string()) return false;
        if (allow && !allow->is_null()) {
            if (!allow->is_array()) return false;
            for (const Json& a : *allow)
                if (!a.is_string()) return false;
        }
        if (max && !max->is_null() && !max->is_number_unsigned()) return false;
        return true;
    };
    if (c.is_object()) {
        auto get = [&](const char* n) { auto it = c.find(n); return it == c.end() ? nullptr : &*it; };
        return check(get("cwd"), get("allow"), get("max_secs"));
    }
    if (c.is_array() && c.size() <= 3)
        return check(c.size() > 0 ? &c[0] : nullptr, c.size() > 1 ? &c[1] : nullptr, c.size() > 2 ? &c[2] : nullptr);
    return false;
}

// Constraints in their written form: each present member, in order; null when none.
Json constraints_normal(const Json& c) {
    if (c.is_null()) return nullptr;
    Json out = Json::object();
    auto put = [&](const char* n, const Json* v) {
        if (v && !v->is_null()) out[n] = *v;
    };
    if (c.is_object()) {
        for (const char* n : {"cwd", "allow", "max_secs"}) {
            auto it = c.find(n);
            put(n, it == c.end() ? nullptr : &*it);
        }
    } else {
        const char* names[] = {"cwd", "allow", "max_secs"};
        for (size_t i = 0; i < c.size() && i < 3; ++i) put(names[i], &c[i]);
    }
    return out;
}

std::optional<Scope> scope_read(ScopeKind kind, const Json& v) {
    Scope s;
    s.kind = kind;
    switch (kind) {
    case ScopeKind::session: {
        auto id = member_or_element(v, "session", 0);
        if (!id) return std::nullopt;
        s.session = *id;
        return s;
    }
    case ScopeKind::host:
        if (v.is_null() || (v.is_object() && v.empty())) return s;
        return std::nullopt;
    case ScopeKind::thread: {
        auto t = member_or_element(v, "thread", 0);
        auto p = member_or_element(v, "participant", 1);
        if (!t || !p) return std::nullopt;
        s.thread = *t;
        s.participant = *p;
        return s;
    }
    case ScopeKind::exec: {
        auto m = member_or_element(v, "machine", 0);
        if (!m) return std::nullopt;
        s.machine = *m;
        Json c = nullptr;
        if (v.is_object()) {
            if (auto it = v.find("constraints"); it != v.end()) c = *it;
        } else if (v.is_array() && v.size() > 1) {
            c = v[1];
        }
        if (!constraints_valid(c)) return std::nullopt;
        s.constraints = constraints_normal(c);
        if (s.constraints.is_object() && s.constraints.empty()) s.constraints = nullptr;
        return s;
    }
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return utf8_lossy(out);
}

bool visible_ascii(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (uint8_t(c) < 0x21 || uint8_t(c) > 0x7e) return false;
    return true;
}

// Splits at "/" into at most `n` parts, the last keeping the remainder.
std::vector<std::string> split_parts(std::string_view s, size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
        const size_t slash = s.find('/');
        if (slash == std::string_view::npos) break;
        out.emplace_back(s.substr(0, slash));
        s.remove_prefix(slash + 1);
    }
    out.emplace_back(s);
    while (out.size() < n) out.emplace_back();
    return out;
}

uint64_t now_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : uint64_t(s.count());
}

Response not_found() { return local_api_error_reply(404, "not found"); }

void set_cors(Response& res) {
    res.set("access-control-allow-origin", "*");
    res.set("access-control-allow-methods", "GET, PUT, POST, DELETE, OPTIONS");
    res.set("access-control-allow-headers", "content-type, range, x-e2e-key, x-tarn-token, authorization");
    res.set("access-control-expose-headers", "content-length, content-range, accept-ranges, x-file-size");
    res.set("access-control-max-age", "86400");
}

asio::awaitable<Response> family_or_unavailable(const FamilyHandler& h, std::string_view family, const Request& req,
                                                const RouteCtx& ctx) {
    if (!h) co_return local_api_error_reply(501, "the " + std::string(family) + " routes are not available in this build");
    co_return co_await h(req, ctx);
}

// A request target split as the router reads it: a channel page ("c/<channel>/<page>"), or the
// token (the first part unless the x-tarn-token header carries it), the family and the rest.
struct RouteSplit {
    bool channel = false;
    std::string token, family, rest;  // for a channel: -, channel, page
    std::string query;
};

RouteSplit split_route(std::string_view target, std::string_view header_token) {
    RouteSplit out;
    std::string_view path = target;
    if (const size_t q = target.find('?'); q != std::string_view::npos) {
        path = target.substr(0, q);
        out.query = std::string(target.substr(q + 1));
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto three = split_parts(path, 3);
    if (three[0] == "c") {
        out.channel = true;
        out.family = std::move(three[1]);
        out.rest = std::move(three[2]);
    } else if (visible_ascii(header_token)) {
        auto two = split_parts(path, 2);
        out.token = std::string(header_token);
        out.family = std::move(two[0]);
        out.rest = std::move(two[1]);
    } else {
        out.token = std::move(three[0]);
        out.family = std::move(three[1]);
        out.rest = std::move(three[2]);
    }
    return out;
}

// What the router decides from a request's head alone, before any of its body is read.
struct Admission {
    bool admitted = false;
    RouteSplit split;
    std::optional<Payload> payload;  // every admitted route but a channel page
};

Admission admit(std::string_view target, std::string_view header_token, const LocalApiState& state) {
    Admission a;
    a.split = split_route(target, header_token);
    if (a.split.channel) {
        a.admitted = !a.split.family.empty() && bool(state.channel);
        return a;
    }
    a.payload = cap_token_verify(state.key, a.split.token, now_seconds());
    if (!a.payload) return a;
    const ScopeKind kind = a.payload->scope.kind;
    const std::string& family = a.split.family;
    a.admitted = (family == "fs" && (kind == ScopeKind::session || kind == ScopeKind::host)) ||
                 (family == "msg" && kind == ScopeKind::thread) || (family == "exec" && kind == ScopeKind::exec);
    return a;
}

asio::awaitable<Response> dispatch(const Request& req, const LocalApiState& state, Admission a,
                                   std::shared_ptr<BodyStreams> streams) {
    RouteSplit& r = a.split;
    if (r.channel) co_return co_await state.channel(req, std::move(r.family), std::move(r.rest), std::move(streams));
    RouteCtx ctx{std::move(*a.payload), std::move(r.rest), std::move(r.query), std::move(streams)};
    const FamilyHandler& h = r.family == "fs" ? state.fs : r.family == "msg" ? state.msg : state.exec;
    co_return co_await family_or_unavailable(h, r.family, req, ctx);
}

// How much of a request's body its route reads: none (the body stays on the socket and the
// connection ends after the answer), the whole body up to a limit, or a stream the route reads
// as it writes (uploads, bounded by the disk rather than by memory).
enum class BodyUse { none, whole, streamed };
struct BodyRule {
    BodyUse use = BodyUse::none;
    uint64_t limit = 0;                 // whole: the most the route takes
    Response (*too_large)() = nullptr;  // whole: the answer to a body over the limit
};

Response message_too_large() { return local_api_error_reply(413, "message too large"); }
Response control_body_too_large() { return local_api_error_reply(413, "control body too large"); }
Response channel_body_too_large() {
    Response res(http::status::payload_too_large, 11);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = R"({"error":"payload_too_large","message":"request body too large"})";
    return res;
}

constexpr uint64_t kControlBodyMax = 65'536;
constexpr uint64_t kChannelBodyMax = 262'144;

// The routes that read a body whole; every other route of the msg and exec families reads none.
struct BodyRow {
    std::string_view family, rest;
    http::verb method, other_method;
    BodyRule rule;
};
const BodyRow kBodyRows[] = {
    {"msg", "send", http::verb::post, http::verb::post, {BodyUse::whole, kControlBodyMax, message_too_large}},
    {"exec", "run", http::verb::post, http::verb::post, {BodyUse::whole, kControlBodyMax, control_body_too_large}},
    // The stop body has no limit of its own; the other control bodies' limit serves.
    {"exec", "stop", http::verb::post, http::verb::delete_,
     {BodyUse::whole, kControlBodyMax, control_body_too_large}},
};

BodyRule body_rule(const Admission& a, http::verb method) {
    const RouteSplit& r = a.split;
    if (r.channel) {
        std::string_view page = r.rest;
        while (!page.empty() && page.front() == '/') page.remove_prefix(1);
        while (!page.empty() && page.back() == '/') page.remove_suffix(1);
        if (page == "upload") return method == http::verb::put ? BodyRule{BodyUse::streamed} : BodyRule{};
        if (page == "view" || page == "stream" || page == "replies")
            return {BodyUse::whole, kChannelBodyMax, channel_body_too_large};
        return {};
    }
    // Uploads are the PUTs of the file routes; no other file route reads a body.
    if (r.family == "fs") return method == http::verb::put ? BodyRule{BodyUse::streamed} : BodyRule{};
    for (const BodyRow& row : kBodyRows)
        if (row.family == r.family && row.rest == r.rest && (method == row.method || method == row.other_method))
            return row.rule;
    return {};
}

// Closes the socket's pending operations if `deadline` passes first; harmless once destroyed.
// Must be made on the socket's strand.
class SocketDeadline {
public:
    SocketDeadline(const asio::any_io_executor& ex, std::weak_ptr<tcp::socket> sock,
                   std::chrono::steady_clock::duration d)
        : timer_(ex, d) {
        timer_.async_wait([sock = std::move(sock), over = over_](boost::system::error_code ec) {
            if (ec || *over) return;
            if (auto s = sock.lock()) {
                boost::system::error_code ignored;
                s->cancel(ignored);
            }
        });
    }
    ~SocketDeadline() {
        *over_ = true;
        timer_.cancel();
    }
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

private:
    std::shared_ptr<bool> over_ = std::make_shared<bool>(false);
    asio::steady_timer timer_;
};

// Ends a connection whose request body was left unread: the answer is already written; what the
// peer still sends is read and dropped for a moment, so that the close does not reset the
// connection before the peer has read the answer.
asio::awaitable<void> linger_close(std::shared_ptr<tcp::socket> sock) {
    constexpr auto kLinger = std::chrono::seconds(2);
    constexpr size_t kLingerBytes = 1 << 20;
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_send, ec);
    {
        SocketDeadline deadline(co_await asio::this_coro::executor, sock, kLinger);
        std::array<char, 16384> sink;
        for (size_t dropped = 0; dropped < kLingerBytes;) {
            auto [rec, n] = co_await sock->async_read_some(asio::buffer(sink), as_tuple);
            if (rec || n == 0) break;
            dropped += n;
        }
    }
    sock->close(ec);
}

asio::awaitable<bool> write_continue(tcp::socket& sock, const http::request_header<>& h) {
    if (!beast::iequals(h[http::field::expect], "100-continue")) co_return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(kContinue), as_tuple);
    (void)n;
    co_return !ec;
}

// A request body left on the socket, read a buffer at a time.
struct UploadBody {
    static constexpr size_t kPiece = 256 * 1024;
    http::request_parser<http::buffer_body> parser;
    std::vector<char> chunk = std::vector<char>(kPiece);

    explicit UploadBody(http::request_parser<http::empty_body>&& head) : parser(std::move(head)) {
        parser.body_limit(boost::none);
    }

    asio::awaitable<Result<std::string>> next(tcp::socket& sock, beast::flat_buffer& buf) {
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto [ec, n] = co_await http::async_read(sock, buf, parser, as_tuple);
            (void)n;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return fail(ec.message());
            const size_t got = chunk.size() - parser.get().body().size;
            if (got > 0) co_return std::string(chunk.data(), got);
        }
        co_return std::string();
    }
};

}  // namespace

Json payload_json(const Payload& p) {
    Json out = Json::object();
    out["wid"] = p.wid;
    Json scope;
    switch (p.scope.kind) {
    case ScopeKind::session: scope = Json{{"session", p.scope.session}}; break;
    case ScopeKind::host: scope = nullptr; break;
    case ScopeKind::thread: scope = Json{{"thread", p.scope.thread}, {"participant", p.scope.participant}}; break;
    case ScopeKind::exec:
        scope = Json{{"machine", p.scope.machine}};
        if (!p.scope.constraints.is_null()) scope["constraints"] = constraints_normal(p.scope.constraints);
        break;
    }
    out[std::string(scope_word(p.scope.kind))] = std::move(scope);
    out["role"] = p.role;
    out["exp"] = p.exp;
    return out;
}

std::string cap_token_mint(const Bytes& key, const Payload& p) { return cap_token_sign(key, payload_json(p)); }

std::string cap_token_sign(const Bytes& key, const Json& claims_json) {
    const std::string claims = json_compact(claims_json);
    const Bytes mac = hmac_sha256(key, claims);
    return "v1." + base64url_nopad(bytes_of(claims)) + "." + base64url_nopad(mac);
}

std::optional<Payload> cap_token_verify(const Bytes& key, std::string_view token, uint64_t now) {
    const size_t d1 = token.find('.');
    if (d1 == std::string_view::npos || token.substr(0, d1) != "v1") return std::nullopt;
    const std::string_view rest = token.substr(d1 + 1);
    const size_t d2 = rest.find('.');
    if (d2 == std::string_view::npos) return std::nullopt;
    auto claims = base64url_decode(rest.substr(0, d2));
    auto mac = base64url_decode(rest.substr(d2 + 1));
    if (!claims || !mac) return std::nullopt;
    const std::string text(claims->begin(), claims->end());
    const Bytes want = hmac_sha256(key, text);
    if (mac->size() != want.size() || CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0) return std::nullopt;

    // Members of the claims object seen so far: a repeated one makes the payload invalid.
    std::set<std::string> seen;
    bool repeated = false;
    Json doc;
    try {
        doc = Json::parse(
            text,
            [&](int depth, Json::parse_event_t ev, Json& parsed) {
                if (depth == 1 && ev == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
                    repeated = true;
                return depth <= 16;
            },
            false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (repeated || !doc.is_object()) return std::nullopt;
    Payload p;
    auto wid = doc.find("wid");
    auto role = doc.find("role");
    auto exp = doc.find("exp");
    if (wid == doc.end() || !wid->is_string() || role == doc.end() || !role->is_string() || exp == doc.end() ||
        !exp->is_number_unsigned())
        return std::nullopt;
    p.wid = wid->get<std::string>();
    p.role = role->get<std::string>();
    p.exp = exp->get<uint64_t>();
    bool scoped = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& name = it.key();
        if (name == "wid" || name == "role" || name == "exp" || !is_scope_word(name)) continue;
        const ScopeKind kind = name == "session" ? ScopeKind::session
                               : name == "host"  ? ScopeKind::host
                               : name == "thread" ? ScopeKind::thread
                                                  : ScopeKind::exec;
        auto s = scope_read(kind, *it);
        if (!s) return std::nullopt;
        p.scope = std::move(*s);
        scoped = true;
        break;
    }
    if (!scoped || now >= p.exp) return std::nullopt;
    return p;
}

std::string cap_fingerprint(const Payload& p) {
    Json j = payload_json(p);
    j.erase("exp");
    const std::string text = json_compact(j);
    const auto digest = sha256(text);
    return hex_lower(std::span<const uint8_t>(digest.data(), 16));
}

std::map<std::string, std::string> query_params(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        std::string name = form_decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        out[std::move(name)] = std::move(value);
    }
    return out;
}

Response local_api_json_reply(const Json& value) {
    Response res(http::status::ok, 11);
    res.set(http::field::content_type, "application/json");
    res.body() = json_compact(value);
    return res;
}

Response local_api_error_reply(unsigned status, std::string_view message) {
    Response res(http::int_to_status(status), 11);
    res.result(status);
    res.set(http::field::content_type, "application/json");
    Json body = Json::object();
    body["success"] = false;
    body["error"] = std::string(message);
    res.body() = json_compact(body);
    return res;
}

asio::awaitable<Response> local_api_route(const Request& req, const LocalApiState& state,
                                          std::shared_ptr<BodyStreams> streams) {
    Admission a = admit(req.target(), req["x-tarn-token"], state);
    if (!a.admitted) co_return not_found();
    co_return co_await dispatch(req, state, std::move(a), std::move(streams));
}

asio::awaitable<Response> local_api_service(const Request& req, const LocalApiState& state,
                                            std::shared_ptr<BodyStreams> streams) {
    Response res;
    if (req.method() == http::verb::options) {
        res = Response(http::status::no_content, 11);
    } else {
        res = co_await local_api_route(req, state, std::move(streams));
    }
    set_cors(res);
    co_return res;
}

std::string local_api_busy_answer() {
    Response res = local_api_error_reply(503, "too many open connections; try again shortly");
    set_cors(res);
    res.set(http::field::retry_after, "1");
    res.keep_alive(false);
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

namespace {

// Each piece the route yields, written in turn; false when the body broke off.
asio::awaitable<bool> send_body_pieces(tcp::socket& sock, const BodyPieces& pieces) {
    for (;;) {
        auto piece = co_await pieces();
        if (!piece) co_return false;
        if (piece->empty()) co_return true;
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(*piece), as_tuple);
        (void)wn;
        if (wec) co_return false;
    }
}

constexpr uint64_t kFileLastPiece = 65'536;

// The file's bytes by sendfile; false when they could not all be sent, or were cut.
asio::awaitable<bool> send_file_body(tcp::socket& sock, const FileBody& body) {
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) co_return false;
    off_t at = off_t(body.offset);
    uint64_t left = body.length;
    bool asked = !body.unchanged;
    while (left > 0) {
        if (!asked && left <= kFileLastPiece) {
            asked = true;
            if (!body.unchanged()) co_return false;
        }
        const uint64_t now = asked ? left : left - kFileLastPiece;
        const ssize_t n = ::sendfile(sock.native_handle(), body.file->get(), &at, size_t(std::min<uint64_t>(now, 1u << 30)));
        if (n > 0) {
            left -= uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, as_tuple);
            if (wec) co_return false;
            continue;
        }
        co_return false;  // a send error, or the file ended before its length
    }
    sock.native_non_blocking(false, ec);
    co_return true;
}

}  // namespace

asio::awaitable<void> local_api_connection(std::shared_ptr<tcp::socket> sock, std::shared_ptr<const LocalApiState> state) {
    beast::flat_buffer buf;
    bool linger = false;
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.body_limit(boost::none);
        boost::system::error_code hec;
        {
            // Only the head is timed: a long poll waits after it.
            SocketDeadline deadline(co_await asio::this_coro::executor, sock, plat::listener_head_timeout());
            std::tie(hec, std::ignore) = co_await http::async_read_header(*sock, buf, head, as_tuple);
        }
        if (hec) break;
        const http::request_header<>& h = head.get().base();
        const bool body_pending = !head.is_done();
        const bool wants_keep = head.keep_alive();
        const unsigned version = h.version();
        auto streams = std::make_shared<BodyStreams>();
        Request req;
        std::optional<Response> res;
        // The request's body, or what is left of it, stays on the socket: the connection ends after
        // this answer, since such a body cannot be skipped safely.
        bool body_left = false;
        std::shared_ptr<UploadBody> upload;
        if (h.method() == http::verb::options) {
            req = Request(h);
            body_left = body_pending;
        } else if (Admission a = admit(h.target(), h["x-tarn-token"], *state); !a.admitted) {
            // Refused on its head: not a byte of the body is read.
            req = Request(h);
            res = not_found();
            body_left = body_pending;
        } else {
            const BodyRule rule = body_rule(a, h.method());
            if (!body_pending || rule.use == BodyUse::none) {
                req = Request(h);
                body_left = body_pending;
            } else if (rule.use == BodyUse::streamed) {
                if (!co_await write_continue(*sock, h)) break;
                upload = std::make_shared<UploadBody>(std::move(head));
                req = Request(upload->parser.get().base());
                std::weak_ptr<UploadBody> weak = upload;
                streams->read_body = [weak, sock, &buf]() -> asio::awaitable<Result<std::string>> {
                    auto up = weak.lock();
                    if (!up) co_return fail("the request is over");
                    co_return co_await up->next(*sock, buf);
                };
            } else if (auto len = head.content_length(); len && *len > rule.limit) {
                // Declared too large: answered before any of it is read.
                req = Request(h);
                res = rule.too_large();
                body_left = true;
            } else {
                if (!co_await write_continue(*sock, h)) break;
                http::request_parser<http::string_body> whole(std::move(head));
                whole.body_limit(rule.limit);
                auto [ec, n] = co_await http::async_read(*sock, buf, whole, as_tuple);
                (void)n;
                if (ec == http::error::body_limit) {
                    req = Request(whole.get().base());
                    res = rule.too_large();
                    body_left = true;
                } else if (ec) {
                    break;
                } else {
                    req = whole.release();
                }
            }
            if (!res) res = co_await dispatch(req, *state, std::move(a), streams);
        }
        if (!res) res = Response(http::status::no_content, 11);  // the preflight
        set_cors(*res);
        res->version(version);
        linger = body_left || (upload && !upload->parser.is_done());
        const bool keep = wants_keep && !linger;
        res->keep_alive(keep);
        if (streams->reply_body || streams->reply_file) {
            http::response<http::empty_body> top(res->base());
            http::response_serializer<http::empty_body> sr(top);
            auto [hwec, hwn] = co_await http::async_write_header(*sock, sr, as_tuple);
            (void)hwn;
            if (hwec) break;
            bool sent;
            if (streams->reply_file) sent = co_await send_file_body(*sock, *streams->reply_file);
            else sent = co_await send_body_pieces(*sock, streams->reply_body);
            if (!sent || !keep) break;
            continue;
        }
        res->prepare_payload();
        auto [wec, wn] = co_await http::async_write(*sock, *res, as_tuple);
        (void)wn;
        if (wec || !keep) break;
    }
    if (linger) {
        co_await linger_close(std::move(sock));
        co_return;
    }
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace tarn::localapi
