/*
 * Finds `.quarn` stores below a set of roots, lists the session folders in them, reads one folder
 * into a SessionRecord, and keeps the marker that says which sessions of a store were copied. A
 * migration runs from legacy_store_walk through legacy_migration_queue to the importer, whose
 * results come back to migration_markers_write. The scan summary uses the same walk but only
 * counts. No state stays in memory between calls; the marker file in a store is what lasts, and it
 * is merged and replaced under a lock. Walking passes over folders it cannot open, while reading a
 * session stops at its first failure.
 */
#include "skills/bundles/legacy.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "skills/bundles/bundleio.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreName = ".quarn";
constexpr int kLegacyWalkDepth = 7;
// Compared with a folder's whole name, case included, and only for folders met below a root. A
// root that is itself named "build" is still walked.
constexpr std::array<std::string_view, 10> kLegacySkipped = {"node_modules", ".git",    "target",       "dist",
                                                             "build",        ".cache",  "Library",      "Applications",
                                                             ".Trash",       ".npm"};
// 16 MiB, a separate and smaller bound than the 64 MiB kSessionFileLimit that read_bounded applies
// to the files of a session.
constexpr size_t kMarkerLimit = size_t(16) << 20;

// Depth-first search that collects stores in a set shared by the whole walk. `depth` is the level
// of the entries about to be listed, so the caller starts at 1 and a call at 8 returns before
// touching the disk.
void legacy_walk_into(const fs::path& dir, int depth, std::set<fs::path>& found) {
    if (depth > kLegacyWalkDepth) return;
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened ends only its own branch; the callers up the stack go on with
    // its siblings.
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *it;
        std::error_code tec;
        // The link test first: a link's target (perhaps a dead network mount) is never looked at.
        if (entry.is_symlink(tec) || !entry.is_directory(tec)) continue;
        const std::string name = entry.path().filename().string();
        // Tested before the recursion, so a store is recorded and never entered: a `.quarn` nested
        // inside another one is not found.
        if (name == kStoreName) {
            found.insert(entry.path());
            continue;
        }
        if (std::find(kLegacySkipped.begin(), kLegacySkipped.end(), name) != kLegacySkipped.end()) continue;
        legacy_walk_into(entry.path(), depth + 1, found);
    }
}

// Three outcomes: an error when the file cannot be read, an empty optional when there is no such
// file, and the text otherwise. Callers must test both layers, since a missing inbox is normal and
// a missing session.json is not.
Result<std::optional<std::string>> read_bounded(const fs::path& path) {
    auto text = plat::read_untrusted_file(path, kSessionFileLimit);
    if (!text) return fail(text.error());  // its message names the path
    return std::move(*text);
}

// Two layouts give one list of events. inbox.jsonl holds one event per line and is taken as it
// stands; inbox.json holds an array whose elements may be bare messages, which are wrapped into
// events here.
Result<std::vector<Json>> inbox_events_read(const fs::path& folder) {
    std::vector<Json> events;
    const fs::path lines_path = folder / "inbox.jsonl";
    auto lines = read_bounded(lines_path);
    if (!lines) return fail(lines.error());
    if (*lines) {
        std::string_view rest = **lines;
        // The counter advances in the loop header, so blank lines skipped by `continue` still
        // count and an error names the line an editor would show. With a good first line, an empty
        // second and a broken third, the message says 3.
        for (uint64_t number = 1; !rest.empty(); ++number) {
            const size_t nl = rest.find('\n');
            const std::string_view line = trim(rest.substr(0, nl));
            // A last line without a newline leaves `nl` at npos: substr(0, npos) has already taken
            // all of it, and `rest` must be emptied by hand, as npos + 1 would wrap to 0 and
            // repeat the line for ever.
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (line.empty()) continue;
            auto value = json_parse(line);
            if (!value) return failf("{}:{}: {}", lines_path.string(), number, value.error().message);
            events.push_back(std::move(*value));
        }
        // An inbox.jsonl that exists settles the matter even when it is empty; inbox.json is then
        // not looked at, so events are never taken from both.
        return events;
    }
    const fs::path array_path = folder / "inbox.json";
    auto text = read_bounded(array_path);
    if (!text) return fail(text.error());
    if (!*text) return events;
    auto value = json_parse(**text);
    if (!value) return failf("{}: {}", array_path.string(), value.error().message);
    if (!value->is_array())
        return failf("{}: expected a JSON array of inbox messages, found {}", array_path.string(),
                     json_kind_phrase(*value));
    for (Json& element : *value) {
        // An element counts as an event only with a text `kind` and a `message`. Anything else is
        // treated as the message itself: {"text":"hi"} becomes
        // {"kind":"add","message":{"text":"hi"}}.
        if (json_str(element, "kind") && element.contains("message")) {
            events.push_back(std::move(element));
        } else {
            Json wrapped = Json::object();
            wrapped["kind"] = "add";
            wrapped["message"] = std::move(element);
            events.push_back(std::move(wrapped));
        }
    }
    return events;
}

}  // namespace

