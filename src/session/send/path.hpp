// The one road by which a message reaches a session: refusals before anything is stored (no such
// session, bad content, emergency stop, a channel's message), the stop release of a person's
// message, the duplicate guards, the store into the chat log, and the feed to the agent. Once a
// message is stored the answer is always a reply object; a message that reached no agent is
// reported in it and as a notice, never lost.
// Thread-safe: each call is one task; tables are locked per lookup or update.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "session/manager.hpp"
#include "session/send/idempotent.hpp"
#include "session/send/message.hpp"

namespace tarn::session {

// The send itself (one call of SendCore).
asio::awaitable<SendResult> send_message_core(ManagerHandle m, std::string session_id, Json params, SendCaller caller,
                                              bool internal);
// session_send_idempotent around send_message_core.
asio::awaitable<SendResult> session_send(ManagerHandle m, std::string session_id, Json params, SendCaller caller,
                                         bool internal);
// session_send of a person's message for a caller that has just read the session's state document
// (`state`): the chat log's key is opened from that read rather than a second one.
asio::awaitable<SendResult> session_send_read(ManagerHandle m, std::string session_id, Json params,
                                              SendCaller caller, Json state);
// The daemon's own sends: {"content": text}, and any params, as an internal caller.
asio::awaitable<SendResult> session_send_text(ManagerHandle m, std::string session_id, std::string text);
asio::awaitable<SendResult> session_send_params(ManagerHandle m, std::string session_id, Json params);

// The live row, waiting (at most 45 s) for the start-up restore when it is not there yet.
asio::awaitable<std::optional<SessionRow>> session_registry_get_after_restore(ManagerHandle m, std::string session_id);
// The same wait for the row's workspace alone (LiveSessions::workspace): no copy of the row.
asio::awaitable<std::optional<std::optional<std::string>>> session_workspace_after_restore(ManagerHandle m,
                                                                                        std::string session_id);

// Removes the `.stopped` marker of a mailbox folder; a failure other than a missing file is logged.
// True when no marker is left.
bool mail_stopped_clear(const std::filesystem::path& mailbox);

}  // namespace tarn::session
