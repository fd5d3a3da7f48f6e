#include "skills/bundles/bundleio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "mesh/federation/guardian.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "remote/sealedkey.hpp"
#include "session/life/links.hpp"

namespace tarn::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A manifest is small; anything larger than this was not written by a bundle writer.
constexpr size_t kManifestLimit = size_t(16) << 20;
constexpr size_t kWriteChunk = size_t(1) << 20;

// A temporary beside a final name. Only exporters holding the folder's lock write these, so one
// found under the lock was left by an export that died and may be overwritten.
fs::path temporary_of(const fs::path& final_path) {
    return final_path.parent_path() / fmt::format(".{}.tmp", final_path.filename().string());
}

Result<void> write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

Result<void> sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno().context(dir.string()));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(Error::from_errno(err).context(dir.string()));
    return {};
}

// A file written through `produce` (which hands its bytes to `emit`) to its temporary, flushed to
// disk before it is closed.
Result<void> write_temporary(const fs::path& tmp,
                             const std::function<Result<void>(const std::function<Result<void>(std::string_view)>&)>& produce) {
    auto fd = plat::create_private_file(tmp);
    if (!fd) return fail(fd.error().context(tmp.string()));
    std::string pending;
    auto flush = [&]() -> Result<void> {
        auto w = write_fd(*fd, pending);
        pending.clear();
        return w;
    };
    auto emit = [&](std::string_view bytes) -> Result<void> {
        pending += bytes;
        if (pending.size() >= kWriteChunk) return flush();
        return {};
    };
    Result<void> done = produce(emit);
    if (done) done = flush();
    if (done && ::fsync(*fd) != 0) done = fail(Error::from_errno());
    ::close(*fd);
    if (!done) return fail(done.error().context(tmp.string()));
    return {};
}

Result<void> rename_into(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno().context(to.string()));
    return {};
}

}  // namespace

BundleExtras bundle_manifest_read(const fs::path& bundle) {
    auto text = plat::read_untrusted_file(bundle / "bundle.json", kManifestLimit);
    if (!text || !*text) return {};
    auto value = json_parse(**text);
    if (!value) return {};
    return bundle_extras_of(*value);
}

std::string log_sealing_context(std::string_view workspace, std::string_view log_id) {
    return fmt::format("{}/{}", workspace, log_id);
}

Result<SealedValue> log_payload_seal(const LogKey& key, std::string_view context, const Json& value) {
    return log_value_seal(key, context, value);
}

std::expected<Json, LogOpenError> log_entry_open(const mesh::LogEntry& entry, const LogKey& key,
                                                 std::string_view context, std::string_view log_id) {
    auto value = open_log_row(key, context, entry);
    if (!value && value.error().kind == LogOpenErrorKind::NoKey) {
        LogOpenError named = value.error();
        named.alias = std::string(log_id);
        return std::unexpected(named);
    }
    return value;
}

asio::awaitable<Result<void>> log_pages(mesh::LogHandle conn, LogPageVisit visit) {
    uint64_t after = 0;
    for (;;) {
        Json filter = Json::object();
        filter["afterSeq"] = after;
        auto page = co_await mesh::log_read_page(conn, std::move(filter), kLogPage);
        if (!page) co_return fail(page.error());
        if (page->entries.empty()) co_return Result<void>{};
        if (auto seen = visit(page->entries); !seen) co_return fail(seen.error());
        after = page->entries.back().seq;
        if (!page->has_more) co_return Result<void>{};
    }
}

asio::awaitable<Result<std::set<std::string>>> log_ids_present(mesh::LogHandle conn, LogKey key, std::string context,
                                                               std::string log_id) {
    std::set<std::string> ids;
    auto read = co_await log_pages(conn, [&](const std::vector<mesh::LogEntry>& page) -> Result<void> {
        for (const mesh::LogEntry& entry : page) {
            auto value = log_entry_open(entry, key, context, log_id);
            if (!value) {
                if (value.error().kind == LogOpenErrorKind::MalformedPlaintext) continue;
                return fail(value.error().error());
            }
            if (auto id = json_str(*value, "id")) ids.insert(std::move(*id));
        }
        return {};
    });
    if (!read) co_return fail(read.error());
    co_return ids;
}

std::optional<TranscriptMessage> chat_entry_message(const Json& value, uint64_t fallback_created_at) {
    auto id = json_str(value, "id");
    if (!id || is_migration_report_id(*id)) return std::nullopt;
    TranscriptMessage m;
    m.id = std::move(*id);
    auto local = value.find("localId");
    m.local_id = local == value.end() ? Json(nullptr) : *local;
    m.created_at = json_u64(value, "createdAt").value_or(fallback_created_at);
    auto content = value.find("content");
    m.content = content == value.end() ? Json(nullptr) : *content;
    return m;
}

asio::awaitable<Result<std::pair<uint64_t, std::string>>> chat_transcript_digest(WorkspaceConn conn,
                                                                               std::string session_id, bool strict) {
    const std::string log_id = "chat-" + session_id;
    auto log = co_await mesh::log_connect(std::chrono::seconds(30), conn.ws_url, conn.workspace, log_id, nullptr,
                                          conn.token);
    if (!log) co_return fail(log.error());
    auto key = co_await remote::session_sealed_key(conn.server, conn.ws_url, conn.token, conn.workspace, session_id,
                                                   strict);
    if (!key) {
        co_await mesh::log_close(*log);
        co_return fail(key.error());
    }
    const std::string context = log_sealing_context(conn.workspace, log_id);
    TranscriptDigest digest;
    auto read = co_await log_pages(*log, [&](const std::vector<mesh::LogEntry>& page) -> Result<void> {
        for (const mesh::LogEntry& entry : page) {
            auto value = log_entry_open(entry, *key, context, log_id);
            if (!value) {
                if (value.error().kind == LogOpenErrorKind::MalformedPlaintext) continue;
                return failf("cannot read session {}: {}", session_id, value.error().message());
            }
            if (auto m = chat_entry_message(*value, 0)) digest.add(m->id, m->created_at, m->content);
        }
        return {};
    });
    co_await mesh::log_close(*log);
    if (!read) co_return fail(read.error());
    const uint64_t count = digest.count();
    co_return std::pair{count, digest.finish()};
}

Json bundle_session_record(std::string_view session_id, std::optional<uint64_t> created_at, const Json& state) {
    Json o = Json::object();
    o["sessionId"] = session_id;
    o["createdAt"] = json_or_null(created_at);
    o["directory"] = json_str(state, "path").value_or("");
    o["machineId"] = json_str(state, "machineId").value_or("");
    o["claudeResumeId"] = json_or_null(json_str(state, "claudeResumeId"));
    o["lastActivityAt"] = json_or_null(json_u64(state, "lastActivityAt"));
    o["metadata"] = state;
    return o;
}

