/*
 * Carries a release from the server to the point of the swap. selfupgrade_download fetches the
 * signed manifest, picks the archive for this machine and decides whether to install before it
 * downloads anything large. Each check rests on the one before: the pinned keys vouch for the
 * manifest, its sha256 for the archive, and its commit for the unpacked binary. Whatever fails on
 * the way ends as an Aborted outcome with a reason, and selfupgrade_swap is not reached.
 */
#include "update/upgrade/download.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "update/trust/catalog.hpp"
#include "update/policy/lineage.hpp"
#include "update/upgrade/intent.hpp"
#include "update/upgrade/pipeline.hpp"
#include "update/upgrade/swapops.hpp"
#include "update/upgrade/teststop.hpp"

namespace tarn::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Release archives hold one binary; a body past this is not one of ours.
constexpr size_t kDownloadArchiveMaxBytes = size_t(512) << 20;
// The file the archive must hold at its root, and the name under which the staged binary is then
// found.
constexpr std::string_view kDownloadBinaryName = "tarn";

// Drops trailing slashes so that appending "/download/..." leaves a single one: "host//" becomes
// "host".
std::string download_base(std::string_view server_base) {
    std::string base(server_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

SwapOutcome download_aborted(std::string reason) {
    SwapOutcome o;
    o.kind = SwapOutcome::Kind::Aborted;
    o.reason = std::move(reason);
    return o;
}

// A commit shorter than 12 characters comes back whole.
std::string download_commit_head(std::string_view commit) { return std::string(commit.substr(0, 12)); }

// A folder only this process made and only this user can enter: the shared temporary directory
// is writable by everyone, so a fixed name there could be someone else's.
Result<fs::path> download_private_folder() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    // A failed lookup, for instance when TMPDIR names no directory, falls back to /tmp instead of
    // ending the upgrade.
    if (ec) tmp = "/tmp";
    // mkdtemp replaces the six X in place, which is why this is a mutable string and why it holds
    // the real path afterwards.
    std::string pattern = (tmp / fmt::format("tarn-upgrade-{}-XXXXXX", ::getpid())).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return failf("cannot create a download folder in {}: {}", tmp.string(), std::generic_category().message(errno));
    return fs::path(pattern);
}


// Steps 5-10: download, pin, unpack, identify. The staged binary on success.
asio::awaitable<Result<fs::path>> download_stage(std::string base, TargetEntry entry, Manifest manifest,
                                                 fs::path folder, ProgressFn progress) {
    // `progress` may be empty, so it is tested before each call.
    if (progress) progress("downloading", manifest.version);
    const std::string url = fmt::format("{}/download/{}", base, entry.archive);
    // The limit passed on is one byte above the cap: a body of exactly 536870912 bytes is
    // accepted, and one byte more can still be told apart by the size check below.
    auto answer = co_await request_timeout_poll(
        request_timeout_new(request_timeout_secs(), send_request_prefix("GET", url, {}, kDownloadArchiveMaxBytes + 1)));
    // Two layers are unwrapped here: an empty outer value means the time ran out, an error inside
    // it means the request itself failed.
    if (!answer) co_return failf("download of {} got no answer within {}s", entry.archive, request_timeout_secs());
    if (!*answer) co_return fail(answer->error());
    const HttpResponse& r = **answer;
    if (r.status < 200 || r.status > 299) co_return failf("download of {} returned HTTP {}", entry.archive, r.status);
    if (r.body.size() > kDownloadArchiveMaxBytes)
        co_return failf("download of {} is larger than {} bytes", entry.archive, kDownloadArchiveMaxBytes);

    if (progress) progress("verifying", manifest.version);
    // Hashed in memory, before a byte is written to disk or handed to tar. The comparison is on
    // exact text, so the pin has to be lower-case hex.
    const std::string digest = sha256_lower_hex(r.body);
    if (digest != entry.sha256)
        co_return failf("archive sha256 {} does not match the manifest pin {}; refusing to install", digest,
                        entry.sha256);

    // The archive name comes from the server: only its last component is used, inside our folder.
    const std::string leaf = fs::path(entry.archive).filename().string();
    // "dir/" leaves an empty name and "dir/.." leaves "..", which would point at the folder itself
    // or its parent instead of a file in it.
    if (leaf.empty() || leaf == "." || leaf == "..") co_return failf("the manifest names no usable archive file: '{}'", entry.archive);
    const fs::path archive = folder / leaf;
    if (auto w = plat::write_private_file(archive, r.body); !w) co_return fail(w.error());

    plat::SpawnOptions tar;
    tar.argv = {"tar", "xzf", archive.string(), "-C", folder.string()};
    tar.in = plat::Stdio::null;
    auto untar = plat::run_capture(std::move(tar));
    if (!untar) co_return fail(untar.error());
    if (!untar->status.success()) {
        // tar's own words go into the error, cut to 500 and made fit for a terminal; when it said
        // nothing, the exit status stands in.
        const std::string said = utf8_lossy(trim(untar->err));
        co_return failf("tar failed to extract {} ({})", archive.string(),
                        said.empty() ? plat::describe(untar->status) : terminal_safe(utf8_prefix(said, 500)));
    }

    const fs::path staged = folder / kDownloadBinaryName;
    std::error_code ec;
    // symlink_status does not follow links, so a link named like the binary is refused just as a
    // missing file is.
    if (!fs::is_regular_file(fs::symlink_status(staged, ec)))
        co_return failf("archive did not contain a root-level '{}'", kDownloadBinaryName);
    // Comes after the digest check on purpose: the unpacked program is not consulted until its
    // archive has matched the pin.
    auto line = co_await binary_version_line(staged);
    if (!line) co_return fail(line.error());
    const std::string head = download_commit_head(manifest.commit);
    // A plain substring search, so the rest of the version line may change its form as long as the
    // commit's first 12 characters appear in it.
    if (line->find(head) == std::string::npos)
        co_return failf("staged binary reports '{}', not commit {}; refusing to install", terminal_safe(*line), head);
    co_return staged;
}

}  // namespace

