// The crew-child check of the daemon's periodic loop pass: a finished crew feature child, or one
// whose worktree is gone, is archived. The check reads the issue store and the crew's records,
// which sit beside the loop engine rather than under it, so the loop declares the slot and the
// daemon fills it when it starts the loop engine. Thread-safe: the slot is set once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "session/manager.hpp"

namespace tarn::loop {

// How often a child whose worktree exists is examined at most.
inline constexpr uint64_t kCrewCheckThrottleMs = 300000;

using CrewCheck = std::function<asio::awaitable<void>(session::ManagerHandle m, std::string session_id)>;
void crew_check_slot_set(CrewCheck check);
// The installed check of one session; nothing without one.
asio::awaitable<void> crew_check_run(session::ManagerHandle m, std::string session_id);

// The process-wide throttle: true (and `now` recorded) when the session was not checked within
// the last kCrewCheckThrottleMs; a recorded time after `now` counts as checked just now.
bool crew_check_throttle_take(std::string_view session_id, uint64_t now);

}  // namespace tarn::loop
