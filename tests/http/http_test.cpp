// The HTTP client against the stand-in server: what goes on the wire, how answers come back,
// JSON requests with their errors, refusal bookkeeping and deadlines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "foundation/credentials/health.hpp"
#include "foundation/http/client.hpp"
#include "base/text.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

using test::run;

// Raw header pairs of one journal entry.
std::vector<std::pair<std::string, std::string>> raw_headers(const Json& entry) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& h : entry["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return out;
}

class HttpClient : public testing::Test {
protected:
    void SetUp() override { refusal_run_take(); }
    void TearDown() override { refusal_run_take(); }

    std::string answer_url(int status, const std::string& body = "") {
        return fmt::format("{}/_http/answer?status={}&body={}", standin.url(), status, service_path_encode(body));
    }

    test::Standin standin;
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
};

TEST_F(HttpClient, SendsHeadersInOrderAndReturnsTheWholeAnswer) {
    auto r = run(send_request("POST", answer_url(201, "made") + "&header=X-Two:a&header=x-two:b&header=X-Odd:caf%C3%A9",
                              {{"x-a", "1"}, {"x-a", "2"}}, "tok", "payload", "text/plain"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "made");
    std::vector<std::string> two;
    for (auto& [k, v] : r->headers) {
        EXPECT_EQ(k, to_lower_ascii(k));
        if (k == "x-two") two.push_back(v);
        if (k == "x-odd") { EXPECT_EQ(v, ""); }  // not visible ASCII
    }
    EXPECT_EQ(two, (std::vector<std::string>{"a", "b"}));

    Json j = standin.journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["method"], "POST");
    EXPECT_EQ(j[0]["path"], "/_http/answer");
    EXPECT_EQ(j[0]["text"], "payload");
    auto h = raw_headers(j[0]);
    ASSERT_GE(h.size(), 5u);
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(h[0], P("host", fmt::format("127.0.0.1:{}", standin.port())));
    EXPECT_EQ(h[1], P("content-type", "text/plain"));
    EXPECT_EQ(h[2], P("authorization", "Bearer tok"));
    EXPECT_EQ(h[3], P("x-a", "1"));
    EXPECT_EQ(h[4], P("x-a", "2"));
    // Only the library's own length declaration follows.
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(to_lower_ascii(h[5].first), "content-length");
    EXPECT_EQ(h[5].second, "7");
}

TEST_F(HttpClient, BareUrlSendsHostAndRootTarget) {
    auto r = run(http_exchange("GET", standin.url(), std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 404);  // still a successful exchange
    auto r2 = run(http_exchange("GET", standin.url() + "/_http/answer?x=1#frag", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(r2) << r2.error().message;
    Json j = standin.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["path"], "/");
    EXPECT_EQ(raw_headers(j[0]), (std::vector<std::pair<std::string, std::string>>{
                                     {"host", fmt::format("127.0.0.1:{}", standin.port())}}));
    EXPECT_EQ(j[1]["path"], "/_http/answer");
    EXPECT_EQ(j[1]["query"], "x=1");
}

TEST_F(HttpClient, LargeAndSlowBodiesArriveWhole) {
    const size_t big = 9 * 1024 * 1024;  // past the HTTP library's default limit
    auto r = run(http_exchange("GET", fmt::format("{}/_http/big?bytes={}", standin.url(), big), std::nullopt,
                               std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.size(), big);

    auto s = run(http_exchange("GET", standin.url() + "/_http/slow?parts=4&piece=ab%C3%A9", std::nullopt,
                               std::nullopt, std::nullopt));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->body, "abéabéabéabé");
}

TEST_F(HttpClient, PrefixReadStopsAtItsLimit) {
    auto big = run(send_request_prefix("GET", fmt::format("{}/_http/big?bytes={}", standin.url(), 9 * 1024 * 1024),
                                       {}, 2048));
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->body.size(), 2048u);
    // A body shorter than the limit arrives whole, with its status.
    auto small = run(send_request_prefix("GET", answer_url(410, "revoked"), {{"user-agent", "probe"}}, 2048));
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->status, 410);
    EXPECT_EQ(small->body, "revoked");
}

