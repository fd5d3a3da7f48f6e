// The manifest verbs of `tarn release`: `sign-manifest` signs a connector release manifest
// (`latest.json`, a `targets` map) or a keplard trust manifest (an `artifacts` map) into a
// detached `.sig` only after the checks that keep a harmful one from the fleet (a rollout that
// reaches nobody, a commit main never reached, a keplard pin that checks nothing); the key is read
// only once every document check passed. `verify-manifest` answers whether a machine of this build
// would accept a published pair. `recall` writes a recall entry into a copy of a manifest for
// signing. The input document is never changed. Runs once per process.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"

namespace tarn::update {

enum class ManifestKind : uint8_t { connector, keplard };

// Tells the two documents apart by shape, never by name: `targets` alone is a connector manifest,
// `artifacts` alone a keplard one. Errors: "{path} is not JSON ({why})", "{path} has BOTH …",
// "{path} is neither manifest this command signs: …".
Result<ManifestKind> signable_manifest_kind(std::string_view path, std::string_view text);

// The argument right after the first one equal to `flag`; nothing when the flag is absent or last.
std::optional<std::string> flag_value_after(std::span<const std::string> args, std::string_view flag);

// `tarn release sign-manifest <file> --key <file> --id <key-id> [--out <file>]
// [--allow-no-rollout] [--off-main-ok]`, the lineage checked in the current directory's
// repository. `args` are the words after `release`, parsed.
Result<void> sign_manifest_command(const ParsedArgs& args);

// `tarn release verify-manifest <manifest file|url> [<sig file|url>]`.
boost::asio::awaitable<Result<void>> verify_manifest_command(ParsedArgs args);

// `tarn release recall <latest.json> --version <v> --reason <text> [--to <v>] [--component <c>]
// [--out <file>]`; `words` are the words after `release`, "recall" first.
Result<void> recall_command(std::span<const std::string> words);

}  // namespace tarn::update
