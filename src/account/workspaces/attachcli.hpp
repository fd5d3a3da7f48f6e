// The workspaces this computer serves (`tarn workspaces`): its default login and every attachment,
// each with who attached it and how to undo it; and which workspace commands in this shell act on
// (the effective-workspace line), with the `--workspace`/`-w` reader the workspace commands share.
// Reads only local state, apart from the credential refresh of the effective-workspace line.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/attachment.hpp"
#include "foundation/credentials/remotews.hpp"

namespace tarn::account {

// The `--workspace` (or `-w`) value, used as written; none when absent or blank.
std::optional<std::string> workspace_flag_value(const ParsedWords& words);

// How the effective-workspace line names each rung of the workspace ladder.
std::string_view workspace_source_text(WorkspaceSource source);

// The `--json` form of the served workspaces.
Json served_workspaces_json(const std::vector<ServedWorkspace>& served);
// The text form (the "serves no workspace" line when there is none).
std::string served_workspaces_text(const std::vector<ServedWorkspace>& served);

// `tarn workspaces [--json]`.
boost::asio::awaitable<Result<void>> workspaces_command(std::vector<std::string> words);

// Prints "  {label}: {workspace}  (from {source})" for the workspace `words` would act in, with a
// note when the flag or the environment outranks the stored selection; a failure is printed as a
// line too, never returned.
boost::asio::awaitable<void> effective_workspace_report(ParsedWords words, std::string label);

}  // namespace tarn::account
