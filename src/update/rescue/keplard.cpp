#include "update/rescue/keplard.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "update/upgrade/swapops.hpp"
#include "update/upgrade/teststop.hpp"

namespace tarn::update {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The companion is a program of its own; a probe that hangs must not hold the door up forever.
constexpr std::chrono::seconds kProbeLimit{20};
constexpr size_t kStampMax = 4096;
// No rescue companion comes near this; a pin past it is read only this far.
constexpr uint64_t kKeplardBinaryMaxBytes = uint64_t(256) << 20;

asio::awaitable<std::optional<plat::Captured>> keplard_run(fs::path bin, std::vector<std::string> args) {
    plat::SpawnOptions opts;
    opts.argv.push_back(bin.string());
    for (auto& a : args) opts.argv.push_back(std::move(a));
    opts.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = kProbeLimit;
    auto ran = co_await plat::async_run_capture(std::move(opts), copts);
    if (!ran || ran->timed_out || !ran->status.success()) co_return std::nullopt;
    co_return std::move(*ran);
}

std::optional<std::string> keplard_stamp_read(const fs::path& home) {
    auto text = plat::read_untrusted_file(keplard_stamp_path(home), kStampMax, true);
    if (!text || !*text) return std::nullopt;
    return std::string(trim(std::string_view(**text).substr(0, (**text).find('\n'))));
}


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
        const auto size = entry.is_object() ? entry.find("size") : entry.end();
        if (size == entry.end() || !size->is_number_unsigned())
            return std::unexpected(CatalogTrustError::malformed(fmt::format("artifact {} has no `size`", name)));
        m.artifacts[name] = KeplardArtifact{std::move(*sha), size->get<uint64_t>()};
    }
    m.version = json_str(*doc, "version").value_or("");
    m.commit = json_str(*doc, "commit").value_or("");
    m.published_at = json_str(*doc, "published_at").value_or("");
    return m;
}

std::optional<std::string> keplard_manifest_pin_check(const KeplardManifest& m) {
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
                                                     std::span<const PinnedKey> keys, int64_t now_ms) {
    if (auto ok = signature_file_parse(bytes, sig_text, keys); !ok) return std::unexpected(ok.error());
    auto m = keplard_manifest_parse(bytes);
    if (!m) return m;
    if (auto refusal = keplard_manifest_pin_check(*m)) return std::unexpected(CatalogTrustError::malformed(std::move(*refusal)));
    if (auto ahead = published_ahead_refusal("the keplard manifest", m->published_at, now_ms))
        return std::unexpected(std::move(*ahead));
    return m;
}

std::optional<std::string> keplard_manifest_sign_check(std::string_view bytes) {
    auto m = keplard_manifest_parse(bytes);
    if (!m) return fmt::format("it is not a usable keplard manifest: {}", catalog_trust_error(m.error()));
    return keplard_manifest_pin_check(*m);
}

std::optional<KeplardArtifact> keplard_artifact(const KeplardManifest& m, std::string_view name) {
    auto it = m.artifacts.find(std::string(name));
    if (it == m.artifacts.end()) return std::nullopt;
    return it->second;
}

std::string_view keplard_asset_name() {
#if defined(__x86_64__)
    return "keplard-linux-amd64";
#elif defined(__aarch64__)
    return "keplard-linux-arm64";
#else
    // Nothing is published for other processors; a manifest never pins this name.
    return "keplard-linux-unpublished";
#endif
}

fs::path keplard_stamp_path(const fs::path& home) { return home / "bin" / "keplard.stamp"; }
fs::path keplard_trust_path(const fs::path& home) { return home / "bin" / "keplard.trust"; }

asio::awaitable<bool> keplard_accepts(fs::path bin, std::vector<std::string> args) {
    args.emplace_back("-version");
    co_return (co_await keplard_run(std::move(bin), std::move(args))).has_value();
}

asio::awaitable<bool> keplard_runs(fs::path bin) {
    std::vector<std::string> none;
    co_return co_await keplard_accepts(std::move(bin), std::move(none));
}

asio::awaitable<std::optional<std::string>> keplard_version_text(fs::path bin) {
    std::vector<std::string> version{"-version"};
    auto ran = co_await keplard_run(std::move(bin), std::move(version));
    if (!ran) co_return std::nullopt;
    co_return std::string(trim(utf8_lossy(ran->out)));
}

