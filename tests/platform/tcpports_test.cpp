// Who listens on a loopback port: the kernel's listening sockets that a connection to 127.0.0.1
// reaches, and the sockets a process group holds, matched by inode.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "platform/tcpports.hpp"

namespace tarn::plat {
namespace {

struct Bound {
    UniqueFd fd;
    uint16_t port = 0;
    uint64_t inode = 0;
};

// A socket bound to `address` on a port of the system's choosing, listening unless `listen` is false.
Bound bound_to(const char* address, bool listen = true) {
    Bound b;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (in6_addr a6; inet_pton(AF_INET6, address, &a6) == 1) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = a6;
        len = sizeof *s6;
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, address, &s4->sin_addr), 1) << address;
        len = sizeof *s4;
    }
    b.fd = UniqueFd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(b.fd);
    EXPECT_EQ(::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << address;
    if (listen) { EXPECT_EQ(::listen(b.fd.get(), 4), 0); }
    EXPECT_EQ(::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    b.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    struct stat st {};
    EXPECT_EQ(::fstat(b.fd.get(), &st), 0);
    b.inode = st.st_ino;
    return b;
}

TEST(TcpPorts, OnlyListenersThatLoopbackConnectionsReachAreFound) {
    struct Case {
        const char* address;
        bool listen;
        bool found;
    } cases[] = {
        {"127.0.0.1", true, true},
        {"0.0.0.0", true, true},
        {"::", true, true},  // takes IPv4 connections too unless the program asked for IPv6 alone
        {"::ffff:127.0.0.1", true, true},
        {"127.0.0.2", true, false},
        {"::1", true, false},
        {"127.0.0.1", false, false},  // bound, not listening: nothing accepts there
    };
    for (const auto& c : cases) {
        const Bound b = bound_to(c.address, c.listen);
        auto inodes = loopback_listener_inodes(b.port);
        ASSERT_TRUE(inodes) << inodes.error().message;
        EXPECT_EQ(std::ranges::count(*inodes, b.inode), c.found ? 1 : 0) << c.address;
        if (c.found) { EXPECT_EQ(inodes->size(), 1u) << c.address; }
    }
}

TEST(TcpPorts, AGroupsSocketsAreItsMembersOnly) {
    const Bound b = bound_to("127.0.0.1");
    EXPECT_TRUE(pgroup_socket_inodes(::getpgrp()).contains(b.inode));

    SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.in = Stdio::null;
    o.new_process_group = true;
    auto other = spawn(o);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE(pgroup_socket_inodes(other->pid).contains(b.inode));
    (void)kill(*other);
    EXPECT_TRUE(pgroup_socket_inodes(1).empty());  // never a group this low
}

}  // namespace
}  // namespace tarn::plat
