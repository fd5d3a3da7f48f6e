// The loop engine's shared readings of its files and its text helpers: the loop configuration and
// the text members of its files, the ways of shortening or flattening a text, and the size of a
// steering context. Characters are Unicode scalar values, never bytes. Pure and thread-safe; the
// reader never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::session {

// At most `n` characters kept; a longer text becomes "…[{k} characters dropped from the start]…", a
// line break and its last `n` characters.
std::string tail_keep(std::string_view text, size_t n);
// The whitespace-separated words joined with one space.
std::string collapse(std::string_view text);
// At most `max` characters (Unicode scalar values) kept: the first `max`, a line break and the
// marker naming how many were dropped from the end.
std::string clip_end(std::string_view text, size_t max);

// The characters of a steering context: each line counts its characters and one more, each of the
// other texts its characters.
uint64_t steer_context_size(const std::vector<std::string>& lines, const std::vector<std::string_view>& texts);

// `<loop dir>/loop.config.json` as an object; an empty object when absent, unreadable or not an object.
Json loop_config_read(const std::filesystem::path& loop_dir);
// The member's string when its trimmed value is not empty.
std::optional<std::string> loop_config_text(const Json& config, std::string_view name);
// The member's text, trimmed; none when absent or not text.
std::optional<std::string> json_member_text(const Json& object, std::string_view name);

}  // namespace tarn::session
