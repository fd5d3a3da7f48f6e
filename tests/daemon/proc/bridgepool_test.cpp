// The bridge's kept-alive connections: calls share one connection while the program keeps it open,
// and a connection the program closed while it sat idle is replaced without the call failing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "daemon/proc/bridgepool.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server on a thread of its own: it answers each request on a connection with
// 200 and the request's body, and after `per_connection` answers closes the connection (without
// saying so, as a program whose keep-alive time ran out does).
class CountingServer {
public:
    explicit CountingServer(int per_connection) : per_connection_(per_connection) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~CountingServer() {
        // The client's pool keeps its last connection open: the thread may be reading it.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (const int c = current_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0 || stopping_) {
                if (c >= 0) ::close(c);
                return;
            }
            current_ = c;
            ++accepted_;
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
                        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body;
                        (void)!::write(c, answer.data(), answer.size());
                        ++answered;
                        continue;
                    }
                }
                const ssize_t n = ::read(c, piece, sizeof piece);
                if (n <= 0) break;
                buf.append(piece, size_t(n));
            }
            current_ = -1;
            ::close(c);
        }
    }
    int per_connection_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> current_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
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

TEST(BridgePool, NothingListeningIsTheSystemsRefusal) {
    auto r = test::run(bridge_post(1, "/echo", "{}", 5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Connection refused");
}

}  // namespace
}  // namespace tarn::daemon
