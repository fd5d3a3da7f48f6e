/*
 * Works out which channel streams belong to a session, appends progress rows to them and copies
 * new rows into the mesh logs. The session registry gives the folders, the channel records in each
 * folder tell which ones bind the session, and the resulting folder and session pairs drive both
 * the copying and the progress rows. Copying compares each row's `seq` with a cursor kept on disk,
 * so a later run carries on from the files alone. File work inside the copying coroutines goes
 * through `run_blocking`, while the lookups and progress rows block their caller.
 */
#include "channel/calls/mirrors.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/store.hpp"
#include "channel/calls/thread.hpp"
#include "mesh/sockets/logwire.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kThreadSuffix = ".thread.jsonl";

// A missing or blank `session` comes back as an empty string, which callers take as a channel that
// pins nothing.
std::string pinned(const Json& r) { return std::string(trim(json_str(r, "session").value_or(""))); }

// The session's own directory when its row says it is a shared session.
std::optional<std::string> shared_directory(const session::LiveSessions& live, const std::string& sid) {
    auto row = session::session_registry_get(live, sid);
    if (!row || row->directory.empty() || !row->metadata.is_object()) return std::nullopt;
    const Json* origin = json_obj(row->metadata, "sharedOrigin");
    if (!origin) return std::nullopt;
    return row->directory;
}

// A missing, unreadable or malformed cursor file reads as an empty object. Each stream then starts
// again from 0 and its rows are sent once more under the same ids.
Json cursor_read(const fs::path& path) {
    auto text = plat::read_private_file(path);
    if (!text || !*text) return Json::object();
    auto parsed = json_parse(**text);
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

uint64_t cursor_of(const Json& cursors, const std::string& key) { return json_u64(cursors, key).value_or(0); }

// Appends the rows in order; the cursor moves after each row that reached the log, and the first
// row that does not reach it stops the stream. `open_failed` is the log line, less the error, for a
// log that cannot be opened.

asio::awaitable<void> mirror_rows(session::ManagerHandle m, std::string log, std::vector<Json> rows,
                                  fs::path cursor_path, std::string key, std::string open_failed,
                                  bool thread) {
    // The log is opened once for the whole batch. If that fails, no row is sent and the cursor
    // stays put, so the next run finds the same rows pending.
    auto conn = co_await session::log_conn(m->logs, log);
    if (!conn) {
        log_line(open_failed + conn.error().message);
        co_return;
    }
    for (const Json& row : rows) {
        const uint64_t seq = json_u64(row, "seq").value_or(0);
        // The id depends only on the log name and `seq`: row 7 of `thread-c1` is sent as
        // `thread-c1-7` on each attempt, which lets a repeat be recognised.
        auto appended = co_await mesh::log_append(*conn, fmt::format("{}-{}", log, seq), std::nullopt, std::nullopt,
                                                  json_compact(row));
        if (!appended) {
            if (thread)
                log_line(fmt::format("[tarnkit:agent] {} entry #{} did not reach the Log ({}) —{}stopping this "
                                     "thread's mirror here rather than leaving a hole in it",
                                     log, seq, appended.error().message, std::string(34, ' ')));
            else
                log_line(fmt::format("[tarnkit:agent] {} entry #{} did not reach the Log ({}) — stopping this "
                                     "stream's mirror here rather than leaving a hole in it",
                                     log, seq, appended.error().message));
            // Going on would move the cursor past the failed row. With rows 5, 6 and 7 pending and
            // 6 failing, the cursor rests at 5 and the next run begins at 6.
            co_return;
        }
        // Reads the file afresh for each row because it also holds the cursors of the folder's
        // other streams, and writing back an older copy would undo their progress. A cursor
        // already at or beyond `seq` is left alone, so it does not move backwards.
        auto advance = [&cursor_path, &key, seq]() -> bool {
            Json cursors = cursor_read(cursor_path);
            if (seq <= cursor_of(cursors, key)) return true;
            cursors[key] = seq;
            return bool(plat::write_private_file_atomic(cursor_path, json_compact(cursors)));
        };
        const bool advanced = co_await run_blocking(advance);
        // A cursor that could not be saved does not stop the copy, since the row is already in the
        // log. The next row's save covers this one too; if none succeeds, the next run sends the
        // rows again with the same ids.
        if (!advanced)
            log_line(thread ? fmt::format("[chanthread] could not record the thread mirror cursor at {}",
                                          cursor_path.string())
                            : fmt::format("[chanrelease] could not record the released-stream mirror cursor at {}",
                                          cursor_path.string()));
    }
}

}  // namespace

std::vector<std::string> live_session_directories(const session::LiveSessions& live) {
    std::vector<std::string> dirs = session::session_registry_directories(live);
    std::erase_if(dirs, [](const std::string& d) { return d.empty(); });
    std::sort(dirs.begin(), dirs.end());
    // `unique` drops only neighbouring duplicates, so the sort has to come first.
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
}