// Names the gnu target even where a release has just a musl build; release_target_archive bridges
// that.
std::string this_build_triple() { return fmt::format("{}-unknown-linux-gnu", buildinfo::arch); }

// `refused` may be null. It starts out true and is cleared at one point, when the manifest itself
// cannot be fetched, so a caller can tell an unreachable server from a release that was turned
// down. A missing signature counts as turned down.
asio::awaitable<Result<Manifest>> release_manifest_fetch(std::string server_base, bool* refused) {
    if (refused) *refused = true;
    const std::vector<PinnedKey>& keys = pinned_release_keys();
    if (keys.empty()) co_return fail(catalog_trust_error(CatalogTrustError::no_key(false)));
    const std::string source = download_base(server_base) + "/download/latest.json";
    const std::string sig_source = source + ".sig";
    auto document = co_await catalog_source_fetch(source);
    if (!document) {
        if (refused) *refused = false;
        co_return fail(document.error());
    }
    auto sig = co_await catalog_source_fetch(sig_source);
    if (!sig)
        co_return failf("no detached signature at {} ({}) — refusing to act on an unsigned release manifest",
                        sig_source, sig.error().message);
    // The signature is checked over the document as fetched, and the Manifest used from here on is
    // the one this check returns.
    auto manifest = release_manifest_verify(*document, *sig, keys);
    if (!manifest) co_return fail(catalog_trust_error(manifest.error()));
    co_return std::move(*manifest);
}

// An exact match wins. Failing that, "x86_64-unknown-linux-gnu" is tried as
// "x86_64-unknown-linux-musl"; the reverse is not tried, since a gnu build needs the host's glibc.
Result<TargetEntry> release_target_archive(const Manifest& manifest, std::string_view triple) {
    if (auto it = manifest.targets.find(std::string(triple)); it != manifest.targets.end()) return it->second;
    constexpr std::string_view gnu = "-unknown-linux-gnu";
    if (triple.ends_with(gnu)) {
        const std::string musl = std::string(triple.substr(0, triple.size() - gnu.size())) + "-unknown-linux-musl";
        if (auto it = manifest.targets.find(musl); it != manifest.targets.end()) {
            const std::string line = fmt::format(
                "[tarnkit:update] no '{}' archive in the manifest — using the statically linked '{}' build, which "
                "runs on this host (#1240)\n",
                triple, musl);
            std::fwrite(line.data(), 1, line.size(), stderr);
            return it->second;
        }
    }
    std::string have;
    // Lists the targets on offer, so the error shows what the manifest does hold.
    for (const auto& [key, entry] : manifest.targets) have += (have.empty() ? "" : ", ") + terminal_safe(key);
    return failf("release manifest has no archive for this machine's target '{}' (have: {})", triple, have);
}

