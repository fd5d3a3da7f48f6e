// Whether a session is held against turns the daemon would push at it on its own (queued letters,
// idle workflows, re-kicks): an emergency-stop latch, a person's stop, or a last turn that ended in
// an error; the words for it; and its publication in the session's metadata. The latch and the
// stop are marker files in the session's mailbox (they survive a restart); the in-memory stop and
// turn-error entries are tables of the session manager. Reading never fails: an unreadable file
// counts as absent. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/manager.hpp"

namespace tarn::session {

enum class HoldCode { emergency_stop_latched = 1, user_stopped = 2, turn_errored = 3 };
// "emergency_stop_latched", "user_stopped", "turn_errored".
std::string_view hold_code_word(HoldCode code);

struct SessionHold {
    HoldCode code;
    std::string reason;
    bool operator==(const SessionHold&) const = default;
};

// The words a hold is shown with.
std::string session_hold_words(const SessionHold& hold);

// The session's mailbox folder: <state dir>/sessions/<safe id>/mail.
std::filesystem::path session_mail_dir(const SessionManager& m, std::string_view session_id);

// The latch reason when `.locked` exists and reads: its trimmed text, "emergency stop" when empty.
std::optional<std::string> emergency_latch_read(const std::filesystem::path& mailbox);

// The hold, in precedence: latch, a person's stop (the in-memory entry before the `.stopped`
// file), the errored last turn; none when the session is not held.
std::optional<SessionHold> session_hold(const SessionManager& m, const std::string& session_id);

// The same hold from markers the caller has just read itself (none: not there); the in-memory
// entries are read here.
std::optional<SessionHold> session_hold_of(const SessionManager& m, const std::string& session_id,
                                           const std::optional<std::string>& latch,
                                           const std::optional<std::string>& stopped);

// The trimmed text of the mailbox's `.stopped` marker; none when it is not there.
std::optional<std::string> stopped_marker_read(const std::filesystem::path& mailbox);

// The hold's words for a latch or a person's stop; none otherwise (an errored turn is checked by
// the callers themselves).
std::optional<std::string> session_hold_text(const SessionManager& m, const std::string& session_id);

// The metadata member `hold`: {"code", "why"}, or null when not held.
Json session_hold_member(const std::optional<SessionHold>& hold);

// Computes the hold and writes it as the metadata member `hold` to the session's state (label
// "pump.doc"). Never fails.
asio::awaitable<void> session_hold_publish(ManagerHandle m, std::string session_id);
// Writes a hold the caller has already worked out.
asio::awaitable<void> session_hold_publish_of(ManagerHandle m, std::string session_id,
                                              std::optional<SessionHold> hold);

}  // namespace tarn::session
