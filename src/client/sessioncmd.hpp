// `tarn session <verb>` (also `tarn sessions`): the words normalised, every flag checked against
// the verb's row of the flag table before anything runs, then the verb's row of the verb table.
// The help text and the answer to an unknown verb are here. Thread-safe (constant tables).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::client {

std::string_view session_help_text();
void session_help();

// The verb a word selects, as its row names it (an alias gives the row's first word: `ls` →
// `list`; `--help` → "").
std::string_view session_verb_key(std::string_view word);

// The accepted flags of a key (`--help` added, sorted, without repeats); nothing when the table has
// no row for it.
std::optional<std::vector<std::string>> session_verb_flags(std::string_view key);

boost::asio::awaitable<Result<void>> session_command(std::vector<std::string> words);

}  // namespace tarn::client
