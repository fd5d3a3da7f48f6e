// The loop engine's shared readings of its files and its text helpers: the loop configuration and
// its string members, and two ways of shortening or flattening a text. Characters are Unicode
// scalar values, never bytes. Pure and thread-safe; the reader never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarn::session {

// At most `n` characters kept; a longer text becomes "…[{k} characters dropped from the start]…", a
// line break and its last `n` characters.
std::string tail_keep(std::string_view text, size_t n);
// The whitespace-separated words joined with one space.
std::string collapse(std::string_view text);

// `<loop dir>/loop.config.json` as an object; an empty object when absent, unreadable or not an object.
Json loop_config_read(const std::filesystem::path& loop_dir);
// The member's string when its trimmed value is not empty.
std::optional<std::string> loop_config_text(const Json& config, std::string_view name);

}  // namespace tarn::session
