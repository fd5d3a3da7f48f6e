// A plain wait for coroutines: `co_await sleep_for(d)` suspends the calling coroutine for `d` on a
// timer of its own executor. Thread-safe.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tarn {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// The period of a background round (a sweep, a reconcile pass). The sanitizer build, which only
// the tests run, takes it from the environment variable `name` when that holds milliseconds from
// 1 to 600000, so that an end-to-end test waits for the round it observes rather than the whole
// period; every other build, and an unset or malformed variable, keeps `period`.
std::chrono::milliseconds test_period(const char* name, std::chrono::milliseconds period);
// Whether this is the sanitizer (test) build.
bool test_build();

}  // namespace tarn
