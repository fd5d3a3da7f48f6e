// A native TCP copy, the port proxy benchmark's baseline for CPU per byte: it listens on a free
// loopback port, prints the port on one line, takes one connection, connects it to the given port
// on 127.0.0.1 and copies bytes both ways (64 KiB reads, one poll for both) until both directions
// have ended, then exits. What it costs is what moving the bytes between two sockets costs.
//
// Usage: bench_tcp_relay TARGET_PORT
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

struct Direction {
    int from = -1, to = -1;
    char buf[65536];
    ssize_t off = 0, len = 0;
    bool done = false;
};

int die(const char* what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_tcp_relay TARGET_PORT\n");
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0)
        return die("listen");
    socklen_t alen = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return die("accept");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(uint16_t(std::atoi(argv[1])));
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return die("connect");
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Neither side may block the other: a full send buffer waits in poll, not in write.
    for (int fd : {client, peer}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    static Direction dirs[2];
    dirs[0].from = client, dirs[0].to = peer;
    dirs[1].from = peer, dirs[1].to = client;
    while (!dirs[0].done || !dirs[1].done) {
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) {
            Direction& d = dirs[i];
            fds[i] = d.done ? pollfd{-1, 0, 0}
                            : d.len > d.off ? pollfd{d.to, POLLOUT, 0} : pollfd{d.from, POLLIN, 0};
        }
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return die("poll");
        }
        for (int i = 0; i < 2; ++i) {
            Direction& d = dirs[i];
            if (d.done || !fds[i].revents) continue;
            if (d.len > d.off) {
                ssize_t n = ::write(d.to, d.buf + d.off, size_t(d.len - d.off));
                if (n < 0 && errno != EINTR && errno != EAGAIN) return die("write");
                if (n > 0) d.off += n;
                continue;
            }
            ssize_t n = ::read(d.from, d.buf, sizeof d.buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                ::shutdown(d.to, SHUT_WR);
                d.done = true;
                continue;
            }
            d.off = 0, d.len = n;
        }
    }
    return 0;
}