asio::awaitable<KeplardCapabilities> keplard_capabilities(fs::path bin) {
    // Named first: braced lists written inside a co_await are destroyed twice by this compiler.
    const std::vector<std::string> machine_id{"-machine-id", "probe"}, guard_home{"-guard-home", "probe"},
        guard_tarn{"-guard-tarn", "probe"}, guard_restart{"-guard-restart=false"}, token_file{"-token-file", "probe"};
    KeplardCapabilities caps;
    caps.takes_machine_id = co_await keplard_accepts(bin, machine_id);
    if (co_await keplard_accepts(bin, guard_home)) caps.takes_guard = co_await keplard_accepts(bin, guard_tarn);
    caps.takes_guard_restart = co_await keplard_accepts(bin, guard_restart);
    caps.takes_token_file = co_await keplard_accepts(bin, token_file);
    co_return caps;
}

std::optional<std::string> keplard_refetch_reason(bool usable, const std::optional<std::string>& stamp,
                                                  std::string_view commit) {
    if (!usable) return "nothing is cached here yet";
    if (!stamp) return "the cached keplard carries no connector stamp, so nothing knows how old it is (#0495)";
    if (*stamp == commit) return std::nullopt;
    return fmt::format("the cached keplard was fetched by connector {}, this one is {} — the keplard rides the "
                       "connector's update plane (#0495)",
                       terminal_safe(*stamp), commit);
}

KeplardTrust keplard_trust_decision(const ManifestOutcome& outcome, bool trusted_before) {
    using K = ManifestOutcome::Kind;
    switch (outcome.kind) {
    case K::Pinned: return {KeplardTrust::Kind::Pin, outcome.text, outcome.size};
    case K::Refused:
        return {KeplardTrust::Kind::Refuse,
                fmt::format("the keplard manifest was REFUSED, not merely missing: {}. Those bytes are not installed. "
                            "A failed signature is either an attack or a broken publish, and neither is something to "
                            "download over",
                            outcome.text)};
    case K::NoKeys:
    case K::Indeterminate:
    case K::NotPublished: break;
    }
    if (trusted_before)
        return {KeplardTrust::Kind::Refuse,
                fmt::format("a signed keplard manifest HAS verified for this home before, and now: {}. Refusing to "
                            "download unverified bytes over a door that was verified — withholding the manifest is "
                            "exactly how a pin gets bypassed. The cached keplard is kept. If this is a deliberate "
                            "un-publishing rather than an attack, the escape hatch is to delete "
                            "<home>/bin/keplard.trust by hand",
                            outcome.text)};
    // A door runs with this machine's access token: bytes nothing vouches for are not run even in
    // a home that never saw a signed manifest.
    return {KeplardTrust::Kind::Refuse,
            fmt::format("the keplard manifest could not be verified: {}. Refusing to download unverified bytes — a "
                        "rescue door runs with this machine's token",
                        outcome.text)};
}

asio::awaitable<ReleaseAsset> release_asset_get(std::string url, size_t max_bytes) {
    auto answer = co_await request_timeout_poll(
        request_timeout_new(request_timeout_secs(), send_request_prefix("GET", url, {}, max_bytes + 1)));
    if (!answer)
        co_return ReleaseAsset{ReleaseAsset::Kind::Indeterminate,
                               fmt::format("GET {} failed (no answer within {}s) — state UNKNOWN", url,
                                           request_timeout_secs())};
    if (!*answer)
        co_return ReleaseAsset{ReleaseAsset::Kind::Indeterminate,
                               fmt::format("GET {} failed ({}) — state UNKNOWN", url, answer->error().message)};
    HttpResponse& r = **answer;
    if (r.status >= 200 && r.status <= 299 && r.body.size() > max_bytes)
        co_return ReleaseAsset{ReleaseAsset::Kind::TooLarge,
                               fmt::format("GET {} sent more than {} bytes, far more than this file ever holds, and "
                                           "was not read further",
                                           url, max_bytes)};
    if (r.status >= 200 && r.status <= 299) co_return ReleaseAsset{ReleaseAsset::Kind::Body, std::move(r.body)};
    if (r.status == 404)
        co_return ReleaseAsset{ReleaseAsset::Kind::NotPublished, fmt::format("{} is not published (404)", url)};
    co_return ReleaseAsset{ReleaseAsset::Kind::Indeterminate,
                           fmt::format("GET {} returned {} — state UNKNOWN, which is NOT the same as unpublished", url,
                                       r.status)};
}

