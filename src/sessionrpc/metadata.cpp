#include "sessionrpc/metadata.hpp"

#include "loop/control.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/conncache.hpp"
#include "session/livetable.hpp"
#include "session/statewriter.hpp"

namespace tarn::sessionrpc {

namespace {

Json param_or_null(const Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? Json() : *it;
}

asio::awaitable<Result<mesh::PatchOutcome>> patch_doc(session::ManagerHandle m, const std::string& session_id,
                                                      std::optional<uint64_t> expected, Json patch) {
    auto conn = co_await session::doc_conn(m->docs, "session-" + session_id);
    if (!conn) co_return fail(conn.error());
    co_return co_await mesh::doc_patch(std::move(*conn), expected, std::move(patch));
}

// The key block is the only copy of a sealed session's key: a caller's patch never clears or
// replaces it, as no caller sets the orphan mark.
asio::awaitable<Result<void>> key_block_drop(session::ManagerHandle m, const std::string& session_id, Json& patch,
                                             std::string_view method) {
    if (!patch.is_object() || !patch.contains("e2ee")) co_return Result<void>{};
    auto sealed = co_await session::session_sealed_here(m, session_id);
    if (!sealed) co_return fail(sealed.error());
    if (!*sealed) co_return Result<void>{};
    patch.erase("e2ee");
    log_line(fmt::format("[tarnkit:e2ee] session {}: {} dropped its e2ee member — the key block of a sealed session "
                         "holds its only copy of the key",
                         session_id, method));
    co_return Result<void>{};
}

Json patch_reply(const mesh::PatchOutcome& outcome) {
    return Json{{"success", !outcome.conflict}, {"version", outcome.version}};
}

}  // namespace

asio::awaitable<Result<Json>> session_metadata_get(session::ManagerHandle m, std::string session_id) {
    auto conn = co_await session::doc_conn(m->docs, "session-" + session_id);
    if (!conn) co_return fail(conn.error());
    auto got = co_await mesh::doc_get(std::move(*conn));
    if (!got) co_return fail(got.error());
    co_return Json{{"metadata", std::move(got->first)}, {"version", got->second}};
}

asio::awaitable<Result<Json>> session_metadata_update(session::ManagerHandle m, std::string session_id, Json params) {
    Json patch = param_or_null(params, "newMetadata");
    // The orphan mark is the daemon's own verdict; no caller sets it.
    if (patch.is_object()) patch.erase("isOrphaned");
    if (auto kept = co_await key_block_drop(m, session_id, patch, "updateMetadata"); !kept) co_return fail(kept.error());
    std::optional<uint64_t> expected;
    if (const Json v = param_or_null(params, "expectedVersion"); v.is_number_unsigned() ||
                                                                 (v.is_number_integer() && v.get<int64_t>() >= 0))
        expected = v.get<uint64_t>();

    auto outcome = co_await patch_doc(m, session_id, expected, patch);
    if (!outcome) co_return fail(outcome.error());
    if (!outcome->conflict) {
        co_await session::registry_summary_publish(m, session_id, patch);
        session::session_registry_patch_metadata(*m->live, session_id, patch);
    }
    co_return patch_reply(*outcome);
}

asio::awaitable<Result<Json>> session_config_update(session::ManagerHandle m, std::string session_id, Json params) {
    Json patch = param_or_null(params, "patch");
    if (auto kept = co_await key_block_drop(m, session_id, patch, "updateConfig"); !kept) co_return fail(kept.error());
    if (patch.is_object()) {
        if (auto loop = patch.find("loop"); loop != patch.end()) {
            // The loop acts before the document is written; its failures are told into the session
            // and never fail the method. A session that is not live keeps only the document write.
            if (auto dir = session::session_directory(*m->live, session_id))
                co_await loop::loop_config_apply(m, session_id, std::move(*dir), *loop);
        }
    }
    auto outcome = co_await patch_doc(m, session_id, std::nullopt, std::move(patch));
    if (!outcome) co_return fail(outcome.error());
    co_return patch_reply(*outcome);
}

}  // namespace tarn::sessionrpc
