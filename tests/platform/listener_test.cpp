// The control endpoint's listener: modes, the first-instance rule, stale sockets, the accept race
// with the stop notice and the peer-uid check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/listener.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::mode_of;

asio::any_io_executor io() { return runtime().io().get_executor(); }


// A blocking client connect; -1 on failure.
int connect_to(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

AcceptOutcome accept_once(Listener& l, const StopNotice& stop) {
    return test::run([&]() -> asio::awaitable<AcceptOutcome> { co_return co_await accept_pipe_client(l, stop); }());
}

TEST(ControlListener, ModesAndRemovalOnClose) {
    mode_t old = ::umask(0);
    TempDir d;
    auto dir = d / "run";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    auto sock = dir / "control.sock";
    {
        auto l = control_listener_bind(sock, io());
        ASSERT_TRUE(l) << l.error().message;
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(sock), 0600u);
        EXPECT_TRUE(fs::is_socket(sock));
        // A directory that does not exist yet is created private.
        auto fresh = control_listener_bind(d / "new" / "c.sock", io());
        ASSERT_TRUE(fresh);
        EXPECT_EQ(mode_of(d / "new"), 0700u);
    }
    ::umask(old);
    EXPECT_FALSE(fs::exists(sock));
}

TEST(ControlListener, OnlyTheFirstInstanceWhileItIsAlive) {
    TempDir d;
    auto sock = d / "control.sock";
    auto first = control_listener_bind(sock, io());
    ASSERT_TRUE(first);
    auto second = control_listener_bind(sock, io());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code, EADDRINUSE);
    EXPECT_TRUE(fs::is_socket(sock));  // the refused bind left the live socket alone

    // A listener that holds no lock (another build, a hand-made socket) is still respected.
    auto other = d / "other.sock";
    asio::local::stream_protocol::acceptor raw(io(), asio::local::stream_protocol::endpoint(other.string()));
    auto refused = control_listener_bind(other, io());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, EADDRINUSE);
}

TEST(ControlListener, AClaimHoldsTheEndpointUntilItIsBoundOrDropped) {
    TempDir d;
    auto sock = d / "control.sock";
    {
        auto claim = control_endpoint_claim(sock);
        ASSERT_TRUE(claim) << claim.error().message;
        auto rival = control_endpoint_claim(sock);
        ASSERT_FALSE(rival);
        EXPECT_EQ(rival.error().os_code, EADDRINUSE);
        auto l = control_listener_bind(std::move(*claim), io());
        ASSERT_TRUE(l) << l.error().message;
        EXPECT_EQ(control_endpoint_claim(sock).error().os_code, EADDRINUSE);
    }
    // Dropped without a bind: the endpoint is free again.
    { ASSERT_TRUE(control_endpoint_claim(sock)); }
    EXPECT_TRUE(control_listener_bind(sock, io()));
}

