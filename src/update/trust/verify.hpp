// Trust in the release plane's documents. Every catalog, manifest and emergency directive is
// believed only through an Ed25519 signature over the exact bytes published (no JSON
// canonicalisation to disagree about), made by a key whose public half was fixed when this program
// was built: release keys (`TARN_CATALOG_KEYS`) for catalogs and manifests, emergency keys
// (`TARN_EMERGENCY_KEYS`) for directives and nothing else. Two wire forms carry a signature:
//   signed envelope  {"payload": base64url, "key_id", "signature": "ed25519:" base64url}, the
//                    payload inside it (catalogs, directives);
//   detached .sig    {"key_id", "signature", "signed_sha256"} beside the document it signs
//                    (latest.json, the keplard manifest); `signed_sha256` is for diagnostics only.
// base64url here is the URL-safe alphabet without padding; padding and non-canonical trailing bits
// are refused. Every verifier answers with a `CatalogTrustError`, whose message is what the user
// reads. Pure functions over the build's constant key lists; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::update {

struct PinnedKey {
    std::string key_id;
    std::array<uint8_t, 32> public_key{};
};

// Reads a key-list setting: comma-separated "<key_id>:<hex>" entries, each trimmed and split at its
// first ":", both halves trimmed. An entry is skipped, silently, when the id is empty or the hex
// half is empty, of odd length, not hexadecimal or not exactly 32 bytes. Order is kept.
std::vector<PinnedKey> pinned_key_list(std::string_view text);

// The keys this build trusts, read once from the texts compiled in. Either may be empty (a build
// configured without keys), and then nothing signed with that set verifies.
const std::vector<PinnedKey>& pinned_release_keys();
const std::vector<PinnedKey>& pinned_emergency_keys();

// The build settings as compiled into this program (the generated source of the build).
std::string_view pinned_catalog_keys_text();
std::string_view pinned_emergency_keys_text();

// Why a catalog, manifest or directive is not trusted. The kinds are listed in the order a
// verifier meets them.
struct CatalogTrustError {
    enum class Kind : uint8_t { no_key, malformed, unknown_key, bad_signature, expired, backwards, emergency, ahead };
    Kind kind = Kind::malformed;
    bool emergency_set = false;  // no_key: the emergency set was the one meant
    std::string text;            // malformed / emergency: the detail; unknown_key: the key id; expired: the time
    uint64_t version = 0;        // backwards: the refused catalog's version
    uint64_t highest = 0;        // backwards: the highest version accepted before

    static CatalogTrustError no_key(bool emergency) { return {Kind::no_key, emergency, {}, 0, 0}; }
    static CatalogTrustError malformed(std::string why) { return {Kind::malformed, false, std::move(why), 0, 0}; }
    static CatalogTrustError unknown_key(std::string id) { return {Kind::unknown_key, false, std::move(id), 0, 0}; }
    static CatalogTrustError bad_signature() { return {Kind::bad_signature, false, {}, 0, 0}; }
    static CatalogTrustError expired(std::string at) { return {Kind::expired, false, std::move(at), 0, 0}; }
    static CatalogTrustError backwards(uint64_t v, uint64_t h) { return {Kind::backwards, false, {}, v, h}; }
    static CatalogTrustError emergency(std::string why) { return {Kind::emergency, false, std::move(why), 0, 0}; }
    // The whole text: what is dated, the date and this machine's clock.
    static CatalogTrustError ahead(std::string text) { return {Kind::ahead, false, std::move(text), 0, 0}; }
};

template <class T>
using TrustResult = std::expected<T, CatalogTrustError>;

// The message of an error ("malformed catalog: …", "catalog signature does not verify — …").
std::string catalog_trust_error(const CatalogTrustError& e);

// How far ahead of a clock a publication date may be. A machine takes the newest date it accepted
// as the floor for every later document, so one dated far ahead would have it refuse each genuine
// one after it as older; a day covers clocks that disagree, and nothing published honestly is
// dated further ahead than that.
inline constexpr int64_t kDatedAheadMs = int64_t(24) * 3600 * 1000;
// Whether `at_ms` lies more than that past `now_ms` (both Unix ms).
bool dated_past_clock(int64_t at_ms, int64_t now_ms);
// The refusal of `what` (the document, as a sentence starts with it) when its `published_at`
// reads as a date more than a day past `now_ms`, naming the date and the clock; nothing for a
// date within it, an empty one, or one that does not read (`published_at_undatable`).
std::optional<CatalogTrustError> published_ahead_refusal(std::string_view what, std::string_view published_at,
                                                         int64_t now_ms);
// The refusal of a release manifest `what` whose `published_at` is there but no UTC timestamp of
// 1970 or later. A manifest is dated by this member alone, and one that cannot be dated counts as
// the oldest there is, which the rollback defence never refuses; only a manifest without the
// member (empty here), as those published before it was required are, keeps that reading.
std::optional<CatalogTrustError> published_at_undatable(std::string_view what, std::string_view published_at);

// base64url without padding, with the decoder's reason on failure ("padding '=' is not allowed",
// "invalid character '…' at offset N", …).
Result<Bytes> base64url_strict(std::string_view text);

// "ed25519:" followed by base64url of the signature.
std::string signature_text(std::span<const uint8_t, 64> signature);

// Signs `payload` into an envelope (pretty JSON: payload, key_id, signature). `pkcs8` is the
// 83-byte private key document; an unusable one gives "not a usable ed25519 private key: {}".
Result<std::string> signed_envelope_sign(std::string_view payload, std::string_view key_id,
                                         std::span<const uint8_t> pkcs8);

// Opens an envelope against `keys` and gives the payload bytes. Checks in order: an empty key list
// (no-key, of the set `emergency` names, the text unread), JSON, the three members as non-empty
// texts, the "ed25519:" prefix, both base64url decodes, the first key whose id equals `key_id`
// byte for byte (none: unknown key, never tried against another), the signature over the payload.
TrustResult<std::string> signed_envelope_parse(std::string_view text, std::span<const PinnedKey> keys,
                                               bool emergency);

// The .sig text of `document` (pretty JSON: key_id, signature, signed_sha256).
Result<std::string> detached_signature_sign(std::string_view document, std::string_view key_id,
                                            std::span<const uint8_t> pkcs8);

// Checks `document` against its .sig text with `keys` (release keys: an empty list is the release
// set's no-key error). `signed_sha256` is never read.
TrustResult<void> signature_file_parse(std::string_view document, std::string_view sig_text,
                                       std::span<const PinnedKey> keys);

// The `key_id` of a .sig text; nothing when the text is not JSON or `key_id` is absent, not a text
// or empty.
std::optional<std::string> signature_key_id(std::string_view sig_text);

// A machine that cannot verify anything is STRANDED: its build pins no release key ("no-anchor"),
// or the live document is signed by a key id it does not pin ("key-rotated-out", with that id).
struct StrandedCause {
    bool no_anchor = false;
    std::string key_id;  // key-rotated-out: the id the document names
};

// The cause behind a trust error: the release set's no-key and the unknown-key kinds; nothing for
// every other kind (the emergency set's no-key included: directives are not the way back).
std::optional<StrandedCause> stranded_cause(const CatalogTrustError& e);

// The STRANDED report object (cause, detail, remedy, recoverable, pinnedKeys, catalogKeyId), or
// nothing without a cause. `pinned` lists this build's release keys by default.
std::optional<Json> stranded_report(const std::optional<StrandedCause>& cause,
                                    const std::optional<std::string>& catalog_key_id,
                                    std::span<const PinnedKey> pinned = pinned_release_keys());

}  // namespace tarn::update
