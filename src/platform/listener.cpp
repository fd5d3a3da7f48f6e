#include "platform/listener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "platform/files.hpp"

namespace tarn::plat {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// Whether something answers a connect at the address: true (alive, or a full backlog), false
// (refused: a stale file, or none at all).
Result<bool> endpoint_answers(const UnixAddress& addr) {
    auto fd = unix_connect(addr);
    if (fd) return true;
    if (fd.error().os_code == ECONNREFUSED || fd.error().os_code == ENOENT) return false;
    if (fd.error().os_code == EAGAIN) return true;
    return fail(fd.error());
}

bool coin() {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return (gen() & 1) != 0;
}

// Accepts one client that is already waiting, without blocking.
std::optional<LocalSocket> accept_waiting(Listener& l) {
    error_code ec;
    l.acceptor().non_blocking(true, ec);
    LocalSocket s(l.acceptor().get_executor());
    l.acceptor().accept(s, ec);
    error_code ignored;
    l.acceptor().non_blocking(false, ignored);
    if (ec) return std::nullopt;
    return s;
}

Connected connected(LocalSocket s) {
    auto uid = peer_uid(s.native_handle());
    return Connected{std::move(s), std::move(uid)};
}

}  // namespace

Listener::Listener(asio::local::stream_protocol::acceptor acceptor, fs::path path, UniqueFd lock)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), lock_(std::move(lock)) {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        owns_file_ = true;
    }
}

Listener::Listener(Listener&& o) noexcept
    : acceptor_(std::move(o.acceptor_)),
      path_(std::move(o.path_)),
      lock_(std::move(o.lock_)),
      dev_(o.dev_),
      ino_(o.ino_),
      owns_file_(std::exchange(o.owns_file_, false)) {}

Listener::~Listener() {
    error_code ec;
    acceptor_.close(ec);
    struct stat st{};
    if (owns_file_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
}

namespace {

Result<ucred> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::from_errno());
    return cred;
}

}  // namespace

Result<uid_t> peer_uid(int fd) {
    auto cred = peer_credentials(fd);
    if (!cred) return fail(cred.error());
    return cred->uid;
}

Result<pid_t> peer_pid(int fd) {
    auto cred = peer_credentials(fd);
    if (!cred) return fail(cred.error());
    return cred->pid;
}

namespace {

// Removes a socket file nobody answers on; refuses one that is answered and anything that is not
// a socket. Works through the opened directory, so the path's length does not matter.
Result<void> clear_stale_socket(const UnixAddress& addr) {
    const fs::path& path = addr.path();
    const std::string name = path.filename().native();
    struct stat st{};
    if (::fstatat(addr.dir_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISSOCK(st.st_mode)) return failf("{} exists and is not a socket", path.string());
    auto alive = endpoint_answers(addr);
    if (!alive) return fail(alive.error().context(path.string()));
    if (*alive) return fail(Error::from_errno(EADDRINUSE));
    if (::unlinkat(addr.dir_fd(), name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(Error::from_errno().context(path.string()));
    return {};
}

// The lock is held. A listener that answers keeps it: refused at once. One that does not answer
// may be a listener still starting, or a process a daemon killed outright had just started, which
// carries the lock until its own program replaces it; such a holder lets go in a moment, and a
// daemon started right after the kill must not be turned away for it. Gives it `kSilentHolderWait`.
constexpr auto kSilentHolderWait = std::chrono::seconds(2);

Result<void> lock_once_silent_holder_lets_go(int fd, const UnixAddress& addr) {
    const auto until = std::chrono::steady_clock::now() + kSilentHolderWait;
    for (;;) {
        auto alive = endpoint_answers(addr);
        if (!alive) return fail(alive.error().context(addr.path().string()));
        if (*alive || std::chrono::steady_clock::now() >= until) return fail(Error::from_errno(EADDRINUSE));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno != EWOULDBLOCK) return fail(Error::from_errno().context("the control endpoint's lock"));
    }
}

}  // namespace

Result<EndpointClaim> control_endpoint_claim(const fs::path& path) {
    if (path.empty() || path.filename().empty()) return failf("the control endpoint path {} names no file", path.string());
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (auto r = create_private_dir_all(dir, "the control endpoint's directory"); !r) return fail(r.error());
    auto addr = unix_address(path);
    if (!addr) return fail(addr.error().context(dir.string()));

    // The lock makes "is anyone there? then take the path" one step between two starting
    // listeners; the connect below still catches a listener that holds no lock.
    const std::string lock_name = path.filename().native() + ".lock";
    UniqueFd lock(::openat(addr->dir_fd(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return fail(Error::from_errno().context((dir / lock_name).string()));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(Error::from_errno().context((dir / lock_name).string()));
        if (auto r = lock_once_silent_holder_lets_go(lock.get(), *addr); !r) return fail(r.error());
    }
    if (auto r = clear_stale_socket(*addr); !r) return fail(r.error());
    return EndpointClaim(std::move(*addr), std::move(lock));
}

Result<Listener> control_listener_bind(EndpointClaim claim, const asio::any_io_executor& ex) {
    const UnixAddress& addr = claim.address_;
    if (auto r = clear_stale_socket(addr); !r) return fail(r.error());
    asio::local::stream_protocol::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(addr.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error(ec.message(), ec.value()));
    Listener l(std::move(acceptor), addr.path(), std::move(claim.lock_));
    if (::fchmodat(addr.dir_fd(), addr.path().filename().c_str(), 0600, 0) != 0)
        return fail(Error::from_errno().context(addr.path().string()));
    return l;
}

Result<Listener> control_listener_bind(const fs::path& path, const asio::any_io_executor& ex) {
    auto claim = control_endpoint_claim(path);
    if (!claim) return fail(claim.error());
    return control_listener_bind(std::move(*claim), ex);
}

Result<Listener> control_listener_bind(const fs::path& path) {
    return control_listener_bind(path, runtime().io().get_executor());
}

namespace {

asio::awaitable<AcceptOutcome> accept_on_strand(Listener& l, StopNotice stop) {
    // Both branches ready: the one polled first is chosen at random each time.
    bool stop_first = coin();
    if (stop.notified()) {
        if (stop_first) co_return Stopped{};
        if (auto s = accept_waiting(l)) co_return connected(std::move(*s));
        co_return Stopped{};
    }
    auto accept = [&]() { return l.acceptor().async_accept(asio::as_tuple(asio::use_awaitable)); };
    std::variant<bool, std::tuple<error_code, LocalSocket>> r;
    if (stop_first) {
        r = co_await (stop.wait() || accept());
    } else {
        auto rr = co_await (accept() || stop.wait());
        if (rr.index() == 0) r = std::move(std::get<0>(rr));
        else r = std::get<1>(rr);
    }
    if (r.index() == 0) co_return Stopped{};
    auto& [ec, sock] = std::get<1>(r);
    if (ec) co_return Error(ec.message(), ec.value());
    co_return connected(std::move(sock));
}

}  // namespace

asio::awaitable<AcceptOutcome> accept_pipe_client(Listener& l, const StopNotice& stop) {
    // The race's cancellation and completions must not run side by side on two threads.
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), accept_on_strand(l, stop), asio::use_awaitable);
}

}  // namespace tarn::plat