// A daemon killed outright may leave a process it had just started holding the lock for a moment,
// with nothing answering: a start right after waits for that holder to let go instead of reporting
// a daemon that is not there. One that holds it for good is refused, above.
TEST(ControlListener, ASilentHolderOfTheLockIsWaitedFor) {
    TempDir d;
    auto sock = d / "control.sock";
    UniqueFd held(::open((d / "control.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    std::thread release([&held] {
        std::this_thread::sleep_for(300ms);
        held.reset();
    });
    auto claim = control_endpoint_claim(sock);
    release.join();
    ASSERT_TRUE(claim) << claim.error().message;
    EXPECT_TRUE(control_listener_bind(std::move(*claim), io()));
}

TEST(ControlListener, APathLongerThanAUnixAddress) {
    TempDir d;
    auto dir = d / std::string(150 - d.path().native().size() - 14, 'x');
    auto sock = dir / "control.sock";
    ASSERT_EQ(sock.native().size(), 150u);
    {
        auto l = control_listener_bind(sock, io());
        ASSERT_TRUE(l) << l.error().message;
        EXPECT_EQ(l->path(), sock);
        EXPECT_EQ(mode_of(sock), 0600u);
        auto addr = unix_address(sock);
        ASSERT_TRUE(addr);
        auto c = unix_connect(*addr);
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_TRUE(std::holds_alternative<Connected>(accept_once(*l, StopNotice{})));
        EXPECT_EQ(control_endpoint_claim(sock).error().os_code, EADDRINUSE);
    }
    ASSERT_FALSE(fs::exists(sock));
    {
        // A socket file that nobody listens on any more, as after a crash: replaced.
        asio::local::stream_protocol::acceptor gone(io());
        gone.open();
        auto addr = unix_address(sock);
        gone.bind(addr->endpoint());
    }
    ASSERT_TRUE(fs::is_socket(sock));
    EXPECT_TRUE(control_listener_bind(sock, io()));
}

TEST(ControlListener, AStaleSocketIsReplacedButOtherFilesAreNot) {
    TempDir d;
    auto sock = d / "control.sock";
    {
        // Bound and closed without removing its file, as after a crash.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    auto l = control_listener_bind(sock, io());
    ASSERT_TRUE(l) << l.error().message;
    int c = connect_to(sock);
    ASSERT_GE(c, 0);
    StopNotice stop;
    auto out = accept_once(*l, stop);
    EXPECT_TRUE(std::holds_alternative<Connected>(out));
    ::close(c);

    auto plain = d / "notes.txt";
    test::write_file(plain, "mine");
    auto r = control_listener_bind(plain, io());
    ASSERT_FALSE(r);
    EXPECT_EQ(test::read_file(plain), "mine");

    // A shared directory is not narrowed under everyone else.
    auto shared = d / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    EXPECT_FALSE(control_listener_bind(shared / "c.sock", io()));
    EXPECT_EQ(mode_of(shared), 01777u);
}

TEST(ControlListener, AcceptAndTheStopNotice) {
    TempDir d;
    auto l = control_listener_bind(d / "c.sock");
    ASSERT_TRUE(l);

    // Stop already given, nobody waiting: stopped, nothing accepted.
    StopNotice given;
    given.notify();
    EXPECT_TRUE(std::holds_alternative<Stopped>(accept_once(*l, given)));

    // A client that connected and left before the accept: connected, and its stream is at its end.
    StopNotice stop;
    int c = connect_to(d / "c.sock");
    ASSERT_GE(c, 0);
    ::close(c);
    auto out = accept_once(*l, stop);
    ASSERT_TRUE(std::holds_alternative<Connected>(out));
    auto& s = std::get<Connected>(out).socket;
    std::array<char, 4> buf;
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);

    // The stop notice given while the accept waits ends it.
    std::thread later([stop]() mutable {
        std::this_thread::sleep_for(50ms);
        stop.notify();
    });
    EXPECT_TRUE(std::holds_alternative<Stopped>(accept_once(*l, stop)));
    later.join();

    // With both ready, either may win; over many rounds both do.
    int stopped = 0, connected = 0;
    for (int i = 0; i < 64 && (stopped == 0 || connected == 0); ++i) {
        int fd = connect_to(d / "c.sock");
        auto o = accept_once(*l, given);
        if (std::holds_alternative<Stopped>(o)) ++stopped;
        if (std::holds_alternative<Connected>(o)) ++connected;
        ::close(fd);  // a client left queued by a stopped round is taken by a later one
    }
    EXPECT_GT(stopped, 0);
    EXPECT_GT(connected, 0);
}

TEST(ControlListener, EveryClientComesWithItsUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    TempDir d;
    auto sock = d / "c.sock";
    auto l = control_listener_bind(sock, io());
    ASSERT_TRUE(l);
    // Open the file system's door for this test so that the client of another user gets through.
    ::chmod(d.path().c_str(), 0755);
    ::chmod(sock.c_str(), 0666);

    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Raw system calls: only this (single) thread of the forked child changes its ids.
        if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) _exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
        char c;
        _exit(::read(fd, &c, 1) == 0 ? 0 : 4);
    }
    auto out = accept_once(*l, StopNotice{});
    ASSERT_TRUE(std::holds_alternative<Connected>(out));
    auto& c = std::get<Connected>(out);
    ASSERT_TRUE(c.peer_uid);
    EXPECT_EQ(*c.peer_uid, 65534u);
    c.socket.close();
    int status = -1;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    int own = connect_to(sock);
    auto mine = accept_once(*l, StopNotice{});
    ASSERT_TRUE(std::holds_alternative<Connected>(mine));
    EXPECT_EQ(std::get<Connected>(mine).peer_uid.value_or(12345), ::geteuid());
    ::close(own);
}

}  // namespace
}  // namespace tarn::plat