Result<BundleManifestEntry> bundle_export_write(const fs::path& out, const std::string& session_id,
                                                const std::vector<TranscriptMessage>& messages, const Json& record,
                                                uint64_t created_at) {
    // The id names a folder inside the bundle, and nothing else: never a path that leaves it.
    if (session_id.empty() || session_id == "." || session_id == ".." ||
        session_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return failf("session id \"{}\" cannot name a folder of a bundle", session_id);
    const fs::path dir = out / "sessions" / session_id;
    if (auto made = plat::create_missing_dirs(dir); !made) return fail(made.error());
    const fs::path manifest = out / "bundle.json";
    auto lock = plat::shared_file_lock(manifest);
    if (!lock) return fail(lock.error());

    const fs::path transcript = dir / "messages.jsonl", session = dir / "session.json";
    const fs::path transcript_tmp = temporary_of(transcript), session_tmp = temporary_of(session),
                   manifest_tmp = temporary_of(manifest);
    auto discard = [&] {
        for (const fs::path* p : {&transcript_tmp, &session_tmp, &manifest_tmp}) ::unlink(p->c_str());
    };

    BundleManifestEntry entry{.sid = session_id};
    TranscriptDigest digest;
    auto wrote = write_temporary(transcript_tmp, [&](const auto& emit) -> Result<void> {
        std::string line;
        for (const TranscriptMessage& m : messages) {
            line = json_compact(log_message_value(m));
            line += '\n';
            entry.bytes += line.size();
            digest.add(m.id, m.created_at, m.content);
            if (auto w = emit(line); !w) return w;
        }
        return {};
    });
    entry.messages = digest.count();
    entry.sha256 = digest.finish();
    auto whole = [](std::string text) {
        return [text = std::move(text)](const auto& emit) { return emit(text); };
    };
    if (wrote) wrote = write_temporary(session_tmp, whole(json_pretty(record) + "\n"));
    if (wrote) wrote = write_temporary(manifest_tmp, whole(json_pretty(bundle_manifest_json(created_at, {entry})) + "\n"));
    if (!wrote) {
        discard();
        return fail(wrote.error());
    }
    // The old manifest goes first: from here until the new one is in place a reader finds none,
    // rather than an old digest beside a new transcript.
    if (::unlink(manifest.c_str()) != 0 && errno != ENOENT) {
        Error e = Error::from_errno().context(manifest.string());
        discard();
        return fail(e);
    }
    Result<void> placed = sync_dir(out);
    if (placed) placed = rename_into(transcript_tmp, transcript);
    if (placed) placed = rename_into(session_tmp, session);
    if (placed) placed = sync_dir(dir);
    if (placed) placed = rename_into(manifest_tmp, manifest);
    if (placed) placed = sync_dir(out);
    if (!placed) {
        discard();
        return fail(placed.error());
    }
    return entry;
}

}  // namespace tarn::skills

// ---- Importing sessions into the workspace ----------------------------------------------------

namespace tarn::skills {

namespace {

constexpr auto kImportDial = std::chrono::seconds(30);
constexpr std::string_view kImportRegistryDoc = "tarnkit-sessions";
// Messages prepared on the blocking pool per hand-over: enough to keep the log busy, small enough
// that no runtime thread waits long and memory stays flat however long the transcript.
constexpr size_t kImportBatch = 256;

constexpr std::string_view kImportUnknownReason = "not a field Tarnkit reads; it would be dropped on load anyway";
constexpr std::string_view kImportSecurityReason =
    "not enforced anywhere in this codebase; carrying it would imply a restriction that is not applied";
constexpr std::string_view kImportAccessReason =
    "access settings from another workspace are not carried; pass --keep-security-context to keep them";

struct ImportDroppedKey {
    std::string_view key;
    std::string_view reason;
};
constexpr ImportDroppedKey kImportDroppedKeys[] = {
    {"isOrphaned", "client-derived view flag; persisting it is the #0133 stuck-disconnected defect"},
    {"securityContext", kImportSecurityReason},
    {"securityContextConfig", kImportSecurityReason},
    {"unread", "read-state from the source product, not conversation content; a migrated session is history, not new "
               "activity"},
};

constexpr std::string_view kImportCarriedKeys[] = {
    "accountId", "archived", "channelsServiceId", "channelsTarget", "claudeChrome", "claudeSessionId",
    "contextWindow", "currentModelCode", "currentOperatingModeCode", "currentThoughtLevelCode", "customTitle",
    "dangerouslySkipPermissions", "e2eKeys", "encryptionError", "flavor", "hibernated", "homeDir", "host", "hostPid",
    "inbox", "injectPlatformGuidance", "isolationMethod", "isolation", "isolationAttested", "lifecycleState",
    "machineId", "messageQueue", "models", "name", "operatingModes", "os", "ownerWorkspace", "parentSessionId", "path",
    "projectDescription", "projectName", "projectRoot", "sandbox", "securityContext", "llmRoute", "servedModels",
    "sessionLink", "sessionLinkCount", "sessionLinks", "sharing", "slashCommands", "summary", "quarnHomeDir", "tags",
    "thoughtLevels", "tools", "unread", "version", "qiroSummary", "worktreeName", "claudeResumeId", "codexThreadId",
    "friendlyName", "lastActivityAt", "sharedOrigin", "startedBy", "stopped",
};
static_assert(std::size(kImportCarriedKeys) == 62);

// Who may reach a session and whether it skips permission prompts: settings of the workspace the
// bundle came from, which an importer must choose to take over.
constexpr std::string_view kImportAccessKeys[] = {"dangerouslySkipPermissions", "sharing"};

constexpr std::string_view kImportRegistryKeys[] = {
    "archived", "createdAt", "customTitle", "displayName", "embedId", "flavor", "isolationAttested",
    "isolationMethod", "hibernated", "homeDir", "host", "isShared", "isSharedMachine", "lastActivityAt",
    "lifecycleState", "machineId", "parentSessionId", "path", "projectName", "projectRoot", "worktreeName",
    "sharedReaped", "summary", "tags", "unread",
};

bool import_listed(std::span<const std::string_view> list, std::string_view key) {
    return std::ranges::find(list, key) != list.end();
}

// "[import] …" lines: what a session id or error from a bundle says reaches the terminal escaped.
void import_note(std::string_view text) { plat::print_err(terminal_safe(text)); }

// The text between "://" and the first "/", "?" or "#"; none without "://".
std::optional<std::string_view> import_url_authority(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// The legacy single share link joined to the config's list, unless the list already has its URL.
Json import_config_links(const Json& config) {
    Json links = Json::array();
    if (auto it = config.find("session_links"); it != config.end() && it->is_array()) links = *it;
    const Json* link = json_obj(config, "session_link");
    if (!link) return links;
    const std::string url(trim(json_str(*link, "url").value_or("")));
    if (url.empty()) return links;
    for (const Json& existing : links)
        if (existing.is_object() && trim(json_str(existing, "url").value_or("")) == url) return links;
    std::string label(trim(json_str(*link, "label").value_or("")));
    Json added = Json::object();
    added["id"] = "link-" + sha256_lower_hex(url).substr(0, 8);
    added["label"] = label.empty() ? std::string("View") : label;
    added["url"] = url;
    if (auto icon = json_str(*link, "icon"); icon && !icon->empty()) added["icon"] = *icon;
    links.push_back(std::move(added));
    return links;
}

}  // namespace

std::pair<Json, std::vector<NotCarriedField>> metadata_partition(const Json& metadata, bool keep_security_context,
                                                                 bool foreign_source) {
    Json carried = Json::object();
    std::vector<NotCarriedField> dropped;
    if (!metadata.is_object()) return {carried, dropped};
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        const std::string& key = it.key();
        auto reasoned = std::ranges::find(kImportDroppedKeys, std::string_view(key), &ImportDroppedKey::key);
        const bool security = key == "securityContext" || key == "securityContextConfig";
        if (reasoned != std::end(kImportDroppedKeys) && !(security && keep_security_context)) {
            dropped.push_back({key, std::string(reasoned->reason)});
        } else if (foreign_source && !keep_security_context && import_listed(kImportAccessKeys, key)) {
            dropped.push_back({key, std::string(kImportAccessReason)});
        } else if (security || import_listed(kImportCarriedKeys, key)) {
            carried[key] = it.value();
        } else {
            dropped.push_back({key, std::string(kImportUnknownReason)});
        }
    }
    std::ranges::stable_sort(dropped, {}, &NotCarriedField::key);
    return {carried, dropped};
}

std::string machine_id_target(std::string_view old_id, const ImportOptions& opts, std::string_view fallback) {
    for (const auto& [from, to] : opts.machine_map)
        if (from == old_id) return to;
    if (opts.machine) return *opts.machine;
    return std::string(fallback);
}

void session_set_machine_id(SessionRecord& session, const std::string& id) {
    session.machine_id = id;
    if (session.metadata.is_object()) session.metadata["machineId"] = id;
}

void session_map_path(SessionRecord& session, const std::vector<std::pair<std::string, std::string>>& path_map) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& pair : path_map)
        if (session.directory.starts_with(pair.first) && (!best || pair.first.size() >= best->first.size()))
            best = &pair;
    if (!best) return;
    session.directory = best->second + session.directory.substr(best->first.size());
    if (session.metadata.is_object()) session.metadata["path"] = session.directory;
}

