// Where a file path lies in a project: the top-level area it touches, and the folder of the file
// (the directory an agent is working in). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The top-level entry of `root` that `path` (absolute, or relative to the root) lies in; a folder
// path ending in '/' is its own area. Nothing for a file at the top level, a path outside the
// root or one with "..". Areas longer than 48 bytes are shown as "…" and their last 45 bytes.
std::optional<std::string> touched_area(std::string_view path, std::string_view root);

// The folder of `path` relative to `directory` (absolute under it, or relative): the path itself
// when it ends in '/', else everything before its last '/'. Nothing for a file at the top level,
// a path outside the directory or one with "..". Shown shortened as touched_area shows an area.
std::optional<std::string> touched_dir_label(std::string_view path, std::string_view directory);

}  // namespace tarn
