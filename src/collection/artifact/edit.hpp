// `tarn artifact edit`: replaces or patches an artifact's manifest, patches its config, changes
// its type, and can stage the change instead of applying it. Patching happens here: the current
// record is read, changed and sent back whole for the member concerned, with no version check (a
// change made by someone else in between is overwritten for the members sent). Thread-safe: a run
// shares nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

asio::awaitable<Result<void>> edit_verb(ArtifactContext ctx, ParsedWords words);

// "@<file>": the file read whole as UTF-8 ("read {file}: {reason}"); any other text as it is.
// Either is then parsed as JSON ("invalid JSON: {parser's message}").
Result<Json> json_or_file_arg(std::string_view text);

// The --set pieces ("key=value", split at the first "=") applied in order to `manifest` (an
// object): a value that parses as JSON is taken as that value, any other as a JSON string. A
// piece without "=" fails with "--set expects key=value (got '{piece}')".
Result<Json> manifest_patched(Json manifest, const std::vector<std::string>& pieces);

// The --config-set pieces applied in order to `config` (an object): the key is trimmed and the
// value goes through json_or_file_arg, whose failure ends the patch. A piece without "=" fails
// with "--config-set expects k=v (got '{piece}')".
Result<Json> config_patched(Json config, const std::vector<std::string>& pieces);

}  // namespace tarn::collection
