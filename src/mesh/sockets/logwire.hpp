// The log socket: one WebSocket to one append-only log on the vexil server, on which appends,
// paged reads, subscriptions and acknowledgements run concurrently, each under its own request id
// ("a", "r", "s" or "k" followed by one counter per socket). A socket never reopens itself: when
// it dies its waiting operations fail and the caller's closed signal fires; callers that keep
// sockets for reuse check open() and dial a new one.
//
// The handle returned by log_connect is shared by its owners (a subscription's stream is one of
// them); when the last goes, the socket is closed. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/sockets/wiresock.hpp"

namespace tarn::mesh {

// One entry of a log, as a read or a subscription delivers it.
struct LogEntry {
    uint64_t seq = 0;
    uint64_t ts = 0;
    std::string author;
    std::optional<std::string> subject;
    std::optional<std::string> enc;
    std::string body;  // the payload bytes, unchanged
};

// The items of a stream, in the order they arrive.
struct LogSubscribed {
    uint64_t since_seq = 0;  // the position the subscription resumes after
};
struct LogPageEnd {
    bool has_more = false;
};
struct LogError {
    std::string message;
};
using LogStreamItem = std::variant<LogSubscribed, LogEntry, LogPageEnd, LogError>;

struct AppendResult {
    uint64_t seq = 0;
    bool deduped = false;  // the server already held an append with this idempotency key
};

struct ReadPage {
    std::vector<LogEntry> entries;
    bool has_more = false;
};

namespace detail {
class LogCore;
using LogStreamChan = Slot<std::optional<LogStreamItem>>;
}  // namespace detail

// An owner's handle on an open log socket.
class LogConnection {
public:
    explicit LogConnection(std::shared_ptr<detail::LogCore> core);
    ~LogConnection();
    LogConnection(const LogConnection&) = delete;
    LogConnection& operator=(const LogConnection&) = delete;

    const std::string& client_id() const;
    const std::string& log() const;  // the log's name as the server gave it; used in diagnostics
    Nanos timeout() const;
    bool open() const;
    const std::shared_ptr<detail::LogCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::LogCore> core_;
};

using LogHandle = std::shared_ptr<LogConnection>;

// The receiving end of a subscription. It keeps its socket open while it lives; dropping it
// unsubscribes locally (later items for it are discarded).
class LogStream {
public:
    LogStream() = default;  // an ended stream
    LogStream(LogHandle conn, std::shared_ptr<detail::LogStreamChan> chan);
    LogStream(LogStream&&) = default;
    LogStream& operator=(LogStream&&) = delete;
    ~LogStream();

    // The next item; nothing once the stream has ended (after the socket failed).
    asio::awaitable<std::optional<LogStreamItem>> next();
    // As next(), giving up after `d`: `timed_out` is set and nothing is returned then.
    asio::awaitable<std::optional<LogStreamItem>> next_for(Nanos d, bool& timed_out);

private:
    LogHandle conn_;
    std::shared_ptr<detail::LogStreamChan> chan_;
    bool ended_ = false;
};

// Opens the socket of `log_id` (placed in the URL unchanged) in the workspace `label` of `server`.
// `timeout` bounds the dial, the handshake and every later reply. The socket runs on `io` (the
// shared runtime when null): a writer whose appends come from one thread keeps them there.
asio::awaitable<Result<LogHandle>> log_connect(Nanos timeout, std::string server, std::string label,
                                               std::string log_id, std::shared_ptr<Notify> closed_signal,
                                               std::optional<std::string> token, WireTimings timings = {},
                                               asio::io_context* io = nullptr);

// Closes a socket the caller no longer needs and drops the caller's handle. Waiting operations
// are left to their own time-outs; the closed signal does not fire.
asio::awaitable<void> log_close(LogHandle conn);

// `prefix` followed by the socket's next request number.
std::string log_next_rid(const LogConnection& conn, char prefix);

asio::awaitable<Result<AppendResult>> log_append(LogHandle conn, std::optional<std::string> idem,
                                                 std::optional<std::string> subject, std::optional<std::string> enc,
                                                 std::string bytes);

// One page: `filter` is an object of extra request members ({"afterSeq": n} or {"beforeSeq": n}).
asio::awaitable<Result<ReadPage>> log_read_page(LogHandle conn, Json filter, uint32_t limit);

// Every entry after `after_seq`, page by page.
asio::awaitable<Result<std::vector<LogEntry>>> log_read(LogHandle conn, uint64_t after_seq, uint32_t limit);

asio::awaitable<Result<LogStream>> log_subscribe(LogHandle conn, std::optional<uint64_t> since_seq,
                                                 std::optional<std::string> consumer);

asio::awaitable<Result<void>> log_ack(LogHandle conn, std::string consumer, uint64_t seq);

// An operation got no reply in time: say so and tear the socket down, so the next attempt redials.
asio::awaitable<void> log_dead_socket(const LogConnection& conn, std::string op_name);

}  // namespace tarn::mesh
