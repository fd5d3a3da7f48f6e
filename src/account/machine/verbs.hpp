// Small pure helpers the `tarn machine` verbs and the attach path share: whether this computer is
// attached to a workspace, whether agents were switched off on the command line, `~/` expansion,
// the swap retry hint, and two text utilities. Nothing here prints or fails. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/args.hpp"
#include "base/json.hpp"

namespace tarn::account {

// True when the state directory's default login is for `ws`, or `workspaces/<ws>.json` exists.
bool workspace_attached(const std::filesystem::path& state_dir, std::string_view ws);

// True when `--no-agent` or `--no-agents` was given.
bool no_agents_requested(const FlagMap& flags);

// A leading `~/` replaced by HOME (empty when unset); any other text unchanged.
std::string expand_home_tilde(std::string_view path);

// "tarn machine swap <path> --yes" followed by each extra word.
std::string swap_retry_hint(std::string_view path, std::span<const std::string> extra);

// The first 12 characters.
std::string short12(std::string_view text);

// The member's text, as stored, when it is a string that is not blank.
std::optional<std::string> nonblank_member(const Json& obj, std::string_view name);

}  // namespace tarn::account
