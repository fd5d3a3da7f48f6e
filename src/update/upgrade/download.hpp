// Installing the release this machine's server publishes: the signed `latest.json` is fetched and
// believed only when its detached signature verifies against a release key built into this
// program; the archive for this build's target is chosen, the install is decided (never onto the
// same build, never backwards unless asked), and the archive is downloaded, checked against the
// manifest's SHA-256 pin, unpacked in a private folder and its binary asked which commit it is
// before the self-upgrade pipeline takes over. Nothing before that hand-over stops or changes the
// running installation. The update command uses the fetch, the choice and the decision read-only.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "update/trust/manifest.hpp"
#include "update/upgrade/pipeline.hpp"

namespace tarn::update {

// This build's target triple, "<arch>-unknown-linux-gnu".
std::string this_build_triple();

// The signed manifest of `server_base` ("<base>/download/latest.json" and its ".sig"), or the text
// of why it is not believed: no signature, a key this build does not pin, a bad signature, no key
// in this build at all. `refused`, when given, is set when the refusal is about trust (the
// document could be read but is not believed) rather than about reaching it.
boost::asio::awaitable<Result<Manifest>> release_manifest_fetch(std::string server_base, bool* refused = nullptr);

// The archive for `triple`; a glibc triple falls back to the statically linked musl build (said on
// standard error). The error lists the triples the manifest has, sorted.
Result<TargetEntry> release_target_archive(const Manifest& manifest, std::string_view triple);

struct InstallDecision {
    enum class Kind { AlreadyOn, Downgrade, Behind, Proceed };
    Kind kind = Kind::Proceed;
    bool downgrade = false;  // Proceed: an older or ancestor build, installed because that was asked
};

InstallDecision install_decision(std::string_view running_commit, std::string_view running_version,
                                 std::string_view target_commit, std::string_view target_version,
                                 bool allow_downgrade);

// The whole install; every refusal before the pipeline is `Aborted` with its reason.
boost::asio::awaitable<SwapOutcome> selfupgrade_download(UpgradeContext ctx, ProgressFn progress);

}  // namespace tarn::update