bool channel_binds_session(const Json& record, std::string_view session_id) {
    const std::string_view sid = trim(session_id);
    // Without this check a blank id would match a caller mapped to a blank value.
    if (sid.empty()) return false;
    const Json* sandbox = json_obj(record, "sandbox");
    const Json* sessions = sandbox ? json_obj(*sandbox, "sessions") : nullptr;
    if (!sessions) return false;
    for (const auto& [caller, value] : sessions->items())
        if (value.is_string() && trim(value.get_ref<const std::string&>()) == sid) return true;
    return false;
}

// Pairs are kept unique in the order found. Two channels in one folder pinned to the same session
// share one released stream, so they yield a single binding and the stream is handled once.
std::vector<ChannelBinding> session_channel_bindings(const session::LiveSessions& live, const std::string& sid) {
    std::vector<ChannelBinding> out;
    auto add = [&out](ChannelBinding b) {
        if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
    };
    if (!trim(sid).empty())
        for (const std::string& dir : live_session_directories(live))
            for (const ChannelRecord& r : chan_list_records(chan_store_at(dir).dir))
                if (channel_binds_session(r, sid))
                    if (std::string p = pinned(r); !p.empty()) add({dir, p});
    // A shared session is paired with its own id rather than a pinned one, because its released
    // stream carries that id.
    if (auto dir = shared_directory(live, sid)) add({*dir, sid});
    return out;
}

std::vector<fs::path> session_channel_folders(const session::LiveSessions& live, const std::string& sid) {
    std::vector<fs::path> out;
    auto add = [&out](fs::path p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    };
    for (const std::string& dir : live_session_directories(live))
        for (const ChannelRecord& r : chan_list_records(chan_store_at(dir).dir))
            // A channel that names no session still has its callers answered by the contained
            // sessions it lists, and those owe a turn's end its failure text just the same.
            if (channel_binds_session(r, sid)) {
                add(dir);
                // One binding channel is enough to name the folder, so the remaining records are
                // not looked at.
                break;
            }
    // Stricter than `shared_directory`: the `sharedOrigin` object must also carry an `embedId`
    // that is not blank.
    if (auto row = session::session_registry_get(live, sid); row && !row->directory.empty())
        if (const Json* origin = row->metadata.is_object() ? json_obj(row->metadata, "sharedOrigin") : nullptr)
            if (!trim(json_str(*origin, "embedId").value_or("")).empty()) add(row->directory);
    return out;
}

// Keyed by session id, while the thread cursor file is keyed by channel id. Separate files keep
// equal ids from sharing a cursor.
fs::path released_mirror_cursor_path(const fs::path& folder) {
    return chan_store_at(folder).dir / "_released.mirror.json";
}
fs::path thread_mirror_cursor_path(const fs::path& folder) { return chan_store_at(folder).dir / "_thread-mirror.json"; }

