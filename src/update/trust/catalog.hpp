// The release catalog: what a machine may install, from a signed catalog envelope's payload or
// derived from a verified release manifest; the rollback-defence record `catalog-state.json`; the
// order of version texts; and the one way a catalog, manifest or signature is fetched from its
// source. The parse checks shape only: expiry (the staleness defence) and replay (the rollback
// defence) are the callers' checks, with `catalog_state_highest` / `catalog_state_write`.
// Pure functions apart from the state file and the fetch; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "update/trust/manifest.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {

// Where a derived catalog's artifacts are downloaded from: `<base>/download/<archive>`.
inline constexpr std::string_view kReleaseDownloadBase = "https://download.vexil.dev";

struct ReleaseArtifact {
    std::string url;
    std::string sha256;
    std::optional<uint64_t> size;
};

struct CatalogRelease {
    // rollout.not_before; present but not a timestamp reads as INT64_MAX (the release never starts).
    std::optional<int64_t> not_before;
    std::string salt;
    std::vector<std::string> include_workspaces;
    std::vector<std::string> include_machines;
    std::vector<std::string> include_tags;
    std::vector<std::string> exclude_workspaces;
    std::vector<std::string> exclude_machines;
    double percent = 0;  // any JSON number; 0 when absent or not a number
    std::string component;
    std::string version;
    std::string commit;
    std::string severity;  // "normal" when empty in a catalog; kept empty in a derived one
    std::string notes_md;
    std::optional<std::string> min_from;  // empty counts as absent
    std::map<std::string, ReleaseArtifact> artifacts;  // by target triple
};

struct Recall {
    std::string component;
    std::string version;
    std::string reason;
    std::optional<std::string> target;  // the version machines on the recalled one move to
};

// channel -> component -> version, both ordered by name.
using CatalogChannels = std::map<std::string, std::map<std::string, std::string>>;

struct ReleaseCatalog {
    std::optional<int64_t> valid_until;  // Unix ms; a derived catalog has none
    std::vector<CatalogRelease> releases;
    std::vector<Recall> recalls;
    uint64_t catalog_version = 0;
    CatalogChannels channels;
};

// The payload of a catalog envelope. Requires `catalog_version` (an unsigned integer) and
// `valid_until` (an RFC 3339 UTC text); skips releases without a component or version, artifacts
// without a url and sha256, recalls without a component and version. Failures are the malformed
// kind ("payload is not JSON: …", "missing catalog_version (the rollback defence)", …).
TrustResult<ReleaseCatalog> catalog_parse(std::string_view payload);

// The recall entries of a catalog or manifest document's `recalls` member, in order.
std::vector<Recall> catalog_recalls_parse(const Json& doc);

// The catalog a verified manifest stands for: one "connector" release with an artifact per target
// (`kReleaseDownloadBase`/download/<archive>), rollout and notes read from the raw JSON as in a
// catalog (an absent severity stays empty), the raw `channels` when it is an object (even empty),
// else "stable" -> connector -> version; `catalog_version` is `published_at` in whole Unix seconds
// (0 when absent or unreadable); no `valid_until`.
ReleaseCatalog catalog_from_manifest(const Manifest& manifest, std::string_view raw_json);

// `highestCatalogVersion` of `<state>/catalog-state.json`; 0 when the file is absent, unreadable,
// not JSON or lacks it, so a damaged file never blocks an update.
uint64_t catalog_state_highest(const std::filesystem::path& state_dir);

// Whether a catalog version (Unix seconds, for a manifest) lies more than a day past `now_ms`: a
// floor so far ahead came from a document dated past the clock and is not taken as one.
bool catalog_version_past_clock(uint64_t version, int64_t now_ms);

// Records an accepted catalog: `highestCatalogVersion` only ever rises — except that a stored one
// past the clock (`catalog_version_past_clock`) is replaced — `lastAcceptedVersion` is
// `accepted`, `lastCheck` the time given. The read and the write happen under the file's lock and
// the new file replaces the old one whole, so two checks at once cannot lower the mark and a
// failed write leaves the previous file. An `accepted` version itself past the clock is refused
// and nothing is written.
Result<void> catalog_state_write(const std::filesystem::path& state_dir, uint64_t accepted, int64_t now_ms);

// A version text as numbers: trimmed, split at ".", each piece by `version_piece_number`.
std::vector<uint64_t> version_parts(std::string_view version);
// Piece by piece from the left, a missing piece counting as 0: 1.2 == 1.2.0, 1.10 > 1.9, and
// 1.2.3-beta orders as 1.2.3.
std::strong_ordering version_cmp(std::string_view a, std::string_view b);

// The largest document a source may give: catalogs and manifests are a few kilobytes.
inline constexpr size_t kCatalogSourceMaxBytes = 16u << 20;

// A local file named by the user, read whole as a regular file of at most `max_bytes`, no link at
// its name followed; a missing file is "<path>: No such file or directory".
Result<std::string> read_local_document(const std::string& path, size_t max_bytes);

// Reads a source: "file://<path>" (exact prefix) and any text without an http(s) scheme as a local
// regular file (at most kCatalogSourceMaxBytes, no link at its name followed); "http://" and
// "https://" with one GET bounded by the request deadline, a status outside 200-299 failing with
// "catalog fetch failed: HTTP {}". Read failures carry the system's message.
boost::asio::awaitable<Result<std::string>> catalog_source_fetch(std::string source);

}  // namespace tarn::update
