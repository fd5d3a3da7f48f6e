// The one asynchronous runtime of the process: an io_context run by one worker thread per logical
// processor, and a pool for blocking work that grows on demand up to 512 threads. Everything here
// is thread-safe.
//
// The strand rule: since the io_context runs on several threads, every wait on two things at once
// (`||`, `&&`, any parallel group, a timer that cancels an operation) runs on a strand, or its
// branches free each other's state while it is still in use. `base/strand.hpp` has the means.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tarn {

namespace asio = boost::asio;

// Threads for blocking work (file walks, pipe readers, DNS-free disk I/O). A job runs on an idle
// thread when there is one, else on a new thread while fewer than `max_threads` exist, else it
// waits in the queue. Idle threads leave after a while.
class BlockingPool {
public:
    explicit BlockingPool(size_t max_threads = 512);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::function<void()> job);
    // Drops queued jobs, waits for the running ones to return and joins every thread.
    void shutdown();

private:
    void worker();

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> queue_;
    size_t max_threads_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    // Builds the runtime with `workers` threads (0: one per logical processor, at least 1).
    explicit Runtime(unsigned workers = 0);
    ~Runtime();

    asio::io_context& io() { return io_; }
    BlockingPool& blocking() { return pool_; }
    unsigned worker_count() const { return unsigned(threads_.size()); }

    // Runs `main_task` to completion, blocking the calling thread, and returns its value. An
    // exception that escapes the task is rethrown here.
    template <class T>
    T block_on(asio::awaitable<T> main_task) {
        auto fut = asio::co_spawn(io_, std::move(main_task), asio::use_future);
        return fut.get();
    }

    // Stops the workers (pending tasks are dropped at their next suspension point), waits for the
    // blocking work already running and joins every thread. Called once, after block_on.
    void shutdown();

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    BlockingPool pool_;
    bool shut_ = false;
};

// The process-wide runtime, set by the process entry (and by test fixtures) for its lifetime.
Runtime& runtime();
void set_runtime(Runtime* rt);

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result; an exception thrown by `fn` is rethrown in the coroutine.
//
// Toolchain hazard (g++ 12): a braced aggregate temporary or a lambda that captures by value,
// written inside a co_await expression, is destroyed twice. Inside `co_await ...`, pass lambdas
// that capture only references (or trivially destructible values), and name any other lambda or
// `T{...}` temporary in a local variable first. Temporaries made by a constructor call or returned
// by a function are not affected.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct State {
        explicit State(const asio::any_io_executor& ex) : done(ex, 1) {}
        asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
        std::optional<Slot> value;
        std::exception_ptr error;
        std::optional<F> job;
    };
    auto st = std::make_shared<State>(co_await asio::this_coro::executor);
    st->job.emplace(std::move(fn));
    // The channel's lock orders the job's writes before the coroutine's reads.
    runtime().blocking().submit([st] {
        try {
            if constexpr (std::is_void_v<R>) {
                (*st->job)();
                st->value.emplace();
            } else {
                st->value.emplace((*st->job)());
            }
        } catch (...) {
            st->error = std::current_exception();
        }
        st->job.reset();
        st->done.try_send(boost::system::error_code{});
    });
    co_await st->done.async_receive(asio::use_awaitable);
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

}  // namespace tarn
