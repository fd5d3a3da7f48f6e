// Announcing waiting letters to an idle session: one user turn that says how many letters wait and
// whether any asks for action, sent only when pushing a turn is safe (no latch, no person's stop,
// no errored last turn), only when a letter arrived since the last announcement, and never twice
// at once for one session. After three failed announcements in a row the next attempt gives up and
// marks the mailbox announced, so only new mail brings it back. Letters are never moved here.
// Thread-safe: a guard set keeps deliveries of one session apart; tables are locked per lookup.
#pragma once

#include <string>

#include "session/manager.hpp"

namespace tarn::session {

// Failed announcements in a row after which the next one gives up.
inline constexpr uint32_t kAnnounceFailuresBeforeGivingUp = 3;

// Announces the session's new waiting letters, `reason` naming why now ("idle", …). True when an
// announcement reached the agent.
asio::awaitable<bool> inbox_deliver_when_idle(ManagerHandle m, std::string session_id, std::string reason);

}  // namespace tarn::session
