// The one asynchronous runtime of the process: an io_context run by one worker thread per logical
// processor, and a pool for blocking work that grows on demand up to 512 threads. Everything here
// is thread-safe.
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
#include <vector>

#include <boost/asio.hpp>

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

    void submit(std::move_only_function<void()> job);
    // Drops queued jobs, waits for the running ones to return and joins every thread.
    void shutdown();

private:
    void worker();

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable all_done_;
    std::deque<std::move_only_function<void()>> queue_;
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
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            [fn = std::move(fn)](auto handler) mutable {
                auto ex = asio::get_associated_executor(handler);
                runtime().blocking().submit(
                    [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
                        std::exception_ptr ep;
                        try { fn(); } catch (...) { ep = std::current_exception(); }
                        asio::post(ex, [handler = std::move(handler), ep]() mutable {
                            std::move(handler)(ep);
                        });
                    });
            },
            asio::use_awaitable);
    } else {
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                void(std::exception_ptr, std::optional<R>)>(
            [fn = std::move(fn)](auto handler) mutable {
                auto ex = asio::get_associated_executor(handler);
                runtime().blocking().submit(
                    [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
                        std::exception_ptr ep;
                        std::optional<R> r;
                        try { r.emplace(fn()); } catch (...) { ep = std::current_exception(); }
                        asio::post(ex, [handler = std::move(handler), ep, r = std::move(r)]() mutable {
                            std::move(handler)(ep, std::move(r));
                        });
                    });
            },
            asio::use_awaitable)
            .value();
    }
}

}  // namespace tarn
