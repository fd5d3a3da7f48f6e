// Status notices in a session's transcript, and the two safety nets every transcript write shares:
// the unsent-chat spool (a 0600 file per session in a 0700 folder, where rows that could not reach
// the chat log wait to be replayed) and the session's `encryptionError` banner, which tells every
// viewer that rows are waiting or missing and what to do. Also the notices owed at a turn's end.
// Thread-safe: each step on a session's spool file runs under that session's spool lock, never
// held across a wait on the network, and one replay of a session runs at a time; the banner sets
// are behind the manager's banner mutex; nothing here fails its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mesh/sockets/logwire.hpp"
#include "session/manager.hpp"

namespace tarn::session {

inline constexpr uint64_t kChatSpoolCap = 67108864;

// One line of the spool. `raw`: the payload is the unsealed entry text and is sealed at replay;
// else it is exactly what goes to the log, with `enc`.
struct HeldRow {
    std::string id;  // the append's idempotency key
    std::optional<std::string> enc;
    std::string payload;  // the bytes as they go to the log (or the unsealed entry text)
    bool raw = false;
    bool operator==(const HeldRow&) const = default;
};

// <state dir>/sessions/<safe id>/unsent-chat.jsonl
std::filesystem::path chat_spool_path(const std::filesystem::path& state_dir, std::string_view session_id);
// Appends one row ({"id","enc","b64","raw"} and "\n"), making the folders (0700) and the file
// (0600) when missing. Refuses a file already at the cap: "the unsent-chat spool is full ({} bytes,
// cap {}) — this row cannot be held and is lost". Takes no lock: callers hold the session's spool
// lock.
Result<void> chat_spool_append(const std::filesystem::path& spool, std::string_view id, std::string_view payload,
                               const std::optional<std::string>& enc, bool raw);
// The held rows, oldest first; a missing or unreadable file gives none; bad lines are skipped.
std::vector<HeldRow> chat_spool_read(const std::filesystem::path& spool);

// True when the error text holds "could not reach the key material".
bool key_material_unreachable(std::string_view error);
// True when the error text says the credential is missing or refused (see the .cpp for the words).
bool credential_refused(std::string_view error);

// The session's chat log connection from the manager's log cache.
asio::awaitable<Result<mesh::LogHandle>> chat_log_reopen(ManagerHandle m, std::string session_id);

// Keeps a ready payload (`raw` false) on disk; whether it was held. Logs either way.
asio::awaitable<bool> chat_row_hold(ManagerHandle m, std::string session_id, std::string idem, std::string payload,
                                    std::optional<std::string> enc);
// Keeps an unsealed entry (`raw` true) on disk and sets the held-notice banner; whether it was held.
asio::awaitable<bool> chat_row_hold_unsealed(ManagerHandle m, std::string session_id, std::string idem,
                                             std::string entry_text);
// Replays up to 200 held rows of the session into its log (sealing raw ones first); the number
// appended. A replay that finds another of the same session at work leaves the rows to it (0).
asio::awaitable<size_t> chat_spool_replay(ManagerHandle m, std::string session_id);

// The banner: set once per daemon run until cleared; cleared when this daemon set it, or once
// per run when an earlier daemon left one in the document.
asio::awaitable<void> encryption_error_set(ManagerHandle m, std::string session_id, std::string text);
asio::awaitable<void> encryption_error_clear(ManagerHandle m, std::string session_id);
asio::awaitable<bool> encryption_error_present(ManagerHandle m, std::string session_id);
// The once-per-run gate of every banner write: marks the session as carrying a banner this daemon
// wrote, and answers whether it was already marked (then nothing is to be written).
bool encryption_error_mark(SessionManager& m, const std::string& session_id);

// Posts a notice row ({"role":"event","content":{"type":"message",…}}) into the session's chat
// log: up to 4 attempts 150 ms apart, then held or lost with the matching banner. Completes when
// the row is in the log, held or lost; reports nothing.
asio::awaitable<void> session_notice_post(ManagerHandle m, std::string session_id, std::string message,
                                          std::string level, std::optional<std::string> details = std::nullopt);
inline asio::awaitable<void> session_notice(ManagerHandle m, std::string session_id, std::string message,
                                            std::string level, std::optional<std::string> details = std::nullopt) {
    co_await session_notice_post(std::move(m), std::move(session_id), std::move(message), std::move(level),
                                 std::move(details));
}

// Removes and answers the notice owed at the end of the session's current turn.
std::optional<std::string> turn_end_notice_take(SessionManager& m, const std::string& session_id);

}  // namespace tarn::session
