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

// The notices of messages stored before a restart that no reply answers ({} is how many): those
// that never reached an agent, those that were on their way in, and those that did.
inline constexpr std::string_view kNeverReachedAfterRestart =
    "{} message(s) stored before this machine's agent runtime restarted never reached the agent, so nothing "
    "answered them. Send them again: a copy sent under the same localId is fed once.";
inline constexpr std::string_view kOnItsWayAfterRestart =
    "{} message(s) stored before this machine's agent runtime restarted were on their way to the agent when it "
    "stopped, so they may not have reached it. They were not sent again, so that none is answered twice: if no reply "
    "to one follows, send it again as a new message.";
inline constexpr std::string_view kUnansweredAfterRestart =
    "{} message(s) stored before this machine's agent runtime restarted have no reply here: they reached the agent, "
    "which may have answered in its own conversation, but no reply was recorded. Send again what still needs an "
    "answer.";
// After a restart, for a session that was in a turn: the session is told of the stored messages no
// agent row answers, in one notice for those that never reached an agent, one for those that were
// on their way in, and, with `reached_too`, one for those that did (without it they are left to
// the resume of the cut turn). Who sent a stored message is not stored with it, so none is fed from
// here: a copy sent again, by its sender, is. Messages older than a day are left alone.
asio::awaitable<void> unanswered_after_restart(ManagerHandle m, std::string session_id, bool reached_too);

// The live row, waiting (at most 45 s) for the start-up restore when it is not there yet.
asio::awaitable<std::optional<SessionRow>> session_registry_get_after_restore(ManagerHandle m, std::string session_id);
// The same wait for the row's workspace alone (LiveSessions::workspace): no copy of the row.
asio::awaitable<std::optional<std::optional<std::string>>> session_workspace_after_restore(ManagerHandle m,
                                                                                        std::string session_id);

// Removes the `.stopped` marker of a mailbox folder; a failure other than a missing file is logged.
// True when no marker is left.
bool mail_stopped_clear(const std::filesystem::path& mailbox);

}  // namespace tarn::session
