// The JSON-lines files beside a channel record (call window, thread, released stream): splitting
// a whole file into its lines, reading the values of the lines that parse, and reading an open file's
// lines from its end. Thread-safe; only the last touches a file, through the descriptor it is given.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::channel {

// The lines of `text`, each ended by a line feed (the text after the last one is a line when not
// empty). With `drop_cr`, a carriage return before the line feed is not part of the line.
std::vector<std::string_view> jsonl_lines(std::string_view text, bool drop_cr = false);

// The value of every line that is not blank after trimming and parses as JSON, in file order.
std::vector<Json> jsonl_values(std::string_view text);

// Hands `take` the lines of the open file `fd` from the last to the first (without their line
// feeds; the text after the last line feed first, even when empty) until it answers true, reading
// backwards in blocks with pread, so finding the newest rows costs the same however long the file
// has grown. Answers whether the file is empty or ends with a line feed. A file that shrinks while
// it is read is an error (the writers here append, or replace the file by rename, which leaves an
// open descriptor on the old one).
Result<bool> jsonl_lines_backward(int fd, const std::function<bool(std::string_view)>& take);

}  // namespace tarn::channel