TEST_F(HttpClient, RefusesWhatCannotBeSentAndReportsTransportFailures) {
    struct Case { std::string method, url; HttpHeaders extra; std::optional<std::string> token; std::string want; };
    std::string ok = standin.url() + "/_http/answer";
    Case cases[] = {
        {"GET", ok, {{"x-bad", "a\r\nx-injected: 1"}}, std::nullopt, "failed to parse header value"},
        {"GET", ok, {{"bad name", "v"}}, std::nullopt, "invalid HTTP header name"},
        {"GET", ok, {}, std::string("t\nx"), "failed to parse header value"},
        {"GE T", ok, {}, std::nullopt, "invalid HTTP method"},
        {"GET", "127.0.0.1/x", {}, std::nullopt, "relative URL without a base"},
        {"GET", "mailto:someone", {}, std::nullopt, "url missing host"},
        {"GET", "http://:80/", {}, std::nullopt, "url missing host"},
        {"GET", "http://127.0.0.1:99999/", {}, std::nullopt, "invalid port number"},
    };
    for (auto& c : cases) {
        auto r = run(send_request(c.method, c.url, c.extra, c.token, std::nullopt, std::nullopt));
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().message, c.want) << c.method << " " << c.url;
    }
    EXPECT_TRUE(standin.journal().empty());

    // A port nobody listens on: the system's own text.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    int port = a.local_endpoint().port();
    a.close();
    auto r = run(http_exchange("GET", fmt::format("http://127.0.0.1:{}/", port), std::nullopt, std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Connection refused");
}

TEST_F(HttpClient, HeadReturnsWithoutWaitingForABody) {
    // The server declares the length of the body a GET would get, sends none and keeps the
    // connection open: the answer is complete with the head.
    auto r = run(request_timeout_poll(request_timeout_new(
        10, send_request("HEAD", answer_url(200, "0123456789"), {}, std::nullopt, std::nullopt, std::nullopt))));
    ASSERT_TRUE(r) << "HEAD waited for a body that never comes";
    ASSERT_TRUE(*r) << (*r).error().message;
    EXPECT_EQ((*r)->status, 200);
    EXPECT_EQ((*r)->body, "");
    bool length_ten = false;
    for (auto& [name, value] : (*r)->headers) length_ten |= name == "content-length" && value == "10";
    EXPECT_TRUE(length_ten);
}

TEST(HttpTimeouts, ConnectToAFullAcceptQueueTimesOut) {
    // A listener that never accepts, its queue filled: further connects get no answer at all.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    test::ScopedEnv t("TARN_CONNECT_TIMEOUT_SECS", "1");
    auto r = run(http_exchange("GET", fmt::format("http://127.0.0.1:{}/", port), std::nullopt, std::nullopt,
                               std::nullopt));
    for (int c : fillers) ::close(c);
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("cannot reach 127.0.0.1:{} — TCP connect timed out after 1s", port));
}

TEST(HttpTimeouts, EnvironmentSeconds) {
    struct Case { std::optional<std::string> value; uint64_t want; } cases[] = {
        {std::nullopt, 15}, {"0", 15}, {" 7 ", 7}, {"\t7\n", 7}, {"abc", 15}, {"-3", 15}, {"+9", 9},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 15}, {"", 15},
        {"\xff", 15},
    };
    for (auto& c : cases) {
        test::ScopedEnv e("TARN_CONNECT_TIMEOUT_SECS", c.value);
        EXPECT_EQ(connect_timeout_secs(), c.want) << c.value.value_or("(unset)");
    }
    test::ScopedEnv e("TARN_REQUEST_TIMEOUT_SECS", std::nullopt);
    EXPECT_EQ(request_timeout_secs(), 120u);
}

