// The listening end of the daemon's control endpoint: a Unix-domain socket, mode 0600, in a
// directory of mode 0700. Only one listener per path: a second one is refused while the first is
// alive (a lock beside the socket, and a connect that is answered); a socket file that nobody
// answers on is left over from a crashed run and is replaced. Every accepted client comes with its
// uid, for the server to decide whom it serves.
//
// A Listener is used by one task at a time (the accept loop); accepted sockets then belong to the
// task that serves them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/result.hpp"
#include "platform/localsock.hpp"
#include "platform/process.hpp"
#include "platform/stop.hpp"

namespace tarn::plat {

namespace asio = boost::asio;
using LocalSocket = asio::local::stream_protocol::socket;

class Listener {
public:
    Listener(asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path, UniqueFd lock);
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    // Closes the socket and removes its file, when it is still the one this listener bound.
    ~Listener();

    const std::filesystem::path& path() const { return path_; }
    asio::local::stream_protocol::acceptor& acceptor() { return acceptor_; }

private:
    asio::local::stream_protocol::acceptor acceptor_;
    std::filesystem::path path_;
    UniqueFd lock_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool owns_file_ = false;
};

// The endpoint taken but not yet bound: its lock is held, so no other listener of this program can
// start on the path until this claim is bound or dropped.
class EndpointClaim {
public:
    EndpointClaim(UnixAddress address, UniqueFd lock) : address_(std::move(address)), lock_(std::move(lock)) {}
    const std::filesystem::path& path() const { return address_.path(); }

private:
    friend Result<Listener> control_listener_bind(EndpointClaim claim, const asio::any_io_executor& ex);
    UnixAddress address_;
    UniqueFd lock_;
};

// Takes the control endpoint at `path`: creates the directory (0700) or narrows one that is ours,
// refuses a shared (sticky) or foreign directory, takes the lock beside the socket and refuses when
// another listener is alive (EADDRINUSE, "Address already in use"): at once when it answers, after
// up to two seconds when its lock is held but nothing answers; a stale socket file is removed. A
// path of any length works: the socket is reached through its opened directory.
Result<EndpointClaim> control_endpoint_claim(const std::filesystem::path& path);
// Binds a claimed endpoint on `ex` (refusing, as above, a listener that appeared without the lock)
// and leaves the socket file at 0600.
Result<Listener> control_listener_bind(EndpointClaim claim, const asio::any_io_executor& ex);
// Claims and binds in one step.
Result<Listener> control_listener_bind(const std::filesystem::path& path, const asio::any_io_executor& ex);
// The same on the shared runtime.
Result<Listener> control_listener_bind(const std::filesystem::path& path);

struct Stopped {};
struct Connected {
    LocalSocket socket;
    Result<uid_t> peer_uid;  // the client's uid, or why it could not be read
};
using AcceptOutcome = std::variant<Stopped, Connected, Error>;

// Waits for the first of: the stop notice (Stopped; nothing is accepted) or a client (Connected,
// with its uid). Neither branch has priority when both are ready. A failed accept gives the Error.
asio::awaitable<AcceptOutcome> accept_pipe_client(Listener& listener, const StopNotice& stop);

// The uid of the process at the other end of a connected Unix socket (SO_PEERCRED).
Result<uid_t> peer_uid(int fd);
// The pid of that process, as the kernel recorded it when it connected (SO_PEERCRED).
Result<pid_t> peer_pid(int fd);

}  // namespace tarn::plat
