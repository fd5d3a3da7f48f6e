// Opening the connection of one HTTP request: the URL's host resolved and dialled, then TLS over
// it for "https", each step bounded by the connect time-out, and the deadlines every step of a
// request is bounded by. For the HTTP client's own sources (the program calls connect_endpoint in
// foundation/http/client.hpp). It compiles apart from the exchanges, so an edit to either recompiles
// half of the client: together they were the slowest unit of the build to rebuild.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "foundation/ws/anystream.hpp"
#include "foundation/http/client.hpp"

namespace tarn {

// TCP and TLS behind one type, so Beast's HTTP operations are compiled once, not once per kind of
// stream.
struct EndpointStream {
    AnyStream s;
};

namespace http_internal {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// `d` from now; nothing when that is beyond the clock's range (never).
Deadline deadline_from_now(std::chrono::milliseconds d);
Deadline deadline_from_now_secs(uint64_t secs);

// Runs `op` until `deadline`; nothing when the deadline passes first (`op` is then cancelled,
// which closes whatever it was waiting on). Must run on a strand: both branches share it.
template <class T>
asio::awaitable<std::optional<T>> within(Deadline deadline, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    if (!deadline) co_return co_await std::move(op);
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    // The timer's wait hands its cancellation back as a value: thrown, it would unwind through the
    // exception tables at every request that beats its deadline, which is nearly all of them.
    auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// Runs a coroutine on a fresh strand of the shared runtime: every request owns its sockets there.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
    co_return co_await asio::co_spawn(asio::make_strand(runtime().io()), std::move(task), asio::use_awaitable);
}

// connect_endpoint on the caller's strand; it may throw.
asio::awaitable<Result<EndpointConnection>> connect_endpoint_here(std::string url);

// What a request to `url` is sent to and with: `key` names the listener and the way it is reached
// ("https://<host>:<port>" or "http://<host>:<port>", the host as resolved and verified), so two
// URLs with one key may share a connection; `host_header` and `request_target` are those
// connect_endpoint gives. A URL that does not parse fails with connect_endpoint's message.
struct EndpointAddress {
    std::string key;
    std::string host_header;
    std::string request_target;
};
Result<EndpointAddress> endpoint_address(std::string_view url);

}  // namespace http_internal
}  // namespace tarn
