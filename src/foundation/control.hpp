// The client end of the daemon's control endpoint: every short-lived command that needs this
// computer's daemon sends it one JSON request line and reads one JSON reply line, one exchange per
// connection. The endpoint of a state directory is the Unix socket `daemon.sock` inside it. Before
// anything is written the client checks that the daemon is run by the owner of the endpoint's
// directory, so a request (which can carry tunnel tokens) never reaches another user's listener.
//
// Every function is thread-safe; each exchange opens its own connection and keeps no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn {

namespace asio = boost::asio;

// One control request: `cmd` first, then the command's members in the order they are added.
struct ControlRequest {
    Json body;

    explicit ControlRequest(std::string_view cmd);
    // Adds a member (or replaces one of that name in place).
    ControlRequest& add(std::string_view key, Json value);
    // The wire form: compact JSON and a line feed. Text that is not UTF-8 is refused rather than
    // altered, so a path or name reaches the daemon as given or not at all.
    Result<std::string> line() const;
};

// The name of the endpoint inside a state directory.
inline constexpr std::string_view kControlSocketName = "daemon.sock";

// `<state dir>/daemon.sock`, as given (no normalisation).
std::filesystem::path control_endpoint(const std::filesystem::path& state_dir);
// The endpoint of this process's own state directory.
std::filesystem::path control_endpoint();

// Reply deadlines: the own daemon, a ping to an explicit endpoint, a hosted tenant's daemon.
inline constexpr std::chrono::milliseconds kControlDeadline{5000};
inline constexpr std::chrono::milliseconds kPingAtDeadline{2000};
inline constexpr std::chrono::milliseconds kTenantDeadline{3000};

// One exchange with the daemon at `endpoint`: connect (retrying 50 times, 20 ms apart, while the
// listener's backlog is full), check the daemon's uid, write the request, read one reply line
// within `deadline` (the read only), and parse it. The reply comes back whatever its `ok` says.
asio::awaitable<Result<Json>> control_exchange(std::filesystem::path endpoint, std::chrono::milliseconds deadline,
                                               ControlRequest request);
// The most of a hosted tenant's reply that is read: far above a real status reply, far below what
// would weigh on the process reading it.
inline constexpr size_t kTenantReplyMax = 1 << 20;

// control_exchange, also refusing a daemon that does not run as `uid` (when given): root asking a
// daemon of an account must hear that account's daemon, wherever a link in the path led. With
// `max_reply`, a reply line longer than that is refused once that much has been read ("the daemon's
// reply is longer than <n> bytes — refused"), so a daemon someone else runs cannot make the reader
// hold more; without it (this computer's own daemon, whose replies can be large) any length is read.
asio::awaitable<Result<Json>> control_exchange_served_by(std::filesystem::path endpoint,
                                                         std::chrono::milliseconds deadline, ControlRequest request,
                                                         std::optional<uint32_t> uid,
                                                         std::optional<size_t> max_reply = std::nullopt);
// control_exchange with this state directory's daemon and the 5 s deadline.
asio::awaitable<Result<Json>> control_send(ControlRequest request);
// control_send, then the reply only when its `ok` is true; else its `error` text ("daemon error"
// when it has none). Transport errors come back unchanged.
asio::awaitable<Result<Json>> control_call(ControlRequest request);
// Whether this state directory's daemon answers a ping with `ok` true; every failure is false.
asio::awaitable<bool> daemon_ping();
// The ping reply of the daemon at `endpoint` (2 s deadline) when its `ok` is true, else nothing.
asio::awaitable<std::optional<Json>> daemon_ping_at(std::filesystem::path endpoint);

}  // namespace tarn
