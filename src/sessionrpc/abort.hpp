// Stopping a session's turn on a person's behalf, and releasing an emergency stop. A stop is
// layered: the agent is first asked to end its turn in its own protocol; when that cannot be
// delivered, or the turn does not end within the grace, the agent's process and its descendants are
// stopped by signal. A stop is held in memory (the manager's held stops) and on disk (`.stopped` in
// the mailbox, which outlives a restart); with `lock` it is latched by `.locked`, which only
// `unlock` clears. The send path refuses every message while the latch is set.
// Thread-safe: each table is locked for one lookup or update; no lock is held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// The reason given to a stop whose `reason` is absent or empty.
inline constexpr std::string_view kDefaultStopReason = "The user pressed Stop.";

// A duration in whole milliseconds from the variable: the trimmed value as an unsigned number;
// none when unset, unparsable or 0.
std::optional<std::chrono::milliseconds> env_millis(std::string_view name);
// How long `abort` waits for the turn to end (TARNKIT_ABORT_GRACE_MS, else 3 s).
std::chrono::milliseconds abort_grace();
// How long a stop waits after the interrupt signal before it kills (TARNKIT_ABORT_SIGNAL_GRACE_MS,
// else 3 s).
std::chrono::milliseconds abort_signal_grace();
// "3s" for whole seconds, else "{n}ms".
std::string grace_text(std::chrono::milliseconds d);

// Writes `.stopped` into the mailbox folder (made when missing): the trimmed reason, or "stopped by
// the user" when that is blank. A failure is logged.
void write_stop_marker(const std::filesystem::path& mailbox, std::string_view reason);

// Whether a stop posts its outcome into the session's transcript: a deleted session gets none.
enum class StopNotices { post, quiet };

// Stops the agent process `pid` and its descendants by signal (interrupt, grace, kill). The reply
// has `stopped`, `settled`, `via` ("signal", or "none" without a pid) and `detail`.
asio::awaitable<Json> stop_agent_process(session::ManagerHandle m, std::string session_id,
                                         std::optional<uint32_t> pid, std::string reason,
                                         StopNotices notices = StopNotices::post);

// The session methods `abort` ({reason, lock}) and `unlock`.
asio::awaitable<Json> session_abort(session::ManagerHandle m, std::string session_id, Json params);
asio::awaitable<Json> session_unlock(session::ManagerHandle m, std::string session_id);

}  // namespace tarn::sessionrpc