std::vector<std::string> import_validate(const SessionRecord& session, const TranscriptScan& scan,
                                         bool allow_incomplete) {
    std::vector<std::string> refusals;
    if (session.session_id.empty()) {
        refusals.emplace_back("session id is empty");
    } else if (!session::session_config_id_ok(session.session_id)) {
        // The id names the session's documents and logs in URLs and its folder on disk: it must
        // not be able to change what those name.
        refusals.push_back(fmt::format("session id `{}` cannot name a workspace session — only letters, digits, "
                                       "'.', '_' and '-' are accepted",
                                       session.session_id));
    }
    if (session.omitted && !allow_incomplete) {
        bool on_purpose = false;
        if (session.omitted->is_object())
            if (auto d = session.omitted->find("deliberate"); d != session.omitted->end() && d->is_boolean())
                on_purpose = d->get<bool>();
        if (!on_purpose) {
            std::string amount;
            if (session.omitted->is_object())
                if (auto bytes = json_u64(*session.omitted, "bytes")) amount = fmt::format(" ({} byte(s) omitted)", *bytes);
            refusals.push_back(fmt::format(
                "the producer declares this transcript INCOMPLETE{} — refusing, because an incomplete import verifies "
                "green: the digest, the message count and the manifest would all agree with each other while the "
                "history is missing. Import from a complete copy of this session if one exists, or pass "
                "--allow-incomplete to accept a knowingly partial history.",
                amount));
        }
    }
    for (std::string_view key : {"path", "host"}) {
        auto value = json_str(session.metadata, key);
        if (!value || trim(*value).empty())
            refusals.push_back(fmt::format("metadata.{} is missing or empty — it is required, and a schema miss drops "
                                           "ALL metadata rather than just this field",
                                           key));
    }
    if (scan.duplicates > 0)
        refusals.push_back(fmt::format("{} duplicate message id(s) — ids are the append idempotency key, so duplicates "
                                       "would silently collapse into one message",
                                       scan.duplicates));
    return refusals;
}

std::string size_human(uint64_t bytes) {
    static constexpr std::string_view units[] = {"KB", "MB", "GB"};
    double value = double(bytes);
    int divisions = 0;
    while (value >= 1024 && divisions < 3) {
        value /= 1024;
        ++divisions;
    }
    if (divisions == 0) return fmt::format("{} B", bytes);
    return fmt::format("{:.1f} {}", value, units[divisions - 1]);
}

Json session_state_doc_build(const SessionRecord& session, const TranscriptScan& scan) {
    Json value = session.metadata.is_object() ? session.metadata : Json::object();
    if (session.claude_resume_id) value["claudeResumeId"] = *session.claude_resume_id;
    uint64_t last = session.created_at;
    if (session.last_activity_at) last = *session.last_activity_at;
    else if (scan.has_messages) last = scan.last_created_at;
    value["lastActivityAt"] = last;
    value["lifecycleState"] = "idle";
    value["hibernated"] = true;
    if (session.config && session.config->is_object()) {
        Json config = *session.config;
        config["session_links"] = import_config_links(config);
        if (auto title = json_str(config, "title")) config["title"] = std::string(trim(*title));
        const Json patch = session::session_self_config_patch(config, Json::object(), value, last);
        for (auto it = patch.begin(); it != patch.end(); ++it) value[it.key()] = it.value();
    }
    return value;
}

Json registry_summary_row(const Json& value, uint64_t version) {
    Json row = Json::object();
    row["v"] = version;
    for (std::string_view key : kImportRegistryKeys) {
        auto it = value.is_object() ? value.find(key) : value.end();
        row[std::string(key)] = value.is_object() && it != value.end() ? *it : Json(nullptr);
    }
    const Json* links = nullptr;
    if (value.is_object())
        if (auto it = value.find("sessionLinks"); it != value.end() && it->is_array()) links = &*it;
    row["sessionLinkCount"] = links ? links->size() : 0;
    return row;
}

Json registry_entry_build(std::string_view session_id, uint64_t created_at, const Json& row) {
    Json entry = Json::object();
    entry["id"] = session_id;
    entry["s"] = row;
    if (created_at != 0) entry["createdAt"] = created_at;
    return entry;
}

void url_moves_observe(const std::vector<UrlMove>& moves, std::string_view text, std::set<std::string>& observed) {
    for (const UrlMove& move : moves) {
        auto authority = import_url_authority(move.old);
        if (authority && text.find(*authority) != std::string_view::npos) observed.insert(move.old);
    }
}

