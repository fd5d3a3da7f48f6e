#include "localapi/server.hpp"

#include <chrono>
#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "tunnel/io.hpp"

namespace tarn::localapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A request body larger than this ends the connection; uploads come in parts below it.
constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;

Bytes hmac_sha256(const Bytes& key, std::string_view text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         mac, &len);
    return Bytes(mac, mac + len);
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

// Uploads are the PUTs of the file routes; a channel page's body is always read whole.
bool body_is_streamed(const http::request_header<>& h) {
    if (h.method() != http::verb::put) return false;
    const RouteSplit r = split_route(h.target(), h["x-tarn-token"]);
    return !r.channel && r.family == "fs";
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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    return hex_lower(std::span<const uint8_t>(digest, 16));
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
    RouteSplit r = split_route(req.target(), req["x-tarn-token"]);
    if (r.channel) {
        if (r.family.empty() || !state.channel) co_return not_found();
        co_return co_await state.channel(req, std::move(r.family), std::move(r.rest));
    }
    const std::string& token = r.token;
    const std::string& family = r.family;
    std::string rest = std::move(r.rest), query = std::move(r.query);
    auto payload = cap_token_verify(state.key, token, now_seconds());
    if (!payload) co_return not_found();
    const ScopeKind kind = payload->scope.kind;
    RouteCtx ctx{std::move(*payload), std::move(rest), std::move(query), std::move(streams)};
    if (family == "fs" && (kind == ScopeKind::session || kind == ScopeKind::host))
        co_return co_await family_or_unavailable(state.fs, family, req, ctx);
    if (family == "msg" && kind == ScopeKind::thread)
        co_return co_await family_or_unavailable(state.msg, family, req, ctx);
    if (family == "exec" && kind == ScopeKind::exec)
        co_return co_await family_or_unavailable(state.exec, family, req, ctx);
    co_return not_found();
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

asio::awaitable<void> local_api_connection(std::shared_ptr<tcp::socket> sock, std::shared_ptr<const LocalApiState> state) {
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.body_limit(boost::none);
        auto [hec, hn] = co_await http::async_read_header(*sock, buf, head, as_tuple);
        (void)hn;
        if (hec) break;
        auto streams = std::make_shared<BodyStreams>();
        Request req;
        // A file upload is read as the route writes it, so its size is bounded by the disk, not
        // by memory; every other body is read whole first.
        std::shared_ptr<UploadBody> upload;
        if (body_is_streamed(head.get())) {
            upload = std::make_shared<UploadBody>(std::move(head));
            req = Request(upload->parser.get().base());
            if (beast::iequals(req[http::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [cec, cn] = co_await asio::async_write(*sock, asio::buffer(kContinue), as_tuple);
                (void)cn;
                if (cec) break;
            }
            std::weak_ptr<UploadBody> weak = upload;
            streams->read_body = [weak, sock, &buf]() -> asio::awaitable<Result<std::string>> {
                auto up = weak.lock();
                if (!up) co_return fail("the request is over");
                co_return co_await up->next(*sock, buf);
            };
        } else {
            if (auto len = head.content_length(); len && *len > kBodyLimit) break;
            http::request_parser<http::string_body> whole(std::move(head));
            whole.body_limit(kBodyLimit);
            auto [ec, n] = co_await http::async_read(*sock, buf, whole, as_tuple);
            (void)n;
            if (ec) break;
            req = whole.release();
        }
        Response res = co_await local_api_service(req, *state, streams);
        res.version(req.version());
        // A body the route left unread cannot be skipped safely: the connection ends after this answer.
        const bool keep = req.keep_alive() && !(upload && !upload->parser.is_done());
        res.keep_alive(keep);
        if (streams->reply_body) {
            http::response<http::empty_body> top(res.base());
            http::response_serializer<http::empty_body> sr(top);
            auto [hwec, hwn] = co_await http::async_write_header(*sock, sr, as_tuple);
            (void)hwn;
            if (hwec) break;
            bool broken = false;
            for (;;) {
                auto piece = co_await streams->reply_body();
                if (!piece) {
                    broken = true;
                    break;
                }
                if (piece->empty()) break;
                auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(*piece), as_tuple);
                (void)wn;
                if (wec) {
                    broken = true;
                    break;
                }
            }
            if (broken || !keep) break;
            continue;
        }
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(*sock, res, as_tuple);
        (void)wn;
        if (wec || !keep) break;
    }
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace tarn::localapi
