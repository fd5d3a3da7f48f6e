/*
 * Runs a migration of legacy sessions into a workspace, and the purge that later deletes the
 * folders whose copies were verified. migration_task wraps migration_run, which finds and queues
 * the sessions, imports them one by one, publishes progress and finally writes the store markers.
 * The purge starts from those markers: it compares each listed folder with the workspace's copy,
 * gathers a row per folder, and deletes verified rows only after all stores were checked. Blocking
 * disk work goes through run_blocking. The run table, guarded by a mutex, is the shared state
 * through which another caller can cancel a run.
 */
#include "skills/bundles/migratesvc.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/remotews.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/files.hpp"

namespace tarn::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr auto kMigrateDial = std::chrono::seconds(30);
// Progress writes are spaced so that a run of many small sessions costs few connections.
constexpr auto kMigrateProgressEvery = std::chrono::milliseconds(750);

// Takes the name by value, so the coroutine owns it across suspension. The connection carries the
// workspace that the lookup chose, and its socket address is derived from the server's HTTP
// address.
asio::awaitable<Result<WorkspaceConn>> migrate_conn_of(std::string workspace) {
    std::optional<std::string> named = std::move(workspace);
    auto chosen = co_await remote_creds_and_ws(std::move(named));
    if (!chosen) co_return fail(chosen.error());
    co_return WorkspaceConn{chosen->creds.server, http_to_ws_url(chosen->creds.server), chosen->creds.token,
                            chosen->workspace};
}

// What the local side of one session says: its message count and digest, and its inbox events.
struct PurgeLocal {
    TranscriptScan scan;
    std::vector<Json> inbox;
};
// Goes through legacy_session_read first, so a folder that an import would refuse, for instance
// over a `sessionId` that differs from its name, is unreadable for the purge as well and is kept.
Result<PurgeLocal> purge_local_scan(const fs::path& folder) {
    auto record = legacy_session_read(folder);
    if (!record) return fail(record.error());
    auto scan = transcript_scan(record->messages_path);
    if (!scan) return fail(scan.error());
    return PurgeLocal{std::move(*scan), std::move(record->inbox_events)};
}

// The session folders of one store whose workspace was reached, checked in discovery order.
asio::awaitable<void> purge_check_store(const fs::path& store, const MigrationMarker& marker,
                                        const WorkspaceConn& conn, PurgeSizing sizing, std::vector<PurgeRow>& rows) {
    auto list = [&store] { return legacy_session_dirs(store); };
    auto folders = co_await run_blocking(list);
    // A store whose folders cannot be listed adds no rows, and without a row nothing in it can be
    // deleted.
    if (!folders) co_return;
    // Each listed session by its folder's name, with the id the workspace holds it under.
    std::map<std::string, std::string> listed;
    // The workspace may hold a session under another id. A marker entry with sid "a" and
    // importedAs "b" gives listed["a"] = "b": the folder is matched as a, and the remote copy is
    // asked for as b.
    for (const MarkerSession& s : marker.sessions) listed[s.sid] = s.imported_as.value_or(s.sid);
    for (const fs::path& folder : *folders) {
        PurgeRow row;
        const std::string name = folder.filename().string();
        row.sid = is_valid_utf8(name) ? name : std::string();
        row.path = folder;
        // The lambdas here capture by reference. That holds because each is awaited before the
        // loop moves on, and `folder` lives in `*folders`, inside this coroutine's frame.
        auto measure = [&folder, sizing] {
            return sizing == PurgeSizing::direct_files ? folder_file_bytes(folder) : folder_tree_bytes(folder);
        };
        row.bytes = co_await run_blocking(measure);
        // The checks run from cheap to costly, and each one that fails sets a kept status. Only a
        // folder that is listed, readable, equal in digest and complete in the workspace reaches
        // kPurgeVerified, the one status that allows deletion.
        if (!listed.contains(row.sid)) {
            row.status = "kept-not-migrated";
            row.detail = "not listed in this store's migration marker";
            rows.push_back(std::move(row));
            continue;
        }
        auto scan = [&folder] { return purge_local_scan(folder); };
        auto local = co_await run_blocking(scan);
        if (!local) {
            row.status = "kept-unreadable";
            row.detail = fmt::format("could not read the local transcript: {}", local.error().message);
            rows.push_back(std::move(row));
            continue;
        }
        const std::string sid = listed.at(row.sid);
        auto remote_side = co_await chat_transcript_digest(conn, sid, true);
        if (!remote_side) {
            row.status = "kept-unverifiable";
            row.detail = fmt::format("could not read the mesh copy: {}", remote_side.error().message);
        } else if (remote_side->second != local->scan.digest) {
            // The digest decides; the counts appear only in the text. Equal counts with different
            // digests are therefore still a mismatch.
            row.status = "kept-mismatch";
            row.detail = fmt::format("mesh has {} message(s), local has {} and the digests differ",
                                     remote_side->first, local->scan.count);
        } else if (auto missing = co_await session_rest_missing(conn, sid, std::move(local->inbox)); !missing) {
            // Failing to learn whether something is missing is not the same as nothing missing, so
            // the folder is kept. The inbox was moved into that call, and `local->inbox` must not
            // be used after it.
            row.status = "kept-unverifiable";
            row.detail = fmt::format("could not read the mesh copy: {}", missing.error().message);
        } else if (*missing) {
            // The transcript alone is not the session: an import cut after it has not carried the rest.
            row.status = "kept-mismatch";
            row.detail = fmt::format("{} message(s) match in {}, but {}", remote_side->first, marker.workspace,
                                     **missing);
        } else {
            row.status = std::string(kPurgeVerified);
            row.detail = fmt::format("{} message(s) match in {}", remote_side->first, marker.workspace);
        }
        rows.push_back(std::move(row));
    }
}

