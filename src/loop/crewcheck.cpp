#include "loop/crewcheck.hpp"

#include <map>
#include <mutex>

#include "base/slot.hpp"

namespace tarn::loop {

namespace {

Slot<CrewCheck> g_slot;

std::mutex g_throttle_mu;
std::map<std::string, uint64_t, std::less<>> g_throttle;

}  // namespace

void crew_check_slot_set(CrewCheck check) { g_slot.set(std::move(check)); }

asio::awaitable<void> crew_check_run(session::ManagerHandle m, std::string session_id) {
    CrewCheck check = g_slot.get();
    if (check) co_await check(std::move(m), std::move(session_id));
}

bool crew_check_throttle_take(std::string_view session_id, uint64_t now) {
    std::lock_guard lock(g_throttle_mu);
    auto it = g_throttle.find(session_id);
    if (it != g_throttle.end()) {
        const uint64_t ago = now > it->second ? now - it->second : 0;
        if (ago < kCrewCheckThrottleMs) return false;
        it->second = now;
        return true;
    }
    g_throttle.emplace(std::string(session_id), now);
    return true;
}

}  // namespace tarn::loop
