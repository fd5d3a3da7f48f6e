#include "platform/stop.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::plat {

namespace asio = boost::asio;
using boost::system::error_code;

struct StopNotice::State {
    using Handler = asio::any_completion_handler<void(error_code)>;
    struct Waiter {
        uint64_t id;
        Handler handler;
        asio::any_io_executor ex;
    };
    std::mutex mu;
    bool fired = false;
    uint64_t next_id = 0;
    std::vector<Waiter> waiters;

    static void complete(Waiter w, error_code ec) {
        asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
    }
};

StopNotice::StopNotice() : state_(std::make_shared<State>()) {}

void StopNotice::notify() {
    std::vector<State::Waiter> woken;
    {
        std::lock_guard lk(state_->mu);
        if (state_->fired) return;
        state_->fired = true;
        woken.swap(state_->waiters);
    }
    for (auto& w : woken) State::complete(std::move(w), {});
}

bool StopNotice::notified() const {
    std::lock_guard lk(state_->mu);
    return state_->fired;
}

asio::awaitable<bool> StopNotice::wait() const {
    auto st = state_;
    // Named, not a temporary inside the co_await expression: g++ 12 can destroy such temporaries
    // twice.
    auto init = [st](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        // The type-erased handler takes over the caller's cancellation slot; ours goes on its.
        State::Handler h(std::move(handler));
        auto slot = h.get_cancellation_slot();
        std::unique_lock lk(st->mu);
        if (st->fired) {
            lk.unlock();
            State::complete({0, std::move(h), ex}, {});
            return;
        }
        uint64_t id = st->next_id++;
        // Installed under the lock, so a cancellation on another thread finds the waiter.
        if (slot.is_connected()) {
            slot.assign([st, id](asio::cancellation_type) {
                std::unique_lock lk(st->mu);
                for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
                    if (it->id != id) continue;
                    State::Waiter w = std::move(*it);
                    st->waiters.erase(it);
                    lk.unlock();
                    State::complete(std::move(w), asio::error::operation_aborted);
                    return;
                }
            });
        }
        st->waiters.push_back({id, std::move(h), ex});
    };
    auto [ec] = co_await asio::async_initiate<const decltype(asio::as_tuple(asio::use_awaitable)), void(error_code)>(
        std::move(init), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace tarn::plat