// The order of the tests matters. The same commit is AlreadyOn even with `allow_downgrade`; then
// versions are compared, then lineage, which catches an older commit under an equal or higher
// version. Running 1.4.0 with 1.3.0 on offer gives Downgrade, or Proceed with the flag set to true
// when downgrades are allowed.
InstallDecision install_decision(std::string_view running_commit, std::string_view running_version,
                                 std::string_view target_commit, std::string_view target_version,
                                 bool allow_downgrade) {
    using K = InstallDecision::Kind;
    // A build that does not know its own commit can't be AlreadyOn and goes on to the other tests.
    if (!running_commit.empty() && running_commit == target_commit) return {K::AlreadyOn, false};
    if (version_order(target_version, running_version) == std::strong_ordering::less)
        return allow_downgrade ? InstallDecision{K::Proceed, true} : InstallDecision{K::Downgrade, false};
    if (commit_lineage(target_commit, running_commit) == TargetLineage::behind)
        return allow_downgrade ? InstallDecision{K::Proceed, true} : InstallDecision{K::Behind, false};
    return {K::Proceed, false};
}

// Refusals come first and cost little: approval, target, direction and the wait for proof are
// settled before the folder is made and the archive fetched.
asio::awaitable<SwapOutcome> selfupgrade_download(UpgradeContext ctx, ProgressFn progress) {
    auto manifest = co_await release_manifest_fetch(ctx.server_base);
    if (!manifest) co_return download_aborted(manifest.error().message);
    const Manifest& m = *manifest;
    // Approval covers one version. If 2.1 was approved and the server has moved on to 2.2, nothing
    // is installed; without an approved version this test is skipped.
    if (ctx.approved_version && *ctx.approved_version != m.version)
        co_return download_aborted(fmt::format(
            "approved {} but the release manifest now offers {}; installing nothing (the next check will decide "
            "about {} on its own merits)",
            *ctx.approved_version, m.version, m.version));
    auto entry = release_target_archive(m, ctx.target_triple);
    if (!entry) co_return download_aborted(entry.error().message);

    const InstallDecision d =
        install_decision(ctx.running_commit, ctx.running_version, m.commit, m.version, ctx.allow_downgrade);
    switch (d.kind) {
        case InstallDecision::Kind::AlreadyOn: co_return download_aborted(fmt::format("already on {}", m.commit));
        case InstallDecision::Kind::Downgrade:
            co_return download_aborted(
                fmt::format("refusing downgrade {} → {}; pass allow_downgrade to roll back deliberately",
                            ctx.running_version, m.version));
        case InstallDecision::Kind::Behind: {
            // Looked up again to word the refusal. backwards_refusal may have nothing to say, and
            // then the general sentence below is used.
            const TargetLineage lineage = commit_lineage(m.commit, ctx.running_commit);
            auto why = backwards_refusal(ctx.running_commit, m.version, m.commit, lineage, ctx.allow_downgrade);
            const std::string text =
                why ? *why
                    : fmt::format("refusing to install {} — it is behind the build running here ({})",
                                  download_commit_head(m.commit), download_commit_head(ctx.running_commit));
            co_return download_aborted(fmt::format("{} Pass allow_downgrade to roll back deliberately.", text));
        }
        case InstallDecision::Kind::Proceed: break;
    }
    // Said before the download, for every file the swap would write; the pipeline asks again under
    // their locks.
    if (auto wait = upgrade_waits_for_proof(ctx.state_dir, upgrade_swap_targets(ctx.state_dir, ctx.install_target),
                                            now_ms() / 1000))
        co_return download_aborted(*wait);

    auto folder = download_private_folder();
    if (!folder) co_return download_aborted(folder.error().message);
    const std::string base = download_base(ctx.server_base);
    const TargetEntry chosen = *entry;
    const fs::path where = *folder;
    auto staged = co_await download_stage(base, chosen, m, where, progress);
    SwapOutcome outcome;
    if (!staged) {
        outcome = download_aborted(staged.error().message);
    } else {
        test_stop_point(ctx.state_dir, "download-unpacked");
        test_pause_point(ctx.state_dir, "download-unpacked");
        const fs::path binary = *staged;
        const std::string commit = m.commit;
        const std::string version = m.version;
        // `ctx` is moved away here, so its fields must not be read after this line; the test
        // points above still needed its `state_dir`.
        auto swapped = co_await selfupgrade_swap(binary, commit, version, progress, std::move(ctx));
        // An outcome from the swap is passed on as it is, while an error takes the same Aborted
        // form as a failed download.
        outcome = swapped ? std::move(*swapped) : download_aborted(swapped.error().message);
    }
    // The folder is ours (made by mkdtemp above), so removing it removes nothing of anyone else's.
    std::error_code ec;
    // Runs after success and failure alike. The error code is ignored, so a folder that cannot be
    // removed does not change the outcome.
    fs::remove_all(where, ec);
    co_return outcome;
}

}  // namespace tarn::update
