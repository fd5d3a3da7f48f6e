/*
 * Turns the bytes of a keplard manifest into a record and decides whether its pins can be compared
 * at all. Verification runs signature, parse and pin check in that order, so unsigned bytes never
 * reach the JSON reader. The signing side runs the same parse and pin check, so a manifest refused
 * there would also be refused by a verifying machine. The lookup at the end works on a record
 * already in hand and checks nothing itself.
 */
#include "update/keplard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"

namespace tarn::update {

namespace {


// Uppercase hex is refused, not folded: a digest that differs only in case would fail a plain text
// comparison later.
bool lowercase_digest(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TrustResult<KeplardManifest> keplard_manifest_parse(std::string_view bytes) {
    auto doc = json_parse(bytes);
    if (!doc) return std::unexpected(CatalogTrustError::malformed(fmt::format("keplard manifest is not JSON: {}", doc.error().message)));
    const Json* artifacts = json_obj(*doc, "artifacts");
    if (!artifacts) return std::unexpected(CatalogTrustError::malformed("keplard manifest has no `artifacts` object"));
    KeplardManifest m;
    for (const auto& [name, entry] : artifacts->items()) {
        auto sha = json_str(entry, "sha256");
        if (!sha) return std::unexpected(CatalogTrustError::malformed(fmt::format("artifact {} has no `sha256`", name)));
        // A non-object entry gets the end iterator, so the test below refuses it before `size` is
        // dereferenced.
        const auto size = entry.is_object() ? entry.find("size") : entry.end();
        // -1, 12.5 and "12" are all refused here; 0 is unsigned and passes, and is left to the pin
        // check.
        if (size == entry.end() || !size->is_number_unsigned())
            return std::unexpected(CatalogTrustError::malformed(fmt::format("artifact {} has no `size`", name)));
        m.artifacts[name] = KeplardArtifact{std::move(*sha), size->get<uint64_t>()};
    }
    // These three are descriptive: a missing one becomes empty text and neither the parse nor the
    // pin check refuses it.
    m.version = json_str(*doc, "version").value_or("");
    m.commit = json_str(*doc, "commit").value_or("");
    m.published_at = json_str(*doc, "published_at").value_or("");
    return m;
}

std::optional<std::string> keplard_manifest_pin_check(const KeplardManifest& m) {
    // An empty `artifacts` object parses without error, since the loop there has nothing to look
    // at, so it has to be caught here.
    if (m.artifacts.empty())
        return "it names NO artifacts — it would verify perfectly and pin nothing, so every keplard download stays "
               "trusted on TLS alone while every surface reports a signed manifest. Emit it from the bytes being "
               "published (`keplard/publish.sh` step 2b)";
    for (const auto& [name, a] : m.artifacts) {
        if (!lowercase_digest(a.sha256))
            return fmt::format("artifact {} has {} where a sha256 belongs — a pin that cannot be compared is not a "
                               "pin. It must be 64 lowercase hex characters",
                               name, a.sha256);
        if (a.size == 0)
            return fmt::format("artifact {} has `size` 0 — an empty artifact is never a rescue binary, and a zero here "
                               "means the manifest was written from something other than the bytes being published",
                               name);
    }
    return std::nullopt;
}

TrustResult<KeplardManifest> keplard_manifest_verify(std::string_view bytes, std::string_view sig_text,
                                                     std::span<const PinnedKey> keys) {
    if (auto ok = signature_file_parse(bytes, sig_text, keys); !ok) return std::unexpected(ok.error());
    auto m = keplard_manifest_parse(bytes);
    if (!m) return m;
    if (auto refusal = keplard_manifest_pin_check(*m)) return std::unexpected(CatalogTrustError::malformed(std::move(*refusal)));
    return m;
}

std::optional<std::string> keplard_manifest_sign_check(std::string_view bytes) {
    auto m = keplard_manifest_parse(bytes);
    if (!m) return fmt::format("it is not a usable keplard manifest: {}", catalog_trust_error(m.error()));
    return keplard_manifest_pin_check(*m);
}

std::optional<KeplardArtifact> keplard_artifact(const KeplardManifest& m, std::string_view name) {
    // The map compares `std::string` keys only, hence the temporary; the match is exact, and the
    // caller gets a copy that outlives the manifest.
    auto it = m.artifacts.find(std::string(name));
    if (it == m.artifacts.end()) return std::nullopt;
    return it->second;
}

}  // namespace tarn::update
