// How many connections the daemon's listeners may hold, so that nobody who can reach a listener
// can use up the process's descriptors. Each listener counts its own open connections against a
// cap (`TARN_MAX_CONNECTIONS`, default 1,024, for each listener), and every listener of the
// process draws on one budget sized from the descriptor limit, which keeps a reserve for the
// daemon's own files, pipes and links; a connection past either is answered at once and closed.
// A connection that has not sent a whole request head within 30 s is closed by its server.
//
// Thread-safe: the counts are atomic; a `ConnectionSlots::take` runs on one task at a time (the
// listener's accept loop), while holds may be dropped on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace tarn::plat {

inline constexpr size_t kDefaultConnectionCap = 1024;

// Raises the soft limit on open descriptors to the hard limit; the soft limit in force after it.
Result<uint64_t> descriptor_limit_raise();
// The soft limit on open descriptors now.
uint64_t descriptor_limit();

// The cap of each listener: `TARN_MAX_CONNECTIONS` when it is a positive number, else 1,024.
size_t listener_connection_cap();
// How long a connection may take to send a whole request head: 30 s. (The sanitizer test build
// reads `TARN_TEST_HEAD_TIMEOUT_MS` as well, so that tests need not wait that long.)
std::chrono::milliseconds listener_head_timeout();

// Descriptors all listeners together may hold: the soft limit less a quarter of it (at least 128),
// for what the daemon opens itself. Fixed at its first use (after the daemon raised its limit).
class DescriptorBudget {
public:
    explicit DescriptorBudget(size_t total) : total_(total) {}
    static DescriptorBudget& process();
    bool take(size_t n);
    void give(size_t n) { used_.fetch_sub(n); }
    size_t used() const { return used_.load(); }

private:
    size_t total_;
    std::atomic<size_t> used_{0};
};

// The open connections of one listener. Each takes `weight` descriptors of the budget (a proxy
// holds two: the visitor's and its own to the program).
class ConnectionSlots {
public:
    ConnectionSlots(size_t cap, size_t weight = 1, DescriptorBudget& budget = DescriptorBudget::process());

    struct Taken {
        std::shared_ptr<void> hold;      // null when refused; the slot is free again once it is dropped
        bool full_began = false;         // refused, the first refusal since the listener last had room
        uint64_t refused_while_full = 0; // admitted after a run of refusals: how many there were
    };
    Taken take();
    size_t open() const { return state_->open.load(); }
    size_t cap() const { return cap_; }

private:
    struct State {
        std::atomic<size_t> open{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    size_t cap_;
    size_t weight_;
    DescriptorBudget& budget_;
    uint64_t refused_ = 0;
};

// Answers a connection that will not be served: drops what it has sent so far (so the close is a
// clean one), writes `answer` without waiting and shuts the sending side. The caller then closes
// the socket.
void connection_refuse(int fd, std::string_view answer);

}  // namespace tarn::plat
