// The machinery shared by the document socket and the log socket: the dial and connect handshake,
// the bounded outgoing queue and its writer task, the reader loop, the staleness watchdog, the
// once-only teardown, the one-permit closed notification and the tables of waiting operations.
// Each socket is served by three tasks on its own strand; everything here is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/strand.hpp"
#include "foundation/ws/client.hpp"

namespace tarn::mesh {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Nanos = std::chrono::nanoseconds;

// The sending end of a socket's outgoing queue. Closing it (when the writer stops, or when the
// socket's record goes away) makes every later send fail at once.
using OutQueue = asio::experimental::concurrent_channel<void(ErrorCode, ws::Message)>;
inline constexpr size_t kOutQueueCapacity = 64;

// A one-permit wake-up: signalling wakes one waiter, or stores the wake-up for the next wait.
class Notify {
public:
    using Channel = asio::experimental::concurrent_channel<void(ErrorCode)>;
    Notify();
    void notify();
    asio::awaitable<void> wait();
    // True when woken within `d`; a wake-up that comes with the time-out is taken, not lost.
    asio::awaitable<bool> wait_for(Nanos d);

private:
    Channel ch_;
};

// The keepalive timings of a socket: a ping every period, and teardown after more than the
// staleness threshold without any inbound frame. Tests shorten them.
struct WireTimings {
    Nanos ping_period = std::chrono::seconds(10);
    Nanos staleness = std::chrono::seconds(35);
    // Bounds the dial and the handshake in place of the socket's time-out when set.
    std::optional<Nanos> connect_timeout;
};

// A duration in its shortest unit: 30s, 1.5s, 250ms, 12µs, 7ns (trailing fraction zeros dropped).
std::string duration_compact(Nanos d);

// Queues a message, waiting for room; false when the queue has closed.
asio::awaitable<bool> wire_queue(OutQueue& q, ws::Message m);

// Queues a message, waiting for room until `deadline` at most.
enum class Queued { yes, closed, expired };
asio::awaitable<Queued> wire_queue_until(OutQueue& q, ws::Message m, std::chrono::steady_clock::time_point deadline);

// Closes a queue without leaving a sender behind: a channel closed while full never wakes the
// senders waiting for room, so what is queued is taken (and dropped) first, which lets them in.
template <class Channel>
void queue_shut(Channel& q) {
    while (q.try_receive([](auto&&...) {})) {
    }
    q.close();
}

// Sends one message, cutting the connection when the write has not finished within `limit`: a
// peer that stops reading must not hold the writer (and everything queued behind it) for ever.
// `on_stall` runs just before the cut, so the owner learns why before the reader sees the socket
// fail.
struct BoundedSend {
    Result<void> sent;
    bool timed_out = false;
};
asio::awaitable<BoundedSend> send_bounded(std::shared_ptr<ws::Connection> conn, ws::Message m, Nanos limit,
                                          std::function<void()> on_stall = {});

// The same bound for every send of one writer, kept by one timer for the whole socket rather than
// one for each message: the timer is armed when a send starts while none is armed, and when it
// fires it cuts the connection if the send then running started `limit` or more ago, re-arms for
// that send if it started later, and stays idle when none runs. Lives in the writer's task and is
// used on its strand only.
class WriteWatch {
public:
    WriteWatch(asio::any_io_executor strand, std::shared_ptr<ws::Connection> conn, Nanos limit,
               std::function<void()> on_stall = {});
    ~WriteWatch();
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;
    asio::awaitable<BoundedSend> send(ws::Message m);

private:
    struct State;
    static void arm(const std::shared_ptr<State>& st);
    std::shared_ptr<State> st_;
};

// A one-shot reply slot: at most one value is ever put in; a closed slot was dropped unanswered.
template <class T>
using Slot = asio::experimental::concurrent_channel<void(ErrorCode, T)>;

enum class SlotEnd { value, dropped, timeout };

// Waits for the slot's value at most `d`, or until `deadline` (on a strand). A value that arrives
// with the time-out is returned, not dropped.
template <class T>
asio::awaitable<std::pair<SlotEnd, std::optional<T>>> slot_wait(Slot<T>& slot, Nanos d);
template <class T>
asio::awaitable<std::pair<SlotEnd, std::optional<T>>> slot_wait_until(Slot<T>& slot,
                                                                      std::chrono::steady_clock::time_point deadline);

// Operations waiting for a reply (or a stream of items), keyed by request id. The lock is held
// only for one insert, removal or take-all.
template <class V>
class WaitTable {
public:
    void insert(const std::string& rid, V v) {
        std::lock_guard lk(mu_);
        map_[rid] = std::move(v);
    }
    std::optional<V> take(const std::string& rid) {
        std::lock_guard lk(mu_);
        auto it = map_.find(rid);
        if (it == map_.end()) return std::nullopt;
        V v = std::move(it->second);
        map_.erase(it);
        return v;
    }
    // A copy of the entry, leaving it registered.
    std::optional<V> find(const std::string& rid) {
        std::lock_guard lk(mu_);
        auto it = map_.find(rid);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<V> take_all() {
        std::lock_guard lk(mu_);
        std::vector<V> out;
        for (auto& [k, v] : map_) out.push_back(std::move(v));
        map_.clear();
        return out;
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, V> map_;
};

// How a wait for one reply ended, with the reply when one came.
template <class T>
struct Settled {
    SlotEnd end = SlotEnd::dropped;
    std::optional<T> value;
};

// Operations waiting for one reply each, keyed by request id, each with its own deadline; the
// socket's one deadline timer ends the overdue ones (see WireCore::deadline_at). Each waiter's
// slot receives exactly one Settled, from whoever takes its entry first: the reply, the deadline
// or a failure of the socket, so a reply that comes with its time-out is either delivered or
// counted as a time-out, never both. Slots that delivered their one value are kept for the next
// request, a few at most. The lock is held only for one table step.
template <class T>
class ReplyWaits {
public:
    using SlotPtr = std::shared_ptr<Slot<Settled<T>>>;
    using Clock = std::chrono::steady_clock;

    // An empty open slot: a spare one when there is one.
    SlotPtr slot(asio::io_context& io) {
        {
            std::lock_guard lk(mu_);
            if (!spare_.empty()) {
                SlotPtr s = std::move(spare_.back());
                spare_.pop_back();
                return s;
            }
        }
        return std::make_shared<Slot<Settled<T>>>(io.get_executor(), 1);
    }
    // Gives back a slot whose one value was taken and that no entry refers to any more.
    void recycle(SlotPtr s) {
        std::lock_guard lk(mu_);
        if (spare_.size() < kSpares) spare_.push_back(std::move(s));
    }
    void insert(std::string rid, SlotPtr s, Clock::time_point deadline) {
        std::lock_guard lk(mu_);
        entries_.push_back(Entry{std::move(rid), std::move(s), deadline});
    }
    SlotPtr take(std::string_view rid) {
        std::lock_guard lk(mu_);
        for (auto& e : entries_)
            if (e.rid == rid) return remove(e);
        return nullptr;
    }
    // Moves the deadline of a waiting entry; false when nothing waits under `rid`.
    bool refresh(std::string_view rid, Clock::time_point deadline) {
        std::lock_guard lk(mu_);
        for (auto& e : entries_)
            if (e.rid == rid) {
                e.deadline = deadline;
                return true;
            }
        return false;
    }
    // Every waiting entry, with its request id.
    std::vector<std::pair<std::string, SlotPtr>> take_all() {
        std::lock_guard lk(mu_);
        std::vector<std::pair<std::string, SlotPtr>> out;
        out.reserve(entries_.size());
        for (auto& e : entries_) out.emplace_back(std::move(e.rid), std::move(e.slot));
        entries_.clear();
        return out;
    }
    // Takes the entries whose deadline has come (into `due`) and gives the earliest deadline of
    // those left.
    std::optional<Clock::time_point> take_due(Clock::time_point now, std::vector<std::pair<std::string, SlotPtr>>& due) {
        std::lock_guard lk(mu_);
        std::optional<Clock::time_point> next;
        for (size_t i = 0; i < entries_.size();) {
            auto& e = entries_[i];
            if (e.deadline <= now) {
                std::string rid = std::move(e.rid);
                due.emplace_back(std::move(rid), remove(e));
                continue;
            }
            if (!next || e.deadline < *next) next = e.deadline;
            ++i;
        }
        return next;
    }

private:
    struct Entry {
        std::string rid;
        SlotPtr slot;
        Clock::time_point deadline;
    };
    static constexpr size_t kSpares = 4;
    // Few operations wait at once: a vector searched from the front beats a hashed table, and its
    // room is kept from one request to the next.
    SlotPtr remove(Entry& e) {
        SlotPtr s = std::move(e.slot);
        if (&e != &entries_.back()) e = std::move(entries_.back());
        entries_.pop_back();
        return s;
    }

    std::mutex mu_;
    std::vector<Entry> entries_;
    std::vector<SlotPtr> spare_;
};

// The state that every open document or log socket shares with its three tasks. The socket's own
// module supplies the frame handling and the failing of waiting operations.
class WireCore : public std::enable_shared_from_this<WireCore> {
public:
    // The socket's tasks run on one strand of `io`. With `connection_on_strand` its connection
    // shares that strand, so each read and send is a call rather than a hand-over between strands
    // (a log socket, whose appends are small and latency-bound); without it the connection has a
    // strand of its own, so that encoding and masking large writes never delays the socket's own
    // watch over its silence (a document socket).
    WireCore(std::string prefix, Nanos timeout, WireTimings timings, std::shared_ptr<Notify> closed,
             asio::io_context& io, bool connection_on_strand);
    virtual ~WireCore();
    WireCore(const WireCore&) = delete;
    WireCore& operator=(const WireCore&) = delete;

    // "doc" or "log": the first word of this socket's texts.
    const std::string prefix;
    const Nanos timeout;
    const WireTimings timings;
    const std::shared_ptr<Notify> closed;
    const bool connection_on_strand;
    // Taken when the handshake has succeeded.
    std::chrono::steady_clock::time_point created() const;
    void mark_created();
    std::shared_ptr<ws::Connection> conn;
    std::shared_ptr<OutQueue> out;
    std::atomic<uint64_t> next_rid{1};
    std::atomic<bool> open{true};

    // Milliseconds from `created` to the latest inbound frame (0 until the first).
    std::atomic<uint64_t> last_rx_ms{0};
    void touch();
    uint64_t silence_ms() const;

    // The next request number (1, 2, ...), shared by every operation of the socket.
    uint64_t take_rid() { return next_rid.fetch_add(1); }

    virtual asio::awaitable<void> on_text(std::string data) = 0;
    virtual asio::awaitable<void> on_binary(std::string data) = 0;
    // Runs on the socket's strand, as the reader does.
    virtual asio::awaitable<void> fail_pending(std::string reason) = 0;
    // Called before the teardown of a socket found silent for too long.
    virtual asio::awaitable<void> on_stale(uint64_t silence_ms) { co_return; }

    // The socket's one timer for the deadlines of its waiting operations: arms it for `deadline`
    // unless it is armed for that or earlier. From any thread; a caller off the strand posts the
    // arming there, which only the first operation to wait on an idle socket has to do.
    void deadline_at(std::chrono::steady_clock::time_point deadline);
    // Ends the waits whose deadline has come and gives the earliest deadline left. Runs on the
    // strand.
    virtual std::optional<std::chrono::steady_clock::time_point> expire_due(std::chrono::steady_clock::time_point now) {
        return std::nullopt;
    }

    // Internal to the socket machinery.
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer tick;
    std::atomic<bool> reader_done{false};

private:
    void deadline_arm();
    asio::steady_timer deadline_timer_;
    std::mutex deadline_mu_;
    std::optional<std::chrono::steady_clock::time_point> deadline_armed_;
    std::atomic<std::chrono::steady_clock::rep> created_ticks_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

// Dials `url` under the core's time-out, starts the writer, queues `connect_frame` and waits (again
// at most the time-out) for the "connected" answer, which it returns. On failure nothing stays
// running. On success `created` is set; the caller fills its own members, then calls wire_start.
asio::awaitable<Result<Json>> wire_connect(std::shared_ptr<WireCore> core, std::string url, Json connect_frame);

// Starts the reader and the watchdog of a connected socket.
void wire_start(const std::shared_ptr<WireCore>& core);

// The once-only death of a live socket: clears `open`, queues a close without waiting for room (a
// full queue cuts the socket instead), fails every waiting operation with "<prefix> connection
// closed" and signals the closed notification. A server that has not finished closing within 2 s
// is cut off.
asio::awaitable<void> wire_teardown(std::shared_ptr<WireCore> core);

// The owner's close: queues a close frame, waiting for room at most the socket's time-out; a
// queue that stays full that long cuts the socket.
asio::awaitable<void> wire_close(WireCore& core);

// Every owner handle is gone: close the socket (without failing anything or signalling), stop the
// watchdog, and cut the connection if the server has not finished closing within 2 s.
void wire_release(const std::shared_ptr<WireCore>& core);

// The header of a binary frame read off a socket, its body left in `message` in place of the
// whole: a reply's body is most of the message (a whole document), read once by the operation it
// answers, so it is not copied out. (Entries a read gathers are copied: each would keep the slack
// of its read buffer.) Nothing (and `message` untouched) unless the
// frame is whole and its header a JSON object.
std::optional<Json> wire_frame_split(std::string& message);

// Registers a wait for the reply to `rid`, due the socket's time-out from now (a deadline that
// also bounds the caller's wait for room in the queue), and gives its slot and deadline.
template <class T>
std::pair<typename ReplyWaits<T>::SlotPtr, std::chrono::steady_clock::time_point> reply_expect(WireCore& core,
                                                                                               ReplyWaits<T>& waits,
                                                                                               std::string rid) {
    auto slot = waits.slot(core.strand.get_inner_executor().context());
    auto deadline = std::chrono::steady_clock::now() + core.timeout;
    waits.insert(std::move(rid), slot, deadline);
    core.deadline_at(deadline);
    return {std::move(slot), deadline};
}

// Withdraws a wait whose request could not be queued. When the wait was already ended by
// someone else its slot holds that ending and is not reused.
template <class T>
void reply_withdraw(ReplyWaits<T>& waits, std::string_view rid, typename ReplyWaits<T>::SlotPtr slot) {
    if (waits.take(rid)) waits.recycle(std::move(slot));
}

// Waits for the one ending of a registered wait: its reply, its deadline or the socket's failure.
template <class T>
asio::awaitable<Settled<T>> reply_wait(ReplyWaits<T>& waits, typename ReplyWaits<T>::SlotPtr slot) {
    Settled<T> out;
    bool got = false;
    bool ended = slot->try_receive([&](ErrorCode ec, Settled<T> s) {
        got = !ec;
        if (got) out = std::move(s);
    });
    if (!ended) {
        auto [ec, s] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
        got = !ec;
        if (got) out = std::move(s);
    }
    // A slot that gave its one value is empty and open again; a closed one is left to go.
    if (got) waits.recycle(std::move(slot));
    co_return out;
}

namespace detail {
template <class T>
asio::awaitable<std::pair<SlotEnd, std::optional<T>>> slot_wait_here(Slot<T>& slot,
                                                                    std::chrono::steady_clock::time_point deadline) {
    auto got = co_await within(deadline, [&](auto token) { return slot.async_receive(token); });
    auto& [ec, v] = got.values;
    if (!ec) co_return std::pair{SlotEnd::value, std::optional<T>(std::move(v))};
    co_return std::pair{got.expired ? SlotEnd::timeout : SlotEnd::dropped, std::optional<T>{}};
}
}  // namespace detail

template <class T>
asio::awaitable<std::pair<SlotEnd, std::optional<T>>> slot_wait_until(Slot<T>& slot,
                                                                      std::chrono::steady_clock::time_point deadline) {
    // A value already waiting is taken at once: a stream's items queue up while its reader works,
    // and each bounded wait costs a strand, a timer and a coroutine of its own. An empty or closed
    // slot takes the bounded wait, which tells a drop from a time-out.
    std::optional<T> ready;
    if (slot.try_receive([&](ErrorCode ec, T v) {
            if (!ec) ready.emplace(std::move(v));
        }))
        co_return std::pair{ready ? SlotEnd::value : SlotEnd::dropped, std::move(ready)};
    co_return co_await on_a_strand(detail::slot_wait_here<T>(slot, deadline));
}

template <class T>
asio::awaitable<std::pair<SlotEnd, std::optional<T>>> slot_wait(Slot<T>& slot, Nanos d) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    co_return co_await slot_wait_until<T>(slot, deadline);
}

}  // namespace tarn::mesh
