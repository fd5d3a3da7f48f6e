/*
 * Keeps one process-wide loop tick callback behind a mutex and hands out copies, so callers run it
 * without the lock.
 */
#include "session/loophook.hpp"

#include <mutex>

namespace tarn::session {

namespace {
std::mutex g_mu;
LoopTickFn g_tick;
}  // namespace

void loop_tick_slot_set(LoopTickFn fn) {
    std::lock_guard lock(g_mu);
    g_tick = std::move(fn);
}

std::optional<LoopTickFn> loop_tick_slot_get() {
    std::lock_guard lock(g_mu);
    if (!g_tick) return std::nullopt;
    return g_tick;
}

}  // namespace tarn::session
