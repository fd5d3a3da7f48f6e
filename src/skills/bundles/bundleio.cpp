/*
 * Reads what a bundle's manifest tells an importer, and pages through a workspace log to collect
 * its ids or digest its chat transcript. Both log readers hand log_pages a visitor that opens each
 * entry through log_entry_open, so one rule decides which entries are passed over and which end
 * the read. The chat digest also filters entries through chat_entry_message before hashing them.
 * Sealing and opening must use the same context string, built by log_sealing_context. The session
 * record is built purely from its arguments.
 */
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

}  // namespace

// Each failure ends in the same empty extras, so a caller cannot tell a missing manifest from a
// malformed one.
BundleExtras bundle_manifest_read(const fs::path& bundle) {
    auto text = plat::read_untrusted_file(bundle / "bundle.json", kManifestLimit);
    // Two levels are tested: the read itself failing, then a read that succeeded with nothing to
    // return.
    if (!text || !*text) return {};
    auto value = json_parse(**text);
    if (!value) return {};
    return bundle_extras_of(*value);
}

// Session "abc" in workspace "w1" has the chat log "chat-abc", hence the context "w1/chat-abc".
std::string log_sealing_context(std::string_view workspace, std::string_view log_id) {
    return fmt::format("{}/{}", workspace, log_id);
}

Result<SealedValue> log_payload_seal(const LogKey& key, std::string_view context, const Json& value) {
    return log_value_seal(key, context, value);
}

std::expected<Json, LogOpenError> log_entry_open(const mesh::LogEntry& entry, const LogKey& key,
                                                 std::string_view context, std::string_view log_id) {
    auto value = open_log_row(key, context, entry);
    // Only NoKey gains the log's id; other errors pass through unchanged.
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
        // Must precede back() below, which is undefined on an empty vector; it also ends the loop
        // should an empty page still claim more.
        if (page->entries.empty()) co_return Result<void>{};
        if (auto seen = visit(page->entries); !seen) co_return fail(seen.error());
        // The cursor is the last entry's seq: a page ending at seq 500 makes the next request
        // carry afterSeq 500. It moves only once the visitor has accepted the page.
        after = page->entries.back().seq;
        if (!page->has_more) co_return Result<void>{};
    }
}

// The parameters are taken by value so they live in the coroutine's frame, where the visitor's
// references stay valid across each wait. The connection is left open for the caller.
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
            // Migration report ids are kept here, unlike in chat_entry_message; entries without a
            // string id add nothing, and repeated ids collapse.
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
    // An absent localId becomes null, as absent content does below, so a message lacking content
    // is still returned.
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
        // The log is already connected, so it is closed before this early return.
        co_await mesh::log_close(*log);
        co_return fail(key.error());
    }
    const std::string context = log_sealing_context(conn.workspace, log_id);
    TranscriptDigest digest;
    // One digest runs across page boundaries: 1200 messages read as 500, 500 and 200 hash as a
    // single sequence.
    auto read = co_await log_pages(*log, [&](const std::vector<mesh::LogEntry>& page) -> Result<void> {
        for (const mesh::LogEntry& entry : page) {
            auto value = log_entry_open(entry, *key, context, log_id);
            if (!value) {
                if (value.error().kind == LogOpenErrorKind::MalformedPlaintext) continue;
                return failf("cannot read session {}: {}", session_id, value.error().message());
            }
            // The fallback of 0 matches created_at_of, so an entry without a usable createdAt
            // hashes the same as its transcript line.
            if (auto m = chat_entry_message(*value, 0)) digest.add(m->id, m->created_at, m->content);
        }
        return {};
    });
    // Closed before the result is looked at, so a failed read releases the log too.
    co_await mesh::log_close(*log);
    if (!read) co_return fail(read.error());
    const uint64_t count = digest.count();
    co_return std::pair{count, digest.finish()};
}

// Absent path and machineId become empty strings, while an absent createdAt, resume id or last
// activity becomes null. The whole state document is also kept under metadata.
Json bundle_session_record(std::string_view session_id, std::optional<uint64_t> created_at, const Json& state,
                           std::string_view export_secret) {
    Json o = Json::object();
    o["sessionId"] = session_id;
    o["createdAt"] = json_or_null(created_at);
    o["directory"] = json_str(state, "path").value_or("");
    o["machineId"] = json_str(state, "machineId").value_or("");
    o["claudeResumeId"] = json_or_null(json_str(state, "claudeResumeId"));
    o["lastActivityAt"] = json_or_null(json_u64(state, "lastActivityAt"));
    o["metadata"] = state;
    o["exportProof"] = export_secret;
    return o;
}

}  // namespace tarn::skills
