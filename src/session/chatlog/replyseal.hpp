// Writing one agent row into a session's chat log: stamped with the user message it answers,
// sealed with the session's data key (an encrypted session's row never reaches the log in plain
// form), appended with retries, and otherwise held on disk or dropped, with the banner that tells
// viewers what happened. After every successful append the banner this daemon set is withdrawn
// and rows held earlier are replayed.
// Thread-safe; a session's rows are written one at a time by its event loop.
#pragma once

#include <string>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The `encryptionError` texts of an agent reply that could not be delivered.
inline constexpr std::string_view kBannerKeysUnreachable =
    "This session is encrypted and this machine is entitled to read it — but the connection that carries the keys "
    "dropped just now, so the agent's reply could not be delivered. It reconnects by itself and the session "
    "recovers. Nothing is lost: do NOT start a new session, and signing in again will not help.";
inline constexpr std::string_view kBannerSignedOut =
    "This session is encrypted, but this machine cannot reach the workspace keys right now — it is signed out or "
    "offline, so the agent's replies cannot be delivered. Run `tarn login` on this machine; the session recovers on "
    "its own. Do NOT start a new session: nothing is lost.";
inline constexpr std::string_view kBannerNoKey =
    "This session is encrypted, but this machine has no key for it, so the agent's replies cannot be delivered. "
    "Start a new session (its key will include this machine).";
inline constexpr std::string_view kBannerCannotEncrypt =
    "This session is encrypted, but this machine could not encrypt the agent's reply, so it cannot be delivered. "
    "Start a new session (its key will include this machine).";

// Adds `answering` (the seq of the last user message fed to the session's agent) to an object row
// of a session that has one; anything else is left unchanged.
void answering_stamp(SessionManager& m, const std::string& session_id, Json& row);

// Writes one agent row (the compact JSON of its chat entry) under `idem`. Completes when the row
// is appended, held or dropped; reports nothing.
asio::awaitable<void> reply_seal_post(ManagerHandle m, std::string session_id, std::string payload, std::string idem);

// {"lifecycleState": "idle", "encryptionError": text}, written only when this daemon has no
// uncleared banner for the session yet.
asio::awaitable<void> session_idle_with_error(ManagerHandle m, std::string session_id, std::string text);

}  // namespace tarn::session
