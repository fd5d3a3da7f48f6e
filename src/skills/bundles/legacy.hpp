// Session folders on disk: the `.quarn` stores the earlier product kept inside projects, the
// folders of a store or bundle that hold a session, and the reader that turns one such folder into
// the record every import works on. Bundles and legacy stores share the folder shape, so the import,
// the migration, `tarn session verify` and the purge all read sessions here.
//
// Everything here is plain blocking file-system work on the caller's thread and keeps no state;
// thread-safe. Files in these folders may come from anyone (a bundle from another workspace), so
// they are read bounded, as regular files, never through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "skills/bundles/bundle.hpp"

namespace tarn::skills {

struct SessionImportResult;  // skills/bundles/bundleio.hpp

// The session folders of a store or bundle: `<folder>/sessions` when that is a directory, else the
// folder itself; when that holds `session.json` it alone, else its subfolders that hold one,
// sorted. "<folder>: <reason>" when the folder to list cannot be read.
Result<std::vector<std::filesystem::path>> legacy_session_dirs(const std::filesystem::path& store);

// The `.quarn` stores at or below the roots: each root made canonical (as typed when that fails);
// a root that is not a directory is ignored, a root named `.quarn` is a store, any other is walked
// at most seven levels deep without following links, skipping build and cache folders and never
// descending into a store. Sorted, each once.
std::vector<std::filesystem::path> legacy_store_walk(const std::vector<std::string>& roots);

// What a scan for legacy stores counts, without reading a transcript.
struct LegacyScanSummary {
    bool installed = false;  // sessions is not 0
    uint64_t stores = 0;
    uint64_t sessions = 0;  // direct subfolders of a store holding `session.json`
    uint64_t bytes = 0;     // the sizes of their `messages.jsonl`
    uint64_t migrated_stores = 0;
    uint64_t migrated_sessions = 0;
    std::vector<std::filesystem::path> store_paths;  // the stores that could be listed, walk order
};
LegacyScanSummary legacy_scan_summary(const std::vector<std::string>& roots);
// {installed, stores, sessions, bytes, migratedStores, migratedSessions, storePaths}.
Json legacy_scan_json(const LegacyScanSummary& summary);

// The largest file of a session folder read whole (session.json, config.json, the inbox).
inline constexpr size_t kSessionFileLimit = size_t(64) << 20;

// A whole file parsed as JSON: "<path>: <why>" when it cannot be read (missing, a link, not a
// regular file, too large) or is not JSON.
Result<Json> json_file_read(const std::filesystem::path& path);

// One session folder, as every import works on it.
struct SessionRecord {
    std::string session_id;  // the folder's name; `sessionId` must agree
    uint64_t created_at = 0;
    std::string directory;
    std::string machine_id;
    std::optional<std::string> claude_resume_id;  // trimmed, never empty
    std::optional<uint64_t> last_activity_at;
    Json metadata = Json::object();
    std::optional<Json> omitted;
    std::optional<Json> config;     // config.json, when there is one
    std::vector<Json> inbox_events;  // inbox.jsonl, else inbox.json
    std::filesystem::path messages_path;  // not opened here
    // The exporting machine's secret for the session (`exportProof`, a bundle of this system's
    // export); none for a legacy store or an older bundle, or when it is not of the form written.
    std::optional<std::string> export_proof;
};

// Reads `session.json`, `config.json` and the inbox of a folder; the first failure is the result.
// A `sessionId` that differs from the folder's name is refused rather than guessed at.
Result<SessionRecord> legacy_session_read(const std::filesystem::path& folder);

// ---- Migration markers ------------------------------------------------------------------------
//
// `<store>/MIGRATED-TO-TARNKIT.json` names the workspace a store's sessions were copied into and
// lists every session copied, with its message count and transcript digest: the only thing that
// later allows a purge to delete a session folder. A marker accumulates the sessions of every run;
// writers of one store take its lock and replace it whole, so a crash or a second run at the same
// moment never leaves one that drops an earlier run's sessions.

inline constexpr std::string_view kMarkerFileName = "MIGRATED-TO-TARNKIT.json";
inline constexpr std::string_view kMarkerNote =
    "Written by `tarn session migrate`. These sessions were copied into the workspace above; nothing was removed "
    "from this directory.";

struct MarkerSession {
    std::string sid;
    uint64_t messages = 0;
    std::string sha256;
    // The workspace's id for it when another session there held `sid` (`importedAs`).
    std::optional<std::string> imported_as;
};

struct MigrationMarker {
    std::optional<uint64_t> migrated_at;
    std::string workspace;
    std::string machine_id;
    std::vector<MarkerSession> sessions;
};

// The store's marker; nothing when it is missing, unreadable, not JSON or without a text
// `workspace`. Elements of `sessions` without a text `sid` are passed over.
std::optional<MigrationMarker> migration_marker_read(const std::filesystem::path& store);

// {version, migratedAt, workspace, machineId, sessions [{sid, messages, sha256}], note}.
Json migration_marker_json(const MigrationMarker& marker);

// One session folder a migration queued: the folder, its store and the store's bundle extras.
struct MigrationEntry {
    std::filesystem::path folder;
    std::filesystem::path store;
    BundleExtras extras;
};

// The session folders of the stores, in store order then discovery order. A store whose folders
// cannot be listed adds its "<folder>: <why>" to `failures`; one without folders counts as empty.
struct MigrationQueue {
    std::vector<MigrationEntry> entries;
    std::vector<std::string> failures;
    size_t empty_stores = 0;
};
MigrationQueue legacy_migration_queue(const std::vector<std::filesystem::path>& stores);

// Marks every store whose sessions ended "imported" or "skipped-existing" (the later result wins
// for a repeated id), keeping the sessions an earlier marker lists that this run did not touch.
// Never fails: the warning line of each store that could not be marked is returned for the caller
// to print ("warning: could not mark <store> as migrated: <marker>: <why>").
std::vector<std::string> migration_markers_write(const std::vector<MigrationEntry>& entries,
                                                 const std::vector<SessionImportResult>& results,
                                                 const std::string& workspace, const std::string& machine_id);

}  // namespace tarn::skills