TEST_F(HttpClient, JsonAnswersAndErrors) {
    struct Case { int status; std::string body; std::optional<Json> value; std::optional<HttpError> error; } cases[] = {
        {200, R"({"a":[1,2]} )", Json::parse(R"({"a":[1,2]})"), {}},
        {204, "", Json(nullptr), {}},
        {200, "ok", Json(nullptr), {}},
        {200, R"({"a":1} trailing)", Json(nullptr), {}},
        {502, "<html>bad gateway</html>", {}, HttpError{502, "request failed"}},
        {404, R"({"error":"nope","message":"no such thing"})", {}, HttpError{404, "nope: no such thing"}},
        {403, R"({"error":"token expired"})", {}, HttpError{403, "token expired"}},
    };
    for (auto& c : cases) {
        auto r = run(json_request("GET", answer_url(c.status, c.body), std::nullopt, std::nullopt));
        if (c.value) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().message;
            EXPECT_EQ(*r, *c.value) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            ASSERT_TRUE(r.error().http) << c.body;
            EXPECT_EQ(r.error().http->status, c.error->status);
            EXPECT_EQ(r.error().http->message, c.error->message);
            EXPECT_EQ(r.error().message, c.error->display());
        }
    }
    // None of these is a refusal of the credential (403 is a permission answer).
    EXPECT_EQ(credential_health_json(), std::nullopt);

    // A body goes out as JSON; without one there is no content type.
    ASSERT_TRUE(run(json_request("POST", answer_url(200), "t", R"({"x":1})")));
    Json j = standin.journal();
    auto with_body = raw_headers(j[j.size() - 1]);
    EXPECT_EQ(with_body[1], (std::pair<std::string, std::string>("content-type", "application/json")));
    EXPECT_EQ(with_body[2], (std::pair<std::string, std::string>("authorization", "Bearer t")));
    EXPECT_EQ(j[j.size() - 1]["text"], R"({"x":1})");
    auto without_body = raw_headers(j[0]);
    for (auto& [k, v] : without_body) EXPECT_NE(k, "content-type");
}

TEST_F(HttpClient, RefusedCredentialIsCountedUntilAccepted) {
    std::string refused = answer_url(401, R"({"error":"invalid token"})");
    auto r = run(json_request("GET", refused, "stale", std::nullopt));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().http);
    EXPECT_EQ(r.error().http->status, 401);
    EXPECT_EQ(r.error().http->message, "invalid token");
    EXPECT_EQ((*credential_health_json())["failures"], 1);
    EXPECT_EQ(refresh_health_read().consecutive_failures, 1u);
    EXPECT_NE(test::read_file(home.path() / "credential.log").find("REFUSED plane=connect failures=1 detail=invalid token"),
              std::string::npos);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(json_request("GET", answer_url(200, "{}"), "fresh", std::nullopt)));
    ASSERT_TRUE(run(json_request("GET", answer_url(200, "{}"), "fresh", std::nullopt)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[tarnkit:cred] the server is accepting this machine's credential again (after 1 failure)\n");
    EXPECT_EQ(credential_health_json(), std::nullopt);
    // A connect-plane acceptance leaves the persistent count standing.
    EXPECT_EQ(refresh_health_read().consecutive_failures, 1u);

    for (int i = 0; i < 3; ++i) ASSERT_FALSE(run(json_request("GET", refused, "stale", std::nullopt)));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(json_request("GET", answer_url(204), "fresh", std::nullopt)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tarnkit:cred] the server is accepting this machine's credential again (after 3 failures)\n");
}

TEST_F(HttpClient, NoAnswerEndsAtTheDeadline) {
    test::ScopedEnv t("TARN_REQUEST_TIMEOUT_SECS", "1");
    std::string url = standin.url() + "/_http/silent";
    auto r = run(json_request("GET", url, "tok", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().http);
    EXPECT_EQ(r.error().message,
              fmt::format("no reply within 1s (client deadline) for GET {} — the request may have been delivered "
                          "and acted on; only the answer is missing",
                          url));
    EXPECT_EQ(credential_health_json(), std::nullopt);  // nothing classified

    // A bare exchange has no deadline of its own; a caller bounds it.
    auto w = run(request_timeout_poll(request_timeout_new(1, http_exchange("GET", url, std::nullopt, std::nullopt,
                                                                           std::nullopt))));
    EXPECT_FALSE(w.has_value());
    // A stalled body counts too: the deadline covers the whole answer.
    auto s = run(json_request_within("GET", standin.url() + "/_http/slow?parts=2&delay=30", std::nullopt,
                                     std::nullopt, std::chrono::milliseconds(1500)));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("no reply within 1s (client deadline) for GET ")) << s.error().message;
    // A deadline that cannot be represented never fires.
    auto far = run(request_timeout_poll(request_timeout_new(UINT64_MAX, http_exchange("GET", answer_url(200),
                                                                                      std::nullopt, std::nullopt,
                                                                                      std::nullopt))));
    ASSERT_TRUE(far && *far);
    EXPECT_EQ((*far)->status, 200);
}

}  // namespace
}  // namespace tarn