std::optional<std::string> migration_preface(std::string_view session_id, const std::vector<NotCarriedField>& dropped,
                                             const std::vector<const UrlMove*>& moves,
                                             const std::vector<std::string>& notes) {
    if (dropped.empty() && moves.empty() && notes.empty()) return std::nullopt;
    auto gone = [](const UrlMove* m) { return !m->replacement && m->source == "observed"; };
    std::string text =
        "# This session was migrated to Tarnkit\n\n"
        "Its history is unchanged — nothing above this point was edited. What follows is what\n"
        "changed *around* it, so you are not working from stale facts.\n";
    if (std::ranges::any_of(moves, [&](const UrlMove* m) { return !gone(m); })) {
        text += "\n## URLs that moved\n\n";
        for (const UrlMove* m : moves) {
            if (gone(m)) continue;
            if (!m->replacement)
                text += fmt::format("- `{}` → replacement not yet assigned (it is recreatable; re-check after the "
                                    "tunnels are rebuilt)\n",
                                    m->old);
            else
                text += fmt::format("- `{}` → `{}`\n", m->old, *m->replacement);
        }
    }
    if (std::ranges::any_of(moves, gone)) {
        text += "\n## URLs that are gone\n\n"
                "No configuration for these survives, so they cannot be recreated and have no\n"
                "replacement. Referencing them again will not work.\n\n";
        for (const UrlMove* m : moves) {
            if (!gone(m)) continue;
            if (m->name) text += fmt::format("- `{}` (was `{}`)\n", m->old, *m->name);
            else text += fmt::format("- `{}`\n", m->old);
        }
    }
    if (!dropped.empty()) {
        text += "\n## Session fields not carried over\n\n";
        for (const NotCarriedField& f : dropped) text += fmt::format("- `{}` — {}\n", f.key, f.reason);
    }
    if (!notes.empty()) {
        text += "\n## Notes from the migration\n\n";
        for (const std::string& note : notes) text += fmt::format("- {}\n", note);
    }
    text += fmt::format(
        "\n_Session `{}`. This note was added by the import; it is not part of the original conversation._\n",
        session_id);
    return text;
}

Json migration_report_line(std::string_view session_id, const std::string& preface, uint64_t now) {
    const std::string id = fmt::format("{}{}", kMigrationReportPrefix, session_id);
    Json data = Json::object();
    data["id"] = id;
    data["time"] = now;
    data["ev"] = "migration-report";
    data["text"] = preface;
    Json inner = Json::object();
    inner["type"] = "session";
    inner["data"] = std::move(data);
    Json content = Json::object();
    content["role"] = "session";
    content["content"] = std::move(inner);
    Json line = Json::object();
    line["id"] = id;
    line["localId"] = nullptr;
    line["createdAt"] = now;
    line["content"] = std::move(content);
    return line;
}

}  // namespace tarn::skills

namespace tarn::skills {

namespace {

// A transcript message made ready for the log on the blocking pool.
struct ImportPending {
    std::string id;
    SealedValue payload;
};

// What the blocking reader of one run holds between hand-overs.
struct ImportReadState {
    JsonlReader reader;
    std::string file;
    std::string session_id;
    std::vector<UrlMove> moves;
    std::set<std::string> present;
    LogKey key;
    std::string context;
    std::set<std::string> observed;
};

struct ImportBatch {
    std::vector<ImportPending> items;
    uint64_t present = 0;  // messages skipped because the log already holds their id
    bool end = false;
};

// The next batch: every counted line is searched for moved URLs; lines whose id the log holds are
// only counted; the others are written as their log value and sealed when the session is.
Result<ImportBatch> import_batch_read(ImportReadState& st) {
    ImportBatch batch;
    while (batch.items.size() < kImportBatch) {
        auto line = st.reader.next();
        if (!line) return failf("{}:{}: {}", st.file, st.reader.lines_read() + 1, line.error().message);
        if (!*line) {
            batch.end = true;
            break;
        }
        auto parsed = transcript_line_parse((*line)->text, st.file, (*line)->number + 1);
        if (!parsed) return fail(parsed.error());
        if (!*parsed) continue;
        auto message = chat_entry_message(**parsed, 0);
        if (!message) continue;
        if (!st.moves.empty()) {
            auto text = json_compact_strict(message->content);
            if (text) url_moves_observe(st.moves, *text, st.observed);
        }
        if (st.present.contains(message->id)) {
            ++batch.present;
            continue;
        }
        auto sealed = log_payload_seal(st.key, st.context, log_message_value(*message));
        if (!sealed)
            return failf("{}: refusing to import {} in the clear into an encrypted session: {}", st.session_id,
                         message->id, sealed.error().message);
        batch.items.push_back({std::move(message->id), std::move(*sealed)});
    }
    return batch;
}

// The ids of the transcript that the log already holds, counted once each.
Result<uint64_t> import_present_count(const fs::path& transcript, const std::set<std::string>& present) {
    JsonlReader reader;
    auto opened = reader.open(transcript);
    if (!opened) return fail(opened.error());
    uint64_t found = 0;
    if (!*opened || present.empty()) return found;
    const std::string file = transcript.string();
    std::set<std::string> counted;
    for (;;) {
        auto line = reader.next();
        if (!line) return failf("{}:{}: {}", file, reader.lines_read() + 1, line.error().message);
        if (!*line) return found;
        auto parsed = transcript_line_parse((*line)->text, file, (*line)->number + 1);
        if (!parsed) return fail(parsed.error());
        if (!*parsed) continue;
        const std::string& id = (*parsed)->find("id")->get_ref<const std::string&>();
        if (present.contains(id) && counted.insert(id).second) ++found;
    }
}

struct ImportRunCounters {
    uint64_t appended = 0;
    uint64_t deduped = 0;
    uint64_t drops = 0;
    std::set<std::string> observed;
};

// One message to the chat log, its id the idempotency key; a lost connection is reopened once and
// the append tried again.
asio::awaitable<Result<void>> import_append(const ImportConnection& conn, const std::string& log_id,
                                            const std::string& session_id, mesh::LogHandle& log, ImportPending item,
                                            ImportRunCounters& counters, uint64_t total) {
    std::optional<std::string> idem = item.id;
    std::optional<std::string> no_subject;
    auto reply = co_await mesh::log_append(log, idem, no_subject, item.payload.enc, item.payload.bytes);
    if (!reply) {
        auto reopened = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr,
                                                   conn.token);
        if (!reopened)
            co_return failf("{}; reopen failed: {}", reply.error().message, reopened.error().message);
        co_await mesh::log_close(log);
        log = std::move(*reopened);
        ++counters.drops;
        import_note(fmt::format("[import] {}: log connection dropped after {} append(s) — reopened and retrying\n",
                                session_id, counters.appended));
        reply = co_await mesh::log_append(log, idem, no_subject, item.payload.enc, item.payload.bytes);
        if (!reply) co_return fail(reply.error());
    }
    if (reply->deduped) ++counters.deduped;
    else ++counters.appended;
    if (counters.appended % 500 == 0)
        import_note(fmt::format("[import] {}: {} appended / {} total\n", session_id, counters.appended, total));
    co_return Result<void>{};
}

// The transcript read again and appended in file order. Lines are read and prepared on the
// blocking pool a batch at a time; each append is awaited before the next, so the log receives
// the transcript's order and no runtime thread waits on the disk.
asio::awaitable<Result<void>> import_run(fs::path transcript, std::vector<UrlMove> moves, std::set<std::string> present,
                                         LogKey key, std::string context, std::string session_id, uint64_t total,
                                         const ImportConnection& conn, const std::string& log_id, mesh::LogHandle& log,
                                         ImportRunCounters& counters) {
    auto st = std::make_shared<ImportReadState>();
    st->file = transcript.string();
    st->session_id = session_id;
    st->moves = std::move(moves);
    st->present = std::move(present);
    st->key = key;
    st->context = std::move(context);
    auto open = [st, transcript]() { return st->reader.open(transcript); };
    auto opened = co_await run_blocking(open);
    if (!opened) co_return fail(opened.error());
    if (!*opened) co_return Result<void>{};
    auto next = [st]() { return import_batch_read(*st); };
    for (;;) {
        auto batch = co_await run_blocking(next);
        if (!batch) co_return fail(batch.error());
        counters.deduped += batch->present;
        for (ImportPending& item : batch->items) {
            auto sent = co_await import_append(conn, log_id, session_id, log, std::move(item), counters, total);
            if (!sent) co_return sent;
        }
        if (batch->end) break;
    }
    counters.observed = std::move(st->observed);
    co_return Result<void>{};
}

// The inbox log's letters: their `messageId`s, and how many entries are not a migration note.
struct InboxHeld {
    std::set<std::string> ids;
    uint64_t others = 0;
};

// A log that cannot be read counts as holding nothing.
asio::awaitable<InboxHeld> import_inbox_ids(mesh::LogHandle log, std::string log_id) {
    InboxHeld held;
    const std::string none;
    const LogKey no_key;
    auto read = co_await log_pages(log, [&](const std::vector<mesh::LogEntry>& page) -> Result<void> {
        for (const mesh::LogEntry& entry : page) {
            auto value = log_entry_open(entry, no_key, none, log_id);
            if (!value) {
                if (value.error().kind == LogOpenErrorKind::MalformedPlaintext) continue;
                return fail(value.error().error());
            }
            std::optional<std::string> id;
            if (const Json* message = json_obj(*value, "message")) id = json_str(*message, "messageId");
            if (!id || !is_migration_report_id(*id)) ++held.others;
            if (id) held.ids.insert(std::move(*id));
        }
        return {};
    });
    if (!read) held = {};
    co_return held;
}

// Whether the inbox log holds every event of the session: each one with a `messageId` by that
// id, the others by count.
bool inbox_holds_all(const InboxHeld& held, const std::vector<Json>& events) {
    if (held.others < events.size()) return false;
    for (const Json& event : events) {
        const Json* message = json_obj(event, "message");
        auto id = message ? json_str(*message, "messageId") : std::nullopt;
        if (id && !held.ids.contains(*id)) return false;
    }
    return true;
}

asio::awaitable<Result<void>> import_inbox(const ImportConnection& conn, const SessionRecord& session) {
    const std::string log_id = "inbox-" + session.session_id;
    auto log = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr, conn.token);
    if (!log) co_return fail(log.error());
    const std::set<std::string> present = (co_await import_inbox_ids(*log, log_id)).ids;
    Result<void> done;
    for (const Json& event : session.inbox_events) {
        std::optional<std::string> idem;
        if (const Json* message = json_obj(event, "message")) idem = json_str(*message, "messageId");
        if (idem && present.contains(*idem)) continue;
        auto text = json_compact_strict(event);
        if (!text) {
            done = fail(text.error());
            break;
        }
        std::optional<std::string> none;
        auto sent = co_await mesh::log_append(*log, idem, none, none, std::move(*text));
        if (!sent) {
            done = fail(sent.error());
            break;
        }
    }
    co_await mesh::log_close(*log);
    co_return done;
}

