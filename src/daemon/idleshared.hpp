// Two sweeps over the primary workspace's live sessions: the reaper of shared sessions that
// outside callers started through a channel and then left idle, and the replay of chat rows held
// in a session's unsent-chat spool because the workspace log refused them. Each sweep finishes
// before the next tick is awaited; a session is touched only through the session runtime.
#pragma once

#include <set>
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

// The `embedId` and `channelId` of a session's `sharedOrigin`; none unless `embedId` is a
// non-empty text.
struct SharedOrigin {
    std::string embed_id;
    std::string channel_id;
};
std::optional<SharedOrigin> shared_origin(const Json& metadata);

// One reaper sweep; answers the ids it reaped. Channel records are not kept by this build, so a
// channel-started session is never reaped: the sweep says so once per session (`told` holds the
// ids already named) and leaves it alone.
std::vector<std::string> chanspawn_sweep(const session::SessionManager& m, bool primary,
                                         std::set<std::string>& told);

// One replay sweep over this workspace's sessions; answers the rows replayed (and says how many).
boost::asio::awaitable<size_t> held_row_replay_once(std::shared_ptr<session::SessionManager> m, bool primary);

boost::asio::awaitable<void> chanspawn_reaper(std::shared_ptr<session::SessionManager> m, bool primary,
                                              std::chrono::milliseconds period = std::chrono::seconds(300));
boost::asio::awaitable<void> held_row_replay_sweep(std::shared_ptr<session::SessionManager> m, bool primary,
                                                   std::chrono::milliseconds period = std::chrono::seconds(60));

// Spawns both on the runtime.
void idle_shared_sweeps_start(std::shared_ptr<session::SessionManager> m, bool primary);

}  // namespace tarn::daemon
