// The localIds of the messages that reached a session's agent, kept on disk as well as in the
// manager's `fed_keys`: a client that retries a message after the daemon was killed and started
// again must find it fed, or the agent would be given it twice. The file holds the newest keys
// only (a retry comes soon after its first try), one a line, beside the session's mailbox.
// Thread-safe; a session's keys are added one feed at a time.
#pragma once

#include <filesystem>
#include <string>

#include "session/manager.hpp"

namespace tarn::session {

// <state dir>/sessions/<safe id>/fed-keys.
std::filesystem::path fed_keys_path(const SessionManager& m, const std::string& session_id);

// Adds `local_id` to the session's file. A failure is logged: the key is still held in memory.
void fed_key_persist(const SessionManager& m, const std::string& session_id, const std::string& local_id);

// Whether the session's file holds `local_id`.
bool fed_key_persisted(const SessionManager& m, const std::string& session_id, const std::string& local_id);

}  // namespace tarn::session
