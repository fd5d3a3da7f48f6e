#pragma once

#include <mutex>
#include <utility>

namespace tarn {

// A value one part of the program installs and others read from any thread. Lower layers call
// hooks through a slot that the daemon (or a test) fills at start, so they need not depend on the
// layers that implement them. `get` hands back a copy, so a caller never holds the lock while it
// runs what it read.
template <class T>
class Slot {
public:
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }

    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace tarn
