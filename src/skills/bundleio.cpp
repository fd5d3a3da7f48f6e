#include "skills/bundleio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "mesh/docwire.hpp"
#include "platform/files.hpp"
#include "remote/sealedkey.hpp"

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
    const SealedLog log{nullptr, std::string(context), std::string(context), key};
    return log_value_seal(log, value);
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
                                                                               std::string session_id) {
    const std::string log_id = "chat-" + session_id;
    auto log = co_await mesh::log_connect(std::chrono::seconds(30), conn.ws_url, conn.workspace, log_id, nullptr,
                                          conn.token);
    if (!log) co_return fail(log.error());
    auto key = co_await remote::session_sealed_key(conn.server, conn.ws_url, conn.token, conn.workspace, session_id,
                                                   false);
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
