/*
 * Runs one update check from fetch to record. The manifest and its signature are fetched, and each
 * gate after that (signature, publication date, version floor) must pass before the next step
 * reads more from the manifest. Only then are the directive, policy, machine facts and central
 * holds brought in to reach a verdict. Each way out writes `update-check.json` before returning,
 * so the record follows the latest check, failed ones included. The version floor in
 * `catalog-state.json` is the state that carries over from one accepted manifest to the next.
 */
#include "update/policy/check.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"
#include "update/policy/approval.hpp"
#include "update/trust/catalog.hpp"
#include "update/trust/emergency.hpp"
#include "update/policy/facts.hpp"
#include "update/helpers.hpp"
#include "update/policy/holds.hpp"
#include "update/trust/manifest.hpp"
#include "update/policy/settings.hpp"
#include "update/policy/state.hpp"

namespace tarn::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A directive is a few hundred bytes; anything much larger is not one.
constexpr size_t kCheckDirectiveMaxBytes = 64 * 1024;

void check_stderr_line(std::string_view text) {
    // The text can quote file contents and error messages, so it goes through `terminal_safe`
    // first; the newline is added afterwards and the line is written in one call.
    const std::string line = terminal_safe(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The verdict and catalog version keep their defaults, which the record writer does not read for a
// failed kind.
UpdateCheckOutcome check_failed(CheckKind kind, std::string detail) {
    UpdateCheckOutcome o;
    o.kind = kind;
    o.detail = std::move(detail);
    return o;
}

// The workspace of the stored credential, as the machine itself would name it.
std::optional<std::string> check_workspace(const fs::path& state_dir) {
    // The environment wins over the stored credential, but a value of nothing but whitespace
    // counts as unset and falls through to it.
    if (auto ws = env_var("VEXIL_WORKSPACE")) {
        std::string_view t = trim_unicode(*ws);
        if (!t.empty()) return std::string(t);
    }
    auto cred = attached_credentials_load(state_dir);
    if (!cred) return std::nullopt;
    return jwt_workspace_named(cred->token);
}

// The directive in `emergency.json` when it verifies now; a refused one is said on standard error
// and ignored, since a bad directive must never stop ordinary updates.
std::optional<EmergencyDirective> check_directive(const fs::path& state_dir, int64_t now_ms) {
    auto text = plat::read_untrusted_file(state_dir / "emergency.json", kCheckDirectiveMaxBytes);
    // No directive is the ordinary case, so a missing or unreadable file passes silently; only one
    // that was read and refused is reported.
    if (!text || !*text) return std::nullopt;
    // Directives are checked against their own set of pinned keys, not the release keys, and
    // against the current time at every check.
    auto d = emergency_directive_parse(**text, pinned_emergency_keys(), now_ms);
    if (d) return *d;
    check_stderr_line(fmt::format("[tarnkit:update] an emergency directive is present but was REFUSED: {}",
                                  catalog_trust_error(d.error())));
    return std::nullopt;
}

}  // namespace

std::string_view check_state_word(CheckKind kind) {
    switch (kind) {
        case CheckKind::checked: return "checked";
        case CheckKind::untrusted: return "untrusted";
        case CheckKind::unreachable: return "unreachable";
        case CheckKind::unverified: return "unverified";
    }
    return "unverified";
}

// Builds the whole record anew, keeping nothing of the previous one. A failed check therefore also
// removes an earlier offer: its `verdict` is null, and a decision about that offer is then refused
// as not on offer.
void update_check_record_write(const fs::path& state_dir, const UpdateCheckOutcome& outcome,
                               const std::optional<StrandedCause>& stranded, const std::optional<std::string>& signed_by,
                               const std::optional<std::vector<std::string>>& capabilities, int64_t now_ms) {
    const bool checked = outcome.kind == CheckKind::checked;
    Json r = Json::object();
    r["state"] = std::string(check_state_word(outcome.kind));
    r["at"] = iso_utc_from_ms(now_ms);
    r["atMs"] = now_ms;
    auto report = stranded_report(stranded, signed_by);
    r["stranded"] = report ? *report : Json(nullptr);
    r["signedBy"] = json_or_null(signed_by);
    // `detail` has two shapes: an object holding the catalog version after a completed check,
    // plain text after a failure. Readers must look at `state` first.
    r["detail"] = checked ? Json{{"catalogVersion", outcome.catalog_version}} : Json(outcome.detail);
    r["verdict"] = checked ? decision_json(outcome.verdict) : Json(nullptr);
    Json caps = nullptr;
    // Capabilities are written only beside an offer and carry its version and commit, so they
    // cannot be taken for those of another build.
    if (checked && outcome.verdict.kind == DecisionKind::offer && capabilities)
        caps = Json{{"version", outcome.verdict.to}, {"commit", outcome.verdict.to_commit}, {"declared", *capabilities}};
    r["candidateCapabilities"] = caps;
    // Without the directory there is nowhere to write; the caller still holds the outcome.
    if (!plat::create_private_dir_all(state_dir)) return;
    (void)plat::write_private_file_atomic(state_dir / "update-check.json", json_pretty(r));
}

// The parameters are taken by value because the coroutine suspends at both fetches, and references
// to a caller's temporaries could dangle by the time it resumes.
asio::awaitable<UpdateCheckOutcome> update_check(std::optional<std::string> source,
                                                 std::optional<std::pair<std::string, std::string>> build,
                                                 fs::path state_dir, int64_t now_ms) {
    const std::vector<PinnedKey>& keys = pinned_release_keys();
    // With no release key nothing could ever verify, so the check stops before touching the
    // network. This is the only path that yields `untrusted`, and it records the machine as
    // stranded.
    if (keys.empty()) {
        const std::string detail = catalog_trust_error(CatalogTrustError::no_key(false));
        UpdateCheckOutcome o = check_failed(CheckKind::untrusted, detail);
        const std::optional<StrandedCause> cause = StrandedCause{true, {}};
        update_check_record_write(state_dir, o, cause, std::nullopt, std::nullopt, now_ms);
        co_return o;
    }
    const std::string catalog_source = source ? *source : catalog_url_current(state_dir);
    // The signature is looked for beside the manifest, so replacing `source` moves both together.
    const std::string sig_source = catalog_source + ".sig";

    auto document = co_await catalog_source_fetch(catalog_source);
    if (!document) {
        // Only a manifest that could not be fetched counts as unreachable; from here on a failure
        // means that something arrived but could not be believed.
        UpdateCheckOutcome o = check_failed(CheckKind::unreachable, document.error().message);
        update_check_record_write(state_dir, o, std::nullopt, std::nullopt, std::nullopt, now_ms);
        co_return o;
    }
    auto sig = co_await catalog_source_fetch(sig_source);
    if (!sig) {
        UpdateCheckOutcome o = check_failed(
            CheckKind::unverified,
            fmt::format("no detached signature at {} ({}) — refusing to act on an unsigned release manifest", sig_source,
                        sig.error().message));
        update_check_record_write(state_dir, o, std::nullopt, std::nullopt, std::nullopt, now_ms);
        co_return o;
    }
    // The key id is read before verification so that a refused manifest can still be recorded with
    // the key it names. Until the next step succeeds, it is only what the signature file claims.
    const std::optional<std::string> signed_by = signature_key_id(*sig);
    // The signature covers the bytes as fetched, so the catalog and capabilities are later taken
    // from the same `document`.
    auto manifest = release_manifest_verify(*document, *sig, keys);
    if (!manifest) {
        UpdateCheckOutcome o = check_failed(CheckKind::unverified, catalog_trust_error(manifest.error()));
        // Only this refusal and the missing-key one pass on a stranded cause; the others concern
        // the manifest at hand, not the keys.
        update_check_record_write(state_dir, o, stranded_cause(manifest.error()), signed_by, std::nullopt, now_ms);
        co_return o;
    }
    // Nothing from a manifest dated past the clock, or not datable, reaches catalog-state.json.
    auto refused = published_at_undatable("the release manifest", manifest->published_at);
    // The clock comparison needs a date that can be read, so it runs only when the first test
    // found no fault, and the earlier refusal is kept.
    if (!refused) refused = published_ahead_refusal("the release manifest", manifest->published_at, now_ms);
    if (auto ahead = refused) {
        UpdateCheckOutcome o = check_failed(CheckKind::unverified, catalog_trust_error(*ahead));
        update_check_record_write(state_dir, o, std::nullopt, signed_by, std::nullopt, now_ms);
        co_return o;
    }
    const ReleaseCatalog catalog = catalog_from_manifest(*manifest, *document);
    const auto capabilities = catalog_capabilities(*document);
    uint64_t highest = catalog_state_highest(state_dir);
    // The floor is a count of seconds, printed here as milliseconds times 1000; it is capped at
    // INT64_MAX / 1000 first so the multiplication cannot overflow.
    if (catalog_version_past_clock(highest, now_ms)) {
        // Recorded by a build that took such a date as the floor: it would refuse every genuine
        // manifest. The write below sets the floor again from this one.
        check_stderr_line(fmt::format("[tarnkit:update] {} holds highestCatalogVersion {} ({}), more than a day past "
                                      "this machine's clock ({}) — not taking it as the floor; the manifest that "
                                      "verifies now sets it again",
                                      (state_dir / "catalog-state.json").string(), highest,
                                      iso_utc_from_ms(int64_t(std::min<uint64_t>(highest, INT64_MAX / 1000) * 1000)),
                                      iso_utc_from_ms(now_ms)));
        highest = 0;
    }
    // With a floor of 1700000000, a manifest at 1690000000 is refused, while an equal one passes,
    // so the same manifest can be checked again and again. The floor is written only after this
    // test, so a refused manifest never moves it.
    if (catalog.catalog_version != 0 && catalog.catalog_version < highest) {
        UpdateCheckOutcome o = check_failed(
            CheckKind::unverified, catalog_trust_error(CatalogTrustError::backwards(catalog.catalog_version, highest)));
        update_check_record_write(state_dir, o, std::nullopt, signed_by, std::nullopt, now_ms);
        co_return o;
    }
    (void)catalog_state_write(state_dir, catalog.catalog_version, now_ms);

    // Read only once the manifest has been accepted; a refused directive leaves this empty and the
    // choice goes on without it.
    const std::optional<EmergencyDirective> directive = check_directive(state_dir, now_ms);
    const UpdatePolicy policy = read_update_policy(state_dir);
    const std::string machine_id =
        machine_id_resolve(short_host_name(), state_dir, env_var("TARNKIT_MACHINE_ID"));
    const ReleaseFacts facts = release_facts(state_dir, machine_id, check_workspace(state_dir), policy.channel, build);
    // The pin, the directive and the facts all feed one choice. "connector" is also the component
    // a recorded decision assumes when the request names none.
    ReleaseDecision verdict = choose_release(catalog, "connector", facts, policy.pin, directive, now_ms);

    // The holds are applied to the finished verdict, after pin and directive have had their say.
    // Each hold read is printed, whether or not it changes this verdict.
    const std::vector<ReleaseHold> holds = release_holds_read(state_dir, now_ms);
    for (const ReleaseHold& h : holds)
        check_stderr_line(fmt::format("[tarnkit:update] central hold in force: {}", release_hold_line(h)));
    UpdateCheckOutcome o;
    o.kind = CheckKind::checked;
    o.verdict = apply_central_holds(std::move(verdict), holds);
    o.catalog_version = catalog.catalog_version;
    // The outcome is recorded after the holds are applied, so approvals computed from the file see
    // the same verdict the caller gets.
    update_check_record_write(state_dir, o, std::nullopt, signed_by, capabilities, now_ms);
    co_return o;
}

}  // namespace tarn::update
