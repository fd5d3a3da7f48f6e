// The HTTP client against the stand-in server: what goes on the wire, how answers come back,
// JSON requests with their errors, refusal bookkeeping and deadlines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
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
    // A vector of pairs, not a map, keeps the order, the repeated names and the spelling that the
    // journal recorded. The tests index into it and compare whole lists.
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& h : entry["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return out;
}

class HttpClient : public testing::Test {
protected:
    // The refusal run lives in process memory and outlasts the fixture object. Taking it empties
    // it, so a refusal from one test is not added to the count of the next.
    void SetUp() override { refusal_run_take(); }
    void TearDown() override { refusal_run_take(); }

    std::string answer_url(int status, const std::string& body = "") {
        return fmt::format("{}/_http/answer?status={}&body={}", standin.url(), status, service_path_encode(body));
    }

    test::Standin standin;
    // Must stay declared before env, whose initializer reads home.path(). Destruction runs the
    // other way round, so env goes before the directory does.
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
};

TEST_F(HttpClient, SendsHeadersInOrderAndReturnsTheWholeAnswer) {
    // X-Two and x-two differ in case on purpose: both must come back under one lower-case name, as
    // two entries. %C3%A9 puts a non-ASCII character into the value of X-Odd.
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
    // Repeated response headers stay separate and in order; they are not folded into one "a, b"
    // value.
    EXPECT_EQ(two, (std::vector<std::string>{"a", "b"}));

    Json j = standin.journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["method"], "POST");
    EXPECT_EQ(j[0]["path"], "/_http/answer");
    EXPECT_EQ(j[0]["text"], "payload");
    auto h = raw_headers(j[0]);
    // Fatal, unlike the checks after it: a shorter list would make the indexing below read past
    // the end of the vector.
    ASSERT_GE(h.size(), 5u);
    using P = std::pair<std::string, std::string>;
    // The expected order is host, content type, authorization, then the caller's extra headers as
    // given, including both values of the repeated x-a. The host value carries the port.
    EXPECT_EQ(h[0], P("host", fmt::format("127.0.0.1:{}", standin.port())));
    EXPECT_EQ(h[1], P("content-type", "text/plain"));
    EXPECT_EQ(h[2], P("authorization", "Bearer tok"));
    EXPECT_EQ(h[3], P("x-a", "1"));
    EXPECT_EQ(h[4], P("x-a", "2"));
    // Only the library's own length declaration follows.
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(to_lower_ascii(h[5].first), "content-length");
    // "payload" is 7 bytes long.
    EXPECT_EQ(h[5].second, "7");
}

TEST_F(HttpClient, BareUrlSendsHostAndRootTarget) {
    // The three empty arguments mean no token, no body and no content type. The URL has no path
    // either, so the client has to supply the "/" that the journal shows.
    auto r = run(http_exchange("GET", standin.url(), std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 404);  // still a successful exchange
    // The query belongs to the request target, but the fragment does not: the journal must show
    // x=1 without "#frag".
    auto r2 = run(http_exchange("GET", standin.url() + "/_http/answer?x=1#frag", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(r2) << r2.error().message;
    Json j = standin.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["path"], "/");
    // Comparing the complete list shows that a request without token or body carries host and
    // nothing else, so a default header added by the library would fail here.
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

    // Each piece is 4 bytes, because %C3%A9 is the two-byte é. The four pieces make 16 bytes that
    // must be joined without loss.
    auto s = run(http_exchange("GET", standin.url() + "/_http/slow?parts=4&piece=ab%C3%A9", std::nullopt,
                               std::nullopt, std::nullopt));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->body, "abéabéabéabé");
}

TEST_F(HttpClient, PrefixReadStopsAtItsLimit) {
    // Reaching the limit is a success, not an error: 2,048 of the 9,437,184 bytes offered come
    // back together with the real status.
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
    // A line break in a header value would start a header of its own, so it is refused, and the
    // token gets the same check because it is sent as a header value too. Port 99999 is above the
    // highest port, 65535.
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
    // Port 0 makes the system choose a free port. Closing the acceptor leaves a number on which
    // nobody listens, so the connect is refused at once and does not run into a timeout.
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
    // There are two layers to check: r is empty if the ten seconds ran out first, while *r holds
    // the exchange's own outcome. The outer one has to be tested before it is dereferenced.
    ASSERT_TRUE(r) << "HEAD waited for a body that never comes";
    ASSERT_TRUE(*r) << (*r).error().message;
    EXPECT_EQ((*r)->status, 200);
    EXPECT_EQ((*r)->body, "");
    bool length_ten = false;
    // The declared length, 10 for "0123456789", still reaches the caller although the body is
    // empty.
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
    // A backlog of 0 keeps the accept queue as short as the system allows, so the eight connects
    // below are more than enough to fill it.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, because a connect that finds the queue full would otherwise hang the test
        // itself. The descriptors are kept open so that the queue stays full during the measured
        // request.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    // Gives the fillers' handshakes time to settle; a request sent earlier might still find room
    // in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    test::ScopedEnv t("TARN_CONNECT_TIMEOUT_SECS", "1");
    auto r = run(http_exchange("GET", fmt::format("http://127.0.0.1:{}/", port), std::nullopt, std::nullopt,
                               std::nullopt));
    // The sockets are closed before the assertions, since a failing ASSERT returns from the test
    // immediately and would leave them open.
    for (int c : fillers) ::close(c);
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("cannot reach 127.0.0.1:{} — TCP connect timed out after 1s", port));
}

