// Capability tokens and the router of the local API: what a token admits, that every refusal is
// the same 404, the CORS headers on every answer, and the query reader; and the connection: what
// of a body it reads for whom, and how long it waits for a head.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <future>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "base/strand.hpp"
#include "platform/process.hpp"
#include "localapi/server.hpp"
#include "support/testing.hpp"

namespace tarn::localapi {
namespace {

// Both state builders below use this key too, so a token minted with it passes the router's
// signature check as well as a direct cap_token_verify.
const Bytes kKey(32, 7);
// A fixed time handed straight to cap_token_verify, so the expiry checks do not hang on the clock.
// The router and connection tests have no way to pass a time and mint with expiry 4'000'000'000
// instead.
constexpr uint64_t kNow = 1'800'000'000;

// Fills the fields of all four scopes whatever the kind, so a test changes the grant by changing
// `kind` alone. Without a second argument the token has 60 left at kNow.
Payload payload_of(ScopeKind kind, uint64_t exp = kNow + 60) {
    Payload p;
    p.wid = "ws1";
    p.role = "interact";
    p.exp = exp;
    p.scope.kind = kind;
    p.scope.session = "s1";
    p.scope.thread = "c_1";
    p.scope.participant = "pt";
    p.scope.machine = "m1";
    p.scope.constraints = nullptr;
    return p;
}

// A token over claims written by hand, signed with `key`.
std::string signed_claims(std::string_view claims, const Bytes& key = kKey) {
    // The buffer fits the largest digest OpenSSL makes, while HMAC reports the length it really
    // wrote in `len`: 32 for SHA-256. The bytes after that are never set and must stay out of the
    // token.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The MAC covers the raw claims, before they are base64 encoded. Signing the encoded text
    // would give tokens that verify nowhere, and each refusal case built on this helper would then
    // pass for the wrong reason.
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(claims.data()),
         claims.size(), mac, &len);
    return "v1." + base64url_nopad({reinterpret_cast<const uint8_t*>(claims.data()), claims.size()}) + "." +
           base64url_nopad({mac, len});
}

TEST(CapToken, MintedTokensVerifyUntilTheirExpiry) {
    for (ScopeKind k : {ScopeKind::session, ScopeKind::host, ScopeKind::thread, ScopeKind::exec}) {
        const std::string t = cap_token_mint(kKey, payload_of(k));
        auto p = cap_token_verify(kKey, t, kNow);
        ASSERT_TRUE(p) << t;
        EXPECT_EQ(p->scope.kind, k);
        // Compared in serialised form, which covers role, workspace and scope fields together and
        // not just the kind.
        EXPECT_EQ(payload_json(*p), payload_json(payload_of(k)));
    }
    // One unit of life pins the boundary from both sides: a token is good while now < exp, so it
    // passes at kNow and fails at kNow + 1.
    const std::string t = cap_token_mint(kKey, payload_of(ScopeKind::host, kNow + 1));
    EXPECT_TRUE(cap_token_verify(kKey, t, kNow));
    EXPECT_FALSE(cap_token_verify(kKey, t, kNow + 1));  // exp itself is already too late
}

TEST(CapToken, RefusesForgedAlteredAndForeignTokens) {
    const std::string good = cap_token_mint(kKey, payload_of(ScopeKind::session));
    std::string claims_changed = good;
    // The prefix "v1." takes indexes 0 to 2, so index 5 lies inside the encoded claims. Picking B
    // when an A is already there makes sure that the character really changes.
    claims_changed[5] = claims_changed[5] == 'A' ? 'B' : 'A';
    std::string mac_changed = good;
    // 32 MAC bytes need 43 characters, and the last one carries 4 bits of MAC and 2 spare bits. A
    // (0) and Q (16) differ in a MAC bit and leave the spare bits zero; going from A to B would
    // touch only a spare bit, which a lenient decoder drops.
    mac_changed.back() = mac_changed.back() == 'A' ? 'Q' : 'A';
    std::string upper = good;
    upper[0] = 'V';
    // Beside the changed characters these cover the shape: a fourth part, padding after the MAC,
    // nothing at all, and both separators with empty parts between them.
    const std::string cases[] = {
        claims_changed, mac_changed, upper, good + ".x", good + "=", "", "v1..",
        cap_token_mint(Bytes(32, 8), payload_of(ScopeKind::session)),  // another daemon run's key
    };
    for (const auto& t : cases) EXPECT_FALSE(cap_token_verify(kKey, t, kNow)) << t;
}

// The claims are signed with the right key, so the MAC holds and a refusal can come only from how
// the claims are read.
TEST(CapToken, ReadsClaimsAsWrittenOrInTheirOtherForms) {
    struct Case {
        std::string claims;
        // Empty means that the token must be refused; otherwise it is the scope the reader has to
        // find.
        std::optional<ScopeKind> kind;
    };
    // The expiry is 100 past kNow, so no case that ends in this tail is refused for its age. The
    // cases about a bad expiry or a missing role write out their own members.
    const std::string tail = R"("role":"view","exp":1800000100)";
    // The accepted forms show that an unknown member such as "x" is skipped, that thread wins over
    // an exec written after it, and that a scope may be an array with its fields by position:
    // ["m",null] is the machine, then the constraints.
    const Case cases[] = {
        {R"({"wid":"w","host":{},)" + tail + "}", ScopeKind::host},
        {R"({"wid":"w","x":1,"thread":{"thread":"t","participant":"p"},"exec":{"machine":"m"},)" + tail + "}",
         ScopeKind::thread},
        {R"({"wid":"w","session":["s"],)" + tail + "}", ScopeKind::session},
        {R"({"wid":"w","exec":["m",null],)" + tail + "}", ScopeKind::exec},
        {R"({"wid":"w",)" + tail + "}", std::nullopt},                                     // no scope
        {R"({"wid":"w","wid":"v","host":null,)" + tail + "}", std::nullopt},               // repeated member
        {R"({"wid":"w","host":null,"role":"view","exp":-1})", std::nullopt},               // negative expiry
        {R"({"wid":"w","host":null,"role":"view","exp":1800000100.5})", std::nullopt},     // fraction
        {R"({"wid":"w","host":null,"exp":1800000100})", std::nullopt},                     // no role
        {R"({"wid":"w","host":null,)" + tail + "} x", std::nullopt},                       // trailing bytes
        {R"({"wid":"w","exec":{"machine":"m","constraints":{"max_secs":-3}},)" + tail + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = cap_token_verify(kKey, signed_claims(c.claims), kNow);
        // Stops the test on a mismatch. Past this line either both are set or both are empty, so
        // checking p alone is enough before *c.kind is read.
        ASSERT_EQ(p.has_value(), c.kind.has_value()) << c.claims;
        if (p) { EXPECT_EQ(p->scope.kind, *c.kind) << c.claims; }
    }
}

TEST(CapToken, FingerprintNamesTheGrantWithoutItsExpiry) {
    Payload a = payload_of(ScopeKind::exec, kNow + 10);
    Payload b = payload_of(ScopeKind::exec, kNow + 500);
    EXPECT_EQ(cap_fingerprint(a), cap_fingerprint(b));
    EXPECT_EQ(cap_fingerprint(a).size(), 32u);
    b.role = "admin";
    EXPECT_NE(cap_fingerprint(a), cap_fingerprint(b));
    // Takes the role back to a's, so that the constraints set next are the one difference between
    // the two.
    b = a;
    b.scope.constraints = Json{{"max_secs", 5}};
    EXPECT_NE(cap_fingerprint(a), cap_fingerprint(b));
    // Constraints null and constraints absent are the same grant.
    auto absent = cap_token_verify(kKey, signed_claims(R"({"wid":"ws1","exec":{"machine":"m1"},"role":"interact","exp":1800000100})"), kNow);
    auto null = cap_token_verify(
        kKey, signed_claims(R"({"wid":"ws1","exec":{"machine":"m1","constraints":null},"role":"interact","exp":1800000100})"),
        kNow);
    ASSERT_TRUE(absent && null);
    EXPECT_EQ(cap_fingerprint(*absent), cap_fingerprint(*null));
}

TEST(QueryParams, DecodesAsFormsDo) {
    // The second a replaces the first. A cut escape (%4) and one that is not hex (%zz) stay as
    // written, while + becomes a space and %21 an exclamation mark.
    auto q = query_params("a=1&&b=%4&c=%zz&a=2&d&e=x+y%21");
    EXPECT_EQ(q["a"], "2");
    EXPECT_EQ(q["b"], "%4");
    EXPECT_EQ(q["c"], "%zz");
    // Read with at(), which throws on a missing key. The [] used above would add an empty entry,
    // and the check would pass even if a name without "=" had been dropped.
    EXPECT_EQ(q.at("d"), "");
    EXPECT_EQ(q["e"], "x y!");
    // The lone byte FF is not valid UTF-8 and comes out as the replacement character, whose three
    // bytes are EF BF BD.
    EXPECT_EQ(query_params("p=%ff")["p"], "\xEF\xBF\xBD");
}

// What the last handler to run was given. Handlers replace the whole value, so nothing of an
// earlier request is left mixed into it.
struct Seen {
    std::string family, rest, query;
};

LocalApiState state_recording(std::shared_ptr<Seen> seen) {
    LocalApiState st;
    st.key = kKey;
    // Makes a handler that notes its family name. The captures live in the closure held by the
    // state, not in the coroutine's own frame, so the state must outlive a request in progress.
    auto rec = [seen](std::string family) {
        return [seen, family](const Request&, const RouteCtx& ctx) -> asio::awaitable<Response> {
            *seen = Seen{family, ctx.rest, ctx.query};
            co_return local_api_json_reply(Json{{"ok", true}});
        };
    };
    st.fs = rec("fs");
    st.msg = rec("msg");
    st.exec = rec("exec");
    // The channel handler gets its two path parts as separate arguments. They are joined with "|"
    // so that a missing page can be told apart: "ch|" against "ch|page".
    st.channel = [seen](const Request&, std::string ch, std::string page,
                        std::shared_ptr<BodyStreams>) -> asio::awaitable<Response> {
        *seen = Seen{"c", ch + "|" + page, ""};
        co_return local_api_json_reply(Json{{"ok", true}});
    };
    return st;
}

// Calls the service directly, without a socket, and blocks until the answer is there. `header`
// left out sends no x-tarn-token at all, which is not the same as sending an empty one.
Response serve(const LocalApiState& st, http::verb verb, std::string target, std::optional<std::string> header = {}) {
    Request req(verb, target, 11);
    if (header) req.set("x-tarn-token", *header);
    return test::run(local_api_service(req, st));
}

TEST(LocalApiRouter, EveryRefusalIsTheSame404WithCors) {
    auto seen = std::make_shared<Seen>();
    const LocalApiState st = state_recording(seen);
    const std::string session = cap_token_mint(kKey, payload_of(ScopeKind::session, 4'000'000'000));
    const std::string thread = cap_token_mint(kKey, payload_of(ScopeKind::thread, 4'000'000'000));
    // Expiry 1000 is long past on any real clock, so this token is refused for its age although
    // its signature is right.
    const std::string expired = cap_token_mint(kKey, payload_of(ScopeKind::session, 1000));
    // Each target fails at another point: no token, no channel id, an expired token, a token whose
    // scope does not cover the family, a family in the wrong case, and a first segment that is no
    // token. The answer must not tell which.
    const std::string targets[] = {
        "/fs/list", "/c", "/c/", "/c//x", "/" + expired + "/fs/list", "/" + session + "/exec/run",
        "/" + thread + "/fs/x", "/" + session + "/FS/x", "/garbage/fs/x",
    };
    for (const auto& t : targets) {
        Response r = serve(st, http::verb::get, t);
        EXPECT_EQ(r.result_int(), 404) << t;
        EXPECT_EQ(r.body(), R"({"success":false,"error":"not found"})") << t;
        EXPECT_EQ(r["access-control-allow-origin"], "*") << t;
        EXPECT_EQ(r["access-control-max-age"], "86400") << t;
    }
    // With the header present, a token in the path is read as the family.
    EXPECT_EQ(serve(st, http::verb::get, "/" + session + "/fs/x", session).result_int(), 404);
}

// A browser's preflight names the headers it wants to send but does not carry their values, so it
// cannot present x-tarn-token. Asking for a token here would block cross-origin calls before they
// start.
TEST(LocalApiRouter, PreflightAnswersBeforeAnyCheck) {
    const LocalApiState st = state_recording(std::make_shared<Seen>());
    for (std::string t : {"/x", "/anything/fs/list", "/"}) {
        Response r = serve(st, http::verb::options, t);
        EXPECT_EQ(r.result_int(), 204);
        EXPECT_TRUE(r.body().empty());
        EXPECT_EQ(r["access-control-allow-methods"], "GET, PUT, POST, DELETE, OPTIONS");
        EXPECT_EQ(r["access-control-allow-headers"], "content-type, range, x-e2e-key, x-tarn-token, authorization");
        EXPECT_EQ(r["access-control-expose-headers"], "content-length, content-range, accept-ranges, x-file-size");
    }
}

TEST(LocalApiRouter, HandsEachScopeItsFamily) {
    auto seen = std::make_shared<Seen>();
    const LocalApiState st = state_recording(seen);
    const std::string session = cap_token_mint(kKey, payload_of(ScopeKind::session, 4'000'000'000));
    const std::string host = cap_token_mint(kKey, payload_of(ScopeKind::host, 4'000'000'000));
    const std::string thread = cap_token_mint(kKey, payload_of(ScopeKind::thread, 4'000'000'000));
    const std::string exec = cap_token_mint(kKey, payload_of(ScopeKind::exec, 4'000'000'000));
    struct Case {
        std::string target;
        std::optional<std::string> header;
        std::string family, rest, query;
    };
    // The same token gives the same `rest` whether it comes in the path or in the header, since
    // the token segment is taken off first. Channel pages need no token, and the doubled slash
    // before c does no harm.
    const Case cases[] = {
        {"/" + session + "/fs/a/b?path=x", {}, "fs", "a/b", "path=x"},
        {"/fs/a/b", session, "fs", "a/b", ""},
        {"/fs/list", host, "fs", "list", ""},
        {"/" + thread + "/msg/send", {}, "msg", "send", ""},
        {"/" + exec + "/exec/run", {}, "exec", "run", ""},
        {"//c/ch/page", {}, "c", "ch|page", ""},
        {"/c/ch", {}, "c", "ch|", ""},
        // An empty or non-ASCII header is ignored and the token is read from the path.
        {"/" + session + "/fs/x", "", "fs", "x", ""},
        {"/" + session + "/fs/x", "t\xC3\xA9", "fs", "x", ""},
    };
    // `seen` is cleared before each request, so a handler that did not run cannot pass on the
    // values of the case before.
    for (const auto& c : cases) {
        *seen = {};
        Response r = serve(st, http::verb::get, c.target, c.header);
        EXPECT_EQ(r.result_int(), 200) << c.target;
        EXPECT_EQ(seen->family, c.family) << c.target;
        EXPECT_EQ(seen->rest, c.rest) << c.target;
        EXPECT_EQ(seen->query, c.query) << c.target;
    }
}

// --- the connection ----------------------------------------------------------------------------

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// What came back on one connection: the bytes, and whether the server closed it before `wait`.
struct WireAnswer {
    std::string bytes;
    // Set when a read ends with an error, end of stream included. It stays false when the wait ran
    // out first, which is how a kept connection shows.
    bool closed = false;
    std::chrono::milliseconds took{};
    // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11. An answer too short to hold it
    // gives 0, where substr or stoul could otherwise throw.
    unsigned status() const { return bytes.size() > 12 ? unsigned(std::stoul(bytes.substr(9, 3))) : 0; }
    // Everything after the first blank line, with no regard to Content-Length. If two answers came
    // on the connection, the second one's head and body are part of the result.
    std::string body() const {
        const size_t end = bytes.find("\r\n\r\n");
        return end == std::string::npos ? "" : bytes.substr(end + 4);
    }
};

// The arguments are taken by value, as the coroutine suspends many times and must own what it
// still needs.
asio::awaitable<WireAnswer> wire_exchange(std::shared_ptr<const LocalApiState> st, std::string bytes,
                                          std::chrono::milliseconds wait) {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, so several exchanges can run at once.
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // The server side gets a strand of its own on the runtime, apart from the client's executor.
    // It is shared because the detached connection may go on after this function has returned.
    auto server = std::make_shared<tcp::socket>(asio::make_strand(runtime().io()));
    tcp::socket client(ex);
    // Connecting before accepting works because the acceptor already listens and the system
    // completes the handshake by itself. The other way round this coroutine would wait for a
    // client that it had not yet started.
    co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
    co_await acc.async_accept(*server, asio::use_awaitable);
    asio::co_spawn(server->get_executor(), local_api_connection(server, st), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
    WireAnswer out;
    // One deadline for the whole exchange, counted from before the write. Bytes that arrive do not
    // extend it.
    const auto deadline = start + wait;
    std::array<char, 65536> piece;
    for (;;) {
        // The outcome comes back as values, not as an exception, so the n bytes of a read are kept
        // even when it ended in an error or at the deadline.
        auto r = co_await within(deadline, [&](auto token) { return client.async_read_some(asio::buffer(piece), token); });
        auto [ec, n] = r.values;
        out.bytes.append(piece.data(), n);
        // Looked at before `ec`, so that a read ended by our own deadline is not counted as the
        // server closing.
        if (r.expired) break;
        if (ec) {
            out.closed = true;
            break;
        }
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    co_return out;
}

// Sends `bytes` (and nothing more) on a fresh connection and collects the answer until the server
// closes or `wait` passes.
WireAnswer wire(std::shared_ptr<const LocalApiState> st, std::string bytes, std::chrono::milliseconds wait = 5000ms) {
    return test::run(on_a_strand(wire_exchange(std::move(st), std::move(bytes), wait)));
}

// Every family and the channel pages answer with the size of the body they were given.
std::shared_ptr<LocalApiState> state_counting_bodies() {
    // These handlers check no size and always answer 200, so a 413 or 404 in the tests below comes
    // from the code around them. The state is returned non-const so that a test can put in its own
    // handler first.
    auto st = std::make_shared<LocalApiState>();
    st->key = kKey;
    auto counted = [](const Request& req, const RouteCtx&) -> asio::awaitable<Response> {
        co_return local_api_json_reply(Json{{"got", req.body().size()}});
    };
    st->fs = counted;
    st->msg = counted;
    st->exec = counted;
    st->channel = [](const Request& req, std::string, std::string, std::shared_ptr<BodyStreams>) -> asio::awaitable<Response> {
        co_return local_api_json_reply(Json{{"got", req.body().size()}});
    };
    return st;
}

// Each header in `extra` must bring its own line end; the last one in the format then makes the
// blank line. With an empty `extra` the head ends right after Host.
std::string head_of(std::string_view method, std::string_view target, std::string_view extra) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n{}\r\n", method, target, extra);
}

// One chunk, its size in hex, then the closing empty chunk: 65'536 is written as 10000. n must not
// be 0, or the first chunk would already end the body and leave stray bytes behind it.
std::string chunked(size_t n) { return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", n, std::string(n, 'a')); }

TEST(LocalApiConnection, AnswersFromTheHeadWhatTheBodyCannotChange) {
    auto st = state_counting_bodies();
    const std::string thread = "/" + cap_token_mint(kKey, payload_of(ScopeKind::thread, 4'000'000'000));
    const std::string exec = "/" + cap_token_mint(kKey, payload_of(ScopeKind::exec, 4'000'000'000));
    const std::string session = "/" + cap_token_mint(kKey, payload_of(ScopeKind::session, 4'000'000'000));
    const std::string huge = "Content-Length: 104857600\r\n";
    struct Case {
        std::string name, method, target;
        unsigned status;
        std::string body;
    };
    const std::string not_found = R"({"success":false,"error":"not found"})";
    // The first three show that the token is judged before the size: they declare the same huge
    // body and still get 404. The others are allowed in and get the 413 text of their own family.
    const Case cases[] = {
        {"no token", "POST", "/fs/write", 404, not_found},
        {"a thread token on the files", "PUT", thread + "/fs/write", 404, not_found},
        {"a session token on the threads", "POST", session + "/msg/send", 404, not_found},
        {"a thread message", "POST", thread + "/msg/send", 413, R"({"success":false,"error":"message too large"})"},
        {"a run", "POST", exec + "/exec/run", 413, R"({"success":false,"error":"control body too large"})"},
        {"a stop", "DELETE", exec + "/exec/stop", 413, R"({"success":false,"error":"control body too large"})"},
        {"a channel page", "POST", "/c/ch/view", 413,
         R"({"error":"payload_too_large","message":"request body too large"})"},
    };
    // Only the head and a few bytes of the declared 100 MiB are sent: an answer that waited for the
    // body would never come. (Side by side: each connection lingers a moment after its answer.)
    std::vector<std::future<WireAnswer>> answers;
    // The threads refer to st, cases and huge, all declared before `answers`. A future from
    // std::async waits in its destructor, so even a test that ends early joins the threads before
    // those go away.
    for (const Case& c : cases)
        answers.push_back(std::async(std::launch::async, [&st, &c, &huge] {
            return wire(st, head_of(c.method, c.target, huge) + "abc");
        }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        WireAnswer a = answers[i].get();
        EXPECT_EQ(a.status(), c.status) << c.name;
        EXPECT_EQ(a.body(), c.body) << c.name;
        // The rest of the declared body never came, so the connection cannot be used for another
        // request and has to end.
        EXPECT_TRUE(a.closed) << c.name;
        EXPECT_NE(a.bytes.find("access-control-allow-origin: *"), std::string::npos) << c.name;
    }
}

TEST(LocalApiConnection, ARouteGetsItsBodyUpToItsLimitAndNoMore) {
    auto st = state_counting_bodies();
    const std::string thread = "/" + cap_token_mint(kKey, payload_of(ScopeKind::thread, 4'000'000'000));
    const std::string exec = "/" + cap_token_mint(kKey, payload_of(ScopeKind::exec, 4'000'000'000));
    // With "Connection: close" the read ends as soon as the answer is out; otherwise each accepted
    // case would sit out the full 5 s.
    const std::string te = "Transfer-Encoding: chunked\r\nConnection: close\r\n";
    struct Case {
        std::string method, target;
        size_t size;
        unsigned status;
    };
    // Chunked, so that no declared length decides: the limit holds while reading.
    const Case cases[] = {
        {"POST", thread + "/msg/send", 65'536, 200},  {"POST", thread + "/msg/send", 65'537, 413},
        {"POST", exec + "/exec/run", 65'536, 200},    {"POST", exec + "/exec/run", 65'537, 413},
        {"POST", "/c/ch/replies/", 262'144, 200},     {"POST", "/c/ch/replies/", 262'145, 413},
    };
    for (const Case& c : cases) {
        WireAnswer a = wire(st, head_of(c.method, c.target, te) + chunked(c.size));
        EXPECT_EQ(a.status(), c.status) << c.target << " " << c.size;
        if (c.status == 200) { EXPECT_EQ(a.body(), fmt::format(R"({{"got":{}}})", c.size)) << c.target; }
    }
    // A route that reads no body answers without it, and the connection then ends (its body is
    // never skipped over as if it were the next request).
    WireAnswer a = wire(st, head_of("POST", thread + "/msg/close", "Content-Length: 5\r\n") + "GET /");
    // "GET /" is exactly the 5 bytes declared. The handler ran and saw none of them.
    EXPECT_EQ(a.body(), R"({"got":0})");
    EXPECT_TRUE(a.closed);
    // Without a body the connection is kept for the next request (the window is waited out whole).
    a = wire(st, head_of("GET", thread + "/msg/recv", ""), 3000ms);
    EXPECT_EQ(a.body(), R"({"got":0})");
    EXPECT_FALSE(a.closed);
}

// A file answer goes out whole, bigger than the socket's buffers, and the connection serves the
// next request; a route that finds its file changed before the last piece has the answer cut short.
TEST(LocalApiConnection, SendsAFileBodyAndCutsItWhenTheFileChanged) {
    test::TempDir d;
    std::string data(8 << 20, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 4093 shifts the pattern as it goes, so a 64
    // KiB piece sent twice, left out or out of order shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 4093);
    test::write_file(d / "f", data);
    auto st = state_counting_bodies();
    st->channel = [&](const Request& req, std::string, std::string page,
                      std::shared_ptr<BodyStreams> streams) -> asio::awaitable<Response> {
        Response res(http::status::ok, req.version());
        // Set by hand, because the response's own body is empty and the bytes come from
        // reply_file.
        res.set(http::field::content_length, std::to_string(data.size()));
        auto file = std::make_shared<plat::UniqueFd>(::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC));
        const bool cut = page.find("cut") != std::string::npos;
        // Offset 0 and the full length, with a check that is asked whether the file is still the
        // same. For the page "cut" it says no.
        streams->reply_file = FileBody{file, 0, data.size(), [cut] { return !cut; }};
        co_return res;
    };
    const std::string get = head_of("GET", "/c/ch/whole", "");
    // Both requests go out in one write. The first keeps the connection, as HTTP/1.1 does by
    // default, and the second asks to close it, which also ends the read.
    WireAnswer a = wire(st, get + head_of("GET", "/c/ch/whole", "Connection: close\r\n"));
    const size_t first = a.bytes.find("\r\n\r\n") + 4;
    // Guards the substr below, which throws if the start lies past the end.
    ASSERT_GE(a.bytes.size(), first + data.size());
    // Compared as a bool, so that a failure does not print 8 MiB of binary data.
    EXPECT_TRUE(a.bytes.compare(first, data.size(), data) == 0);
    const std::string second = a.bytes.substr(first + data.size());
    EXPECT_EQ(WireAnswer{second}.status(), 200u);
    EXPECT_TRUE(WireAnswer{second}.body() == data);
    EXPECT_TRUE(a.closed);

    a = wire(st, head_of("GET", "/c/ch/cut", ""));
    EXPECT_TRUE(a.closed);
    // The last 65'536 bytes are held back: 8'388'608 - 65'536 = 8'323'072 arrive. As
    // Content-Length promised the full size, the early close tells a client that the answer is
    // incomplete.
    EXPECT_EQ(a.body().size(), data.size() - 65'536);
    EXPECT_TRUE(a.body() == data.substr(0, data.size() - 65'536));
}

TEST(LocalApiConnection, ClosesAConnectionWhoseHeadDoesNotComeInTime) {
#if !defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test, so in other builds the rest is compiled but does not run.
    GTEST_SKIP() << "the head time-out is shortened for tests in the sanitizer build only";
#endif
    test::ScopedEnv shorter("TARN_TEST_HEAD_TIMEOUT_MS", "300");
    auto st = state_counting_bodies();
    // A route that waits after its head is not cut by the time-out.
    st->msg = [](const Request&, const RouteCtx&) -> asio::awaitable<Response> {
        // 800 ms is well beyond the 300 ms allowed for a head, so an answer shows that the limit
        // stops counting once the head is complete.
        asio::steady_timer t(co_await asio::this_coro::executor, 800ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return local_api_json_reply(Json{{"waited", true}});
    };
    // Half a request line and no blank line, so the head never ends. The 20 s are just an upper
    // bound for the wait.
    WireAnswer idle = wire(st, "GET /fs/li", 20s);
    EXPECT_TRUE(idle.closed);
    // The connection is closed without any answer, not even an error.
    EXPECT_EQ(idle.bytes, "");
    EXPECT_LT(idle.took, 15s);  // the shortened time-out, not the usual 30 s
    const std::string thread = "/" + cap_token_mint(kKey, payload_of(ScopeKind::thread, 4'000'000'000));
    WireAnswer slow = wire(st, head_of("GET", thread + "/msg/recv?wait=1", "Connection: close\r\n"), 30s);
    EXPECT_EQ(slow.body(), R"({"waited":true})");
}

}  // namespace
}  // namespace tarn::localapi
