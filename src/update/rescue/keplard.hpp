// The keplard trust manifest `keplard-manifest.json`: for every published rescue-companion binary
// its SHA-256 and size, signed with a release key in a detached `.sig` beside it. What makes a
// keplard download trustworthy is this pin, so a manifest that verifies but pins nothing checkable
// (no artifacts, a digest that is not one, a size of 0) is refused at signing and at verification
// alike: it would leave every download trusted on TLS alone behind a signed-looking manifest.
// There is no override. Pure functions; thread-safe.
//
// Below them, the cached companion `<state>/bin/keplard` and how a newer one gets there. A copy
// stays in use only while `keplard.stamp` names the build that fetched it, so the companion rides
// this program's own updates. A new copy is downloaded only when a manifest signed by a pinned
// release key pins its bytes: a door runs with this machine's access token, so bytes nothing vouches
// for are never installed, not even once. The first verified install writes `keplard.trust`, which
// the program never removes. Every refusal keeps a cached copy that runs. Diagnostics are single
// lines on standard error beginning "[rescue] ". One acquisition at a time per process; the
// staging file carries the process id, so a command and the daemon never share one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {

struct KeplardArtifact {
    std::string sha256;
    uint64_t size = 0;
};

struct KeplardManifest {
    std::string version;       // empty when absent
    std::string commit;        // empty when absent
    std::string published_at;  // empty when absent
    std::map<std::string, KeplardArtifact> artifacts;  // by file name
};

// Reads the manifest: `artifacts` an object whose members each have a text `sha256` and an
// unsigned integer `size` (checked in document order); `version`, `commit`, `published_at` read
// as texts. Refusals are the malformed kind: "keplard manifest is not JSON: …", "keplard manifest
// has no `artifacts` object", "artifact {} has no `sha256`", "artifact {} has no `size`".
TrustResult<KeplardManifest> keplard_manifest_parse(std::string_view bytes);

// Nothing when the pin is checkable (at least one artifact; in name order each digest 64
// lowercase hex, then its size above 0, the first failing artifact deciding), else why not.
std::optional<std::string> keplard_manifest_pin_check(const KeplardManifest& m);

// The signature (its error unchanged), then the parse, then the pin check (its refusal as the
// malformed kind), then the date: a `published_at` more than a day past `now_ms` is refused.
TrustResult<KeplardManifest> keplard_manifest_verify(std::string_view bytes, std::string_view sig_text,
                                                     std::span<const PinnedKey> keys, int64_t now_ms);

// Nothing when the manifest may be signed, else "it is not a usable keplard manifest: {}" around
// the parse error's message, or the pin check's refusal.
std::optional<std::string> keplard_manifest_sign_check(std::string_view bytes);

// The artifact of that file name, when the manifest names it.
std::optional<KeplardArtifact> keplard_artifact(const KeplardManifest& m, std::string_view name);

inline constexpr std::string_view kKeplardManifestName = "keplard-manifest.json";

// This build's companion file, by the processor it was built for: "keplard-linux-amd64" or
// "keplard-linux-arm64". Also its key in the manifest's artifacts.
std::string_view keplard_asset_name();

// What the cached companion accepts, each true only when its probe run exited 0.
struct KeplardCapabilities {
    bool takes_machine_id = false;
    bool takes_guard = false;          // -guard-home and -guard-tarn
    bool takes_guard_restart = false;  // -guard-restart=false
    bool takes_token_file = false;
};
struct KeplardBinary {
    std::filesystem::path path;
    KeplardCapabilities caps;
};

std::filesystem::path keplard_stamp_path(const std::filesystem::path& home);
std::filesystem::path keplard_trust_path(const std::filesystem::path& home);

// Runs `bin` with `args` then "-version"; true when it ran and exited 0.
boost::asio::awaitable<bool> keplard_accepts(std::filesystem::path bin, std::vector<std::string> args);
// `bin -version` exits 0.
boost::asio::awaitable<bool> keplard_runs(std::filesystem::path bin);
// What `bin -version` printed, trimmed (invalid UTF-8 replaced), when it exited 0.
boost::asio::awaitable<std::optional<std::string>> keplard_version_text(std::filesystem::path bin);
// The probes, in order; -guard-tarn is asked only when -guard-home passed.
boost::asio::awaitable<KeplardCapabilities> keplard_capabilities(std::filesystem::path bin);

// Why the cache must be fetched again, or nothing when it carries this build's stamp.
std::optional<std::string> keplard_refetch_reason(bool usable, const std::optional<std::string>& stamp,
                                                  std::string_view commit);

// The manifest's verdict. `text` is the pinned sha256 (Pinned) or why there is no pin.
struct ManifestOutcome {
    enum class Kind { Pinned, NoKeys, Indeterminate, Refused, NotPublished };
    Kind kind = Kind::Indeterminate;
    std::string text;
    uint64_t size = 0;  // the pinned size in bytes (Pinned)
};

// Whether to download: with a pin, or not at all. Bytes without a pin are refused whether or not
// a manifest ever verified here; only the text says which.
struct KeplardTrust {
    enum class Kind { Pin, Refuse };
    Kind kind = Kind::Refuse;
    std::string text;  // the sha256 (Pin) or the refusal
    uint64_t size = 0;  // the pinned size in bytes (Pin): the download reads no further
};
KeplardTrust keplard_trust_decision(const ManifestOutcome& outcome, bool trusted_before);

// One unauthenticated GET of a published file: Body (`text` the bytes), NotPublished for 404,
// Indeterminate for any other status or a failed request, TooLarge for a body past `max_bytes`
// (`text` says which). Reading stops at the bound, so a server that sends without end costs no more.
struct ReleaseAsset {
    enum class Kind { Body, NotPublished, Indeterminate, TooLarge };
    Kind kind = Kind::Indeterminate;
    std::string text;
};
// The bounds of the manifest and of its signature record: each is a few KiB.
inline constexpr size_t kKeplardManifestMaxBytes = 64 * 1024;
inline constexpr size_t kKeplardSignatureMaxBytes = 16 * 1024;
boost::asio::awaitable<ReleaseAsset> release_asset_get(std::string url, size_t max_bytes);

// Fetches `<base>/download/keplard-manifest.json` and its `.sig` and verifies them against `keys`
// (no request at all when there are none).
boost::asio::awaitable<ManifestOutcome> keplard_manifest_fetch(std::string base, std::vector<PinnedKey> keys);

// The cached companion, fetched first when its stamp is not `commit`'s, from `base` (the login's
// server), verified against this build's release keys. The failure text becomes the door's "NO
// second connection" reason; with a copy that runs cached, every refusal keeps that copy instead.
boost::asio::awaitable<Result<KeplardBinary>> keplard_acquire(std::filesystem::path home, std::string base,
                                                              std::string commit);
// The same with the keys given (tests).
boost::asio::awaitable<Result<KeplardBinary>> keplard_acquire_with(std::filesystem::path home, std::string base,
                                                                   std::string commit, std::vector<PinnedKey> keys);

}  // namespace tarn::update