// Deletes one verified folder. remove_all unlinks a link it meets and never descends through one,
// so a link inside the folder goes and its target stays.
Result<void> purge_remove(const fs::path& folder) {
    // The error_code overload reports failure instead of throwing. An error can come after part of
    // the tree is gone, so a failed removal does not mean the folder is still whole.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

// ---- the run table ----

struct MigrationRunTable {
    std::mutex mu;
    std::map<std::string, MigrationCancel> runs;
};
MigrationRunTable& migration_run_table() {
    // Allocated once and never freed, so a run still ending while the process shuts down cannot
    // meet a destroyed mutex or map.
    static MigrationRunTable* table = new MigrationRunTable;
    return *table;
}

Json migrate_state(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

// The total against which a run's progress is shown. A transcript that is missing, a link or of
// unreadable size counts as 0, and the session stays in the queue all the same.
uint64_t migrate_transcript_bytes(const std::vector<MigrationEntry>& entries) {
    uint64_t total = 0;
    for (const MigrationEntry& e : entries) {
        std::error_code ec;
        const fs::path messages = e.folder / "messages.jsonl";
        if (!fs::is_regular_file(fs::symlink_status(messages, ec))) continue;
        const uint64_t size = fs::file_size(messages, ec);
        if (!ec) total += size;
    }
    return total;
}

}  // namespace

std::vector<std::string> legacy_roots_given(const Json& args) {
    std::vector<std::string> roots;
    // Elements that are not text are skipped: [5, "/p"] gives just "/p". A list with no text in it
    // comes out empty and counts as not given in legacy_roots_or_home.
    if (const Json* given = json_arr(args, "roots"))
        for (const Json& r : *given)
            if (r.is_string()) roots.push_back(r.get<std::string>());
    return roots;
}

std::vector<std::string> legacy_default_roots() {
    if (auto home = env_var("HOME")) return {*home};
    // Without HOME there are no roots, and a walk over no roots finds no stores.
    return {};
}

std::vector<std::string> legacy_roots_or_home(const Json& args) {
    std::vector<std::string> roots = legacy_roots_given(args);
    return roots.empty() ? legacy_default_roots() : roots;
}

namespace {

// The sizes of the regular files an iteration meets; links are neither followed nor counted.
template <class Iterator>
uint64_t regular_file_bytes(Iterator it, std::error_code ec) {
    uint64_t total = 0;
    // Takes the error of the iterator's construction by value, so a folder that could not be
    // opened has size 0, then reuses the same variable for the increments. An error midway ends
    // the loop and returns the sum so far, so the result can be lower than the real size.
    if (ec) return 0;
    for (; it != Iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        if (!fs::is_regular_file(it->symlink_status(fec))) continue;
        const uint64_t size = it->file_size(fec);
        if (!fec) total += size;
    }
    return total;
}

}  // namespace

uint64_t folder_file_bytes(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    return regular_file_bytes(std::move(it), ec);
}

uint64_t folder_tree_bytes(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    return regular_file_bytes(std::move(it), ec);
}

// Works in two passes: every store is checked before the first folder is deleted. With `apply`
// false the rows are returned after the first pass and nothing on disk has changed.
asio::awaitable<PurgeReport> legacy_purge_stores(std::vector<fs::path> stores, bool apply, PurgeSizing sizing) {
    PurgeReport report;
    report.apply = apply;
    for (const fs::path& store : stores) {
        auto read = [&store] { return migration_marker_read(store); };
        const std::optional<MigrationMarker> marker = co_await run_blocking(read);
        if (!marker) {
            // Without a readable marker there is no record of what was copied or where to, so the
            // store is only counted and its folders get no rows.
            ++report.unmigrated_stores;
            continue;
        }
        auto conn = co_await migrate_conn_of(marker->workspace);
        if (!conn) {
            plat::print_err(terminal_safe_note(fmt::format(
                "warning: {}: cannot reach workspace {} ({}) — keeping everything in this store\n", store.string(),
                marker->workspace, conn.error().message)));
            // Going on without rows keeps the whole store, since the second pass sees nothing but
            // rows. The other stores are still checked.
            continue;
        }
        co_await purge_check_store(store, *marker, *conn, sizing, report.rows);
    }
    if (!apply) co_return report;
    for (const PurgeRow& row : report.rows) {
        // A folder's size was measured in the first pass, because it can no longer be measured
        // once the folder is gone. A failed removal is reported and adds nothing to the freed
        // bytes.
        if (row.status != kPurgeVerified) continue;
        auto remove = [&row] { return purge_remove(row.path); };
        auto removed = co_await run_blocking(remove);
        if (!removed) {
            report.failures.push_back({row.sid, row.path, removed.error().message});
            continue;
        }
        ++report.removed;
        report.freed_bytes += row.bytes;
    }
    co_return report;
}

asio::awaitable<PurgeReport> legacy_purge(std::vector<std::string> roots, bool apply, PurgeSizing sizing) {
    auto walk = [&roots] { return legacy_store_walk(roots); };
    std::vector<fs::path> stores = co_await run_blocking(walk);
    co_return co_await legacy_purge_stores(std::move(stores), apply, sizing);
}

Json purge_row_json(const PurgeRow& row) {
    Json o = Json::object();
    o["sid"] = row.sid;
    o["status"] = row.status;
    o["detail"] = row.detail;
    o["path"] = row.path.string();
    o["bytes"] = row.bytes;
    return o;
}

Json legacy_purge_json(const PurgeReport& report) {
    Json deletable = Json::array(), kept = Json::array(), sessions = Json::array();
    uint64_t reclaimable = 0;
    for (const PurgeRow& row : report.rows) {
        Json one = purge_row_json(row);
        if (row.status == kPurgeVerified) {
            // `one` is copied here, or into `kept`, because the same object is moved into
            // `sessions` afterwards. That list holds each row once, whatever its status.
            deletable.push_back(one);
            reclaimable += row.bytes;
        } else {
            kept.push_back(one);
        }
        sessions.push_back(std::move(one));
    }
    Json o = Json::object();
    o["apply"] = report.apply;
    // The two modes give different members: a dry look says what could be freed, an applied one
    // what was. With one verified row of 100 bytes and one kept row of 40, reclaimableBytes is
    // 100.
    if (!report.apply) {
        o["unmigratedStores"] = report.unmigrated_stores;
        o["deletable"] = std::move(deletable);
        o["kept"] = std::move(kept);
        o["reclaimableBytes"] = reclaimable;
    } else {
        o["removed"] = report.removed;
        o["freedBytes"] = report.freed_bytes;
        o["kept"] = std::move(kept);
        Json failures = Json::array();
        for (const PurgeFailure& f : report.failures) {
            Json one = Json::object();
            one["sid"] = f.sid;
            one["error"] = f.error;
            failures.push_back(std::move(one));
        }
        o["failures"] = std::move(failures);
    }
    o["sessions"] = std::move(sessions);
    return o;
}

void migration_runs_enter(const std::string& run_id, MigrationCancel flag) {
    MigrationRunTable& t = migration_run_table();
    std::lock_guard lock(t.mu);
    // Entering an id that is already there replaces its flag, so a cancel reaches the run that
    // entered last.
    t.runs[run_id] = std::move(flag);
}

bool migration_runs_cancel(const std::string& run_id) {
    MigrationRunTable& t = migration_run_table();
    std::lock_guard lock(t.mu);
    auto it = t.runs.find(run_id);
    if (it == t.runs.end()) return false;
    // Raises the flag and returns at once. True means that the run was found, not that it has
    // stopped: migration_run looks at the flag only between sessions.
    it->second->store(true);
    return true;
}

void migration_runs_leave(const std::string& run_id, const MigrationCancel& flag) {
    MigrationRunTable& t = migration_run_table();
    std::lock_guard lock(t.mu);
    // Two runs started in one millisecond share an id: the first to end must not take away the
    // entry through which the other can still be cancelled.
    if (auto it = t.runs.find(run_id); it != t.runs.end() && it->second == flag) t.runs.erase(it);
}

std::string migration_run_id() { return fmt::format("mig-{}", now_ms()); }

asio::awaitable<Result<void>> migration_state_publish(std::string machine_id, std::string workspace, Json object) {
    auto conn = co_await migrate_conn_of(std::move(workspace));
    if (!conn) co_return fail(conn.error());
    std::string doc_id = "migration-" + machine_id;
    auto doc = co_await mesh::doc_connect(kMigrateDial, conn->ws_url, conn->workspace, std::move(doc_id), nullptr,
                                          conn->token);
    if (!doc) co_return fail(doc.error());
    // Left empty, so the patch is sent without naming a version that the document must have.
    const std::optional<uint64_t> any_version;
    auto patched = co_await mesh::doc_patch(*doc, any_version, std::move(object));
    // Closed before the patch result is looked at, so a patch that reports failure still gives its
    // connection back.
    co_await mesh::doc_close(*doc);
    if (!patched) co_return fail(patched.error());
    co_return Result<void>{};
}

Json migration_summary_json(const std::vector<SessionImportResult>& results) {
    uint64_t imported = 0, skipped = 0, refused = 0, inbox = 0;
    Json not_carried = Json::object();
    Json refusals = Json::array();
    for (const SessionImportResult& r : results) {
        if (r.status == "imported") {
            ++imported;
        } else if (r.status == "refused") {
            ++refused;
            Json one = Json::object();
            one["sid"] = r.sid;
            one["errors"] = r.errors;
            refusals.push_back(std::move(one));
        } else {
            // Every status other than "imported" and "refused" lands here, so the three counts add
            // up to the number of results.
            ++skipped;
        }
        inbox += r.inbox_total;
        // The set makes notCarried count sessions rather than fields: a session that dropped the
        // same key twice adds 1, and two sessions that dropped it give 2.
        std::set<std::string> keys;
        for (const NotCarriedField& f : r.dropped) keys.insert(f.key);
        for (const std::string& k : keys) not_carried[k] = json_u64(not_carried, k).value_or(0) + 1;
    }
    Json o = Json::object();
    o["imported"] = imported;
    o["skipped"] = skipped;
    o["refused"] = refused;
    o["inboxEvents"] = inbox;
    o["notCarried"] = std::move(not_carried);
    o["refusals"] = std::move(refusals);
    return o;
}

// Holds `in` by reference across many suspensions, so the caller must keep it alive until the run
// ends; migration_task does so by owning its copy. The returned failure is not published here,
// which is left to migration_task.
asio::awaitable<Result<void>> migration_run(const MigrationRunInputs& in) {
    MigrationStateWrite write = in.write;
    if (!write) {
        // Machine and workspace are captured by copy and passed on by value, so each publish owns
        // its strings. A writer given in the inputs replaces the network altogether.
        write = [machine = in.machine_id, workspace = in.workspace](Json object) {
            return migration_state_publish(machine, workspace, std::move(object));
        };
    }
    Json start = migrate_state({{"runId", in.run_id},
                                {"state", "scanning"},
                                {"startedAt", now_ms()},
                                {"workspace", in.workspace},
                                {"machineId", in.machine_id},
                                {"dryRun", in.dry_run},
                                {"error", nullptr},
                                {"finishedAt", nullptr}});
    // A run that cannot publish its start ends here, before any folder is looked at.
    if (auto w = co_await write(std::move(start)); !w) co_return w;

    const std::vector<std::string>& roots = in.roots;
    auto discover = [&roots] { return legacy_migration_queue(legacy_store_walk(roots)); };
    const MigrationQueue queue = co_await run_blocking(discover);
    const uint64_t total = queue.entries.size();
    // Answered before a connection is opened, so a run with nothing to migrate needs none for an
    // import.
    if (total == 0) {
        Json empty = migrate_state({{"state", "done"}, {"total", 0}, {"completed", 0}, {"finishedAt", now_ms()}});
        co_return co_await write(std::move(empty));
    }

    std::optional<ImportConnection> conn;
    // A dry run opens no import connection: `conn` stays empty and each session_import gets it
    // that way. The state writes still happen.
    if (!in.dry_run) {
        auto reached = co_await migrate_conn_of(in.workspace);
        if (!reached) co_return fail(reached.error());
        conn = std::move(*reached);
    }
    auto measure = [&queue] { return migrate_transcript_bytes(queue.entries); };
    const uint64_t bytes_total = co_await run_blocking(measure);
    uint64_t bytes_done = 0;
    // Set one interval back so that the first session publishes progress at once. After that, with
    // sessions of 100 ms each, the next write comes before the ninth, when 800 ms have passed.
    auto last_progress = std::chrono::steady_clock::now() - kMigrateProgressEvery;

    ImportOptions opts;
    opts.dry_run = in.dry_run;
    opts.yes = true;
    opts.foreign_source = false;  // this computer's own sessions
    std::vector<SessionImportResult> results;
    for (uint64_t completed = 0; completed < total; ++completed) {
        const MigrationEntry& entry = queue.entries[completed];
        // Checked between sessions, so one that has begun is finished first. Returning here skips
        // the summary and the marker step, so a cancelled run leaves the markers of its stores as
        // they were.
        if (in.cancel && in.cancel->load()) {
            Json cancelled = migrate_state(
                {{"state", "cancelled"}, {"completed", completed}, {"total", total}, {"finishedAt", now_ms()}});
            co_return co_await write(std::move(cancelled));
        }
        if (std::chrono::steady_clock::now() - last_progress >= kMigrateProgressEvery) {
            const std::string name = entry.folder.filename().string();
            // A folder name that is not UTF-8 is shown as null, since JSON text must be UTF-8 and
            // dumping such a string would throw.
            Json current = is_valid_utf8(name) ? Json(name) : Json(nullptr);
            Json progress = migrate_state({{"state", "running"},
                                           {"total", total},
                                           {"completed", completed},
                                           {"current", std::move(current)},
                                           {"bytesDone", bytes_done},
                                           {"bytesTotal", bytes_total}});
            (void)co_await write(std::move(progress));
            // Read again after the write, so the interval runs from the end of one write to the
            // start of the next and a slow connection is not written to without pause. A failed
            // progress write is ignored and does not stop the import.
            last_progress = std::chrono::steady_clock::now();
        }
        // Copies, because session_import takes its arguments by value and they are moved into it.
        // The queue must stay whole for migration_markers_write, and `conn` is needed again for
        // the next session.
        fs::path folder = entry.folder;
        std::string machine = in.machine_id;
        BundleExtras extras = entry.extras;
        std::optional<ImportConnection> session_conn = conn;
        SessionImportResult result = co_await session_import(std::move(folder), opts, std::move(machine),
                                                             std::move(extras), std::move(session_conn));
        bytes_done += result.bytes;
        results.push_back(std::move(result));
    }

    Json summary = migration_summary_json(results);
    // Markers come after all imports and only for a real run; a dry run copied nothing, and a
    // marker from it would list sessions as copied. A store that cannot be marked gives a warning,
    // and the run still ends as done.
    if (!in.dry_run) {
        auto mark = [&queue, &results, &in] {
            return migration_markers_write(queue.entries, results, in.workspace, in.machine_id);
        };
        const std::vector<std::string> warnings = co_await run_blocking(mark);
        for (const std::string& warning : warnings) plat::print_err(terminal_safe_note(warning));
    }
    Json done = migrate_state({{"state", "done"},
                               {"completed", total},
                               {"total", total},
                               {"current", nullptr},
                               {"finishedAt", now_ms()},
                               {"summary", std::move(summary)}});
    co_return co_await write(std::move(done));
}

asio::awaitable<void> migration_task(MigrationRunInputs in) {
    Result<void> ran;
    try {
        ran = co_await migration_run(in);
    } catch (const std::exception& e) {
        // Turned into an ordinary failure because co_await is not allowed inside a handler; the
        // error state is published below, once the handler has been left.
        ran = fail(e.what());
    }
    if (!ran) {
        Json error = migrate_state(
            {{"runId", in.run_id}, {"state", "error"}, {"error", ran.error().message}, {"finishedAt", now_ms()}});
        try {
            if (in.write) {
                (void)co_await in.write(std::move(error));
            } else {
                (void)co_await migration_state_publish(in.machine_id, in.workspace, std::move(error));
            }
        } catch (const std::exception&) {
            // The error state is a courtesy; the run is over either way.
        }
    }
    // Reached after success, failure and cancellation alike, and after the error state was tried,
    // so the run can be found in the table until its last write is over. Passing the flag removes
    // the entry only if it is still this run's own.
    migration_runs_leave(in.run_id, in.cancel);
}

}  // namespace tarn::skills
