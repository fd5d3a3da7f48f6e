// The plumbing shared by a tunnel session and its exchanges: the outgoing message queue, the
// response credit window, the per-exchange queues, the finished-exchange queue and abortable
// tasks. Every type here is thread-safe: the session and each exchange run on their own strands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/runtime.hpp"
#include "foundation/ws/client.hpp"
#include "tunnel/frame.hpp"

namespace tarn::tunnel {

namespace asio = boost::asio;

template <class... T>
using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, T...)>;

// Response credit of one exchange: permits for body bytes it may still send. The session adds
// credit and closes it on cancel; one exchange takes permits.
class Window {
public:
    static constexpr uint64_t initial = 4'194'304;  // 4 MiB
    static constexpr uint64_t max_permits = (uint64_t(1) << 61) - 1;
    explicit Window(const asio::any_io_executor& ex, uint64_t permits = initial) : notify_(ex, 1), permits_(permits) {}

    // Waits until `n` permits are there and takes them; false when the window was closed.
    asio::awaitable<bool> acquire(uint64_t n);
    // Waits until there is credit and takes up to `n` permits; 0 when the window was closed.
    asio::awaitable<uint64_t> acquire_up_to(uint64_t n);
    // Credit that would carry the window past max_permits is capped there.
    void add(uint64_t n);
    void close();
    uint64_t available() const;

private:
    Chan<> notify_;
    mutable std::mutex mu_;
    uint64_t permits_;
    bool closed_ = false;
};

// A bounded queue from the session to one exchange whose sender can finish it (the receiver sees
// the end after the queued items) and whose receiver can close it (the sender's sends then fail).
template <class T>
class ItemQueue {
public:
    ItemQueue(const asio::any_io_executor& ex, size_t cap) : ch_(ex, cap) {}

    // False when the receiver has gone. With room in the queue the item goes in without a trip
    // through the scheduler: the sender runs on, and what it queues next in the same step reaches
    // the receiver together with this item.
    asio::awaitable<bool> send(T item) { co_return co_await channel_send(ch_, std::optional<T>(std::move(item))); }
    // Ends the stream after what is queued; never waits.
    void finish() {
        finished_.store(true);
        (void)ch_.try_send(boost::system::error_code{}, std::optional<T>{});
    }
    // An item that is there now, without waiting; nothing when none is, at the end of the stream
    // or when closed (the next receive then tells which).
    std::optional<T> try_receive() {
        if (ended_) return std::nullopt;
        std::optional<std::optional<T>> got;
        bool closed = false;
        (void)ch_.try_receive([&](boost::system::error_code ec, std::optional<T> v) {
            if (ec) closed = true;
            else got.emplace(std::move(v));
        });
        if (closed || (got && !*got)) ended_ = true;
        if (!got || !*got) return std::nullopt;
        return std::move(*got);
    }
    // The next item; nothing at the end of the stream or when closed.
    asio::awaitable<std::optional<T>> receive() {
        if (auto item = try_receive()) co_return std::move(item);
        if (ended_) co_return std::nullopt;
        // A finish that found the queue full left no marker: the end comes after the items. The
        // sender may be on another thread and have sent its last items and finished since the
        // look above: what it sent before finishing is in the queue now.
        if (finished_.load()) {
            if (auto item = try_receive()) co_return std::move(item);
            ended_ = true;
            co_return std::nullopt;
        }
        auto [ec, item] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !item) {
            ended_ = true;
            co_return std::nullopt;
        }
        co_return std::move(item);
    }
    // The receiver is done: senders, also waiting ones, fail from now on.
    void close() {
        ch_.close();
        ch_.cancel();
    }

private:
    Chan<std::optional<T>> ch_;
    std::atomic<bool> finished_{false};
    bool ended_ = false;  // receiver side only
};

// The bounded queue of WebSocket messages that the session's writer alone drains; every frame
// and pong of a session goes through it, in order. Senders wait while it is full. `finish` is
// "no more senders": the writer drains what is queued and ends; it then closes the queue so that
// every later send fails.
class OutQueue : public ItemQueue<ws::Message> {
public:
    static constexpr size_t capacity = 64;
    explicit OutQueue(const asio::any_io_executor& ex) : ItemQueue(ex, capacity) {}

