// What the import's files share: the dial time and document names every step uses, the proof an
// import leaves in a session it made, the read of one document, and the choice of the id a bundle's
// session is imported under. Internal to the bundle code; thread-safe as its callers are.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "skills/bundles/bundleio.hpp"

namespace tarn::skills {

inline constexpr auto kImportDial = std::chrono::seconds(30);
inline constexpr std::string_view kImportRegistryDoc = "tarnkit-sessions";

// What proves a session of the workspace came from this bundle: the mark an import leaves in the
// state document with its first write. A creation time, a message id or a copied row are public
// to every reader of the workspace; the mark's digests are of what only the bundle holds.
inline constexpr std::string_view kImportMark = "importedFrom";

struct ImportProof {
    uint64_t messages = 0;  // counted messages of the bundle's transcript
    std::string digest;     // their transcript digest
    std::string record;     // digest of the session record as the bundle holds it
    std::string anchor;     // digest of its first message (else the record): names the ids tried
    std::string secret;     // digest of the exporting machine's secret the bundle carries; empty: none
};

// One document's value, read over a connection of its own.
boost::asio::awaitable<Result<Json>> import_doc_read(const WorkspaceConn& conn, std::string doc_id);

Json import_mark_value(const ImportProof& proof);
// Records, in this machine's state directory, that an import of this bundle into `id` of
// `workspace` began: written before the import's first write, so a cut re-run resumes it.
Result<void> import_started_record(const std::filesystem::path& state_dir, std::string_view workspace,
                                   std::string_view id, const ImportProof& proof);
Result<ImportProof> import_proof_of(const SessionRecord& session, const TranscriptScan& scan);

// The id to import under: the bundle's own unless another session holds it.
boost::asio::awaitable<Result<std::string>> import_target_choose(const ImportConnection& conn, const std::string& sid,
                                                                 const ImportProof& proof,
                                                                 const std::filesystem::path& transcript);

}  // namespace tarn::skills
