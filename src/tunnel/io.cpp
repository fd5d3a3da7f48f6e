/*
 * Carries a session's outgoing frames, counts response credit, and runs tasks that can be aborted
 * and joined. A helper builds a frame, `send_frame` encodes it and the bounded queue passes it to
 * the writer. Window and Task change their state first and then send a token into a channel of
 * capacity one, so a waiter that looked too early still finds the token.
 */
#include "tunnel/io.hpp"

#include "base/lane.hpp"
#include "base/runtime.hpp"

namespace tarn::tunnel {

asio::awaitable<bool> OutQueue::send_frame(TunnelFrame f) {
    auto bytes = tunnel_frame_encode(f);
    if (!bytes) co_return false;
    co_return co_await send(ws::Message::binary(std::move(*bytes)));
}

namespace {
constexpr size_t KEPT_BUFFERS = 8;
constexpr size_t KEPT_BUFFER_LEAST = 64 * 1024;  // smaller ones are cheap to allocate
}  // namespace

std::string OutQueue::take_buffer() {
    std::lock_guard lk(buffers_mu_);
    if (buffers_.empty()) return {};
    auto s = std::move(buffers_.back());
    buffers_.pop_back();
    return s;
}

// Clearing keeps the capacity, which is what gets reused. Room for 65,536 bytes is enough to be
// kept, 65,535 is not, and a ninth buffer is freed.
void OutQueue::keep_buffer(std::string s) {
    if (s.capacity() < KEPT_BUFFER_LEAST) return;
    s.clear();
    std::lock_guard lk(buffers_mu_);
    if (buffers_.size() < KEPT_BUFFERS) buffers_.push_back(std::move(s));
}

// These helpers are not coroutines: the frame is built at the call, but `send_frame` runs only
// once awaited, and `out` must live until then.
asio::awaitable<bool> send_hello(OutQueue& out) {
    return out.send_frame(TunnelFrame{0, tf::Hello{3}});
}
asio::awaitable<bool> send_window(OutQueue& out, uint64_t rid, uint64_t credit) {
    return out.send_frame(TunnelFrame{rid, tf::Window{credit}});
}
asio::awaitable<bool> send_response_head(OutQueue& out, uint64_t rid, uint16_t status, TunnelHeaders headers,
                                         bool has_body) {
    return out.send_frame(TunnelFrame{rid, tf::ResponseHead{status, std::move(headers), has_body}});
}
asio::awaitable<bool> send_response_data(OutQueue& out, uint64_t rid, std::string data) {
    return out.send_frame(TunnelFrame{rid, tf::ResponseData{std::move(data)}});
}
asio::awaitable<bool> send_response_end(OutQueue& out, uint64_t rid) {
    return out.send_frame(TunnelFrame{rid, tf::ResponseEnd{}});
}
asio::awaitable<bool> send_response_error(OutQueue& out, uint64_t rid, uint32_t status, std::string message) {
    return out.send_frame(TunnelFrame{rid, tf::ResponseError{status, std::move(message)}});
}
asio::awaitable<bool> send_ws_accept(OutQueue& out, uint64_t rid, TunnelHeaders headers) {
    return out.send_frame(TunnelFrame{rid, tf::WsAccept{std::move(headers)}});
}
asio::awaitable<bool> send_ws_message(OutQueue& out, uint64_t rid, bool binary, std::string data) {
    return out.send_frame(TunnelFrame{rid, tf::WsMessage{binary, std::move(data)}});
}
asio::awaitable<bool> send_ws_close(OutQueue& out, uint64_t rid, uint16_t code, std::string reason) {
    return out.send_frame(TunnelFrame{rid, tf::WsClose{code, std::move(reason)}});
}

// All or nothing: with 3 permits, acquire(5) takes none and waits until the count reaches 5. A
// token may be stale, so each wake-up checks the count again.
asio::awaitable<bool> Window::acquire(uint64_t n) {
    while (true) {
        {
            std::lock_guard lk(mu_);
            if (closed_) co_return false;
            if (permits_ >= n) {
                permits_ -= n;
                co_return true;
            }
        }
        auto [ec] = co_await notify_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
}

// `n` must be above 0: a request for 0 also yields 0 while credit is there, which reads as closed.
asio::awaitable<uint64_t> Window::acquire_up_to(uint64_t n) {
    while (true) {
        {
            std::lock_guard lk(mu_);
            if (closed_) co_return 0;
            if (permits_ > 0) {
                uint64_t take = std::min(n, permits_);
                permits_ -= take;
                co_return take;
            }
        }
        auto [ec] = co_await notify_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return 0;
    }
}

void Window::add(uint64_t n) {
    {
        std::lock_guard lk(mu_);
        // Compares with the room left because the sum could wrap: 10 permits plus 2^64 - 1 would
        // give 9, while this gives max_permits.
        permits_ = n > max_permits - permits_ ? max_permits : permits_ + n;
    }
    (void)notify_.try_send(boost::system::error_code{});
}

void Window::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    (void)notify_.try_send(boost::system::error_code{});
}

uint64_t Window::available() const {
    std::lock_guard lk(mu_);
    return permits_;
}

void FinishedQueue::post(uint64_t rid) {
    std::lock_guard lk(mu_);
    rids_.push_back(rid);
}

std::vector<uint64_t> FinishedQueue::take_all() {
    std::lock_guard lk(mu_);
    return std::exchange(rids_, {});
}

Strand new_strand() { return asio::make_strand(runtime().io()); }

Task::Task(Strand s) : strand_(s), done_ch_(s, 1) {}

std::shared_ptr<Task> Task::spawn(Body body, std::function<void()> on_end) {
    return spawn_on(new_strand(), std::move(body), std::move(on_end));
}

// The Body object is gone when this returns, while its coroutine runs on. A Body that is itself a
// coroutine lambda would lose its captures.
std::shared_ptr<Task> Task::spawn_on(Strand strand, Body body, std::function<void()> on_end) {
    auto t = std::make_shared<Task>(std::move(strand));
    asio::co_spawn(t->strand_, body(t),
                   asio::bind_cancellation_slot(t->signal_.slot(), [t, on_end = std::move(on_end)](std::exception_ptr) {
                       t->closer_ = {};
                       t->done_.store(true);
                       (void)t->done_ch_.try_send(boost::system::error_code{});
                       // Comes after done_ is set: the session's callback posts the rid, and
                       // draining it drops the tasks that report done().
                       if (on_end) on_end();
                   }));
    return t;
}

// The signal is not thread-safe and closer_ has no lock, so both are used on the task's strand. A
// second abort before the end runs the closer again.
void Task::abort() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->done_.load()) return;
        self->signal_.emit(asio::cancellation_type::terminal);
        if (self->closer_) self->closer_();
    });
}

