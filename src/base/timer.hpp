// A plain wait for coroutines: `co_await sleep_for(d)` suspends the calling coroutine for `d` on a
// timer of its own executor. Thread-safe.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tarn {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tarn
