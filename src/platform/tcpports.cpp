#include "platform/tcpports.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"

namespace tarn::plat {

namespace {

constexpr uint32_t kTcpListenState = 10;  // TCP_LISTEN in the kernel's state numbering

// Whether a socket bound to `addr` (network order words, as the kernel reports them) takes
// connections made to 127.0.0.1.
bool takes_loopback(uint8_t family, const uint32_t addr[4]) {
    if (family == AF_INET) {
        const uint32_t a = ntohl(addr[0]);
        return a == INADDR_LOOPBACK || a == INADDR_ANY;
    }
    in6_addr a6;
    std::memcpy(&a6, addr, sizeof a6);
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    const uint32_t a = ntohl(addr[3]);
    return a == INADDR_LOOPBACK || a == INADDR_ANY;
}

Result<void> listeners_of_family(int fd, uint8_t family, uint16_t port, std::vector<uint64_t>& out) {
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // The states form a bit mask: 1 << 10 asks for state 10 alone.
    msg.req.idiag_states = 1u << kTcpListenState;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return fail(Error::from_errno().context("cannot ask the kernel for its listening sockets"));
    alignas(nlmsghdr) char buf[16384];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(Error::from_errno().context("cannot read the kernel's listening sockets"));
        int left = int(n);
        // One datagram may carry many messages and a dump may span several datagrams, so only
        // NLMSG_DONE ends the reading, not the end of a buffer.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel reports a negated errno: -13 is stored as 13. A value that is not
                // negative becomes EIO, so the error never reads as success.
                errno = e->error < 0 ? -e->error : EIO;
                return fail(Error::from_errno().context("the kernel refused to list its listening sockets"));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The request names no port, so the port is matched here, after conversion from
            // network order.
            if (m->idiag_state != kTcpListenState || ntohs(m->id.idiag_sport) != port) continue;
            if (takes_loopback(m->idiag_family, m->id.idiag_src)) out.push_back(m->idiag_inode);
        }
    }
}

}  // namespace

Result<std::vector<uint64_t>> loopback_listener_inodes(uint16_t port) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return fail(Error::from_errno().context("cannot open the kernel's socket diagnostics"));
    // The kernel answers a dump at once; the bound only keeps a misbehaving one from hanging us.
    const timeval bound{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::vector<uint64_t> out;
    for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)})
        if (auto r = listeners_of_family(fd.get(), family, port, out); !r) return fail(r.error());
    return out;
}

}  // namespace tarn::plat