asio::awaitable<void> Task::join() {
    // A task that ends between this check and the wait has left its token in done_ch_. There is
    // one token, so only one coroutine may wait at a time.
    if (done_.load()) co_return;
    co_await done_ch_.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::expected<std::shared_ptr<ws::Connection>, ws::ConnectFailure>> ws_connect_abortable(
    ws::ConnectOptions opts) {
    using R = std::expected<std::shared_ptr<ws::Connection>, ws::ConnectFailure>;
    // A tunnel's connections and the tasks on their strands run on lane 0's one thread: they run
    // one step at a time anyway, and there no step wakes another thread to run the next.
    if (!opts.io) opts.io = &lane_io();
    auto ch = std::make_shared<Chan<R>>(co_await asio::this_coro::executor, 1);
    // The connect does not share the caller's cancellation: an abort ends only the wait below. The
    // handler co-owns the channel, which may have to outlive this coroutine.
    asio::co_spawn(runtime().io(), ws::connect(std::move(opts)), [ch](std::exception_ptr e, R r) {
        if (e) r = std::unexpected(ws::ConnectFailure{"connect failed"});
        // Nobody waits any more when the caller was aborted: the connection then closes here.
        (void)ch->try_send(boost::system::error_code{}, std::move(r));
    });
    auto [ec, r] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ws::ConnectFailure{ec.message()});
    co_return std::move(r);
}

}  // namespace tarn::tunnel
