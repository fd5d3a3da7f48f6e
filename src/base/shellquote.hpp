// Quoting a text as one POSIX shell word, for the scripts and command lines tarn writes for a shell.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The text between single quotes, each single quote inside written as '\'' (close the quote, an
// escaped quote, reopen); nothing else needs escaping inside single quotes.
std::string shell_single_quote(std::string_view text);
// One word for a command line shown to a person: a text of only ASCII letters, digits, ".", "_",
// "-" and "/" stays as it is; any other (the empty text included) is single-quoted.
std::string shell_word(std::string_view text);

}  // namespace tarn
