/*
 * Suspends coroutines on a timer, and lets an AddressSanitizer build override its background
 * periods through the environment.
 */
#include "base/timer.hpp"

#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"

namespace tarn {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // The timer lives in the coroutine frame across the suspension.
    co_await t.async_wait(asio::use_awaitable);
}

bool test_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

std::chrono::milliseconds test_period(const char* name, std::chrono::milliseconds period) {
    if (!test_build()) return period;
    const char* v = std::getenv(name);
    // Unset reads as empty text, which the parser refuses, so `period` is kept.
    auto ms = parse_u64_decimal(v ? v : "");
    if (!ms || *ms < 1 || *ms > 600'000) return period;
    return std::chrono::milliseconds(*ms);
}

}  // namespace tarn
