// `tarn session export` and `tarn session verify`: a session of the workspace written into a bundle
// folder (its record and whole transcript, sealed rows opened), and the proof by count and digest
// that the workspace holds exactly a bundle's transcript. Export writes nothing until every row has
// opened, and its manifest is never left describing another transcript. Verify only reads. No
// state; thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"
#include "skills/bundles/bundleio.hpp"

namespace tarn::client {

boost::asio::awaitable<Result<void>> session_export_verb(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_verify_verb(const SessionWords& w);

// `tarn session import <bundle-dir>`: every session of a bundle into the workspace, one report.
boost::asio::awaitable<Result<void>> session_import_verb(const SessionWords& w);

// The options of an import (and of a migration) from its flags.
skills::ImportOptions import_options_from_flags(const FlagMap& flags);
// "a=b, c=d": pairs split at the first "=", both sides trimmed, pieces without "=" or with an
// empty side dropped.
std::vector<std::pair<std::string, std::string>> parse_mapping_list(std::string_view value);
// "a, ,b": trimmed pieces, empty ones dropped.
std::vector<std::string> parse_name_list(std::string_view value);
// Present and not "false", "0" or "no" (any case, trimmed).
bool flag_bool(const FlagMap& flags, std::string_view name);
// The machine imported sessions are bound to: `--machine`, else this machine's id; a dry run on a
// computer that has not joined says so instead of failing.
Result<std::string> import_target_machine(const skills::ImportOptions& opts);
// The refused-count failure of a run, when any session was refused.
Result<void> import_refusal_error(const std::vector<skills::SessionImportResult>& results);

}  // namespace tarn::client