Result<std::vector<fs::path>> legacy_session_dirs(const fs::path& store) {
    std::error_code ec;
    // What a bundle or store holds is read inside it: a link could point anywhere on this computer.
    if (fs::is_symlink(fs::symlink_status(store / "sessions", ec)))
        return failf("{}: is a link — refusing to read sessions through it", (store / "sessions").string());
    fs::path base = fs::is_directory(store / "sessions", ec) ? store / "sessions" : store;
    // The folder given may be a single session rather than a store. This test comes before the
    // listing, so the subfolders of a session are not taken for sessions.
    if (fs::is_regular_file(base / "session.json", ec)) return std::vector<fs::path>{base};
    fs::directory_iterator it(base, ec);
    if (ec) return failf("{}: {}", base.string(), ec.message());
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        // A linked session folder is listed so that reading it refuses it by name.
        if (it->is_symlink(fec) || fs::is_regular_file(it->path() / "session.json", fec)) out.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes the queue and the purge rows come
    // out the same on each run over the same folders.
    std::ranges::sort(out);
    return out;
}

std::vector<fs::path> legacy_store_walk(const std::vector<std::string>& roots) {
    std::set<fs::path> found;
    for (const std::string& root : roots) {
        std::error_code ec;
        fs::path p = fs::canonical(root, ec);
        // A failed canonical() returns an empty path, so the root is put back as typed before it
        // is tested.
        if (ec) p = root;
        if (!fs::is_directory(p, ec)) continue;
        // The name is tested after links are resolved, so a root that is a link to a `.quarn`
        // folder is recognised by its target's name.
        if (p.filename() == kStoreName) {
            found.insert(p);
            continue;
        }
        // Starting at 1 makes the limit of 7 count levels below the root: `<root>/a/b/.quarn` is
        // met while listing at depth 3, and the deepest store found lies seven levels down.
        legacy_walk_into(p, 1, found);
    }
    // The set has already sorted the paths and merged repeats, so overlapping roots such as /p and
    // /p/a report a store under both just once.
    return {found.begin(), found.end()};
}

LegacyScanSummary legacy_scan_summary(const std::vector<std::string>& roots) {
    LegacyScanSummary s;
    const std::vector<fs::path> stores = legacy_store_walk(roots);
    s.stores = stores.size();
    for (const fs::path& store : stores) {
        // The marker is read before the store is listed, so a store that cannot be listed still
        // counts as migrated, though its path is left out of store_paths.
        if (auto marker = migration_marker_read(store)) {
            ++s.migrated_stores;
            s.migrated_sessions += marker->sessions.size();
        }
        std::error_code ec;
        fs::directory_iterator it(store, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code tec;
            // Links in a store are not followed: nothing outside it is counted.
            if (it->is_symlink(tec) || !it->is_directory(tec) ||
                !fs::is_regular_file(fs::symlink_status(it->path() / "session.json", tec)))
                continue;
            ++s.sessions;
            const fs::path messages = it->path() / "messages.jsonl";
            if (fs::is_regular_file(fs::symlink_status(messages, tec))) {
                const uint64_t size = fs::file_size(messages, tec);
                // A size that cannot be read leaves the session counted and adds nothing to the
                // bytes. The check matters because file_size returns the largest uintmax_t on
                // error.
                if (!tec) s.bytes += size;
            }
        }
        s.store_paths.push_back(store);
    }
    s.installed = s.sessions > 0;
    return s;
}

Json legacy_scan_json(const LegacyScanSummary& s) {
    Json out = Json::object();
    out["installed"] = s.installed;
    out["stores"] = s.stores;
    out["sessions"] = s.sessions;
    out["bytes"] = s.bytes;
    out["migratedStores"] = s.migrated_stores;
    out["migratedSessions"] = s.migrated_sessions;
    Json paths = Json::array();
    for (const fs::path& p : s.store_paths) paths.push_back(p.string());
    out["storePaths"] = std::move(paths);
    return out;
}

