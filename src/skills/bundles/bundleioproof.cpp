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
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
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

// This machine's own records of bundles, in its state directory and never in a workspace: the
// secret of each session it exported, and each import it started. A workspace reader can copy every
// row of a session, so only what lies here, or what came from here in a bundle, proves anything.
constexpr std::string_view kExportSecretsFile = "bundle-secrets.json";
constexpr std::string_view kImportsStartedFile = "bundle-imports.json";
constexpr size_t kProofFileLimit = size_t(16) << 20;

// Both records hold one object per workspace, by session id: nested, so no workspace or session
// id, whatever characters it holds, names a row of another pair. A workspace's entry that is not an
// object is an error, left as it is.
Result<Json*> proof_rows_of(Json& held, std::string_view workspace) {
    Json& rows = held[std::string(workspace)];
    if (rows.is_null()) rows = Json::object();
    if (!rows.is_object()) return failf("the entry of workspace {} is not a JSON object; left as it is", workspace);
    return &rows;
}

// One of the records as an object: none when the file is absent; an error when it cannot be read
// or is not an object, so a record that exists is never replaced by a fresh one.
Result<Json> proof_file_read(const fs::path& path) {
    auto text = plat::read_untrusted_file(path, kProofFileLimit);
    if (!text) return fail(text.error().context(path.string()));
    if (!*text) return Json::object();
    auto value = json_parse(**text);
    if (!value || !value->is_object()) return failf("{}: not a JSON object; left as it is", path.string());
    return std::move(*value);
}

// The digest a mark keeps of a bundle's secret: the secret itself stays in the bundle.
std::string export_secret_digest(std::string_view secret) {
    return sha256_lower_hex(fmt::format("tarn session bundle proof\n{}", secret));
}

}  // namespace

Result<std::string> bundle_export_secret(const fs::path& state_dir, std::string_view workspace,
                                         std::string_view session_id) {
    const fs::path path = state_dir / kExportSecretsFile;
    auto lock = plat::shared_file_lock(path);
    if (!lock) return fail(lock.error());
    auto held = proof_file_read(path);
    if (!held) return fail(held.error());
    auto rows = proof_rows_of(*held, workspace);
    if (!rows) return fail(rows.error().context(path.string()));
    const std::string key(session_id);
    if (auto secret = json_str(**rows, key); secret && bundle_export_secret_valid(*secret)) return *secret;
    const std::string secret = hex_lower(random_bytes(32));
    (**rows)[key] = secret;
    if (auto wrote = plat::write_private_file_atomic(path, json_pretty(*held) + "\n"); !wrote) return fail(wrote.error());
    return secret;
}

bool bundle_export_secret_valid(std::string_view secret) {
    return secret.size() == 64 &&
           std::ranges::all_of(secret, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json import_mark_value(const ImportProof& proof) {
    Json mark = Json::object();
    mark["messages"] = proof.messages;
    mark["sha256"] = proof.digest;
    mark["record"] = proof.record;
    if (!proof.secret.empty()) mark["proof"] = proof.secret;
    return mark;
}

Result<void> import_started_record(const fs::path& state_dir, std::string_view workspace, std::string_view id,
                                   const ImportProof& proof) {
    const fs::path path = state_dir / kImportsStartedFile;
    auto lock = plat::shared_file_lock(path);
    if (!lock) return fail(lock.error());
    auto held = proof_file_read(path);
    if (!held) return fail(held.error());
    Json row = Json::object();
    row["record"] = proof.record;
    row["sha256"] = proof.digest;
    row["messages"] = proof.messages;
    // The secret's digest too (empty for a store with none): a copy of the bundle without its secret,
    // which a workspace reader can rebuild from the rows, is not this import.
    row["proof"] = proof.secret;
    auto rows = proof_rows_of(*held, workspace);
    if (!rows) return fail(rows.error().context(path.string()));
    const std::string key(id);
    if (auto it = (*rows)->find(key); it != (*rows)->end() && *it == row) return {};
    (**rows)[key] = std::move(row);
    return plat::write_private_file_atomic(path, json_pretty(*held) + "\n");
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
    ImportProof proof{scan.count, scan.digest, import_record_digest(session), {}, {}};
    if (session.export_proof) proof.secret = export_secret_digest(*session.export_proof);
    auto first = transcript_prefix_digest(session.messages_path, 1);
    if (!first) return fail(first.error());
    proof.anchor = first->value_or(proof.record);
    return proof;
}

namespace {

// Whether this machine started importing this very bundle (the same record, transcript and secret) under
// `id`: a run that was cut finds its session again by what only this machine wrote.
Result<bool> import_started_here(const fs::path& state_dir, std::string_view workspace, std::string_view id,
                                 const ImportProof& proof) {
    auto held = proof_file_read(state_dir / kImportsStartedFile);
    if (!held) return fail(held.error());
    const Json* rows = json_obj(*held, workspace);
    const Json* row = rows ? json_obj(*rows, id) : nullptr;
    return row && json_str(*row, "record") == proof.record && json_str(*row, "sha256") == proof.digest &&
           json_u64(*row, "messages") == proof.messages && json_str(*row, "proof") == proof.secret;
}

// Whether a mark proves the session is this bundle's: the mark keeps the digest of the secret the
// exporting machine wrote into this bundle, and the transcript begins with every message the marked
// import wrote (the same bundle, or a later export of that session). An empty one proves nothing
// that way, since every transcript begins with none: it takes the same record as well. Copied rows,
// ids and dates prove nothing: any reader of the workspace has them.
Result<bool> import_mark_proves(const Json& mark, const ImportProof& proof, const fs::path& transcript) {
    const auto secret = json_str(mark, "proof");
    if (proof.secret.empty() || !secret || *secret != proof.secret) return false;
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
        auto check = [mark, &proof, &transcript, &conn, &id]() -> Result<bool> {
            auto here = import_started_here(home_dir(), conn.workspace, id, proof);
            if (!here || *here) return here;
            return import_mark_proves(*mark, proof, transcript);
        };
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
