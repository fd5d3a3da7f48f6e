/*
 * Keeps one process-wide note of the first stop signal, with a pipe that turns readable when it is
 * set. The outermost hold clears both and installs the handlers; a runner then drives `pass` and
 * `next_due` for its child, and the destructor gives the handlers back before it exits on a noted
 * signal. After `stop_holds_off`, new holds leave the handlers alone.
 */
#include "platform/stophold.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <mutex>

#include "platform/process.hpp"

namespace tarn::plat {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> g_noted{0};
std::atomic<bool> g_off{false};
// The note's descriptor pair: the handler writes a byte, a runner's poll sees it.
std::atomic<int> g_wake_read{-1}, g_wake_write{-1};
std::mutex g_mu;
int g_depth = 0;

extern "C" void stop_note(int sig) {
    int expected = 0;
    // Succeeds only from 0, so the first signal wins: SIGINT then SIGTERM leaves 2 noted.
    g_noted.compare_exchange_strong(expected, sig);
    // The pipe is non-blocking: when full, the write fails instead of stalling the handler, and
    // the reader is already woken.
    if (const int fd = g_wake_write.load(); fd >= 0) {
        const char b = 1;
        (void)!::write(fd, &b, 1);
    }
}

}  // namespace

namespace {

// Made once, under the lock; false when no pipe could be made.
bool wake_pipe_ready() {
    if (g_wake_read.load() >= 0) return true;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_wake_read.store(p[0]);
    g_wake_write.store(p[1]);
    return true;
}

}  // namespace

void stop_holds_off() { g_off.store(true); }

void stop_holds_runtime_stopping() {
    std::lock_guard lock(g_mu);
    if (!wake_pipe_ready()) return;
    stop_note(SIGTERM);
}

StopHold::StopHold() {
    std::lock_guard lock(g_mu);
    if (!wake_pipe_ready()) return;
    active_ = true;
    // The runtime's stop is noted by `stop_holds_runtime_stopping`, and stays noted.
    if (g_off.load()) return;
    // A nested hold is only counted; clearing the note here would lose a signal the outer hold
    // took.
    if (g_depth++ > 0) return;
    outermost_ = true;
    char drain[64];
    while (::read(g_wake_read.load(), drain, sizeof drain) > 0) {
    }
    // Leftovers must go before the handlers are in place, or a signal just taken would be wiped.
    g_noted.store(0);
    struct sigaction sa {};
    sa.sa_handler = stop_note;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &sa, &old_[i]);
}

StopHold::~StopHold() {
    if (!active_ || g_off.load()) return;
    {
        std::lock_guard lock(g_mu);
        --g_depth;
        if (outermost_)
            for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &old_[i], nullptr);
    }
    exit_if_stopped();
}

int StopHold::descriptor() const { return active_ ? g_wake_read.load() : -1; }

int StopHold::noted() { return g_noted.load(); }

void StopHold::exit_if_stopped() {
    if (g_off.load()) return;
    if (const int sig = g_noted.load()) ::_exit(128 + sig);
}

bool StopHold::pass(Child& c) {
    const int sig = active_ ? g_noted.load() : 0;
    if (!sig) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!sent_) {
        (void)send_signal(c, sig);
        sent_ = now;
    } else if (!killed_ && now - *sent_ >= kGrace) {
        (void)send_signal(c, SIGKILL);
        killed_ = true;
    }
    return true;
}

std::optional<std::chrono::milliseconds> StopHold::next_due() const {
    if (!active_ || !g_noted.load()) return std::nullopt;
    if (!sent_ || killed_) return std::chrono::milliseconds(100);
    // Rounded up so the kill is not tried too early: 1200 ms after sending, 1800 ms remain; past
    // the grace, 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*sent_ + kGrace - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace tarn::plat
