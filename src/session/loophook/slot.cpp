/*
 * Holds the process-wide loop tick callback, counts per session the guards that mark its loop as
 * settling, and words the reason why a rekick no longer applies.
 */
#include "session/loophook/slot.hpp"

#include <mutex>
#include <string>

#include "base/slot.hpp"

namespace tarn::session {

namespace {
Slot<LoopTickFn> g_tick;

std::mutex g_settling_mu;
// An entry exists only while its count is above zero, so loop_settling need only look for the key.
// Two overlapping guards count 1, 2, 1, and the second to end erases it.
std::map<std::string, uint32_t> g_settling;
}  // namespace

void loop_tick_slot_set(LoopTickFn fn) { g_tick.set(std::move(fn)); }

std::optional<LoopTickFn> loop_tick_slot_get() {
    LoopTickFn fn = g_tick.get();
    if (!fn) return std::nullopt;
    return fn;
}

LoopSettlingGuard::LoopSettlingGuard(std::string session_id) : session_id_(std::move(session_id)) {
    std::lock_guard lock(g_settling_mu);
    ++g_settling[session_id_];
}

LoopSettlingGuard::~LoopSettlingGuard() {
    std::lock_guard lock(g_settling_mu);
    auto it = g_settling.find(session_id_);
    if (it != g_settling.end() && --it->second == 0) g_settling.erase(it);
}

bool loop_settling(const std::string& session_id) {
    std::lock_guard lock(g_settling_mu);
    return g_settling.contains(session_id);
}

std::optional<std::string> rekick_verify_verdict(bool mid_turn, const std::optional<std::string>& phase,
                                                 std::optional<bool> active) {
    // Cancellation outranks a running turn. An empty `phase` or `active` equals neither value, so
    // missing facts never read as cancelled.
    if (phase == "cancelled" || active == false) return std::string("the loop was cancelled");
    if (mid_turn)
        return "a new turn started on this session — the gate judges a FINISHED round," + std::string(44, ' ') +
               "and this one's end will settle on its own facts";
    return std::nullopt;
}

}  // namespace tarn::session
