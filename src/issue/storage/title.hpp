// The rules that keep an issue's title one short sentence: a given title is refused when it is a
// document, a log entry, a report or Markdown structure, and a missing one is derived from the
// body under the same rules. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn::issue {

// The title trimmed, or the refusal text as the error.
Result<std::string> title_refusal(std::string_view title);
// A title from the body, or the refusal text as the error.
Result<std::string> derive_title(std::string_view body);
// Why the line cannot be a title; nothing when it can.
std::optional<std::string> title_shape_problem(std::string_view line);
// At most 200 characters, cut at a word when one is near the end, with "…".
std::string clip_title_line(std::string_view line);

}  // namespace tarn::issue