TEST(HttpTimeouts, EnvironmentSeconds) {
    // Surrounding whitespace and a leading plus sign are accepted. Zero, negative, empty,
    // non-numeric and non-UTF-8 values fall back to 15. The largest 64-bit value is taken as it
    // is, while one more overflows and gives 15 too.
    struct Case { std::optional<std::string> value; uint64_t want; } cases[] = {
        {std::nullopt, 15}, {"0", 15}, {" 7 ", 7}, {"\t7\n", 7}, {"abc", 15}, {"-3", 15}, {"+9", 9},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 15}, {"", 15},
        {"\xff", 15},
    };
    for (auto& c : cases) {
        test::ScopedEnv e("TARN_CONNECT_TIMEOUT_SECS", c.value);
        EXPECT_EQ(connect_timeout_secs(), c.want) << c.value.value_or("(unset)");
    }
    // Unset explicitly, so that a value inherited from the caller's environment cannot hide the
    // default of 120.
    test::ScopedEnv e("TARN_REQUEST_TIMEOUT_SECS", std::nullopt);
    EXPECT_EQ(request_timeout_secs(), 120u);
}

TEST_F(HttpClient, JsonAnswersAndErrors) {
    // Each case sets either value or error. A success whose body is empty or not entirely JSON
    // gives null, not an error. For a failure, "error" and "message" are joined with a colon, and
    // a body that is not JSON becomes "request failed".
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
            // The http part is present when the server answered with an error status. A request
            // that ends without any answer leaves it empty, as the deadline test below checks.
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
    // The journal covers the whole test, so its last entry is this POST and j[0] is the first case
    // of the table, which was sent without a body.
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
    // One refusal shows up in three places: the in-memory run, the count in refresh-health.json
    // and a line in credential.log.
    EXPECT_EQ((*credential_health_json())["failures"], 1);
    EXPECT_EQ(refresh_health_read().consecutive_failures, 1u);
    EXPECT_NE(test::read_file(home.path() / "credential.log").find("REFUSED plane=connect failures=1 detail=invalid token"),
              std::string::npos);

    // Two accepted requests must print one line between them. The first ends the run and reports
    // it; the second finds no run and stays silent.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(json_request("GET", answer_url(200, "{}"), "fresh", std::nullopt)));
    ASSERT_TRUE(run(json_request("GET", answer_url(200, "{}"), "fresh", std::nullopt)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[tarnkit:cred] the server is accepting this machine's credential again (after 1 failure)\n");
    EXPECT_EQ(credential_health_json(), std::nullopt);
    // A connect-plane acceptance leaves the persistent count standing.
    EXPECT_EQ(refresh_health_read().consecutive_failures, 1u);

    // The acceptance above ended the earlier run, so these three refusals form a new one, and the
    // message below says 3, not 4.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(run(json_request("GET", refused, "stale", std::nullopt)));
    testing::internal::CaptureStderr();
    // An answer without a body also counts as acceptance of the credential.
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
    // Empty because the one-second bound ran out; an exchange that had failed by itself would give
    // a value holding an error.
    EXPECT_FALSE(w.has_value());
    // A stalled body counts too: the deadline covers the whole answer.
    auto s = run(json_request_within("GET", standin.url() + "/_http/slow?parts=2&delay=30", std::nullopt,
                                     std::nullopt, std::chrono::milliseconds(1500)));
    ASSERT_FALSE(s);
    // The 1,500 ms deadline is reported in whole seconds, rounded down, hence "1s".
    EXPECT_TRUE(s.error().message.starts_with("no reply within 1s (client deadline) for GET ")) << s.error().message;
    // A deadline that cannot be represented never fires.
    auto far = run(request_timeout_poll(request_timeout_new(UINT64_MAX, http_exchange("GET", answer_url(200),
                                                                                      std::nullopt, std::nullopt,
                                                                                      std::nullopt))));
    ASSERT_TRUE(far && *far);
    EXPECT_EQ((*far)->status, 200);
}

// A peer on threads of its own that answers each request with "ok" and then, by its mode, keeps
// the connection for more, closes it, or reads the next request on it and closes without an answer
// (a server that closed the idle connection just as that request went out). It records every
// request line it read and every connection it accepted.
class KeepingPeer {
public:
    enum class Mode { Keep, CloseAfterAnswer, DropNextRequest };

    explicit KeepingPeer(Mode mode) : mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // After bind with port 0, getsockname overwrites the address with the port the system
        // chose, which url() needs. A failure is recorded without leaving the constructor.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        port_ = ntohs(a.sin_port);
        // Started in the constructor's body, not in a member initializer: the thread uses mu_,
        // served_ and open_, which are declared after acceptor_ and would not exist yet.
        acceptor_ = std::thread([this] {
            // Runs until accept4 fails, which the destructor brings about by shutting the listener
            // down.
            for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                // Count, descriptor and thread are added under one lock. The new thread may need
                // mu_ at once, but it just waits until this pass of the loop releases it.
                std::lock_guard lk(mu_);
                ++connections_;
                open_.push_back(fd);
                served_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    // The order matters. Shutting the listener down wakes accept4, and joining the acceptor
    // ensures that no more connections or threads are added. Shutting down each connection then
    // wakes its blocked read, so the serving threads can be joined.
    ~KeepingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            // The lock ends with this block, because a serving thread may need mu_ to finish;
            // holding it across the joins below would deadlock.
            std::lock_guard lk(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : served_) t.join();
        // Closed after the joins, so a descriptor number cannot be reused while a thread still
        // reads from it. serve() shuts connections down but leaves the closing to this loop.
        for (int fd : open_) ::close(fd);
    }
    std::string url(std::string_view path = "/call") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    int connections() {
        std::lock_guard lk(mu_);
        return connections_;
    }
    // Counts the connections this peer ended by its mode. One that the client closed first, or
    // that the destructor shut down during a read, makes serve() return early and is not counted.
    int closed() {
        std::lock_guard lk(mu_);
        return closed_;
    }
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    // One request's line, its head and body read whole; nothing at the end of the connection.
    std::optional<std::string> read_request(int fd, std::string& pending) {
        // pending may already hold the start of this request, read along with the previous one, so
        // it is searched before anything more is read.
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // Zero is the end of the connection and a negative result an error. Both end serve(),
            // and a partly read request is not recorded.
            if (n <= 0) return std::nullopt;
            pending.append(chunk, size_t(n));
        }
        size_t length = 0;
        // Lower-cased so that the header is found in any spelling. The request line is taken from
        // pending instead, which keeps its case for the comparison in the test.
        const std::string head = to_lower_ascii(pending.substr(0, end));
        // Without this header, as for a GET with no body, length stays 0. Otherwise the number
        // starts 15 characters on, after "content-length:", and stoul skips the space before it.
        if (size_t at = head.find("content-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 15));
        // The 4 is the blank line that ends the head. For the body "[1]" the request is complete
        // at end + 7 bytes.
        while (pending.size() < end + 4 + length) {
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            pending.append(chunk, size_t(n));
        }
        std::string line = pending.substr(0, pending.find("\r\n"));
        // Removes exactly one request; bytes beyond it stay for the next call on this connection.
        pending.erase(0, end + 4 + length);
        return line;
    }
    void serve(int fd) {
        std::string pending;
        // answered counts the requests already answered on this connection and starts at 0 for
        // each new one.
        for (int answered = 0;; ++answered) {
            auto line = read_request(fd, pending);
            if (!line) return;
            {
                // Recorded before the mode is looked at, so a request that is dropped without an
                // answer still appears in requests().
                std::lock_guard lk(mu_);
                requests_.push_back(*line);
            }
            // 1 means the second request on the same connection. A repeat on a new connection
            // starts at 0 again and is answered, which is how the GET case succeeds.
            if (mode_ == Mode::DropNextRequest && answered == 1) break;
            // The length 4 includes the quotes, so the body is the JSON string "ok". No header
            // announces a close, even in the mode that closes next.
            const std::string_view answer = "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n\"ok\"";
            if (::write(fd, answer.data(), answer.size()) != ssize_t(answer.size())) return;
            if (mode_ == Mode::CloseAfterAnswer) break;
        }
        ::shutdown(fd, SHUT_RDWR);
        // Counted after the shutdown, so a test that sees closed() reach 1 knows the connection
        // has already been ended.
        std::lock_guard lk(mu_);
        ++closed_;
    }

    Mode mode_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    // Guards served_, open_, the two counters and requests_ while the threads run. mode_ and port_
    // need no lock, as they are set before the acceptor starts.
    std::mutex mu_;
    std::vector<std::thread> served_;
    std::vector<int> open_;
    int connections_ = 0, closed_ = 0;
    std::vector<std::string> requests_;
};

TEST_F(HttpClient, KeptConnectionIsReusedWhileOpenAndNeverResentUnlessRepeatable) {
    using Mode = KeepingPeer::Mode;
    struct Case {
        Mode mode;
        std::string second;  // the method of the second request
        bool second_answered;
        int connections;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        // The server keeps the connection: the second request goes out on it.
        {Mode::Keep, "POST", true, 1, {"POST /call HTTP/1.1", "POST /call HTTP/1.1"}},
        // The server closed the idle connection without saying so in its answer: the next request
        // sees that and opens a new one.
        {Mode::CloseAfterAnswer, "POST", true, 2, {"POST /call HTTP/1.1", "POST /call HTTP/1.1"}},
        // Closed as the request went out: a GET is asked again on a new connection...
        {Mode::DropNextRequest, "GET", true, 2, {"POST /call HTTP/1.1", "GET /call HTTP/1.1", "GET /call HTTP/1.1"}},
        // ...but a POST may have been acted on, so its failure is reported and it is not sent again.
        {Mode::DropNextRequest, "POST", false, 1, {"POST /call HTTP/1.1", "POST /call HTTP/1.1"}},
    };
    // A loaded machine can pause longer than the 2 s a connection is offered between the two
    // requests; reuse is what is tested here, not that window.
    http_keep_idle_for(std::chrono::seconds(120));
    // The idle window is set for the whole process. A destructor restores the 2 seconds even when
    // a failing ASSERT leaves the test early.
    struct Restore {
        ~Restore() { http_keep_idle_for(std::chrono::seconds(2)); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second + " after mode " + std::to_string(int(c.mode)));
        // A new peer for each case starts with zero counts and an empty request list, so the
        // expected numbers cover that case alone.
        KeepingPeer peer(c.mode);
        auto first = run(json_request("POST", peer.url(), "tok", "[1]"));
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(*first, "ok");
        // Without this wait the second POST could go out before the close and fail as in the
        // DropNextRequest case, when the case is meant to show a close noticed beforehand.
        if (c.mode == Mode::CloseAfterAnswer) {
            ASSERT_TRUE(test::wait_until([&] { return peer.closed() == 1; }));
        }
        std::optional<std::string> body;
        if (c.second == "POST") body = "[2]";
        auto second = run(json_request_within(c.second, peer.url(), "tok", body, std::chrono::seconds(10)));
        EXPECT_EQ(bool(second), c.second_answered) << (second ? "" : second.error().message);
        // Connections and request lines together tell reuse from repetition. For the dropped GET
        // there are three requests on two connections: POST and GET on the first, the repeated GET
        // on the second. The dropped POST stays at two requests on one connection.
        EXPECT_EQ(peer.connections(), c.connections);
        EXPECT_EQ(peer.requests(), c.requests);
    }
}

}  // namespace
}  // namespace tarn
