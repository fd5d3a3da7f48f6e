#include "base/runtime.hpp"

#include <chrono>

namespace tarn {

namespace {
Runtime* g_runtime = nullptr;
constexpr auto kIdleExit = std::chrono::seconds(10);
}  // namespace

Runtime& runtime() { return *g_runtime; }
void set_runtime(Runtime* rt) { g_runtime = rt; }

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
        cv_.notify_one();
    } else if (threads_ < max_threads_) {
        ++threads_;
        std::thread(&BlockingPool::worker, this).detach();
    }
}

void BlockingPool::worker() {
    std::unique_lock lk(mu_);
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

Runtime::Runtime(unsigned workers) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    guard_.emplace(io_.get_executor());
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (shut_) return;
    shut_ = true;
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    pool_.shutdown();
}

}  // namespace tarn
