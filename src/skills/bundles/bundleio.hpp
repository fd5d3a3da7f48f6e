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
#include "mesh/sockets/e2elog.hpp"
#include "mesh/sockets/logwire.hpp"
#include "skills/bundles/bundle.hpp"
#include "skills/bundles/legacy.hpp"

namespace tarn::skills {

using LogKey = HeldKey;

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
// resolved leniently (a state document that does not open reads as not sealed) unless `strict`,
// where that is an error too: a purge must know. Errors: the log's connect failure, the key's, and
// "cannot read session <id>: <why>".
boost::asio::awaitable<Result<std::pair<uint64_t, std::string>>> chat_transcript_digest(WorkspaceConn conn,
                                                                                      std::string session_id,
                                                                                      bool strict = false);

// session.json as export writes it: {sessionId, createdAt, directory, machineId, claudeResumeId,
// lastActivityAt, metadata, exportProof}, from the session's state document, its registry
// `createdAt` and this machine's secret for the session (bundle_export_secret).
Json bundle_session_record(std::string_view session_id, std::optional<uint64_t> created_at, const Json& state,
                           std::string_view export_secret);

// The secret this machine writes into every export of one session of `workspace`, made at its
// first export and kept in `<state dir>/bundle-secrets.json` (owner-only, never in a workspace).
// An import leaves only its digest in the session it makes, and merges a later bundle into that
// session only when the bundle carries the same secret: the one proof a reader of the workspace,
// who can copy every row, cannot make. A record that cannot be read is an error, never replaced.
Result<std::string> bundle_export_secret(const std::filesystem::path& state_dir, std::string_view workspace,
                                         std::string_view session_id);
// 64 lowercase hex digits: the form of a secret bundle_export_secret makes.
bool bundle_export_secret_valid(std::string_view secret);

// Writes one session into `<out>/sessions/<sid>/` and the manifest `<out>/bundle.json`. The three
// files go to temporaries first; then the old manifest is removed, the transcript and the record
// are renamed into place, and the new manifest last. A write cut short (a crash, a full disk)
// leaves no manifest or one that tells the truth about the transcript beside it, never an old
// manifest over a new transcript. Exports into one folder are serialised by a lock beside the
// manifest. `created_at` stamps the manifest.
Result<BundleManifestEntry> bundle_export_write(const std::filesystem::path& out, const std::string& session_id,
                                                const std::vector<TranscriptMessage>& messages, const Json& record,
                                                uint64_t created_at);

// ---- Importing sessions into the workspace ----------------------------------------------------
//
// One session folder (of a bundle or of a legacy store) at a time: a local phase that filters,
// reads and scans the folder, keeps only the metadata the workspace carries, binds the session to a
// machine, rewrites its folder and refuses what would import wrongly; then, outside a dry run, a
// remote phase that writes the state document, appends the transcript and inbox events (each with
// its id as the idempotency key, so a re-run resumes rather than duplicates), adds the migration
// notes and the registry row. The source folder is only ever read.

// The options of one import run.
struct ImportOptions {
    std::vector<std::pair<std::string, std::string>> machine_map;
    std::vector<std::pair<std::string, std::string>> path_map;
    std::vector<std::string> only;
    std::vector<std::string> exclude;
    std::optional<std::string> machine;
    std::optional<std::string> workspace;
    std::optional<uint64_t> confirm_above;
    bool dry_run = false;
    bool force = false;
    bool keep_security_context = false;
    bool allow_incomplete = false;
    bool yes = false;
    bool json = false;
    // A bundle may come from another person: who may reach the session (`sharing`) and whether it
    // skips permission prompts are then not taken over unless asked for. This computer's own
    // legacy stores clear it and carry them as found.
    bool foreign_source = true;
};

inline constexpr uint64_t kImportConfirmDefault = uint64_t(64) << 20;

struct NotCarriedField {
    std::string key;
    std::string reason;
};

// The outcome of one session, named as the JSON summary names it.
struct SessionImportResult {
    std::string sid;
    std::string status = "refused";
    std::string sha256;
    std::vector<NotCarriedField> dropped;
    std::vector<std::string> errors;
    uint64_t messages_total = 0;
    uint64_t messages_appended = 0;
    uint64_t messages_deduped = 0;
    uint64_t bytes = 0;
    uint64_t inbox_total = 0;
    // The id the session was imported under when another session of the workspace holds `sid`.
    std::optional<std::string> imported_as;
};

using ImportConnection = WorkspaceConn;

// (carried metadata in its order, the fields left out sorted by key).
std::pair<Json, std::vector<NotCarriedField>> metadata_partition(const Json& metadata, bool keep_security_context,
                                                                 bool foreign_source = true);
std::string machine_id_target(std::string_view old_id, const ImportOptions& opts, std::string_view fallback);
void session_set_machine_id(SessionRecord& session, const std::string& id);
void session_map_path(SessionRecord& session, const std::vector<std::pair<std::string, std::string>>& path_map);
std::vector<std::string> import_validate(const SessionRecord& session, const TranscriptScan& scan,
                                         bool allow_incomplete);
// "512 B", "64.0 MB", "5120.0 GB".
std::string size_human(uint64_t bytes);

// The state document value of an imported session: its carried metadata, the resume id, the last
// activity, idle and hibernated, and what its config.json derives.
Json session_state_doc_build(const SessionRecord& session, const TranscriptScan& scan);
Json registry_summary_row(const Json& value, uint64_t version);
Json registry_entry_build(std::string_view session_id, uint64_t created_at, const Json& row);

// The moves whose host (and port) appears in `text`, added to `observed` by old URL.
void url_moves_observe(const std::vector<UrlMove>& moves, std::string_view text, std::set<std::string>& observed);
// The note an imported session gets when anything around it changed; none when nothing did.
std::optional<std::string> migration_preface(std::string_view session_id, const std::vector<NotCarriedField>& dropped,
                                             const std::vector<const UrlMove*>& moves,
                                             const std::vector<std::string>& notes);
Json migration_report_line(std::string_view session_id, const std::string& preface, uint64_t now);

// Both phases for one session folder. `default_machine` binds sessions no option rebinds; without a
// connection (a dry run) nothing leaves this computer. Progress and soft failures go to standard
// error as "[import] …" lines.
boost::asio::awaitable<SessionImportResult> session_import(std::filesystem::path folder, ImportOptions opts,
                                                           std::string default_machine, BundleExtras extras,
                                                           std::optional<ImportConnection> conn);

// What the workspace lacks of the parts of a session an import writes after its transcript (every
// inbox event in the inbox log, then the session's registry entry), in words; nothing when both
// are there. Only reads. Errors: the registry's connect or read failure.
boost::asio::awaitable<Result<std::optional<std::string>>> session_rest_missing(WorkspaceConn conn,
                                                                                std::string session_id,
                                                                                std::vector<Json> inbox_events);

// The report of a run: a JSON object with `json`, else the rows and the two closing lines.
std::string session_import_summary(const std::vector<SessionImportResult>& results, bool dry_run, bool json);

}  // namespace tarn::skills
