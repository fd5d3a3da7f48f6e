#include "skills/bundles/bundleioparts.hpp"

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

// Ids tried for a bundle whose session id is another session's, before giving up.
constexpr int kImportIdTries = 4;

}  // namespace

Json import_mark_value(const ImportProof& proof) {
    Json mark = Json::object();
    mark["messages"] = proof.messages;
    mark["sha256"] = proof.digest;
    mark["record"] = proof.record;
    return mark;
}

namespace {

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

}  // namespace

Result<ImportProof> import_proof_of(const SessionRecord& session, const TranscriptScan& scan) {
    ImportProof proof{scan.count, scan.digest, import_record_digest(session), {}};
    auto first = transcript_prefix_digest(session.messages_path, 1);
    if (!first) return fail(first.error());
    proof.anchor = first->value_or(proof.record);
    return proof;
}

namespace {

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

}  // namespace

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

}  // namespace tarn::skills