// One document's value, read over a connection of its own.
asio::awaitable<Result<Json>> import_doc_read(const WorkspaceConn& conn, std::string doc_id) {
    auto doc = co_await mesh::doc_connect(kImportDial, conn.ws_url, conn.workspace, std::move(doc_id), nullptr,
                                          conn.token);
    if (!doc) co_return fail(doc.error());
    auto value = co_await mesh::doc_get(*doc);
    co_await mesh::doc_close(*doc);
    if (!value) co_return fail(value.error());
    co_return std::move(value->first);
}

// What the workspace holds of a session's parts written after its transcript: whether its inbox
// log has every event, and its entry in the session registry (written last), null when absent.
// Only reads: a finished session is told from an interrupted one without a write.
struct ImportRest {
    bool inbox_whole = false;
    Json entry;
};

asio::awaitable<Result<ImportRest>> import_rest_read(const WorkspaceConn& conn, const std::string& sid,
                                                     const std::vector<Json>& events) {
    ImportRest rest;
    rest.inbox_whole = events.empty();
    if (!events.empty()) {
        const std::string log_id = "inbox-" + sid;
        auto log = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr, conn.token);
        if (log) {
            const InboxHeld held = co_await import_inbox_ids(*log, log_id);
            rest.inbox_whole = inbox_holds_all(held, events);
            co_await mesh::log_close(*log);
        }
    }
    auto registry = co_await import_doc_read(conn, std::string(kImportRegistryDoc));
    if (!registry) co_return fail(registry.error());
    if (const Json* entry = json_obj(*registry, sid)) rest.entry = *entry;
    co_return rest;
}

// What proves a session of the workspace came from this bundle: the mark an import leaves in the
// state document with its first write. A creation time, a message id or a copied row are public
// to every reader of the workspace; the mark's digests are of what only the bundle holds.
constexpr std::string_view kImportMark = "importedFrom";
// Ids tried for a bundle whose session id is another session's, before giving up.
constexpr int kImportIdTries = 4;

struct ImportProof {
    uint64_t messages = 0;  // counted messages of the bundle's transcript
    std::string digest;     // their transcript digest
    std::string record;     // digest of the session record as the bundle holds it
    std::string anchor;     // digest of its first message (else the record): names the ids tried
};

Json import_mark_value(const ImportProof& proof) {
    Json mark = Json::object();
    mark["messages"] = proof.messages;
    mark["sha256"] = proof.digest;
    mark["record"] = proof.record;
    return mark;
}

