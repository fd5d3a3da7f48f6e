// The keplard trust manifest `keplard-manifest.json`: for every published rescue-companion binary
// its SHA-256 and size, signed with a release key in a detached `.sig` beside it. What makes a
// keplard download trustworthy is this pin, so a manifest that verifies but pins nothing checkable
// (no artifacts, a digest that is not one, a size of 0) is refused at signing and at verification
// alike: it would leave every download trusted on TLS alone behind a signed-looking manifest.
// There is no override. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/trust.hpp"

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
// malformed kind).
TrustResult<KeplardManifest> keplard_manifest_verify(std::string_view bytes, std::string_view sig_text,
                                                     std::span<const PinnedKey> keys);

// Nothing when the manifest may be signed, else "it is not a usable keplard manifest: {}" around
// the parse error's message, or the pin check's refusal.
std::optional<std::string> keplard_manifest_sign_check(std::string_view bytes);

// The artifact of that file name, when the manifest names it.
std::optional<KeplardArtifact> keplard_artifact(const KeplardManifest& m, std::string_view name);

}  // namespace tarn::update