Result<Json> json_file_read(const fs::path& path) {
    auto text = read_bounded(path);
    if (!text) return fail(text.error());
    // Here a missing file is a failure, unlike in the inbox reader, and it gets the system's usual
    // wording for ENOENT.
    if (!*text) return failf("{}: {}", path.string(), std::generic_category().message(ENOENT));
    auto value = json_parse(**text);
    if (!value) return failf("{}: {}", path.string(), value.error().message);
    return std::move(*value);
}

Result<SessionRecord> legacy_session_read(const fs::path& folder) {
    const std::string name = folder.filename().string();
    // The name becomes the session id and later JSON text, so it must be UTF-8. A path with a
    // trailing slash, such as `store/abc/`, has an empty filename() and is refused here too.
    if (name.empty() || !is_valid_utf8(name)) return failf("{}: not a readable directory name", folder.string());
    std::error_code lec;
    if (fs::is_symlink(fs::symlink_status(folder, lec)))
        return failf("{}: is a link — refusing to read a session through it", folder.string());
    auto doc = json_file_read(folder / "session.json");
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return failf("{}/session.json: expected a JSON object", folder.string());
    SessionRecord r;
    // An absent or non-text `sessionId` falls back to the folder's name and so passes the
    // comparison below; only a text value that differs is refused.
    r.session_id = json_str(*doc, "sessionId").value_or(name);
    if (r.session_id != name)
        return failf("{}: sessionId is \"{}\" but the directory is named \"{}\" — refusing rather than guessing "
                     "which is the real id",
                     folder.string(), r.session_id, name);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a config.json that is a link, even a dangling
    // one, counts as present and goes on to json_file_read, which refuses it. Following the link
    // would make a dangling one look like no config at all.
    if (fs::exists(fs::symlink_status(folder / "config.json", ec))) {
        auto config = json_file_read(folder / "config.json");
        if (!config) return fail(config.error());
        r.config = std::move(*config);
    }
    r.created_at = json_u64(*doc, "createdAt").value_or(0);
    r.directory = json_str(*doc, "directory").value_or("");
    r.machine_id = json_str(*doc, "machineId").value_or("");
    if (auto metadata = doc->find("metadata"); metadata != doc->end()) r.metadata = *metadata;
    // A resume id of blanks means none, even when the metadata names one.
    std::optional<std::string> resume = json_str(*doc, "claudeResumeId");
    if (!resume) resume = json_str(r.metadata, "claudeSessionId");
    if (resume && !trim(*resume).empty()) r.claude_resume_id = std::string(trim(*resume));
    r.last_activity_at = json_u64(*doc, "lastActivityAt");
    if (auto omitted = doc->find("omitted"); omitted != doc->end() && !omitted->is_null()) r.omitted = *omitted;
    // A proof that is not of the expected form is dropped without failing the read; the session
    // then looks like one that never had a proof.
    if (auto secret = json_str(*doc, "exportProof"); secret && bundle_export_secret_valid(*secret))
        r.export_proof = std::move(*secret);
    auto inbox = inbox_events_read(folder);
    if (!inbox) return fail(inbox.error());
    r.inbox_events = std::move(*inbox);
    r.messages_path = folder / "messages.jsonl";
    return r;
}

std::optional<MigrationMarker> migration_marker_read(const fs::path& store) {
    auto text = plat::read_untrusted_file(store / kMarkerFileName, kMarkerLimit);
    if (!text || !*text) return std::nullopt;
    auto parsed = json_parse(**text);
    if (!parsed) return std::nullopt;
    auto workspace = json_str(*parsed, "workspace");
    if (!workspace) return std::nullopt;
    MigrationMarker m;
    m.workspace = std::move(*workspace);
    m.migrated_at = json_u64(*parsed, "migratedAt");
    m.machine_id = json_str(*parsed, "machineId").value_or("");
    // Only `sid` is required of an element. {"sid":"a"} gives 0 messages, an empty sha256 and no
    // importedAs, while an element without a text `sid` adds nothing.
    if (const Json* sessions = json_arr(*parsed, "sessions"))
        for (const Json& element : *sessions)
            if (auto sid = json_str(element, "sid"))
                m.sessions.push_back({std::move(*sid), json_u64(element, "messages").value_or(0),
                                      json_str(element, "sha256").value_or(""), json_str(element, "importedAs")});
    return m;
}