// The record as the bundle holds it, before options rewrite it: a re-run with other options is
// still the same bundle.
std::string import_record_digest(const SessionRecord& session) {
    Json record = Json::object();
    record["sessionId"] = session.session_id;
    record["createdAt"] = session.created_at;
    record["directory"] = session.directory;
    record["machineId"] = session.machine_id;
    record["claudeResumeId"] = session.claude_resume_id ? Json(*session.claude_resume_id) : Json(nullptr);
    record["lastActivityAt"] = session.last_activity_at ? Json(*session.last_activity_at) : Json(nullptr);
    record["metadata"] = session.metadata;
    record["omitted"] = session.omitted.value_or(Json(nullptr));
    record["config"] = session.config.value_or(Json(nullptr));
    record["inbox"] = session.inbox_events;
    return sha256_lower_hex(mesh::canonical_json(record));
}

Result<ImportProof> import_proof_of(const SessionRecord& session, const TranscriptScan& scan) {
    ImportProof proof{scan.count, scan.digest, import_record_digest(session), {}};
    auto first = transcript_prefix_digest(session.messages_path, 1);
    if (!first) return fail(first.error());
    proof.anchor = first->value_or(proof.record);
    return proof;
}

// Whether a mark proves the session is this bundle's: a transcript that begins with every message
// the marked import wrote (the same bundle, or a later export of that session). An empty one proves
// nothing that way, since every transcript begins with none: it takes the same record as well.
Result<bool> import_mark_proves(const Json& mark, const ImportProof& proof, const fs::path& transcript) {
    const auto messages = json_u64(mark, "messages");
    const auto digest = json_str(mark, "sha256");
    if (!messages || !digest || *messages > proof.messages) return false;
    if (*messages == 0) return proof.messages == 0 && json_str(mark, "record") == proof.record;
    if (*messages == proof.messages) return *digest == proof.digest;
    auto prefix = transcript_prefix_digest(transcript, *messages);
    if (!prefix) return fail(prefix.error());
    return *prefix == *digest;
}

// The ids a bundle's session is imported under, in order: its own, then ones made from it and its
// first message, so a re-run of a cut import (or a later export of the session) finds the same.
std::string import_id_candidate(const std::string& sid, const ImportProof& proof, int attempt) {
    if (attempt == 0) return sid;
    const std::string hash = sha256_lower_hex(fmt::format("tarn session import\n{}\n{}\n{}", sid, proof.anchor, attempt));
    return fmt::format("{}-{}", sid, hash.substr(0, 10));
}

enum class ImportTarget { free, proven, taken };

// What the workspace holds under one session id: nothing, a session this bundle's import made, or
// another session (any state, registry entry or chat entry without this bundle's mark).
asio::awaitable<Result<ImportTarget>> import_target_probe(const ImportConnection& conn, const std::string& id,
                                                          const ImportProof& proof, const fs::path& transcript,
                                                          const Json& registry) {
    auto value = co_await import_doc_read(conn, "session-" + id);
    if (!value) co_return fail(value.error());
    if (const Json* mark = json_obj(*value, kImportMark)) {
        auto check = [mark, &proof, &transcript] { return import_mark_proves(*mark, proof, transcript); };
        auto proved = co_await run_blocking(check);
        if (!proved) co_return fail(proved.error());
        if (*proved) co_return ImportTarget::proven;
    }
    if ((value->is_object() && !value->empty()) || registry.contains(id)) co_return ImportTarget::taken;
    const std::string log_id = "chat-" + id;
    auto log = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr, conn.token);
    if (!log) co_return fail(log.error());
    Json filter = Json::object();
    filter["afterSeq"] = 0;
    auto page = co_await mesh::log_read_page(*log, std::move(filter), 1);
    co_await mesh::log_close(*log);
    if (!page) co_return fail(page.error());
    co_return page->entries.empty() ? ImportTarget::free : ImportTarget::taken;
}

// The id to import under: the bundle's own unless another session holds it.
asio::awaitable<Result<std::string>> import_target_choose(const ImportConnection& conn, const std::string& sid,
                                                          const ImportProof& proof, const fs::path& transcript) {
    auto registry = co_await import_doc_read(conn, std::string(kImportRegistryDoc));
    if (!registry) co_return fail(registry.error());
    const Json listed = registry->is_object() ? *registry : Json::object();
    for (int attempt = 0; attempt < kImportIdTries; ++attempt) {
        const std::string id = import_id_candidate(sid, proof, attempt);
        auto target = co_await import_target_probe(conn, id, proof, transcript, listed);
        if (!target) co_return fail(target.error());
        if (*target != ImportTarget::taken) co_return id;
    }
    co_return failf("session {} and the {} ids an import would give it instead are all other sessions' — nothing "
                    "proves this bundle came from them, so nothing was written into them",
                    sid, kImportIdTries - 1);
}

// `<directory>/.tarnkit/<sid>/MIGRATION.md`, only inside a folder that exists, and never through a
// link planted where the note's folders go.
void import_migration_file(const SessionRecord& session, const std::string& preface) {
    std::error_code ec;
    const fs::path dir = session.directory;
    if (session.directory.empty() || !fs::is_directory(dir, ec)) return;
    if (!session::session_config_id_ok(session.session_id)) return;
    const fs::path tarnkit = dir / ".tarnkit", folder = tarnkit / session.session_id;
    for (const fs::path& p : {tarnkit, folder}) {
        const fs::file_status status = fs::symlink_status(p, ec);
        if (fs::exists(status) && !fs::is_directory(status)) return;
    }
    if (!plat::create_missing_dirs(folder)) return;
    (void)plat::write_private_file_atomic(folder / "MIGRATION.md", preface);
}

