// Waiting on two things at once, safely. The runtime runs its io_context on several threads, so
// the branches of any such wait (`||`, `&&`, a parallel group, a timer that cancels an operation)
// must share one strand: `on_a_strand` moves a coroutine onto one when it is not on one already,
// and `within` bounds one asynchronous operation by a deadline without losing what it completed
// with. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace tarn {

// True when the calling coroutine already runs on a strand.
inline bool runs_on_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
           ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

// Runs `task` on the caller's strand, or on a fresh strand of the shared runtime when the caller
// runs on none; the caller resumes on its own executor.
template <class T>
asio::awaitable<T> on_a_strand(asio::awaitable<T> task) {
    auto ex = co_await asio::this_coro::executor;
    if (runs_on_strand(ex)) co_return co_await std::move(task);
    co_return co_await asio::co_spawn(asio::make_strand(runtime().io()), std::move(task), asio::use_awaitable);
}

// What `within` gives back: the operation's own completion values (as a tuple, error code first)
// and whether the deadline cancelled it. An operation that had completed when the deadline came
// keeps its values and is not counted as expired, so a value that arrives with its time-out is
// never dropped.
template <class Tuple>
struct Bounded {
    Tuple values;
    bool expired = false;
};

// Starts `start(token)` (an asynchronous operation taking a completion token) and cancels it if
// it is still waiting at `deadline`. Must run on a strand (see `on_a_strand`): the timer and the
// operation's completion both touch the cancellation signal.
template <class Start>
auto within(std::chrono::steady_clock::time_point deadline, Start start) -> asio::awaitable<
    Bounded<typename decltype(start(asio::bind_cancellation_slot(
        std::declval<asio::cancellation_slot>(), asio::as_tuple(asio::use_awaitable))))::value_type>> {
    struct State {
        asio::cancellation_signal signal;
        bool fired = false;
        bool done = false;
    };
    auto st = std::make_shared<State>();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([st](boost::system::error_code ec) {
        if (ec || st->done) return;
        st->fired = true;
        st->signal.emit(asio::cancellation_type::all);
    });
    auto token = asio::bind_cancellation_slot(st->signal.slot(), asio::as_tuple(asio::use_awaitable));
    auto values = co_await start(token);
    // The signal may outlive the operation's object (a channel); nothing may reach it any more.
    st->done = true;
    st->signal.slot().clear();
    timer.cancel();
    bool expired = st->fired && std::get<0>(values);
    co_return Bounded<decltype(values)>{std::move(values), expired};
}

}  // namespace tarn