// Handles the released streams first, then the threads, one after another. A failure ends only the
// stream it happened in. The thread pass covers every thread file in a bound folder, not just
// those of channels that bind the session.
asio::awaitable<void> channel_mirrors_run(session::ManagerHandle m, std::vector<ChannelBinding> bindings) {
    for (const ChannelBinding& b : bindings) {
        const fs::path cursor_path = released_mirror_cursor_path(b.folder);
        // The lambda borrows from the coroutine's frame, which stays alive because the coroutine
        // waits for `run_blocking` to finish.
        auto pending = [&b, &cursor_path] {
            return released_rows_after(b.folder, b.session, cursor_of(cursor_read(cursor_path), b.session));
        };
        std::vector<Json> rows = co_await run_blocking(pending);
        if (rows.empty()) continue;
        const std::string log = "released-" + b.session;
        std::string open_failed =
            fmt::format("[tarnkit:agent] could not open {} to mirror {} released entr(ies) — the receiver watching "
                        "this session is not seeing them: ",
                        log, rows.size());
        co_await mirror_rows(m, log, std::move(rows), cursor_path, b.session, std::move(open_failed), false);
    }
    // Several bindings may name one folder with different sessions; the set makes each folder's
    // threads run once.
    std::set<fs::path> folders;
    for (const ChannelBinding& b : bindings) folders.insert(b.folder);
    for (const fs::path& folder : folders) {
        const fs::path cursor_path = thread_mirror_cursor_path(folder);
        auto list = [&folder] {
            std::vector<std::string> ids;
            std::error_code ec;
            // The `error_code` forms make a missing or unreadable directory end the loop instead
            // of throwing, leaving the ids gathered so far.
            for (fs::directory_iterator it(chan_store_at(folder).dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // `c1.thread.jsonl` gives the id `c1`. The size test skips a file named by the
                // suffix alone, which would give an empty id.
                if (name.size() > kThreadSuffix.size() && name.ends_with(kThreadSuffix))
                    ids.push_back(name.substr(0, name.size() - kThreadSuffix.size()));
            }
            std::sort(ids.begin(), ids.end());
            return ids;
        };
        for (const std::string& id : co_await run_blocking(list)) {
            auto pending = [&folder, &cursor_path, &id] {
                const uint64_t cursor = cursor_of(cursor_read(cursor_path), id);
                std::vector<Json> rows = chan_thread_read(folder, id);
                // Rows without a `seq` are dropped, as they have neither an id for the log nor a
                // place for the cursor. With the cursor at 4, rows from 5 on remain.
                std::erase_if(rows, [cursor](const Json& r) {
                    auto seq = json_u64(r, "seq");
                    return !seq || *seq <= cursor;
                });
                return rows;
            };
            std::vector<Json> rows = co_await run_blocking(pending);
            if (rows.empty()) continue;
            const std::string log = "thread-" + id;
            std::string open_failed = fmt::format(
                "[tarnkit:agent] could not open {} to mirror {} thread entr(ies) —{}the conversation on channel {} "
                "is not reaching its readers: ",
                log, rows.size(), std::string(30, ' '), id);
            co_await mirror_rows(m, log, std::move(rows), cursor_path, id, std::move(open_failed), true);
        }
    }
}

std::string_view tool_progress_text(std::string_view tool) {
    struct Row {
        std::string_view text;
        std::initializer_list<std::string_view> names;
    };
    static const Row rows[] = {
        {"Running a command…", {"Bash", "BashOutput", "KillShell", "KillBash"}},
        {"Reading a file…", {"Read", "NotebookRead"}},
        {"Writing a file…", {"Write", "Edit", "MultiEdit", "NotebookEdit"}},
        {"Searching the project…", {"Glob", "Grep", "LS"}},
        {"Looking something up on the web…", {"WebFetch", "WebSearch"}},
        {"Asking another agent…", {"Task", "Agent"}},
        {"Planning…", {"TodoWrite", "ExitPlanMode"}},
        {"Loading a skill…", {"Skill"}},
    };
    for (const Row& row : rows)
        if (std::find(row.names.begin(), row.names.end(), tool) != row.names.end()) return row.text;
    // Names are matched exactly, case included, so a tool missing from the table gets this general
    // text.
    return "Working…";
}

// Works in two passes: the released streams of the bindings, then the threads of the channels that
// bind the session. The second looks at the records itself because a channel that pins no session
// yields no binding, yet its thread still gets progress rows.
void channel_progress_rows(const session::LiveSessions& live, const std::string& sid,
                           const std::vector<std::string>& tools, uint64_t now_ms) {
    // Both the kind and the text must match, so an ordinary message with the same words does not
    // suppress a progress row.
    auto says = [](const Json& row, std::string_view text) {
        const Json* message = json_obj(row, "message");
        return json_str(row, "kind") == "progress" && message && json_str(*message, "text") == text;
    };
    const std::vector<ChannelBinding> bindings = session_channel_bindings(live, sid);
    for (const ChannelBinding& b : bindings) {
        if (trim(b.session).empty()) continue;
        for (const std::string& tool : tools) {
            const std::string_view text = tool_progress_text(tool);
            // Read again for each tool, since the previous one may just have added a row. `Read`
            // then `NotebookRead` leaves one row, while `Read`, `Bash`, `Read` leaves three,
            // because only the last row is compared.
            std::vector<Json> rows = released_rows_after(b.folder, b.session, 0);
            if (!rows.empty() && says(rows.back(), text)) continue;
            Json row = Json::object();
            row["message"] = Json::object({{"text", std::string(text)}});
            chanrelease_append_row(b.folder, b.session, "progress", row, now_ms);
        }
    }
    const std::vector<std::string> dirs = live_session_directories(live);
    for (const std::string& tool : tools) {
        const std::string_view text = tool_progress_text(tool);
        for (const std::string& dir : dirs)
            for (const ChannelRecord& r : chan_list_records(chan_store_at(dir).dir)) {
                auto id = json_str(r, "id");
                if (!id || !channel_binds_session(r, sid)) continue;
                // Only the newest row matters for the comparison, so a tail of one is enough, and
                // an empty thread gets its first row.
                std::vector<Json> tail = chan_thread_tail(dir, *id, 1);
                if (!tail.empty() && says(tail.back(), text)) continue;
                Json row = Json::object();
                row["message"] = Json::object({{"text", std::string(text)}});
                chanthread_append(dir, *id, "progress", "owner", row, now_ms);
            }
    }
}

}  // namespace tarn::channel
