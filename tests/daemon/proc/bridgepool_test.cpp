// The bridge's kept-alive connections: calls share one connection while the program keeps it open,
// a connection the program closed while it sat idle is replaced without the call failing, and a
// connection is reused only on the strand that made it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "daemon/proc/bridgepool.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server: it serves each connection on a thread of its own, answers each request
// with 200 and the request's body (or with what `answer_of` makes of the body), and after
// `per_connection` answers closes the connection (without saying so, as a program whose keep-alive
// time ran out does). `before_answer` runs before each answer with the request's number on its
// connection, from 0.
class CountingServer {
public:
    explicit CountingServer(int per_connection, std::function<void(int)> before_answer = {},
                            std::function<std::string(const std::string&)> answer_of = {})
        : per_connection_(per_connection), before_answer_(std::move(before_answer)), answer_of_(std::move(answer_of)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~CountingServer() {
        // The client's pool keeps its last connections open: their threads may be reading them.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lk(mu_);
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : serving_) t.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void accept_all() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0 || stopping_) {
                if (c >= 0) ::close(c);
                return;
            }
            ++accepted_;
            std::lock_guard lk(mu_);
            open_.insert(c);
            serving_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        std::string buf;
        char piece[4096];
        for (int answered = 0; answered < per_connection_;) {
            const size_t head_end = buf.find("\r\n\r\n");
            const size_t len_at = buf.find("Content-Length: ");
            if (head_end != std::string::npos && len_at != std::string::npos) {
                const size_t length = std::stoul(buf.substr(len_at + 16));
                if (buf.size() >= head_end + 4 + length) {
                    const std::string body = buf.substr(head_end + 4, length);
                    buf.erase(0, head_end + 4 + length);
                    if (before_answer_) before_answer_(answered);
                    const std::string answer =
                        answer_of_ ? answer_of_(body)
                                   : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body;
                    (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                    ++answered;
                    continue;
                }
            }
            const ssize_t n = ::read(c, piece, sizeof piece);
            if (n <= 0) break;
            buf.append(piece, size_t(n));
        }
        std::lock_guard lk(mu_);
        open_.erase(c);
        ::close(c);
    }

    int per_connection_;
    std::function<void(int)> before_answer_;
    std::function<std::string(const std::string&)> answer_of_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;  // guards the two below
    std::set<int> open_;
    std::vector<std::thread> serving_;
};

TEST(BridgePool, CallsShareAConnectionAndOutliveItsClose) {
    CountingServer server(2);
    for (int i = 0; i < 5; ++i) {
        const std::string body = "{\"n\":" + std::to_string(i) + "}";
        auto r = test::run(bridge_post(server.port(), "/echo", body, 5s));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, body);
    }
    // Two answers a connection, then a close the client only learns of on its next request: the
    // five calls took three connections, and none of them failed.
    EXPECT_EQ(server.accepted(), 3);
}

// A kept-alive connection completes on the executor it was made on, so a call on another strand
// (another mesh link's) makes its own instead of driving that one from a second thread; each
// strand goes on reusing its own.
TEST(BridgePool, AConnectionServesOnlyTheStrandItWasMadeOn) {
    CountingServer server(100);
    auto a = asio::make_strand(runtime().io());
    auto b = asio::make_strand(runtime().io());
    for (const auto* on : {&a, &a, &b, &b, &a}) {
        auto r = asio::co_spawn(*on, bridge_post(server.port(), "/echo", "{}", 5s), asio::use_future).get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "{}");
    }
    EXPECT_EQ(server.accepted(), 2);
}

// A pool full of one strand's connections (a link that has since reconnected) makes room for the
// newest instead of refusing it: the other strand's second call reuses its first connection.
TEST(BridgePool, AFullPoolMakesRoomForTheNewestConnection) {
    CountingServer server(100);
    auto a = asio::make_strand(runtime().io());
    auto b = asio::make_strand(runtime().io());
    // Eight calls at once on `a`, all started before any connects: eight connections, all idle after.
    std::vector<std::future<Result<BridgeAnswer>>> calls;
    asio::co_spawn(a, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 8; ++i)
            calls.push_back(asio::co_spawn(a, bridge_post(server.port(), "/echo", "{}", 5s), asio::use_future));
        co_return;
    }, asio::use_future).get();
    for (auto& call : calls) {
        auto r = call.get();
        ASSERT_TRUE(r) << r.error().message;
    }
    ASSERT_EQ(server.accepted(), 8);
    for (int i = 0; i < 2; ++i) {
        auto r = asio::co_spawn(b, bridge_post(server.port(), "/echo", "{}", 5s), asio::use_future).get();
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(server.accepted(), 9);
}

