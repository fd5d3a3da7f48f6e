// The body of a brief or report as the command line gives it: from a file (or standard input for
// `-`) and the one text chosen when several routes were used. Every refusal names the flag and says
// that nothing was done; a body given two ways is refused rather than one being dropped in silence.
// Blocking (reads a file or standard input); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn::crew::brieffile {

// Nothing when the flag is absent; else the bytes read, untouched. `verb` is "started",
// "assigned" or "reported".
Result<std::optional<std::string>> read_body_file(std::string_view flag_name, const std::optional<std::string>& value,
                                                  bool present, std::string_view verb);
// The same with standard input handed in (tests).
Result<std::optional<std::string>> read_body_file_from(std::string_view flag_name, const std::optional<std::string>& value,
                                                       bool present, std::string_view verb,
                                                       const std::optional<std::string>& stdin_text);

// The one body among the file text, the flag's value and the positional words; empty when none.
Result<std::string> resolve_body(const std::optional<std::string>& flag_value, std::string_view flag_name,
                                 const std::optional<std::string>& file_text, std::string_view file_flag_name,
                                 std::string_view positional, std::string_view verb);

}  // namespace tarn::crew::brieffile
