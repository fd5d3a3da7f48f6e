// Session creation: registers a session on this machine and in the workspace before any agent
// runs. It checks the working directory, chooses the id and friendly name, builds the metadata,
// seals a fresh data key under the workspace key when it can, writes the state document and the
// registry entry, opens the chat log and finally puts the live row. The agent starts later, on the
// first message. Thread-safe: an id is held from the moment it is chosen until its row is put, so
// two creations never share one.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The two word lists of friendly names, in their fixed order.
std::span<const std::string_view> session_name_adjectives();
std::span<const std::string_view> session_name_nouns();

// "<adjective>-<noun>" not among `bases`: up to 1000 draws, then one more pair P and the first of
// P-2, P-3, … that is free.
std::string fresh_session_name(const std::set<std::string>& bases);
// `n` random letters a to z, each equally likely.
std::string random_lowercase(size_t n);

// The project a directory belongs to: the main checkout and the worktree's name when the first
// `.git` found walking up (at most 40 levels) is a linked worktree's pointer file; else the
// directory itself and no name.
std::pair<std::string, std::optional<std::string>> git_project_of(const std::string& directory);

// Whether a requested session id may name files and logs: 1 to 128 ASCII letters, digits, ".",
// "_" or "-", not starting with ".".
bool session_id_acceptable(std::string_view id);

// The `e2ee` block of a new session: a fresh data key sealed under the workspace key of the
// current epoch and read back, the key remembered as the session's own (session_dek_remember);
// none (and one line on standard error saying why) when the session is to stay plaintext.
asio::awaitable<std::optional<Json>> session_e2ee_block_new(ManagerHandle m, std::string session_id);

// Creates a session from its options (an object; anything else reads as having no members).
// Answers {"type": "success", "sessionId", "message"}; the id can differ from a requested one.
asio::awaitable<Result<Json>> session_create(ManagerHandle m, Json options);

}  // namespace tarn::session