// Whatever framing the program answers in, the call gets its status and whole body, and the
// connection is kept exactly when the answer lets it be used again.
TEST(BridgePool, AnswersAreReadInEveryFraming) {
    struct Case {
        const char* answer;
        int per_connection;  // answers before the program closes the connection
        unsigned status;     // and `body`: what each call gets
        const char* body;
        int connections;  // for two calls
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n", 100, 200,
         "[1,2]", 1},
        {"HTTP/1.1 500 Oops\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 13\r\n\r\n{\"error\":\"x\"}", 100, 500,
         "{\"error\":\"x\"}", 1},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", 100, 200, "{}", 2},
        {"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{}", 1, 200, "{}", 2},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", 100, 200, "{}", 1},
        // A body that ends at the close, after a head that promised to keep the connection.
        {"HTTP/1.1 200 OK\r\n\r\n{}", 1, 200, "{}", 2},
    };
    for (const Case& c : cases) {
        CountingServer server(c.per_connection, {}, [&c](const std::string&) { return std::string(c.answer); });
        for (int call = 0; call < 2; ++call) {
            auto r = test::run(bridge_post(server.port(), "/echo", "{}", 5s));
            ASSERT_TRUE(r) << c.answer << ": " << r.error().message;
            EXPECT_EQ(r->status, c.status) << c.answer;
            EXPECT_EQ(r->body, c.body) << c.answer;
        }
        EXPECT_EQ(server.accepted(), c.connections) << c.answer;
    }
}

TEST(BridgePool, TheRequestIsOneHeadBeforeTheBody) {
    std::string head = "left over from the last request";
    bridge_request_head(head, 9100, "/a%20b", 27);
    EXPECT_EQ(head, "POST /a%20b HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nContent-Type: application/json\r\n"
                    "Content-Length: 27\r\n\r\n");
}

// A program that takes the request and never answers: the call ends at its deadline with the
// client-deadline text, and the connection is not kept.
TEST(BridgePool, AnAnswerThatNeverComesEndsAtTheDeadline) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CountingServer server(100, [released](int) { released.wait(); });
    auto r = test::run(bridge_post(server.port(), "/echo", "{}", 1s));
    release.set_value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("no reply within 1s (client deadline) for POST http://127.0.0.1:{}/echo "
                                             "— the request may have been delivered and acted on; only the answer is "
                                             "missing",
                                             server.port()));
    auto again = test::run(bridge_post(server.port(), "/echo", "{}", 5s));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(server.accepted(), 2);
}

// The deadline of an earlier exchange on a kept connection does not cut a later, longer one that
// is still running when the earlier deadline passes.
TEST(BridgePool, AnEarlierExchangesDeadlineDoesNotCutALaterOne) {
    std::atomic<std::chrono::steady_clock::time_point> first_done{};
    CountingServer server(100, [&first_done](int n) {
        // The second answer waits until the first call's deadline (2 s from its start) is well past.
        if (n == 1) std::this_thread::sleep_until(first_done.load() + 2500ms);
    });
    auto first = test::run(bridge_post(server.port(), "/echo", "{\"n\":1}", 2s));
    first_done = std::chrono::steady_clock::now();
    ASSERT_TRUE(first) << first.error().message;
    auto second = test::run(bridge_post(server.port(), "/echo", "{\"n\":2}", 30s));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->body, "{\"n\":2}");
    EXPECT_EQ(server.accepted(), 1);
}

TEST(BridgePool, NothingListeningIsTheSystemsRefusal) {
    auto r = test::run(bridge_post(1, "/echo", "{}", 5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Connection refused");
}

}  // namespace
}  // namespace tarn::daemon
