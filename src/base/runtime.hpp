// The one asynchronous runtime of the process: an io_context run by one worker thread per logical
// processor, and a pool for blocking work that grows on demand up to 512 threads. The worker
// threads start when something first needs them, so a command that answers without waiting on
// anything starts no thread at all. Everything here is thread-safe.
//
// The strand rule: since the io_context runs on several threads, every wait on two things at once
// (`||`, `&&`, any parallel group, a timer that cancels an operation) runs on a strand, or its
// branches free each other's state while it is still in use. `base/strand.hpp` has the means.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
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

// The completion token of the program's coroutines: the operation's error code comes back with its
// results (`auto [ec, n] = co_await sock.async_read_some(buf, as_tuple);`), never as an exception.
inline constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Sends `value` on the channel `ch` (messages of an error code and one value) and answers whether it
// went in. With room it goes in at once: a send that could complete now would still complete through
// the scheduler, letting everything queued before it run first and waking another thread. A failed
// try leaves `value` as it was, and room is only there while no sender waits, so a value that goes
// in at once never passes one that waits.
template <class Channel, class T>
asio::awaitable<bool> channel_send(Channel& ch, T value) {
    if (ch.try_send(boost::system::error_code{}, std::move(value))) co_return true;
    auto [ec] = co_await ch.async_send(boost::system::error_code{}, std::move(value), as_tuple);
    co_return !ec;
}

// Threads for blocking work (file walks, pipe readers, DNS-free disk I/O). A job runs on an idle
// thread when one is free to take it, else on a new thread while fewer than `max_threads` exist,
// else it waits in the queue; so a job never waits behind another while the pool may still grow.
// Idle threads leave after a while.
class BlockingPool {
public:
    explicit BlockingPool(size_t max_threads = 512);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::function<void()> job);
    // How many threads the pool has now, busy or idle.
    size_t thread_count() const;
    // Drops queued jobs, waits for the running ones to return and joins every thread.
    void shutdown();

private:
    void worker();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> queue_;
    size_t max_threads_;
    size_t threads_ = 0;
    size_t idle_ = 0;      // waiting for a job; each will take one queued job when it wakes
    size_t starting_ = 0;  // started but not yet looking at the queue; each will take one too
    bool stopping_ = false;
};

class Runtime {
public:
    // Builds the runtime for `workers` threads (0: one per logical processor, at least 1). The
    // count is fixed here; the threads start later, when first needed (see start).
    explicit Runtime(unsigned workers = 0);
    ~Runtime();

    // The I/O context. Asking for it starts the workers: whoever asks is about to give them work.
    asio::io_context& io() {
        start();
        return io_;
    }
    BlockingPool& blocking() { return pool_; }
    unsigned worker_count() const { return workers_; }
    bool started() const { return started_.load(std::memory_order_acquire); }

    // Starts the worker threads, once. A thread that cannot be started stops the process with
    // "Failed building the Runtime: <cause>" and exit status 101. Does nothing after shutdown.
    void start();

    // Runs `main_task` to completion, blocking the calling thread, and returns its value. An
    // exception that escapes the task is rethrown here. Until the workers run, the calling thread
    // runs the task itself as far as it gets without waiting; the workers start only when the
    // task has to wait for something (or asks for the I/O context).
    template <class T>
    T block_on(asio::awaitable<T> main_task) {
        if constexpr (std::is_void_v<T>) {
            run_to_end(std::move(main_task));
        } else {
            std::optional<T> out;
            run_to_end(store_into(std::move(main_task), out));
            return std::move(*out);
        }
    }

    // Stops the workers (pending tasks are dropped at their next suspension point), waits for the
    // blocking work already running and joins every thread, then runs the jobs given to at_end.
    // Called once, after block_on.
    void shutdown();

    // Runs `job` at the end of shutdown, once no task, lane or blocking job of this runtime can run
    // any more (jobs in the order given): for what a late task must not undo, such as removing a
    // directory that a request still in flight would write into. After shutdown it runs at once.
    void at_end(std::function<void()> job);

private:
    // block_on's work for every value type, compiled once: spawning the task and waiting for it.
    void run_to_end(asio::awaitable<void> task);
    void run_inline_until(const std::function<bool()>& done);
    template <class T>
    static asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>& out) {
        out.emplace(co_await std::move(task));
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    unsigned workers_;
    std::mutex start_mu_;
    std::atomic<bool> started_{false};
    std::vector<std::thread> threads_;
    BlockingPool pool_;
    bool shut_ = false;
    std::mutex end_mu_;
    std::vector<std::function<void()>> end_jobs_;
    bool ended_ = false;
};

// The process-wide runtime, set by the process entry (and by test fixtures) for its lifetime.
Runtime& runtime();
void set_runtime(Runtime* rt);
// Whether a runtime is set, for code that may run before one is or after it is gone.
bool runtime_is_set();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result; an exception thrown by `fn` is rethrown in the coroutine.
//
// Toolchain hazard (g++ 12): a braced aggregate temporary or a lambda that captures by value,
// written inside a co_await expression, is destroyed twice. Inside `co_await ...`, pass lambdas
// that capture only references (or trivially destructible values), and name any other lambda or
// `T{...}` temporary in a local variable first. Temporaries made by a constructor call or returned
// by a function are not affected.
// run_blocking's work for every job type, compiled once: runs `job` on the blocking pool (which
// destroys it there) and resumes the caller on its own executor when it has returned.
asio::awaitable<void> run_on_pool(std::function<void()> job);

template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // Shared with the job, which may outlive this coroutine when the runtime drops it.
    struct State {
        std::optional<Slot> value;
        std::exception_ptr error;
        std::optional<F> job;
    };
    auto st = std::make_shared<State>();
    st->job.emplace(std::move(fn));
    std::function<void()> job = [st] {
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
    };
    co_await run_on_pool(std::move(job));
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

}  // namespace tarn
