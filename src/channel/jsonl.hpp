// The JSON-lines files beside a channel record (call window, thread, released stream): splitting
// a whole file into its lines and reading the values of the lines that parse. Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::channel {

// The lines of `text`, each ended by a line feed (the text after the last one is a line when not
// empty). With `drop_cr`, a carriage return before the line feed is not part of the line.
std::vector<std::string_view> jsonl_lines(std::string_view text, bool drop_cr = false);

// The value of every line that is not blank after trimming and parses as JSON, in file order.
std::vector<Json> jsonl_values(std::string_view text);

}  // namespace tarn::channel
