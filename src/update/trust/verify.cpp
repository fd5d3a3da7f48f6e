/*
 * Signs and verifies documents with ed25519, and turns each refusal into a typed error and a
 * message. A signature travels in one of two forms: inside an envelope with its payload, or in a
 * separate file beside the document. Both forms share signature_over for signing and
 * verify_signature for checking, and both cover the exact bytes, never a re-serialized copy. The
 * keys to check against come from texts built into the program, parsed once per process. Further
 * functions judge publication dates and report when a build can no longer verify any release
 * because of the keys it pins.
 */
#include "update/trust/verify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "update/helpers.hpp"
#include "update/trust/ed25519.hpp"

namespace tarn::update {

namespace {

// signature_text writes this prefix and verify_signature demands it, so the two must change
// together.
constexpr std::string_view kAlgorithm = "ed25519:";

// A JSON member that is a non-empty text, else nothing.
std::optional<std::string> nonempty_text(const Json& obj, std::string_view key) {
    auto v = json_str(obj, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// "ed25519:…" over `bytes` with the key of a PKCS#8 document, or why the key is unusable.
Result<std::string> signature_over(std::string_view bytes, std::span<const uint8_t> pkcs8) {
    // The key document is parsed for each signature, and the bytes are signed as given, without
    // hashing or reformatting them here first.
    auto pair = pkcs8_read(pkcs8);
    if (!pair) return failf("not a usable ed25519 private key: {}", pair.error().message);
    auto sig = ed25519_sign(*pair, as_bytes(bytes));
    if (!sig) return fail(sig.error());
    return signature_text(*sig);
}

// The result points into the caller's span and is valid only as long as that storage. If two
// entries share an id, the first one is used.
const PinnedKey* find_key(std::span<const PinnedKey> keys, std::string_view id) {
    auto it = std::ranges::find_if(keys, [&](const PinnedKey& k) { return k.key_id == id; });
    return it == keys.end() ? nullptr : &*it;
}

// The signature steps both wire forms share: the algorithm prefix, the decode, the key look-up and
// the verification over `signed_bytes`.
TrustResult<void> verify_signature(std::string_view signed_bytes, const std::string& key_id,
                                   const std::string& signature, std::span<const PinnedKey> keys) {
    if (!signature.starts_with(kAlgorithm))
        return std::unexpected(CatalogTrustError::malformed(fmt::format("unsupported signature algorithm in {}", signature)));
    auto sig = base64url_strict(std::string_view(signature).substr(kAlgorithm.size()));
    if (!sig)
        return std::unexpected(CatalogTrustError::malformed(fmt::format("signature is not base64url: {}", sig.error().message)));
    // key_id only selects which pinned key to try and is not itself covered by the signature. An
    // unpinned id is reported apart from a bad signature because stranded_cause treats just the
    // former as a lost key.
    const PinnedKey* key = find_key(keys, key_id);
    if (!key) return std::unexpected(CatalogTrustError::unknown_key(key_id));
    if (!ed25519_verify(key->public_key, as_bytes(signed_bytes), *sig))
        return std::unexpected(CatalogTrustError::bad_signature());
    return {};
}

}  // namespace

// Reads `id:hex` entries separated by commas, with white space allowed around each part. An entry
// that does not fit is skipped without an error, so `a:<64 hex digits>,b:12` yields one key. Empty
// text yields an empty list, which the parsers report as no_key.
std::vector<PinnedKey> pinned_key_list(std::string_view text) {
    std::vector<PinnedKey> keys;
    for (std::string_view entry : split(text, ',')) {
        entry = trim(entry);
        const size_t colon = entry.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view id = trim(entry.substr(0, colon)), hex = trim(entry.substr(colon + 1));
        // 64 hex digits are 32 bytes, the size of an ed25519 public key. The copy below relies on
        // this test, since it checks no bounds itself.
        if (id.empty() || hex.size() != 64) continue;
        auto bytes = hex_decode(hex);
        if (!bytes) continue;
        PinnedKey key{std::string(id), {}};
        std::ranges::copy(*bytes, key.public_key.begin());
        keys.push_back(std::move(key));
    }
    return keys;
}

const std::vector<PinnedKey>& pinned_release_keys() {
    // A function-local static is parsed on first use, and its initialization is thread-safe. The
    // returned reference stays valid until the process shuts down.
    static const std::vector<PinnedKey> keys = pinned_key_list(pinned_catalog_keys_text());
    return keys;
}

const std::vector<PinnedKey>& pinned_emergency_keys() {
    static const std::vector<PinnedKey> keys = pinned_key_list(pinned_emergency_keys_text());
    return keys;
}

std::string catalog_trust_error(const CatalogTrustError& e) {
    using K = CatalogTrustError::Kind;
    // The meaning of e.text depends on the kind: the complaint for malformed, the key id for
    // unknown_key, the date for expired, and a finished sentence for ahead.
    switch (e.kind) {
    case K::no_key:
        return e.emergency_set ? "this build trusts no emergency key, so no directive can bypass admin approval on it"
                               : "this build trusts no release key (TARN_CATALOG_KEYS was empty at build time), so a "
                                 "catalog signature cannot be checked — this is NOT 'up to date'";
    case K::malformed: return fmt::format("malformed catalog: {}", e.text);
    case K::unknown_key:
        return fmt::format("catalog is signed by key_id {}, which this build does not pin (unshipped key rotation, "
                           "or a forgery)",
                           e.text);
    case K::bad_signature: return "catalog signature does not verify — refusing it";
    case K::expired:
        return fmt::format("catalog expired at {} — cannot check for updates (an authentic but stale catalog is how a "
                           "machine is held on a known-vulnerable version)",
                           e.text);
    case K::backwards:
        return fmt::format("catalog_version went BACKWARDS ({} after {}) — refusing a replayed catalog", e.version,
                           e.highest);
    case K::emergency: return fmt::format("emergency directive rejected: {}", e.text);
    case K::ahead: return e.text;
    }
    return "catalog is not trusted";
}

bool dated_past_clock(int64_t at_ms, int64_t now_ms) {
    // The first test ensures the difference is positive. Subtracting as unsigned then avoids the
    // signed overflow that a huge date minus a negative clock would cause. A date exactly
    // kDatedAheadMs ahead still passes.
    return at_ms > now_ms && uint64_t(at_ms) - uint64_t(now_ms) > uint64_t(kDatedAheadMs);
}

std::optional<CatalogTrustError> published_at_undatable(std::string_view what, std::string_view published_at) {
    // A missing date is not refused here; only a date that is present but unusable is.
    // `1970-01-01T00:00:00Z` parses to 0 and is refused, one second later gives 1000 and passes.
    if (published_at.empty()) return std::nullopt;
    if (auto at = iso_utc_parse_ms(published_at); at && *at >= 1000) return std::nullopt;
    return CatalogTrustError::ahead(fmt::format(
        "{} is dated '{}' (`published_at`), which is not a UTC timestamp of 1970 or later (such as "
        "2026-03-01T09:05:07Z) — refusing it: a manifest that cannot be dated counts as the oldest there is, which "
        "the rollback check never refuses, so it could be replayed for ever",
        what, terminal_safe(published_at)));
}

std::optional<CatalogTrustError> published_ahead_refusal(std::string_view what, std::string_view published_at,
                                                         int64_t now_ms) {
    const std::optional<int64_t> at = iso_utc_parse_ms(published_at);
    // Text that does not parse passes this check, because refusing it is the job of
    // published_at_undatable. A caller that wants both guarantees has to call both.
    if (!at || !dated_past_clock(*at, now_ms)) return std::nullopt;
    return CatalogTrustError::ahead(fmt::format(
        "{} is dated {} (`published_at`), more than a day past this machine's clock ({}) — refusing it: that date "
        "would become the floor, and every genuine manifest after it would be refused as older",
        what, iso_utc_from_ms(*at), iso_utc_from_ms(now_ms)));
}

Result<Bytes> base64url_strict(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') return fail("padding '=' is not allowed");
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return failf("invalid character '{}' at offset {}", c, i);
    }
    // Four characters carry three bytes, and a remainder of one holds just 6 bits, too few for a
    // byte. Lengths 2 and 3 are fine, 5 is not.
    if (text.size() % 4 == 1) return failf("invalid length {}", text.size());
    auto bytes = base64url_decode(text);
    // Alphabet and length have passed by now, so a failed decode is put down to leftover bits.
    // `QQ` is the byte 0x41 with four zero bits left over; `QR` would give the same byte with a
    // stray bit set. Refusing it leaves one accepted spelling per byte string.
    if (!bytes) return fail("non-canonical trailing bits");
    return std::move(*bytes);
}

// The 64 bytes become 86 characters without padding, which is the form base64url_strict accepts on
// the way back.
std::string signature_text(std::span<const uint8_t, 64> signature) {
    return std::string(kAlgorithm) + base64url_nopad(signature);
}

Result<std::string> signed_envelope_sign(std::string_view payload, std::string_view key_id,
                                         std::span<const uint8_t> pkcs8) {
    auto sig = signature_over(payload, pkcs8);
    if (!sig) return fail(sig.error());
    Json env = Json::object();
    // The signature covers the payload bytes before this encoding, so signed_envelope_parse has to
    // decode first and verify second.
    env["payload"] = base64url_nopad(as_bytes(payload));
    env["key_id"] = key_id;
    env["signature"] = std::move(*sig);
    return json_pretty(env);
}

TrustResult<std::string> signed_envelope_parse(std::string_view text, std::span<const PinnedKey> keys,
                                               bool emergency) {
    using E = CatalogTrustError;
    // With no keys the answer is no_key whatever the document holds, even if it is not JSON.
    // stranded_cause depends on that to recognise a build without a release key.
    if (keys.empty()) return std::unexpected(E::no_key(emergency));
    auto env = json_parse(text);
    if (!env) return std::unexpected(E::malformed(fmt::format("envelope is not JSON: {}", env.error().message)));
    std::optional<std::string> members[3];
    constexpr std::string_view names[] = {"payload", "key_id", "signature"};
    for (size_t i = 0; i < 3; ++i) {
        members[i] = nonempty_text(*env, names[i]);
        if (!members[i]) return std::unexpected(E::malformed(fmt::format("envelope is missing {}", names[i])));
    }
    const std::string &payload_text = *members[0], &key_id = *members[1], &signature = *members[2];
    // verify_signature repeats this test, but doing it here too means an unsupported algorithm is
    // reported ahead of a badly encoded payload.
    if (!signature.starts_with(kAlgorithm))
        return std::unexpected(E::malformed(fmt::format("unsupported signature algorithm in {}", signature)));
    auto payload = base64url_strict(payload_text);
    if (!payload) return std::unexpected(E::malformed(fmt::format("payload is not base64url: {}", payload.error().message)));
    std::string bytes(as_text(*payload));
    if (auto ok = verify_signature(bytes, key_id, signature, keys); !ok) return std::unexpected(std::move(ok.error()));
    // These are the very bytes that were verified. Callers should parse this result and not go
    // back to the envelope text.
    return bytes;
}

Result<std::string> detached_signature_sign(std::string_view document, std::string_view key_id,
                                            std::span<const uint8_t> pkcs8) {
    auto sig = signature_over(document, pkcs8);
    if (!sig) return fail(sig.error());
    Json out = Json::object();
    out["key_id"] = key_id;
    out["signature"] = std::move(*sig);
    // This digest records which document was signed. signature_file_parse does not read it and
    // decides by the signature alone.
    out["signed_sha256"] = sha256_lower_hex(document);
    return json_pretty(out);
}

TrustResult<void> signature_file_parse(std::string_view document, std::string_view sig_text,
                                       std::span<const PinnedKey> keys) {
    using E = CatalogTrustError;
    if (keys.empty()) return std::unexpected(E::no_key(false));
    auto sig = json_parse(sig_text);
    if (!sig) return std::unexpected(E::malformed(fmt::format("signature file is not JSON: {}", sig.error().message)));
    auto key_id = nonempty_text(*sig, "key_id");
    if (!key_id) return std::unexpected(E::malformed(R"(signature file is missing "key_id")"));
    auto signature = nonempty_text(*sig, "signature");
    if (!signature) return std::unexpected(E::malformed(R"(signature file is missing "signature")"));
    // The document must be passed exactly as stored or fetched; a changed newline or indent makes
    // the signature fail.
    return verify_signature(document, *key_id, *signature, keys);
}

// The id is read without verifying anything, so it is merely what the file claims: fit for a
// report, not for a decision to accept.
std::optional<std::string> signature_key_id(std::string_view sig_text) {
    auto sig = json_parse(sig_text);
    if (!sig) return std::nullopt;
    return nonempty_text(*sig, "key_id");
}

std::optional<StrandedCause> stranded_cause(const CatalogTrustError& e) {
    // A missing emergency key is left out, because ordinary releases can still be verified without
    // one. Other refusals, such as an expired catalog or a bad signature, do not come from the
    // pinned keys and also give nothing.
    if (e.kind == CatalogTrustError::Kind::no_key && !e.emergency_set) return StrandedCause{true, {}};
    if (e.kind == CatalogTrustError::Kind::unknown_key) return StrandedCause{false, e.text};
    return std::nullopt;
}

std::optional<Json> stranded_report(const std::optional<StrandedCause>& cause,
                                    const std::optional<std::string>& catalog_key_id,
                                    std::span<const PinnedKey> pinned) {
    if (!cause) return std::nullopt;
    Json report = Json::object();
    if (cause->no_anchor) {
        report["cause"] = "no-anchor";
        report["detail"] = "STRANDED: this build pins no release key, so it can never install a signed release and "
                           "cannot verify the catalog that would fix it";
    } else {
        report["cause"] = "key-rotated-out";
        report["detail"] = fmt::format(
            "STRANDED: the live catalog is signed by {}, which this build does not pin — a key rotation shipped after "
            "this binary was built, so it can never verify the catalog that would fix it",
            cause->key_id);
    }
    report["remedy"] =
        "carry an anchored binary to this machine and install it with `tarn machine swap <binary> --yes` — adding "
        "`--accept-session-restart` if this box hosts agent sessions, because the restart stops them (they resume on "
        "the same transcript; a turn in flight is redone). `tarn update` cannot help, because it needs the catalog this "
        "build cannot verify";
    report["recoverable"] = false;
    Json ids = Json::array();
    for (const PinnedKey& k : pinned) ids.push_back(k.key_id);
    report["pinnedKeys"] = std::move(ids);
    // Written as an explicit null when unknown, so the report has the same members in each case.
    report["catalogKeyId"] = catalog_key_id ? Json(*catalog_key_id) : Json(nullptr);
    return report;
}

}  // namespace tarn::update
