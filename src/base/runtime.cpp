#include "base/runtime.hpp"

#include "base/lane.hpp"
#include "base/syslibs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <openssl/crypto.h>
#include <resolv.h>

namespace tarn {

namespace {
Runtime* g_runtime = nullptr;
constexpr auto kIdleExit = std::chrono::seconds(10);
// How many ready handlers the thread in block_on runs itself before it starts the workers anyway,
// so that a task that never waits still gets them.
constexpr int kInlineHandlers = 256;
}  // namespace

Runtime& runtime() { return *g_runtime; }
void set_runtime(Runtime* rt) { g_runtime = rt; }
bool runtime_is_set() { return g_runtime != nullptr; }

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    if (idle_ > 0) cv_.notify_one();
    // Every idle or starting thread takes one queued job; a job beyond those gets a thread of its
    // own, or it could wait behind a job that waits for it.
    if (queue_.size() > idle_ + starting_ && threads_ < max_threads_) {
        ++threads_;
        ++starting_;
        try {
            std::thread(&BlockingPool::worker, this).detach();
        } catch (...) {
            --threads_;
            --starting_;
            throw;
        }
    }
}

size_t BlockingPool::thread_count() const {
    std::lock_guard lk(mu_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock lk(mu_);
    --starting_;
    for (;;) {
        if (queue_.empty() && !stopping_) {
            ++idle_;
            bool woke = cv_.wait_for(lk, kIdleExit, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woke) break;  // idle too long: leave
        }
        if (stopping_ || queue_.empty()) break;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job();
        job = nullptr;  // release what the job captured before taking the lock again
        lk.lock();
    }
    // The thread is detached: once it reports its end, the process may exit while the thread is
    // still running its thread-exit handlers, and its per-thread state would then be neither
    // reachable nor freed: the crypto library's random generators, and the name resolver's copies
    // of the name server addresses (made by the first lookup a job ran here). Both are freed here,
    // before the report; a resolver state no lookup set up is left alone, as the C library does,
    // and the crypto library is not loaded only to be told this thread never used it.
    lk.unlock();
    if (openssl_loaded()) OPENSSL_thread_stop();
    if (_res.nscount != 0) res_nclose(&_res);
    lk.lock();
    if (--threads_ == 0) all_done_.notify_all();
}

void BlockingPool::shutdown() {
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        dropped.swap(queue_);
        cv_.notify_all();
        all_done_.wait(lk, [&] { return threads_ == 0; });
    }
}

Runtime::Runtime(unsigned workers)
    : workers_(workers ? workers : std::max(1u, std::thread::hardware_concurrency())) {
    guard_.emplace(io_.get_executor());
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
    if (started()) return;
    std::lock_guard lk(start_mu_);
    if (started() || shut_) return;
    try {
        threads_.reserve(workers_);
        for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (const std::exception& e) {
        // Threads already started cannot be joined while they run the context: stop here.
        std::fflush(stdout);
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
    started_.store(true, std::memory_order_release);
}

void Runtime::run_to_end(asio::awaitable<void> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    run_inline_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    fut.get();
}

void Runtime::run_inline_until(const std::function<bool()>& done) {
    for (int n = 0; n < kInlineHandlers && !started(); ++n) {
        if (done()) return;
        if (io_.poll_one() == 0) break;  // the task waits for something: the workers take over
    }
    if (!done()) start();
}

asio::awaitable<void> run_on_pool(std::function<void()> job) {
    struct Done {
        explicit Done(const asio::any_io_executor& ex) : channel(ex, 1) {}
        asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    };
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor);
    // The channel's lock orders the job's writes before the coroutine's reads.
    runtime().blocking().submit([done, job = std::move(job)]() mutable {
        job();
        job = nullptr;
        done->channel.try_send(boost::system::error_code{});
    });
    co_await done->channel.async_receive(asio::use_awaitable);
}

void Runtime::shutdown() {
    {
        // Held only to settle start against shutdown: a blocking job may still ask for io().
        std::lock_guard lk(start_mu_);
        if (shut_) return;
        shut_ = true;
    }
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // The lanes belong to the process: only the process's own runtime stops them, not a second
    // one made and ended beside it (as a test makes to watch one command), which would leave every
    // later tunnel or mesh link queued on a lane nobody runs.
    if (g_runtime == this) lane_shutdown();
    pool_.shutdown();
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lk(end_mu_);
        ended_ = true;
        jobs.swap(end_jobs_);
    }
    for (auto& job : jobs) job();
}

void Runtime::at_end(std::function<void()> job) {
    {
        std::lock_guard lk(end_mu_);
        if (!ended_) {
            end_jobs_.push_back(std::move(job));
            return;
        }
    }
    job();
}

}  // namespace tarn
