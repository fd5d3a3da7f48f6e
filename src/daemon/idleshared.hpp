// Two sweeps over the primary workspace's live sessions: the reaper of shared sessions that
// outside callers started through a channel and then left idle, and the replay of chat rows held
// in a session's unsent-chat spool because the workspace log refused them. Each sweep finishes
// before the next tick is awaited; a session is touched only through the session runtime.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace tarn::session {
struct SessionManager;
}

namespace tarn::daemon {

// One reaper sweep started at `start` (ms since 1970): every live, unarchived session of this
// workspace that an outside caller started through a channel and that has been idle for its
// channel's `idle_reap_minutes` is archived and told why (`sharedReaped` in its state document).
// A session whose channel record is gone is left alone and said so at every sweep: nobody can read
// the policy it would be reaped on. Answers the ids it reaped.
boost::asio::awaitable<std::vector<std::string>> chanspawn_sweep(std::shared_ptr<session::SessionManager> m,
                                                                 bool primary, uint64_t start);

// One replay sweep over this workspace's sessions; answers the rows replayed (and says how many).
boost::asio::awaitable<size_t> held_row_replay_once(std::shared_ptr<session::SessionManager> m, bool primary);

boost::asio::awaitable<void> chanspawn_reaper(std::shared_ptr<session::SessionManager> m, bool primary,
                                              std::chrono::milliseconds period = std::chrono::seconds(300));
boost::asio::awaitable<void> held_row_replay_sweep(std::shared_ptr<session::SessionManager> m, bool primary,
                                                   std::chrono::milliseconds period = std::chrono::seconds(60));

// Spawns both on the runtime.
void idle_shared_sweeps_start(std::shared_ptr<session::SessionManager> m, bool primary);

}  // namespace tarn::daemon
