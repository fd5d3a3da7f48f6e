/*
 * Hands out indexes from one atomic counter, so a slow call holds up only its own thread.
 */
#include "base/workers.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn {

void each_on_workers(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
    std::atomic<size_t> next = 0;
    std::mutex failed_mu;
    std::exception_ptr failed;
    auto work = [&] {
        for (size_t i; (i = next++) < n;) {
            try {
                fn(i);
            } catch (...) {
                // An exception leaving a std::thread would end the process.
                std::lock_guard lock(failed_mu);
                if (!failed) failed = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the caller works too: n = 3 with workers = 8 starts two threads.
    for (size_t w = 1; w < workers && w < n; ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& t : threads) t.join();
    // Needs no lock: the other threads have been joined.
    if (failed) std::rethrow_exception(failed);
}

}  // namespace tarn