asio::awaitable<ManifestOutcome> keplard_manifest_fetch(std::string base, std::vector<PinnedKey> keys) {
    using K = ManifestOutcome::Kind;
    if (keys.empty())
        co_return ManifestOutcome{K::NoKeys, "this build pins NO release keys, so it cannot verify an keplard manifest "
                                             "— it would refuse a correct one just as readily as a forged one"};
    const std::string m = fmt::format("{}/download/{}", base, kKeplardManifestName);
    ReleaseAsset doc = co_await release_asset_get(m, kKeplardManifestMaxBytes);
    // Bytes past the bound are no manifest this server could have signed: a refusal, not an
    // absence, so even a home that never verified one downloads nothing over it.
    if (doc.kind == ReleaseAsset::Kind::TooLarge) co_return ManifestOutcome{K::Refused, std::move(doc.text)};
    if (doc.kind == ReleaseAsset::Kind::NotPublished) co_return ManifestOutcome{K::NotPublished, std::move(doc.text)};
    if (doc.kind == ReleaseAsset::Kind::Indeterminate) co_return ManifestOutcome{K::Indeterminate, std::move(doc.text)};
    const std::string s = m + ".sig";
    ReleaseAsset sig = co_await release_asset_get(s, kKeplardSignatureMaxBytes);
    if (sig.kind == ReleaseAsset::Kind::TooLarge) co_return ManifestOutcome{K::Refused, std::move(sig.text)};
    if (sig.kind == ReleaseAsset::Kind::NotPublished)
        co_return ManifestOutcome{K::NotPublished,
                                  fmt::format("{} is published but {} is NOT — a manifest with no detached signature "
                                              "is unverifiable, so this is half-published rather than protected",
                                              m, s)};
    if (sig.kind == ReleaseAsset::Kind::Indeterminate) co_return ManifestOutcome{K::Indeterminate, std::move(sig.text)};
    auto verified = keplard_manifest_verify(doc.text, sig.text, keys, int64_t(tarn::now_ms()));
    if (!verified)
        co_return ManifestOutcome{K::Refused, fmt::format("{} did not verify: {}", m, catalog_trust_error(verified.error()))};
    const std::string_view asset = keplard_asset_name();
    if (auto pin = keplard_artifact(*verified, asset)) co_return ManifestOutcome{K::Pinned, pin->sha256, pin->size};
    std::vector<std::string> names;
    for (const auto& [name, _] : verified->artifacts) names.push_back(terminal_safe(name));
    co_return ManifestOutcome{K::Refused,
                              fmt::format("{} verified but names no pin for {} ({} artifact(s): {}) — an authentic "
                                          "manifest that does not cover this platform cannot pin its download",
                                          m, asset, names.size(), fmt::join(names, ", "))};
}

asio::awaitable<Result<KeplardBinary>> keplard_acquire(fs::path home, std::string base, std::string commit) {
    co_return co_await keplard_acquire_with(std::move(home), std::move(base), std::move(commit), pinned_release_keys());
}

