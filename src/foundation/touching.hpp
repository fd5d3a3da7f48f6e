// The top-level area of a project that a file path touches (the folder an agent worked in).
// Pure function; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The top-level entry of `root` that `path` (absolute, or relative to the root) lies in; a folder
// path ending in '/' is its own area. Nothing for a file at the top level, a path outside the
// root or one with "..". Areas longer than 48 bytes are shown as "…" and their last 45 bytes.
std::optional<std::string> touched_area(std::string_view path, std::string_view root);

}  // namespace tarn
