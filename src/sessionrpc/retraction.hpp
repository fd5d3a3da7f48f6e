// Rewriting what a session's conversation means without rewriting its Log: `editMessage` retracts
// one of the person's own turns and everything after it and sends the new text as a fresh turn;
// `refineLastReply` does the same from the agent's last reply with an instruction; `undoLastEdit`
// shows the entries of the newest retraction not yet undone again. Each appends one retraction
// event to the Log.
//
// A Claude agent keeps its own conversation file: an edit writes a shortened copy of it under a
// new conversation id beside the original (which is never changed) and restarts the agent on the
// copy; an undo points the agent back at the file it used before. When the memory cannot be moved
// the edit still applies and the person is warned.
//
// Thread-safe: no lock is held across steps; two edits at once both apply and the later
// conversation switch wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/caller.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

inline constexpr size_t kRetractIdsMax = 500;

// One Log row as the edit methods see it.
struct TranscriptEntry {
    std::string id;
    std::string role;
    std::optional<std::string> text;  // user rows only
    // Rows carrying a retraction event: its op ("retract"/"restore") and ids.
    std::optional<std::pair<std::string, std::vector<std::string>>> retraction;
    Json transcript;  // the event's `transcript` member, null when none
};

// A Log row as an entry; none for a row without a text id or without a content object.
std::optional<TranscriptEntry> transcript_entry_from_row(const Json& row);

// The ids of the entries from `from` to the end, leaving out retraction events themselves.
std::vector<std::string> retract_ids_from(const std::vector<TranscriptEntry>& entries, size_t from);

// The refusal of an id list: none when 1 to 500 ids.
std::optional<std::string> retract_ids_refusal(const std::vector<std::string>& ids);

// Where the agent's memory went.
struct Realigned {
    std::string to;
    std::string from;
};
struct NothingToRewind {};
struct NotRealigned {};
using RewindOutcome = std::variant<Realigned, NothingToRewind, NotRealigned>;

// The file-level rewind of a Claude conversation file: copies `transcript`'s lines up to (not
// including) user turn keep+1 into `<new id>.jsonl` beside it with every `sessionId` set to the
// new id, after checking that user turn number `keep` on disk contains `text`. Blocking; logs why
// it did not realign. `new_id` is given by the caller so tests can name the copy.
RewindOutcome transcript_rewind_file(const std::string& session_id, const std::filesystem::path& transcript,
                                     const std::string& resume_id, size_t keep, std::string_view text,
                                     const std::string& new_id);

asio::awaitable<Result<Json>> session_edit_message(session::ManagerHandle m, std::string session_id, Json params,
                                                   session::CallerIdentity caller);
asio::awaitable<Result<Json>> session_refine_last_reply(session::ManagerHandle m, std::string session_id,
                                                        Json params, session::CallerIdentity caller);
asio::awaitable<Result<Json>> session_undo_last_edit(session::ManagerHandle m, std::string session_id);

}  // namespace tarn::sessionrpc
