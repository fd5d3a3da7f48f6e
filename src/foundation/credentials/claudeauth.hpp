// How agent processes authenticate to their model vendor when no backend account is chosen: the
// mode kept in the state directory's `.env` (vexil proxy, custom gateway or the user's own login)
// and the reading of that file. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "foundation/env/file.hpp"

namespace tarn {

using EnvFileMap = std::map<std::string, std::string>;

// `.env` text as a map: lines trimmed, blank and "#" lines skipped, split at the first "=" (name
// and value used as they stand), lines without "=" skipped, a later name replacing an earlier one.
EnvFileMap env_text_parse(std::string_view text);
// The file read that way; missing or unreadable reads as empty.
EnvFileMap env_file_read(const std::filesystem::path& path);
// The value when it is present and not empty.
std::optional<std::string> env_map_get(const EnvFileMap& map, std::string_view name);
// "vexil", "custom" or "login" from TARNKIT_CLAUDE_PROXY (trimmed, lower-cased; "vexil-proxy" is
// vexil; anything else or nothing is login).
std::string claude_auth_mode(const EnvFileMap& map);
// Trimmed, every trailing "/" removed; a URL that then ends in "/v1" is refused.
Result<std::string> proxy_url_normalize(std::string_view url);
// Applies the updates (a value sets, nothing removes) to the state directory's `.env` under its
// lock and replaces it atomically: a crash or a racing writer never leaves it torn or short of
// lines. Later lines of an updated name are dropped, so the mode read back is the one written.
Result<void> env_file_set_vars(const std::vector<DotenvEntry>& updates);
// A key for display: "***" below 13 bytes, else its first 8 bytes, "…", its last 4 (each cut moved
// inward to a whole UTF-8 character).
std::string mask_api_key(std::string_view key);
// `tarn machine auth` / `tarn daemon auth` given the words after `auth`: shows or changes the mode.
Result<void> machine_auth_command(const std::vector<std::string>& words);

}  // namespace tarn