Json migration_marker_json(const MigrationMarker& marker) {
    Json out = Json::object();
    out["version"] = 1;
    out["migratedAt"] = marker.migrated_at.value_or(0);
    out["workspace"] = marker.workspace;
    out["machineId"] = marker.machine_id;
    Json sessions = Json::array();
    for (const MarkerSession& s : marker.sessions) {
        Json one = Json::object();
        one["sid"] = s.sid;
        one["messages"] = s.messages;
        one["sha256"] = s.sha256;
        // Written only when set, so that reading the marker back gives an empty optional again
        // rather than an empty id.
        if (s.imported_as) one["importedAs"] = *s.imported_as;
        sessions.push_back(std::move(one));
    }
    out["sessions"] = std::move(sessions);
    out["note"] = kMarkerNote;
    return out;
}

MigrationQueue legacy_migration_queue(const std::vector<fs::path>& stores) {
    MigrationQueue q;
    for (const fs::path& store : stores) {
        auto folders = legacy_session_dirs(store);
        if (!folders) {
            q.failures.push_back(folders.error().message);
            continue;
        }
        if (folders->empty()) {
            ++q.empty_stores;
            continue;
        }
        // Read once per store and copied into each of its entries, so an entry can be imported
        // without going back to its store.
        const BundleExtras extras = bundle_manifest_read(store);
        for (fs::path& folder : *folders) q.entries.push_back({std::move(folder), store, extras});
    }
    return q;
}

namespace {

// "<marker>: <why>", the system's own words where a system call failed.
std::string marker_write_cause(const fs::path& marker, const Error& e) {
    if (e.os_code != 0) return fmt::format("{}: {}", marker.string(), std::system_category().message(e.os_code));
    return fmt::format("{}: {}", marker.string(), e.message);
}

// One store's marker: the new sessions first, then those of the marker already there that this run
// did not list, sorted by id. The read and the replacement happen under the marker's lock, so two
// runs finishing together both keep their sessions.
Result<void> migration_marker_store(const fs::path& store, std::vector<MarkerSession> fresh,
                                    const std::string& workspace, const std::string& machine_id, uint64_t now) {
    const fs::path path = store / kMarkerFileName;
    auto lock = plat::shared_file_lock(path);
    if (!lock) return fail(marker_write_cause(path, lock.error()));
    // The earlier marker must be read after the lock is taken, and `lock` stays in scope until the
    // new file is written. Where both name a session the fresh entry wins: an earlier {a, b}
    // merged with a fresh {b, c} gives a from the old marker, and b and c from this run.
    if (auto earlier = migration_marker_read(store)) {
        std::set<std::string> listed;
        for (const MarkerSession& s : fresh) listed.insert(s.sid);
        for (MarkerSession& s : earlier->sessions)
            if (!listed.contains(s.sid)) fresh.push_back(std::move(s));
    }
    std::ranges::stable_sort(fresh, {}, &MarkerSession::sid);
    MigrationMarker marker{now, workspace, machine_id, std::move(fresh)};
    auto written = plat::write_private_file_atomic(path, migration_marker_json(marker).dump(2) + "\n");
    if (!written) return fail(marker_write_cause(path, written.error()));
    return {};
}

}  // namespace

std::vector<std::string> migration_markers_write(const std::vector<MigrationEntry>& entries,
                                                 const std::vector<SessionImportResult>& results,
                                                 const std::string& workspace, const std::string& machine_id) {
    // Taken once, so that the markers of all stores in one run carry the same time.
    const uint64_t now = now_ms();
    std::map<std::string, const SessionImportResult*> by_sid;
    // Points into `results`, which outlives the map; a repeated id overwrites the pointer, so the
    // last result counts.
    for (const SessionImportResult& r : results) by_sid[r.sid] = &r;
    std::map<fs::path, std::vector<MarkerSession>> per_store;
    for (const MigrationEntry& e : entries) {
        const std::string sid = e.folder.filename().string();
        auto it = by_sid.find(is_valid_utf8(sid) ? sid : std::string());
        if (it == by_sid.end()) continue;
        const SessionImportResult& r = *it->second;
        // Any other status leaves the session out. A store with no session that passes gets no
        // entry in per_store, and its marker is neither created nor rewritten.
        if (r.status != "imported" && r.status != "skipped-existing") continue;
        per_store[e.store].push_back({r.sid, r.messages_total, r.sha256, r.imported_as});
    }
    std::vector<std::string> warnings;
    for (auto& [store, sessions] : per_store)
        if (auto marked = migration_marker_store(store, std::move(sessions), workspace, machine_id, now); !marked)
            warnings.push_back(
                fmt::format("warning: could not mark {} as migrated: {}\n", store.string(), marked.error().message));
    return warnings;
}

}  // namespace tarn::skills