    // Encodes and sends one frame. False when the queue is closed or the frame cannot be encoded.
    asio::awaitable<bool> send_frame(TunnelFrame f);

    // Buffers of large frames come back here once sent and are handed out for the next ones: a
    // large answer then reuses a few buffers instead of allocating, and faulting in, fresh memory
    // for every piece. `take_buffer` gives an empty string, with room when one was kept.
    std::string take_buffer();
    void keep_buffer(std::string s);

private:
    std::mutex buffers_mu_;
    std::vector<std::string> buffers_;
};

// Frame senders for coroutines. They take plain values and build the frame outside the caller's
// co_await expression: g++ 12 destroys aggregate temporaries in such an expression twice.
asio::awaitable<bool> send_hello(OutQueue& out);
asio::awaitable<bool> send_window(OutQueue& out, uint64_t rid, uint64_t credit);
asio::awaitable<bool> send_response_head(OutQueue& out, uint64_t rid, uint16_t status, TunnelHeaders headers,
                                         bool has_body);
asio::awaitable<bool> send_response_data(OutQueue& out, uint64_t rid, std::string data);
asio::awaitable<bool> send_response_end(OutQueue& out, uint64_t rid);
asio::awaitable<bool> send_response_error(OutQueue& out, uint64_t rid, uint32_t status, std::string message);
asio::awaitable<bool> send_ws_accept(OutQueue& out, uint64_t rid, TunnelHeaders headers);
asio::awaitable<bool> send_ws_message(OutQueue& out, uint64_t rid, bool binary, std::string data);
asio::awaitable<bool> send_ws_close(OutQueue& out, uint64_t rid, uint16_t code, std::string reason);

using BodyQueue = ItemQueue<std::string>;

// One message from the edge to a WebSocket pass-through.
struct WsData { bool binary = false; std::string data; };
struct WsCloseMsg { uint16_t code = 0; std::string reason; };
using WsItem = std::variant<WsData, WsCloseMsg>;
using WsQueue = ItemQueue<WsItem>;

// Where exchanges post their rid when they end; the session drains it.
class FinishedQueue {
public:
    void post(uint64_t rid);
    std::vector<uint64_t> take_all();

private:
    std::mutex mu_;
    std::vector<uint64_t> rids_;
};

using Strand = asio::strand<asio::io_context::executor_type>;

// A fresh strand on the process's runtime.
Strand new_strand();

// A task on a strand that can be aborted from anywhere and awaited. Aborting cancels the
// operation it waits on and runs its closer (which shuts the socket it owns).
class Task : public std::enable_shared_from_this<Task> {
public:
    using Body = std::function<asio::awaitable<void>(std::shared_ptr<Task>)>;
    // Starts `body` on a fresh strand; `on_end` runs when it ended, for whatever reason.
    static std::shared_ptr<Task> spawn(Body body, std::function<void()> on_end = {});
    // Starts `body` on `strand`, shared with the other tasks of one owner: hand-offs between them
    // then run on the thread that holds the strand instead of waking another worker each time.
    static std::shared_ptr<Task> spawn_on(Strand strand, Body body, std::function<void()> on_end = {});

    void abort();
    bool done() const { return done_.load(); }
    // Waits until the task has ended.
    asio::awaitable<void> join();
    // Only from inside the task: what to run on abort (cleared with an empty function).
    void set_closer(std::function<void()> f) { closer_ = std::move(f); }
    const Strand& strand() const { return strand_; }

    explicit Task(Strand s);

private:
    Strand strand_;
    asio::cancellation_signal signal_;
    std::function<void()> closer_;
    std::atomic<bool> done_{false};
    Chan<> done_ch_;
};

// ws::connect that an aborted task may stop waiting for at once. (Cancelling an operation that
// runs on another strand through co_spawn is unsafe with this Asio; a channel wait is not.)
asio::awaitable<std::expected<std::shared_ptr<ws::Connection>, ws::ConnectFailure>> ws_connect_abortable(
    ws::ConnectOptions opts);


}  // namespace tarn::tunnel
