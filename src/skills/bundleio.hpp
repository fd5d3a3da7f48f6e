// Session bundles on disk and in the workspace's logs: the manifest extras an importer reads, the
// writer of an exported bundle, and the shared operations on a session's log entries (sealing a
// payload, opening an entry, the ids already present, the chat transcript's count and digest).
//
// Entries of a session whose workspace encrypts sessions are sealed under the session's key with
// the context "<workspace>/<log id>"; an entry that should open and does not is an error for every
// reader that needs its content: only plain entries that are not JSON are passed over.
//
// The file functions block (callers on the runtime hand them to the blocking pool); the log
// functions wait on the runtime. No state; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/e2elog.hpp"
#include "mesh/logwire.hpp"
#include "skills/bundle.hpp"

namespace tarn::skills {

using LogKey = std::optional<std::array<uint8_t, 32>>;

// The page size of every whole-log read here.
inline constexpr uint32_t kLogPage = 500;

// The extras of `<bundle>/bundle.json`; empty when the file is missing, unreadable or not JSON.
BundleExtras bundle_manifest_read(const std::filesystem::path& bundle);

// "<workspace>/<log id>": what entries of that log are sealed and opened under.
std::string log_sealing_context(std::string_view workspace, std::string_view log_id);

// The bytes to append and their `enc` marker ("e2e" with a key, none without).
Result<SealedValue> log_payload_seal(const LogKey& key, std::string_view context, const Json& value);

// One entry as JSON. A sealed entry without a key is NoKey naming `log_id`; one that does not open
// (or is not JSON once opened) is Undecryptable with its cause; a plain entry that is not JSON is
// MalformedPlaintext, the one kind readers may pass over.
std::expected<Json, LogOpenError> log_entry_open(const mesh::LogEntry& entry, const LogKey& key,
                                                 std::string_view context, std::string_view log_id);

// Reads the whole log from its start, a page of kLogPage entries at a time, handing each page over
// before the next is asked for; the first error (the read's or the visitor's) ends it.
using LogPageVisit = std::function<Result<void>(const std::vector<mesh::LogEntry>&)>;
boost::asio::awaitable<Result<void>> log_pages(mesh::LogHandle conn, LogPageVisit visit);

// The string ids of every entry of the log, opened with log_entry_open (plain entries that are not
// JSON skipped); the first entry that does not open ends the read with its message.
boost::asio::awaitable<Result<std::set<std::string>>> log_ids_present(mesh::LogHandle conn, LogKey key,
                                                                      std::string context, std::string log_id);

// The transcript message an opened chat entry carries: an object with a string `id` not beginning
// "migration-report-". `createdAt` is the entry's own non-negative integer, else `fallback`.
std::optional<TranscriptMessage> chat_entry_message(const Json& value, uint64_t fallback_created_at);

// Where a client reaches the workspace: the HTTP base, its WebSocket form, the token, the workspace.
struct WorkspaceConn {
    std::string server;
    std::string ws_url;
    std::string token;
    std::string workspace;
};

// (message count, transcript digest) of the session's chat log, in log order. The session's key is
// resolved leniently (a state document that does not open reads as not sealed). Errors: the log's
// connect failure, the key's, and "cannot read session <id>: <why>".
boost::asio::awaitable<Result<std::pair<uint64_t, std::string>>> chat_transcript_digest(WorkspaceConn conn,
                                                                                      std::string session_id);

// session.json as export writes it: {sessionId, createdAt, directory, machineId, claudeResumeId,
// lastActivityAt, metadata}, from the session's state document and its registry `createdAt`.
Json bundle_session_record(std::string_view session_id, std::optional<uint64_t> created_at, const Json& state);

// Writes one session into `<out>/sessions/<sid>/` and the manifest `<out>/bundle.json`. The three
// files go to temporaries first; then the old manifest is removed, the transcript and the record
// are renamed into place, and the new manifest last. A write cut short (a crash, a full disk)
// leaves no manifest or one that tells the truth about the transcript beside it, never an old
// manifest over a new transcript. Exports into one folder are serialised by a lock beside the
// manifest. `created_at` stamps the manifest.
Result<BundleManifestEntry> bundle_export_write(const std::filesystem::path& out, const std::string& session_id,
                                                const std::vector<TranscriptMessage>& messages, const Json& record,
                                                uint64_t created_at);

}  // namespace tarn::skills
