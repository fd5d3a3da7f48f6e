// A one-shot stop notification: any number of tasks wait for it, one call to `notify` wakes them
// all, and a wait that starts after the notification ends at once. Copies share one state.
// Thread-safe; a wait can be cancelled (for instance as the losing branch of `||`).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarn::plat {

class StopNotice {
public:
    StopNotice();

    void notify();
    bool notified() const;
    // True when the notification came; false when the wait was cancelled first.
    boost::asio::awaitable<bool> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarn::plat
