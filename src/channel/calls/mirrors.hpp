// Which channel streams follow a session, and their copy into the mesh logs: a session's released
// stream in a folder goes to the log `released-<session>`, each channel's thread to
// `thread-<channel>`. Two cursor files per folder remember how far each stream was copied; a cursor
// moves only after its row reached the log, so a copy that stops resumes at the row that failed and
// never leaves a hole, and the idempotency key of each row makes a row copied twice count once.
// Also the progress rows an agent's tool calls leave in those streams.
// Thread-safe; the cursor files are rewritten atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::channel {

// The released stream of `session` lives in `folder`.
struct ChannelBinding {
    std::filesystem::path folder;
    std::string session;
    bool operator==(const ChannelBinding&) const = default;
};

// The non-empty working directories of the live sessions, sorted, each once.
std::vector<std::string> live_session_directories(const session::LiveSessions& live);

// Whether the record's `sandbox.sessions` maps some caller to the session (trimmed; never for a
// blank id).
bool channel_binds_session(const Json& record, std::string_view session_id);

// For each live directory (sorted, once) and each channel there that binds the session and pins a
// session: (directory, pinned session); then the session's own directory when it is a shared one.
std::vector<ChannelBinding> session_channel_bindings(const session::LiveSessions& live, const std::string& session_id);

// The folders in which the session serves channels: those holding a channel that lists it among
// its contained sessions, pinned to a session or not, then its own folder when it is a shared one.
std::vector<std::filesystem::path> session_channel_folders(const session::LiveSessions& live,
                                                           const std::string& session_id);

// `<folder>/.tarnkit/channels/_released.mirror.json` and `_thread-mirror.json`.
std::filesystem::path released_mirror_cursor_path(const std::filesystem::path& folder);
std::filesystem::path thread_mirror_cursor_path(const std::filesystem::path& folder);

// Copies the new released rows and thread rows of the bindings into the logs; failures are logged.
boost::asio::awaitable<void> channel_mirrors_run(session::ManagerHandle m, std::vector<ChannelBinding> bindings);

// The progress text of a tool: "Running a command…", "Reading a file…", …, "Working…".
std::string_view tool_progress_text(std::string_view tool);

// The progress rows of the session's tool calls: one per followed released stream and per bound
// channel thread, unless its last row already says the same. Blocking.
void channel_progress_rows(const session::LiveSessions& live, const std::string& session_id,
                           const std::vector<std::string>& tools, uint64_t now_ms);

}  // namespace tarn::channel