asio::awaitable<Result<KeplardBinary>> keplard_acquire_with(fs::path home, std::string base, std::string commit,
                                                            std::vector<PinnedKey> keys) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    const fs::path bin = home / "bin" / "keplard";
    const std::string_view asset = keplard_asset_name();
    std::error_code ec;

    // A name that is not a regular file (a link, a FIFO) is no cache: nothing of ours put it there.
    bool usable = fs::is_regular_file(fs::symlink_status(bin, ec));
    if (usable) usable = co_await keplard_runs(bin);
    KeplardCapabilities cached_caps;
    if (usable) cached_caps = co_await keplard_capabilities(bin);
    const auto reason = keplard_refetch_reason(usable, keplard_stamp_read(home), commit);
    if (!reason) co_return KeplardBinary{bin, cached_caps};
    if (usable) log_line(fmt::format("[rescue] re-fetching the keplard: {}", *reason));

    auto keep_cached = [&](std::string why) -> Result<KeplardBinary> {
        if (!usable) return fail(std::move(why));
        log_line(fmt::format("[rescue] keeping the cached keplard: {}", why));
        return KeplardBinary{bin, cached_caps};
    };

    const ManifestOutcome outcome = co_await keplard_manifest_fetch(base, std::move(keys));
    const KeplardTrust trust = keplard_trust_decision(outcome, fs::exists(keplard_trust_path(home), ec));
    if (trust.kind == KeplardTrust::Kind::Refuse) co_return keep_cached(trust.text);
    const std::string& pin = trust.text;
    log_line(fmt::format("[rescue] keplard download is PINNED to {} by a signed manifest (#0509)", pin));

    const std::string url = fmt::format("{}/download/{}", base, asset);
    // The signed manifest pins the size as well: nothing past it is read.
    const size_t bound = size_t(std::min<uint64_t>(trust.size, kKeplardBinaryMaxBytes));
    auto answer = co_await request_timeout_poll(
        request_timeout_new(request_timeout_secs(), send_request_prefix("GET", url, {}, bound + 1)));
    if (!answer) co_return keep_cached(fmt::format("GET {} failed (no answer within {}s)", url, request_timeout_secs()));
    if (!*answer) co_return keep_cached(fmt::format("GET {} failed ({})", url, answer->error().message));
    const HttpResponse& r = **answer;
    if (r.status < 200 || r.status > 299) co_return keep_cached(fmt::format("GET {} returned {}", url, r.status));
    if (r.body.size() > bound)
        co_return keep_cached(fmt::format("REFUSING {} from {}: it is longer than the {} bytes the signed manifest "
                                          "pins. Nothing was written. These are not the published bytes (#0509)",
                                          asset, url, bound));
    const std::string digest = sha256_lower_hex(r.body);
    if (digest != pin)
        co_return keep_cached(fmt::format("REFUSING {} from {}: it hashes to {} but the signed manifest pins {}. "
                                          "Nothing was written. These are not the published bytes (#0509)",
                                          asset, url, digest, pin));

    if (auto made = plat::create_private_dir_all(home / "bin", "the keplard cache directory"); !made)
        co_return fail(made.error());
    // A download killed before its rename left its part file; nothing else ever removes it.
    sweep_dead_pid_entries(home / "bin", "keplard.part-");
    const fs::path staging = home / "bin" / fmt::format("keplard.part-{}", ::getpid());
    auto staged = plat::write_private_file(staging, r.body);
    if (staged) fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (!staged || ec) {
        fs::remove(staging, ec);
        co_return keep_cached(fmt::format("could not stage {} at {} ({})", asset, staging.string(),
                                          staged ? std::string("cannot make it executable") : staged.error().message));
    }
    test_stop_point(home, "keplard-staged");
    if (!co_await keplard_runs(staging)) {
        fs::remove(staging, ec);
        co_return keep_cached(fmt::format("downloaded {} from {} but it does not execute", asset, url));
    }
    fs::rename(staging, bin, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(staging, ec);
        co_return keep_cached(fmt::format("could not install {} at {} ({})", asset, bin.string(), why));
    }

    const KeplardCapabilities caps = co_await keplard_capabilities(bin);
    const std::string version = (co_await keplard_version_text(bin)).value_or("(unknown)");
    log_line(fmt::format("[rescue] cached {} at {} — {}", asset, bin.string(), terminal_safe(version)));
    if (auto w = plat::write_private_file_atomic(keplard_stamp_path(home), fmt::format("{}\n{}\n", commit, version)); !w)
        log_line(fmt::format("[rescue] could not stamp the cached keplard ({}) — it will be re-fetched next time",
                             w.error().message));
    const fs::path trust_file = keplard_trust_path(home);
    if (!fs::exists(trust_file, ec)) {
        auto w = plat::write_private_file_atomic(trust_file, fmt::format("{}\n{}\n{}\n", commit, version, kKeplardManifestName));
        if (w)
            log_line("[rescue] a signed keplard manifest verified here for the first time — its absence will be "
                     "REFUSED from now on (#0509)");
        else
            log_line(fmt::format("[rescue] could not record keplard trust at {} ({}) — this home will keep accepting "
                                 "an ABSENT manifest until it can (#0509)",
                                 trust_file.string(), w.error().message));
    }
    if (!caps.takes_guard)
        log_line(fmt::format("[rescue] the published {} ({}) takes no `-guard-home`: it CANNOT hold this home's "
                             "keplard.pid door, so duplicate doors are bounded only by this daemon (#0495). Publish a "
                             "newer keplard (keplard/publish.sh).",
                             asset, terminal_safe(version)));
    if (!caps.takes_machine_id)
        log_line(fmt::format("[rescue] the published {} ({}) has no `-machine-id`, so this door will register as a "
                             "SEPARATE machine until a newer keplard is published (#0144)",
                             asset, terminal_safe(version)));
    co_return KeplardBinary{bin, caps};
}

}  // namespace tarn::update