// The note of an imported session in the chat log, the inbox and its project folder. Only a
// report line that cannot be made ends the import; failed deliveries are reported and passed over.
asio::awaitable<Result<void>> import_notes(const ImportConnection& conn, const SessionRecord& session,
                                           const SessionImportResult& r, const BundleExtras& extras,
                                           const std::set<std::string>& observed, const std::set<std::string>& present,
                                           mesh::LogHandle& chat, const LogKey& key, const std::string& context) {
    const std::string& sid = session.session_id;
    std::vector<const UrlMove*> moves;
    for (const UrlMove& m : extras.url_moves)
        if (observed.contains(m.old)) moves.push_back(&m);
    static const std::vector<std::string> kNoNotes;
    auto notes = extras.notes.find(sid);
    auto preface = migration_preface(sid, r.dropped, moves, notes == extras.notes.end() ? kNoNotes : notes->second);
    if (!preface) co_return Result<void>{};
    const uint64_t now = now_ms();
    const std::string report_id = fmt::format("{}{}", kMigrationReportPrefix, sid);

    if (!present.contains(report_id)) {
        auto text = json_compact_strict(migration_report_line(sid, *preface, now));
        if (!text) co_return fail(text.error());
        auto line = json_parse(*text);
        if (!line) co_return fail(line.error());
        auto sealed = log_payload_seal(key, context, *line);
        if (!sealed) co_return fail(sealed.error());
        std::optional<std::string> idem = report_id;
        std::optional<std::string> none;
        auto sent = co_await mesh::log_append(chat, idem, none, sealed->enc, sealed->bytes);
        if (!sent)
            import_note(fmt::format("[import] {}: migration report NOT recorded in the chat log: {}\n", sid,
                                    sent.error().message));
    }

    const std::string inbox_id = "inbox-" + sid;
    auto inbox = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, inbox_id, nullptr, conn.token);
    if (inbox) {
        remote::LetterFields letter;
        letter.message_id = report_id;
        letter.from_session = "migration";
        letter.to = sid;
        letter.body = *preface;
        letter.subject = "This session was migrated to Tarnkit";
        letter.urgency = "normal";
        letter.timestamp = now;
        Json wrapped = Json::object();
        wrapped["kind"] = "add";
        wrapped["message"] = remote::inbox_message_json(letter);
        std::optional<std::string> idem = report_id;
        std::optional<std::string> none;
        auto text = json_compact_strict(wrapped);
        std::string failure;
        if (!text) {
            failure = text.error().message;
        } else {
            auto sent = co_await mesh::log_append(*inbox, idem, none, none, *text);
            if (!sent) failure = sent.error().message;
        }
        if (!failure.empty())
            import_note(fmt::format("[import] {}: migration note NOT delivered to the agent's inbox: {}\n", sid,
                                    failure));
        co_await mesh::log_close(*inbox);
    }

    auto write = [&session, &preface] { import_migration_file(session, *preface); };
    co_await run_blocking(write);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> import_doc_patch(const ImportConnection& conn, std::string doc_id, mesh::DocHandle* open,
                                               Json patch, uint64_t* version) {
    mesh::DocHandle doc;
    if (open) {
        doc = *open;
    } else {
        auto made = co_await mesh::doc_connect(kImportDial, conn.ws_url, conn.workspace, doc_id, nullptr, conn.token);
        if (!made) co_return fail(made.error());
        doc = std::move(*made);
    }
    std::optional<uint64_t> any_version;
    auto patched = co_await mesh::doc_patch(doc, any_version, std::move(patch));
    if (!open) co_await mesh::doc_close(doc);
    if (!patched) co_return fail(patched.error());
    if (version) *version = patched->version;
    co_return Result<void>{};
}

// The remote phase: state document, transcript, inbox, notes, registry. Whatever was written before
// a failure stays: it is the prefix a re-run resumes from.
asio::awaitable<Result<void>> import_remote(const ImportConnection& conn, const SessionRecord& session,
                                            const TranscriptScan& scan, SessionImportResult& r,
                                            const ImportOptions& opts, const BundleExtras& extras,
                                            const ImportProof& proof) {
    const std::string& sid = session.session_id;
    auto doc = co_await mesh::doc_connect(kImportDial, conn.ws_url, conn.workspace, "session-" + sid, nullptr,
                                          conn.token);
    if (!doc) co_return fail(doc.error());
    auto current = co_await mesh::doc_get(*doc);
    if (!current) {
        co_await mesh::doc_close(*doc);
        co_return fail(current.error());
    }
    const bool exists = json_str(current->first, "path").has_value();
    const bool sealed_doc = remote::sealed_key_material_of(current->first).has_value();

    const std::string log_id = "chat-" + sid;
    auto log_made = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr, conn.token);
    if (!log_made) {
        co_await mesh::doc_close(*doc);
        co_return fail(log_made.error());
    }
    mesh::LogHandle log = std::move(*log_made);
    const Result<void> ok;
    auto finish = [&](Result<void> outcome) -> asio::awaitable<Result<void>> {
        co_await mesh::log_close(log);
        co_await mesh::doc_close(*doc);
        co_return outcome;
    };

    auto key = co_await remote::session_sealed_key(conn.server, conn.ws_url, conn.token, conn.workspace, sid, true);
    if (!key) co_return co_await finish(fail(key.error()));
    // A sealed session this computer cannot open the key of would otherwise be written in the clear.
    if (!*key && sealed_doc)
        co_return co_await finish(failf("cannot read session {}: this computer holds no device identity to open its "
                                        "key with",
                                        sid));
    const LogKey log_key = *key;
    const std::string context = log_sealing_context(conn.workspace, log_id);

    auto present = co_await log_ids_present(log, log_key, context, log_id);
    if (!present) co_return co_await finish(fail(present.error()));

    // Complete only when every message of this transcript is there: other ids (an earlier
    // import's report) say nothing about a message the bundle has gained since.
    const fs::path transcript = session.messages_path;
    const std::set<std::string>* ids = &*present;
    auto count = [&transcript, ids] { return import_present_count(transcript, *ids); };
    auto found = co_await run_blocking(count);
    if (!found) co_return co_await finish(fail(found.error()));
    auto rest = co_await import_rest_read(conn, sid, session.inbox_events);
    if (!rest) co_return co_await finish(fail(rest.error()));
    // Finished only when the parts written after the transcript are there too: a run cut at the
    // inbox or before the registry row carries the rest now.
    const bool whole = *found >= r.messages_total && rest->inbox_whole && rest->entry.is_object();
    if (exists && whole && !opts.force) {
        r.status = "skipped-existing";
        co_return co_await finish(ok);
    }
    if (exists && !whole)
        import_note(fmt::format("[import] {}: resuming — {} of {} message(s) already present\n", sid, *found,
                                r.messages_total));

    // The mark goes with the first write, so a run cut anywhere after it finds its session again.
    Json state = session_state_doc_build(session, scan);
    state[std::string(kImportMark)] = import_mark_value(proof);
    uint64_t version = 0;
    if (auto patched = co_await import_doc_patch(conn, "session-" + sid, &*doc, state, &version); !patched)
        co_return co_await finish(patched);

    ImportRunCounters counters;
    auto ran = co_await import_run(transcript, extras.url_moves, *present, log_key, context, sid, r.messages_total,
                                   conn, log_id, log, counters);
    if (counters.drops > 0)
        import_note(fmt::format("[import] {}: recovered from {} dropped log connection(s)\n", sid, counters.drops));
    if (!ran) co_return co_await finish(ran);

    if (!session.inbox_events.empty())
        if (auto carried = co_await import_inbox(conn, session); !carried) co_return co_await finish(carried);

    if (auto noted = co_await import_notes(conn, session, r, extras, counters.observed, *present, log, log_key, context);
        !noted)
        co_return co_await finish(noted);

    Json registry = Json::object();
    const Json row = registry_summary_row(state, version);
    registry[sid] = registry_entry_build(sid, session.created_at, row);
    if (auto listed = co_await import_doc_patch(conn, std::string(kImportRegistryDoc), nullptr, registry, nullptr);
        !listed)
        co_return co_await finish(listed);

    r.status = "imported";
    r.messages_appended = counters.appended;
    r.messages_deduped = counters.deduped;
    co_return co_await finish(ok);
}

struct ImportPrepared {
    SessionRecord session;
    TranscriptScan scan;
    ImportProof proof;
};

// The local phase up to the size threshold: nothing is written, the folder is only read.
std::optional<ImportPrepared> import_prepare(const fs::path& folder, const ImportOptions& opts,
                                             const std::string& default_machine, SessionImportResult& r) {
    auto session = legacy_session_read(folder);
    if (!session) {
        r.errors.push_back(session.error().message);
        return std::nullopt;
    }
    auto scan = transcript_scan(session->messages_path);
    if (!scan) {
        r.errors.push_back(scan.error().message);
        return std::nullopt;
    }
    r.messages_total = scan->count;
    r.sha256 = scan->digest;
    std::error_code ec;
    const auto size = fs::file_size(session->messages_path, ec);
    r.bytes = ec ? 0 : uint64_t(size);
    r.inbox_total = session->inbox_events.size();
    auto proof = import_proof_of(*session, *scan);
    if (!proof) {
        r.errors.push_back(proof.error().message);
        return std::nullopt;
    }

    auto [carried, dropped] = metadata_partition(session->metadata, opts.keep_security_context, opts.foreign_source);
    session->metadata = std::move(carried);
    r.dropped = std::move(dropped);
    const std::string old_machine = session->machine_id;
    session_set_machine_id(*session, machine_id_target(old_machine, opts, default_machine));
    if (!opts.path_map.empty()) session_map_path(*session, opts.path_map);
    auto refusals = import_validate(*session, *scan, opts.allow_incomplete);
    if (!refusals.empty()) {
        r.errors.insert(r.errors.end(), refusals.begin(), refusals.end());
        return std::nullopt;
    }
    return ImportPrepared{std::move(*session), std::move(*scan), std::move(*proof)};
}

}  // namespace

asio::awaitable<SessionImportResult> session_import(fs::path folder, ImportOptions opts, std::string default_machine,
                                                    BundleExtras extras, std::optional<ImportConnection> conn) {
    SessionImportResult r;
    const std::string name = folder.filename().string();
    r.sid = is_valid_utf8(name) && !name.empty() ? name : "?";
    auto named = [&r](const std::vector<std::string>& list) { return std::ranges::find(list, r.sid) != list.end(); };
    if ((!opts.only.empty() && !named(opts.only)) || named(opts.exclude)) {
        r.status = "skipped-filtered";
        co_return r;
    }
    auto prepare = [&folder, &opts, &default_machine, &r] { return import_prepare(folder, opts, default_machine, r); };
    auto prepared = co_await run_blocking(prepare);
    if (!prepared) co_return r;

    const uint64_t threshold = opts.confirm_above.value_or(0) != 0 ? *opts.confirm_above : kImportConfirmDefault;
    if (r.bytes > threshold && !opts.yes && !opts.dry_run) {
        r.status = "skipped-large";
        r.errors.push_back(fmt::format("transcript is {} — above the {} confirmation threshold. Nothing is truncated; "
                                       "re-run with --yes to import it in full (or raise --confirm-above).",
                                       size_human(r.bytes), size_human(threshold)));
        co_return r;
    }
    if (opts.dry_run) {
        r.status = "dry-run";
        co_return r;
    }
    if (!conn) {
        r.errors.emplace_back("no mesh connection");
        co_return r;
    }
    auto target = co_await import_target_choose(*conn, prepared->session.session_id, prepared->proof,
                                                prepared->session.messages_path);
    Result<void> done = target ? Result<void>{} : fail(target.error());
    if (target && *target != prepared->session.session_id) {
        prepared->session.session_id = *target;
        r.imported_as = *target;
    }
    if (done) done = co_await import_remote(*conn, prepared->session, prepared->scan, r, opts, extras, prepared->proof);
    if (!done) {
        r.status = "refused";
        r.messages_appended = 0;
        r.messages_deduped = 0;
        r.errors.push_back(done.error().message);
    }
    co_return r;
}

asio::awaitable<Result<std::optional<std::string>>> session_rest_missing(WorkspaceConn conn, std::string session_id,
                                                                         std::vector<Json> inbox_events) {
    auto rest = co_await import_rest_read(conn, session_id, inbox_events);
    if (!rest) co_return fail(rest.error());
    if (!rest->inbox_whole)
        co_return fmt::format("the mesh copy lacks some of its {} inbox event(s)", inbox_events.size());
    if (!rest->entry.is_object()) co_return std::string("the workspace session registry has no entry for it");
    co_return std::nullopt;
}

std::string session_import_summary(const std::vector<SessionImportResult>& results, bool dry_run, bool json) {
    if (json) {
        Json sessions = Json::array();
        for (const SessionImportResult& r : results) {
            Json o = Json::object();
            o["sid"] = r.sid;
            o["status"] = r.status;
            o["messagesTotal"] = r.messages_total;
            o["messagesAppended"] = r.messages_appended;
            o["messagesDeduped"] = r.messages_deduped;
            o["bytes"] = r.bytes;
            o["sha256"] = r.sha256;
            o["inboxTotal"] = r.inbox_total;
            Json dropped = Json::array();
            for (const NotCarriedField& f : r.dropped) {
                Json d = Json::object();
                d["key"] = f.key;
                d["reason"] = f.reason;
                dropped.push_back(std::move(d));
            }
            o["dropped"] = std::move(dropped);
            o["errors"] = r.errors;
            if (r.imported_as) o["importedAs"] = *r.imported_as;
            sessions.push_back(std::move(o));
        }
        Json report = Json::object();
        report["dryRun"] = dry_run;
        report["sessions"] = std::move(sessions);
        return json_pretty(report) + "\n";
    }
    std::string text = dry_run ? "DRY RUN — nothing was written.\n\n" : "";
    uint64_t imported = 0, dropped = 0;
    for (const SessionImportResult& r : results) {
        // Ids, keys and errors come from the bundle: escaped before they reach a terminal.
        text += fmt::format("{:<24} {:<18} {} message(s)\n", terminal_safe(r.sid), r.status, r.messages_total);
        if (r.imported_as)
            text += fmt::format("    another session of this workspace has this id; imported as new session {}\n",
                                terminal_safe(*r.imported_as));
        if (r.messages_appended > 0 || r.messages_deduped > 0)
            text += fmt::format("    appended {}  already present {}\n", r.messages_appended, r.messages_deduped);
        if (r.inbox_total > 0) text += fmt::format("    inbox {} event(s) carried\n", r.inbox_total);
        for (const NotCarriedField& f : r.dropped)
            text += fmt::format("    not carried: {} — {}\n", terminal_safe(f.key), f.reason);
        for (const std::string& e : r.errors) text += fmt::format("    ! {}\n", terminal_safe(e));
        if (r.status == "imported") ++imported;
        dropped += r.dropped.size();
    }
    text += fmt::format("\n{} session(s) read · {} imported · {} field(s) not carried\n", results.size(), imported,
                        dropped);
    text += "The source bundle was not modified. Re-running this import is safe — it resumes rather than "
            "duplicating.\n";
    return text;
}

}  // namespace tarn::skills
